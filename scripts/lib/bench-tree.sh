# Sourced by the benchmarks: installs what is missing and builds TARGETS in
# a Release tree of its own, build-bench/ (`bench_build TARGET...`).
build=build-bench
bench_build() {
  bash scripts/install-deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target "$@" >/dev/null
}

# In $scratch: a fresh key, COUNT distinct machines of a fleet as
# "LABEL CODE" lines in NAME, and the middle one sealed afresh in probe,
# for check (`bench_fleet COUNT NAME`).
bench_fleet() {
  local count=$1 name=$2
  (umask 077 && head -c 24 /dev/urandom | base64 >"$scratch/key")
  "$build/bin/make_fleet" "$scratch/key" "$count" >"$scratch/$name"
  "$build/bin/make_fleet" "$scratch/key" 1 $((count / 2)) | cut -d' ' -f2 \
    >"$scratch/probe"
}
