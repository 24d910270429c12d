#!/usr/bin/env bash
# The registry on both stores side by side in one run: enrolling COUNT
# distinct codes from standard input with tarn_machine_registry (the fleet of
# scripts/bench-registry.sh), into an SQLite file and into a PostgreSQL
# database on a server started for the run
# (Unix socket, fsync on, Debian's defaults otherwise), then the time of one
# `check` end to end against each store at that size. For PostgreSQL it also
# counts, with pg_stat_statements, the statements the enrolment sent per code
# and the time the server spent in them, and, with strace on a sample, the
# round trips per code (the writes to the server's socket); then the same
# enrolment by the smallest psycopg2 script (bench/registry_enroll_pg.py),
# taking turns with the tool.
#
# Usage: scripts/bench-registry-pg.sh [COUNT]   (default 1000000)
set -euo pipefail
cd "$(dirname "$0")/.."

count=${1:-1000000}

source scripts/lib/bench-tree.sh
bench_build make_fleet tarn_machine_registry

scratch=$(mktemp -d)
bench_fleet "$count" lines

pg_options="-c shared_preload_libraries=pg_stat_statements"
source scripts/lib/pg-server.sh
"${psql[@]}" -d "postgresql://tarn@$socket/postgres" \
  -c "CREATE DATABASE registry"
uri="postgresql://tarn@$socket/registry"
"${psql[@]}" -d "$uri" -c "CREATE EXTENSION pg_stat_statements"

echo "bench-registry-pg: $count codes, $(nproc) CPU(s); $(uname -r)," \
  "$("$pg_bin/postgres" --version)" >&2

python3 - "$scratch" "$build/bin/tarn_machine_registry" "$uri" "$count" \
  "${psql[@]}" <<'EOF'
import os
import statistics
import subprocess
import sys
import time

scratch, tool, uri, count = sys.argv[1:5]
psql = sys.argv[5:]
count = int(count)
key = f"{scratch}/key"
stores = [("SQLite file", f"{scratch}/machines.db"), ("PostgreSQL", uri)]


def query(sql):
    return subprocess.run(psql + ["-d", uri, "-c", sql], check=True,
                          capture_output=True, text=True).stdout.strip()


def enroll(db):
    """Wall time and peak resident memory (KB) of the whole enrolment."""
    start = time.monotonic()
    with open(f"{scratch}/lines", "rb") as stdin:
        child = subprocess.Popen(
            [tool, "--db", db, "--key-file", key, "enroll"], stdin=stdin,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(child.pid, 0)
    took = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) == 2:
        sys.exit(f"enroll into {db} failed")
    return took, usage.ru_maxrss


def check_times(db, code, runs=30):
    times = []
    for _ in range(runs):
        start = time.monotonic()
        subprocess.run([tool, "--db", db, "--key-file", key, "check", code],
                       stdout=subprocess.DEVNULL, check=True)
        times.append(time.monotonic() - start)
    return statistics.median(times), min(times)


middle = open(f"{scratch}/probe").read().strip()

rows = []
for name, db in stores:
    if name == "PostgreSQL":
        query("SELECT pg_stat_statements_reset()")
    took, rss = enroll(db)
    stats = None
    if name == "PostgreSQL":
        stats = query(
            "SELECT sum(calls), sum(total_exec_time) FROM pg_stat_statements"
            " WHERE dbid = (SELECT oid FROM pg_database"
            " WHERE datname = 'registry')")
        machines = int(query("SELECT count(*) FROM machines"))
    median, best = check_times(db, middle)
    rows.append((name, took, rss, median, best, stats))

print(f"{'store':<12} {'enrol codes/s':>14} {'enrol s':>9} {'peak MB':>8}"
      f" {'check ms (median/best)':>23}")
for name, took, rss, median, best, _ in rows:
    print(f"{name:<12} {count / took:>14,.0f} {took:>9.1f} {rss / 1024:>8.1f}"
          f" {median * 1e3:>14.2f} / {best * 1e3:.2f}")
sqlite, pg = rows
print(f"PostgreSQL / SQLite enrol rate: {sqlite[1] / pg[1]:.2f}")
calls, exec_ms = pg[5].split("|")
calls, exec_ms = int(calls), float(exec_ms)
per_code_us = pg[1] / count * 1e6


def round_trips(args, lines):
    """Writes to the server's socket (one per round trip) of one run."""
    out = f"{scratch}/strace"
    with open(f"{scratch}/sample", "wb") as sample:
        sample.write(lines)
    with open(f"{scratch}/sample", "rb") as stdin:
        subprocess.run(["strace", "-f", "-qq", "-c", "-e", "trace=sendto",
                        "-o", out, tool] + args, stdin=stdin,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for line in open(out):
        if line.split()[-1:] == ["sendto"]:
            return int(line.split()[3])
    return 0


sample_size = min(count, 5000)
with open(f"{scratch}/lines", "rb") as lines:
    sample = b"".join(line for _, line in zip(range(sample_size), lines))
query("CREATE DATABASE sample")
sample_uri = uri.rsplit("/", 1)[0] + "/sample"
enrol_trips = round_trips(["--db", sample_uri, "--key-file", key, "enroll"],
                          sample)
check_trips = round_trips(["--db", uri, "--key-file", key, "check", middle],
                          b"")
print(f"PostgreSQL, per code: {calls / count:.2f} statements,"
      f" {enrol_trips / sample_size:.2f} round trips (enrolling {sample_size}"
      f" codes into an empty database), {per_code_us:.0f} us wall, of which"
      f" {exec_ms * 1e3 / count:.0f} us executing on the server;"
      f" {machines} machines recorded")
print(f"PostgreSQL, one check: {check_trips} round trips, connecting included")

# The same job in the smallest psycopg2 script, taking turns with the tool,
# each into a new database: tool, script, tool.
script = "bench/registry_enroll_pg.py"  # from the tree's top, as run


def fresh(name):
    query(f"CREATE DATABASE {name}")
    return uri.rsplit("/", 1)[0] + "/" + name


def timed(args):
    start = time.monotonic()
    with open(f"{scratch}/lines", "rb") as stdin:
        subprocess.run(args, stdin=stdin, stdout=subprocess.DEVNULL,
                       check=True)
    return time.monotonic() - start


tool_times, script_times = [], []
for turn in range(3):
    db = fresh(f"turn{turn}")
    if turn % 2 == 0:
        tool_times.append(timed([tool, "--db", db, "--key-file", key,
                                 "enroll"]))
    else:
        script_times.append(timed(["/usr/bin/python3", script, db, key]))
tool_rate = count / statistics.mean(tool_times)
script_rate = count / statistics.mean(script_times)
print(f"PostgreSQL enrolment, tool {tool_rate:,.0f} codes/s, psycopg2 script"
      f" {script_rate:,.0f} codes/s (turns: tool, script, tool):"
      f" the tool is {tool_rate / script_rate:.1f} times as fast")
EOF
