#!/usr/bin/env bash
# This tree's tarn_machine_registry side by side with another build of it
# (OTHER, e.g. one built from an earlier commit), in one run, taking turns:
# the rates of enrolling COUNT distinct codes into a new SQLite file and
# COUNT / 20 into a new PostgreSQL database (a server started for the run),
# of importing the export of those COUNT / 20 into each store, and the time
# of one check at COUNT machines; then whether the two write
# and read the same history: the export of one store by either build is the
# same bytes, an export imported by either and exported again by the other
# comes back byte for byte, and the histories the two builds write from the
# same input differ in their time stamps only. Run after changing the
# stores, with the build from before the change.
#
# Usage: scripts/bench-registry-against.sh OTHER [COUNT]   (default 200000)
set -euo pipefail
cd "$(dirname "$0")/.."

other=$(realpath "$1")
count=${2:-200000}

source scripts/lib/bench-tree.sh
bench_build make_fleet tarn_machine_registry

scratch=$(mktemp -d)
source scripts/lib/pg-server.sh
bench_fleet "$count" fleet
head -n $((count / 20)) "$scratch/fleet" >"$scratch/fleet-pg"
pg="postgresql://tarn@$socket"
chmod 777 "$scratch"

echo "bench-registry-against: $count codes, $(nproc) CPU(s); $(uname -r)" >&2
python3 - "$scratch" "$build/bin/tarn_machine_registry" "$other" "$pg" \
  "${psql[@]}" <<'PY'
import os
import re
import statistics
import subprocess
import sys
import time

scratch, this, other, pg = sys.argv[1:5]
psql = sys.argv[5:]
key = f"{scratch}/key"
tools = [("this tree", this), ("other", other)]
databases = 0


def new_store(kind):
    global databases
    databases += 1
    if kind == "sqlite":
        return f"{scratch}/store-{databases}.db"
    subprocess.run(psql + ["-d", f"{pg}/postgres", "-c",
                           f"CREATE DATABASE store_{databases}"], check=True)
    return f"{pg}/store_{databases}"


def run(tool, db, *args, stdin=None, check=True):
    with open(stdin, "rb") if stdin else open(os.devnull, "rb") as source:
        done = subprocess.run([tool, "--db", db, "--key-file", key, *args],
                              stdin=source, capture_output=True)
    # An older build rightly refuses a store of a newer schema: None.
    if done.returncode == 2 and b"made by a newer" in done.stderr:
        return None
    if check and done.returncode not in (0, 1):
        sys.exit(f"{tool} {' '.join(args)}: status {done.returncode}: "
                 f"{done.stderr.decode(errors='replace')}")
    return done.stdout


def timed(tool, db, *args, stdin=None):
    start = time.perf_counter()
    run(tool, db, *args, stdin=stdin)
    return time.perf_counter() - start


# Enrolment rates, three rounds, the builds taking turns.
rates = {name: {"sqlite": [], "postgres": []} for name, _ in tools}
for _ in range(3):
    for name, tool in tools:
        for kind, fleet in (("sqlite", "fleet"), ("postgres", "fleet-pg")):
            lines = sum(1 for _ in open(f"{scratch}/{fleet}", "rb"))
            took = timed(tool, new_store(kind), "enroll",
                         stdin=f"{scratch}/{fleet}")
            rates[name][kind].append(lines / took)
# Made by the other build, so that both can read it whatever their schemas.
checked = new_store("sqlite")
run(other, checked, "enroll", stdin=f"{scratch}/fleet")
probe = open(f"{scratch}/probe").read().strip()
checks = {name: [] for name, _ in tools}
for _ in range(40):
    for name, tool in tools:
        checks[name].append(timed(tool, checked, "check", probe))

# Import of the PostgreSQL fleet's export (a machine and an observation per
# code), into each store, three rounds taking turns.
exported = new_store("sqlite")
run(this, exported, "enroll", stdin=f"{scratch}/fleet-pg")
with open(f"{scratch}/import", "wb") as out:
    out.write(run(this, exported, "export"))
