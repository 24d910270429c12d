#!/usr/bin/env bash
# Builds the fuzz target of the receiving side (libFuzzer with clang, under
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs it for a bounded
# time on the seed corpus in fuzz/corpus. Exits non-zero on any crash,
# sanitizer report, leak or hang.
#
# Usage: scripts/fuzz.sh [SECONDS]   (default 60)
#
# clang 14 cannot compile libstdc++ 12's std::expected, so the fuzz build
# alone gets a small stand-in (fuzz/expected_polyfill.h, forced in with
# -include); the sources it builds stay as they are. New inputs found go to
# build-fuzz/corpus, crashing ones to build-fuzz/artifacts; the committed
# seeds are only read.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
out=build-fuzz
target=$out/open_code_fuzz
sources=(
  fuzz/open_code_fuzz.cc
  tarn_common/base64.cc
  tarn_common/key.cc
  tarn_common/tarn_aes.cc
  tarn_open/cfb_opener.cc
  tarn_open/key_ring.cc
  tarn_open/open_code.cc
  tarn_machine_id_open/open_tool.cc
  utils/base/error_value.cc
  utils/base/strings.cc
  utils/base/write_all.cc
)

bash scripts/install-deps.sh
mkdir -p "$out/corpus" "$out/artifacts"

# Rebuild only when a source or header changed.
if [[ ! -x $target ]] ||
  [[ -n $(find fuzz tarn_common tarn_open tarn_machine_id_open utils scripts/fuzz.sh \
    -newer "$target" \( -name '*.cc' -o -name '*.h' -o -name '*.sh' \) \
    -print -quit) ]]; then
  echo "fuzz: building $target" >&2
  clang++ -std=c++2b -O1 -g -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -Wall -Wextra -Wno-unused-command-line-argument \
    -include fuzz/expected_polyfill.h -I. \
    -DTARN_DEFAULT_KEY_FILE='"/nonexistent/fuzz.key"' -DTARN_VERSION='"fuzz"' \
    "${sources[@]}" -lcrypto -o "$target.new"
  mv "$target.new" "$target"
fi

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
