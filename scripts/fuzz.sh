#!/usr/bin/env bash
# Builds the fuzz targets of the receiving side (the CMake preset "fuzz":
# libFuzzer with clang, under AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs each for a bounded time on its seed corpus: open_code_fuzz on
# fuzz/corpus, registryd_request_fuzz on fuzz/requests. Exits non-zero on
# any crash, sanitizer report, leak or hang.
#
# Usage: scripts/fuzz.sh [SECONDS]   (default 60, for each target)
#
# New inputs found go to build-fuzz/corpus/TARGET, crashing ones to
# build-fuzz/artifacts; the committed seeds are only read.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
out=build-fuzz

bash scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
mkdir -p "$out/artifacts"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
run() {
  local name=$1 seeds=$2 target=$out/bin/$1
  mkdir -p "$out/corpus/$name"
  echo "fuzz: running $name for $seconds s" >&2
  # libFuzzer reports every new input; keep that in a log and show its end
  # only when something went wrong.
  local log=$out/$name.log
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="$out/artifacts/" \
    "$out/corpus/$name" "$seeds" >"$log" 2>&1; then
    tail -n 80 "$log" >&2
    echo "fuzz: $name failed; the whole log is $log, the input in" \
      "$out/artifacts" >&2
    exit 1
  fi
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$log" >&2 || true
  echo "fuzz: $name: no crash, sanitizer report, leak or hang in $seconds s" >&2
}
run open_code_fuzz fuzz/corpus
run registryd_request_fuzz fuzz/requests
