#!/usr/bin/env bash
# The machine registry in bulk, side by side in one run and on one core:
# tarn_machine_registry enroll of COUNT distinct codes from standard input,
# then one check against the COUNT machines, end to end (process start to
# exit), against the same job in Python's sqlite3 (bench/registry_enroll.py,
# opening codes as bench/open_codes.py does). Prints the rates, the check
# times and the tool's peak memory. Aims: a bulk rate at least three times
# the script's, one check within 1.3 times a sqlite3 lookup (below), peak
# memory under 64 MB.
# Beside the tool's check run the least work a check must do, with nothing
# of the tool (bench/check_floor.cc), against the shared libraries and
# against Debian's static libcrypto and libsqlite3: what is left to the
# tool, and what only linking differently would save. And beside it the
# sqlite3 command line program answering one indexed lookup (the label of a
# machine) from the same file: the ratio of the two is the check's figure
# (aim: 1.3), one that holds on a slow machine and a fast one alike.
#
# Usage: scripts/bench-registry.sh [COUNT]   (default 1000000)
#
# Builds a Release tree in build-bench/. Needs about 1 GB of scratch space
# for COUNT = 10^6 (two registries and the input).
set -euo pipefail
cd "$(dirname "$0")/.."

count=${1:-1000000}
python=/usr/bin/python3

source scripts/lib/bench-tree.sh
bench_build make_fleet tarn_machine_registry tarn_machine_id_open \
  check_floor check_floor_static enroll_floor

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
bench_fleet "$count" fleet

pin=()
if command -v taskset >/dev/null && taskset -c 0 true 2>/dev/null; then
  pin=(taskset -c 0)
fi

echo "bench-registry: $count codes, $(nproc) CPU(s), one used; $(uname -r)" >&2
"${pin[@]}" "$python" - "$scratch" "$build/bin" bench/registry_enroll.py \
  <<'PY'
import json
import os
import sqlite3
import subprocess
import sys
import time

scratch, bin, script = sys.argv[1:4]
tool = f"{bin}/tarn_machine_registry"
key, fleet = f"{scratch}/key", f"{scratch}/fleet"
probe = open(f"{scratch}/probe").read().strip()
python = sys.executable


