#!/usr/bin/env bash
# Opening and checking machine codes in bulk, side by side in one run and on
# one core: the library (Google Benchmark) and tarn_machine_id_open --json
# end to end, against the same job in Python with the cryptography package
# (bench/open_codes.py), and beside them the least work of opening a code
# (BM_LeastWork in bench/open_bench.cc: a table decoder, one decryption in a
# context keyed once, the form rule, one JSON line into a reused buffer).
# Prints codes per second for each and the ratios; the aims are ten times
# the Python rate, and the tool within two times of the least work.
#
# Usage: scripts/bench-open.sh [CODES]   (default 200000 codes)
#
# Builds a Release tree in build-bench/. The codes are sealed under a
# throwaway key made for the run; both sides open the same file and must
# agree on every verdict, machine code, repair and warning.
set -euo pipefail
cd "$(dirname "$0")/.."

count=${1:-200000}
# Debian's interpreter: it has the cryptography package, whatever else comes
# first on PATH.
python=/usr/bin/python3

source scripts/lib/bench-tree.sh
bench_build open_bench make_codes tarn_machine_id_open

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
(umask 077 && head -c 24 /dev/urandom | base64 >"$scratch/key")
"$build/bin/make_codes" "$scratch/key" "$count" >"$scratch/codes"

# One core for everything.
pin=()
if command -v taskset >/dev/null && taskset -c 0 true 2>/dev/null; then
  pin=(taskset -c 0)
fi

echo "bench-open: $count codes, $(nproc) CPU(s), one used; $(uname -r)" >&2
"${pin[@]}" "$build/bin/open_bench" --benchmark_format=json \
  --benchmark_min_time=2 "$scratch/codes" "$scratch/key" \
  >"$scratch/library.json"
"${pin[@]}" "$python" bench/open_codes.py --bench "$scratch/codes" \
  "$scratch/key" 3 >"$scratch/python.txt"

"${pin[@]}" "$python" - "$scratch" "$build/bin/tarn_machine_id_open" \
  bench/open_codes.py "$build/bin/open_bench" <<'EOF'
import json
import os
import subprocess
import sys
import time

scratch, tool, script, bench = sys.argv[1:5]
key, codes = f"{scratch}/key", f"{scratch}/codes"


def end_to_end(command, out, runs=3):
    """Best CPU time (user and system) of `runs` runs over the codes file,
    in seconds: CPU time, as Google Benchmark counts the library's, so that
    another program on the core does not count."""
    best = None
    for _ in range(runs):
        with open(codes, "rb") as stdin, open(out, "wb") as stdout:
            child = subprocess.Popen(command, stdin=stdin, stdout=stdout)
            _, wait_status, usage = os.wait4(child.pid, 0)
            status = os.waitstatus_to_exitcode(wait_status)
            elapsed = usage.ru_utime + usage.ru_stime
        if status not in (0, 1):
            sys.exit(f"bench-open: {command[0]} failed with status {status}")
        best = elapsed if best is None else min(best, elapsed)
    return best


def summary(path):
    with open(path) as f:
        return [(o["verdict"], o["index"], o["machine_code"], o["repairs"],
                 [w["id"] for w in o["warnings"]])
                for o in map(json.loads, f)]


def least_work():
    """BM_LeastWork's rate, one run of a second."""
    done = subprocess.run([bench, "--benchmark_format=json",
                           "--benchmark_filter=BM_LeastWork$",
                           "--benchmark_min_time=1", codes, key],
                          capture_output=True, check=True, text=True)
    return json.loads(done.stdout)["benchmarks"][0]["items_per_second"]


count = sum(1 for _ in open(codes, "rb"))
# The tool and the least work taking turns, the best of three of each: a
# slower moment of the machine then costs both alike.
# Timed writing to /dev/null, as the least work writes its lines nowhere;
# the results are compared from one more run into a file.
tool_time, floor_rate = None, 0
for _ in range(3):
    floor_rate = max(floor_rate, least_work())
    took = end_to_end([tool, "--json", "--key-file", key], os.devnull,
                      runs=1)
    tool_time = took if tool_time is None else min(tool_time, took)
end_to_end([tool, "--json", "--key-file", key], f"{scratch}/tool.out", runs=1)
python_time = end_to_end([sys.executable, script, "--json", key],
                         f"{scratch}/python.out")
ours, theirs = summary(f"{scratch}/tool.out"), summary(f"{scratch}/python.out")
if ours != theirs:
    diffs = [i for i, (a, b) in enumerate(zip(ours, theirs)) if a != b]
    sys.exit(f"bench-open: the two sides disagree (lengths {len(ours)}, "
             f"{len(theirs)}; first difference at code {diffs[:1]})")
opened = sum(1 for s in ours if s[0] == "opened")

library = {b["name"]: b["items_per_second"]
           for b in json.load(open(f"{scratch}/library.json"))["benchmarks"]}
python_rate, _ = open(f"{scratch}/python.txt").read().split()
python_rate = float(python_rate)
lib_rate = library["BM_OpenAndCheck"]
lib_json_rate = library["BM_OpenCheckAndWriteJson"]
tool_rate, python_e2e_rate = count / tool_time, count / python_time

print(f"codes: {count}, opened: {opened}, both sides agree on every code")
print(f"{'':38}{'codes/s':>12}")
print(f"{'library: open and check':38}{lib_rate:12,.0f}")
print(f"{'library: open, check and write JSON':38}{lib_json_rate:12,.0f}")
print(f"{'least work: decode, decrypt, form, JSON':38}{floor_rate:12,.0f}")
print(f"{'Python: open and check':38}{python_rate:12,.0f}")
print(f"{'tarn_machine_id_open --json':38}{tool_rate:12,.0f}")
print(f"{'Python open_codes.py --json':38}{python_e2e_rate:12,.0f}")
lib_ratio = lib_rate / python_rate
e2e_ratio = tool_rate / python_e2e_rate
print(f"ratio library / Python:              {lib_ratio:6.1f}")
print(f"ratio end to end, tool / Python:     {e2e_ratio:6.1f}")
floor_ratio = floor_rate / tool_rate
print(f"ratio least work / tool end to end:  {floor_ratio:6.2f}")
aims = [min(lib_ratio, e2e_ratio) >= 10, floor_ratio <= 2]
print("aims met: at least ten times the Python rate, within two times the "
      "least work" if all(aims) else
      f"BELOW THE AIMS (ten times Python, two times the least work: {aims})")
EOF
