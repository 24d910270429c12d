#!/usr/bin/env bash
# Builds the fuzz target of the receiving side (the CMake preset "fuzz":
# libFuzzer with clang, under AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs it for a bounded time on the seed corpus in fuzz/corpus. Exits
# non-zero on any crash, sanitizer report, leak or hang.
#
# Usage: scripts/fuzz.sh [SECONDS]   (default 60)
#
# New inputs found go to build-fuzz/corpus, crashing ones to
# build-fuzz/artifacts; the committed seeds are only read.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
out=build-fuzz
target=$out/bin/open_code_fuzz

bash scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
mkdir -p "$out/corpus" "$out/artifacts"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
echo "fuzz: running for $seconds s" >&2
# libFuzzer reports every new input; keep that in a log and show its end
# only when something went wrong.
log=$out/fuzz.log
if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=4096 -print_final_stats=1 -artifact_prefix="$out/artifacts/" \
  "$out/corpus" fuzz/corpus >"$log" 2>&1; then
  tail -n 80 "$log" >&2
  echo "fuzz: failed; the whole log is $log, the input in $out/artifacts" >&2
  exit 1
fi
grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$log" >&2 || true
echo "fuzz: no crash, sanitizer report, leak or hang in $seconds s" >&2