def run(command, stdin_path=None):
    """Wall time in seconds and peak resident memory in KiB of one run."""
    stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    start = time.perf_counter()
    child = subprocess.Popen(command, stdin=stdin, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - start
    code = os.waitstatus_to_exitcode(status)
    if code not in (0, 1):
        sys.exit(f"bench-registry: {command[0]} failed with status {code}")
    return elapsed, usage.ru_maxrss, code


def count_machines(db):
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as c:
        return c.execute("SELECT count(*) FROM machines").fetchone()[0]


count = sum(1 for _ in open(fleet, "rb"))
tool_db, python_db = f"{scratch}/tool.db", f"{scratch}/python.db"
tool_time, tool_rss, tool_status = run(
    [tool, "--db", tool_db, "--key-file", key, "enroll"], fleet)
python_time, python_rss, python_status = run(
    [python, script, "enroll", python_db, key], fleet)
# The least of the same rows: an empty registry the tool made, filled by
# bench/enroll_floor.cc; and the smallest Python script for them.
floor_db, min_db = f"{scratch}/floor.db", f"{scratch}/min.db"
run([tool, "--db", floor_db, "--key-file", key, "enroll"], "/dev/null")
floor_time, _, floor_status = run(
    [f"{bin}/enroll_floor", floor_db, key], fleet)
min_time, _, min_status = run(
    [python, f"{os.path.dirname(script)}/registry_enroll_min.py", min_db,
     key], fleet)
for name, db, status in (("tool", tool_db, tool_status),
                         ("Python", python_db, python_status),
                         ("the least work", floor_db, floor_status),
                         ("the smallest script", min_db, min_status)):
    got = count_machines(db)
    if got != count or status != 0:
        sys.exit(f"bench-registry: {name} recorded {got} of {count} machines "
                 f"(status {status})")


def check_times(commands, runs):
    """Best and median wall time of each command, the runs interleaved so
    that the machine's drift falls on all of them alike."""
    times = [[] for _ in commands]
    for _ in range(runs):
        for command, spent in zip(commands, times):
            elapsed, _, status = run(command)
            if status != 0:
                sys.exit(f"bench-registry: {command} did not find the machine")
            spent.append(elapsed)
    return [(min(t), sorted(t)[len(t) // 2]) for t in times]


opened = json.loads(subprocess.run(
    [f"{bin}/tarn_machine_id_open", "--json", "--key-file", key, probe],
    check=True, capture_output=True, text=True).stdout)
floor_args = [tool_db, opened["product_id"], opened["hardware_address"], probe]
probe_label = f"host-{count // 2}"
lookup = (f"SELECT machine_id FROM machines WHERE label = '{probe_label}'")
tool_check, floor_check, static_floor_check, sqlite_check, baseline = (
    check_times(
        [[tool, "--db", tool_db, "--key-file", key, "check", probe],
         [f"{bin}/check_floor", *floor_args],
         [f"{bin}/check_floor_static", *floor_args],
         ["/usr/bin/sqlite3", "-readonly", tool_db, lookup],
         ["/bin/true"]], 60))
(python_check,) = check_times(
    [[python, script, "check", python_db, key, probe]], 20)
tool_rate, python_rate = count / tool_time, count / python_time

print(f"codes enrolled: {count}, every machine recorded once by both")
print(f"{'':44}{'codes/s':>12}{'seconds':>10}")
print(f"{'tarn_machine_registry enroll':44}{tool_rate:12,.0f}"
      f"{tool_time:10.1f}")
print(f"{'Python registry_enroll.py enroll':44}{python_rate:12,.0f}"
      f"{python_time:10.1f}")
print(f"{'least work, bench/enroll_floor.cc':44}{count / floor_time:12,.0f}"
      f"{floor_time:10.1f}")
print(f"{'smallest Python, registry_enroll_min.py':44}{count / min_time:12,.0f}"
      f"{min_time:10.1f}")
print(f"ratio tool / Python:                         {tool_rate / python_rate:6.1f}")
print(f"ratio tool / smallest Python:                {min_time / tool_time:6.1f}")
print(f"ratio least work / tool:                     {tool_time / floor_time:6.2f}")
print(f"peak memory of the tool's enrolment:         {tool_rss / 1024:6.1f} MB")
print(f"peak memory of the script's enrolment:       {python_rss / 1024:6.1f} MB")
print(f"one check at {count} machines, end to end, best / median "
      f"(of 60 interleaved runs; the script's of 20):")
for name, (best, median) in (
        ("tarn_machine_registry check", tool_check),
        ("its least work, shared libraries", floor_check),
        ("its least work, static libcrypto, libsqlite3", static_floor_check),
        ("sqlite3 command line, one indexed lookup", sqlite_check),
        ("/bin/true", baseline),
        ("Python registry_enroll.py check", python_check)):
    print(f"  {name + ':':46}{best * 1e3:7.2f} / {median * 1e3:6.2f} ms")
print("  (least work: bench/check_floor.cc, one EVP decryption and the "
      "store's lookups, nothing of the tool)")
check_ratio = tool_check[1] / sqlite_check[1]
print(f"ratio of the medians, check / sqlite3 lookup: {check_ratio:6.2f}"
      " (aim: 1.3)")
aims = [tool_rate >= 3 * python_rate, check_ratio <= 1.3,
        tool_rss < 64 * 1024]
print("aims met: rate >= 3x the script's, check <= 1.3x a sqlite3 lookup, "
      "memory < 64 MB" if all(aims) else
      f"BELOW THE AIMS (rate, check, memory met: {aims})")
PY

# The same enrolment and check on a PostgreSQL server, side by side with the
# SQLite file.
bash scripts/bench-registry-pg.sh "$count"
