#!/usr/bin/env bash
# What a licence check costs, side by side in one run and on one core.
#
#   The library: libtarn_licence's check as an application calls it (one
#   ring built once, tarn_licence_check on the licence's bytes), against the
#   least work of one: one EVP Ed25519 verification of the same signature
#   plus the identity reads (the product UUID file, the interface list).
#   The two take turns (bench/licence_bench.cc); the aim is the library
#   within 1.5 times the least work.
#
# Usage: scripts/bench-licence.sh [ROUNDS [CHECKS]]   (default 21 rounds of
# 2000 checks each)
#
# Builds a Release tree in build-bench/. Each part prints its own lines
# under a heading, so that more parts can follow.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${1:-21}
checks=${2:-2000}

source scripts/lib/bench-tree.sh
bench_build licence_bench

# One core for everything.
pin=()
if command -v taskset >/dev/null && taskset -c 0 true 2>/dev/null; then
  pin=(taskset -c 0)
fi

echo "bench-licence: $(nproc) CPU(s), one used; $(uname -r)"

# --- The library against the least work ---------------------------------------
echo "library: $rounds rounds of $checks checks, taking turns; medians"
"${pin[@]}" "$build/bin/licence_bench" "$rounds" "$checks" | sed 's/^/  /'