rows = sum(1 for _ in open(f"{scratch}/import", "rb"))
imports = {name: {"sqlite": [], "postgres": []} for name, _ in tools}
for _ in range(3):
    for name, tool in tools:
        for kind in ("sqlite", "postgres"):
            took = timed(tool, new_store(kind), "import",
                         stdin=f"{scratch}/import")
            imports[name][kind].append(rows / took)

print(f"{'':34}{'this tree':>12}{'other':>12}{'ratio':>8}")
for kind, label in (("sqlite", "enrol into SQLite, codes/s"),
                    ("postgres", "enrol into PostgreSQL, codes/s")):
    mine = statistics.median(rates["this tree"][kind])
    theirs = statistics.median(rates["other"][kind])
    print(f"{label:34}{mine:12,.0f}{theirs:12,.0f}{mine / theirs:8.2f}")
for kind, label in (("sqlite", "import into SQLite, rows/s"),
                    ("postgres", "import into PostgreSQL, rows/s")):
    mine = statistics.median(imports["this tree"][kind])
    theirs = statistics.median(imports["other"][kind])
    print(f"{label:34}{mine:12,.0f}{theirs:12,.0f}{mine / theirs:8.2f}")
mine = statistics.median(checks["this tree"]) * 1e3
theirs = statistics.median(checks["other"]) * 1e3
print(f"{'one check, ms (median of 40)':34}{mine:12.2f}{theirs:12.2f}"
      f"{mine / theirs:8.2f}")
print("(medians of 3 rounds taking turns; ratio = this tree / other)")

# The same history on both builds: a fleet enrolled, seen again, enrolled
# again under other labels, one label moved and one forgotten.
history = f"{scratch}/history"
with open(f"{scratch}/fleet", "rb") as fleet:
    lines = [line for _, line in zip(range(2000), fleet)]
open(history, "wb").write(b"".join(lines))
open(f"{history}-again", "wb").write(b"".join(lines[:500]))
open(f"{history}-dup", "wb").write(
    b"".join(b"dup-" + line for line in lines[500:700]))


def write_history(tool, db):
    run(tool, db, "enroll", stdin=history)
    run(tool, db, "enroll", stdin=f"{history}-again")
    run(tool, db, "--allow-duplicate", "enroll", stdin=f"{history}-dup")
    run(tool, db, "--replace", "enroll", "host-1",
        lines[1].split()[1].decode())
    run(tool, db, "forget", "host-7")
    return run(tool, db, "export")


stamps = re.compile(rb'"(enrolled|observed)_at":"[^"]*"')
failures = []
skipped = set()
for kind in ("sqlite", "postgres"):
    exports = {}
    for name, tool in tools:
        db = new_store(kind)
        exports[name] = write_history(tool, db)
        for reader_name, reader in tools:
            got = run(reader, db, "export")
            if got is None:
                skipped.add(f"{reader_name} reading {name}'s {kind} store")
                continue
            if got != exports[name]:
                failures.append(f"{kind}: {reader_name} exports {name}'s "
                                "store differently")
        for importer_name, importer in tools:
            with open(f"{scratch}/export", "wb") as out:
                out.write(exports[name])
            copy = new_store(kind)
            run(importer, copy, "import", stdin=f"{scratch}/export")
            for reader_name, reader in tools:
                got = run(reader, copy, "export")
                if got is None:
                    skipped.add(f"{reader_name} reading a {kind} store "
                                f"{importer_name} imported")
                    continue
                if got != exports[name]:
                    failures.append(
                        f"{kind}: {name}'s export imported by {importer_name}"
                        f" comes back otherwise from {reader_name}")
    if stamps.sub(b"", exports["this tree"]) != stamps.sub(b"",
                                                             exports["other"]):
        failures.append(f"{kind}: the two builds write different histories")
    export_lines = exports["this tree"].count(b"\n")
    print(f"history on {kind}: {export_lines} export lines; compared as "
          "exported and read by either build")
for what in sorted(skipped):
    print("not compared (a newer schema than that build knows):", what)
for failure in failures:
    print("DIFFERS:", failure)
sys.exit(1 if failures else 0)
PY
