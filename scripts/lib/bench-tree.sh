# Sourced by the benchmarks: installs what is missing and builds TARGETS in
# a Release tree of its own, build-bench/ (`bench_build TARGET...`).
build=build-bench
bench_build() {
  bash scripts/install-deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target "$@" >/dev/null
}
