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
#   The tool: one tarn_machine_licence run against one `openssl pkeyutl
#   -verify` of the same signature, taking turns; the aim is the tool within
#   1.3 times openssl.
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

# --- One run of the tool against one run of openssl ---------------------------
# tarn_machine_licence checking a licence made for this host (it also reads
# the host's identity), against `openssl pkeyutl -verify` of the same
# signature over the same bytes; the two taking turns. The aim is the tool
# within 1.3 times openssl.
bench_build tarn_machine_licence
runs=$((rounds * 10))
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
(umask 077 && openssl genpkey -algorithm ed25519 -out "$scratch/desk.pem")
openssl pkey -in "$scratch/desk.pem" -pubout -out "$scratch/licence.pub"
openssl pkey -pubin -in "$scratch/licence.pub" -outform DER \
  -out "$scratch/licence.der"
echo "tool: $runs runs of each, taking turns; medians"
"${pin[@]}" python3 - "$scratch" "$build/bin/tarn_machine_licence" "$runs" \
  <<'PY' | sed 's/^/  /'
import statistics
import subprocess
import sys
import time

scratch, tool, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])

# Bound to this host's first hardware address, as a desk would bind it: the
# tool then reads the identity and finds it, the whole of a valid check.
sys.path.insert(0, "scripts/lib")
from bench_licence import host_licence  # noqa: E402

licence = host_licence("bench-licence", scratch, "licence.der")
signed = f"{scratch}/signed"
ours = [tool, "--public-key", f"{scratch}/licence.pub", licence]
theirs = ["openssl", "pkeyutl", "-verify", "-pubin", "-inkey",
          f"{scratch}/licence.pub", "-rawin", "-in", signed, "-sigfile",
          f"{scratch}/signature"]
for command, name in ((ours, "tarn_machine_licence"), (theirs, "openssl")):
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"bench-licence: {name} does not accept the licence: "
                 f"{done.stdout}{done.stderr}")


def once(command):
    start = time.perf_counter()
    subprocess.run(command, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


times = {"tool": [], "openssl": []}
for _ in range(runs):
    times["tool"].append(once(ours))
    times["openssl"].append(once(theirs))
tool_ms = statistics.median(times["tool"]) * 1e3
openssl_ms = statistics.median(times["openssl"]) * 1e3
print(f"tarn_machine_licence (verify, identity, verdict)  {tool_ms:7.2f} ms")
print(f"openssl pkeyutl -verify (the same signature)      {openssl_ms:7.2f} ms")
print(f"ratio tool / openssl: {tool_ms / openssl_ms:.2f} (aim: at most 1.3)")
PY
