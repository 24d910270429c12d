#!/usr/bin/env bash
# Import into PostgreSQL: this tree's tarn_machine_registry beside another
# build of it (OTHER, e.g. one built from an earlier commit), in one run,
# taking turns. The export is that of COUNT machines enrolled once each (a
# machine line and an observation line per code), imported into a new
# database of a server started for the run (Unix socket, fsync on, Debian's
# defaults) by each build in turn, three rounds; prints the median rows/s of
# each and the ratio.
#
# Usage: scripts/bench-import.sh OTHER [COUNT]   (default 1000000)
set -euo pipefail
cd "$(dirname "$0")/.."

other=$(realpath "$1")
count=${2:-1000000}

source scripts/lib/bench-tree.sh
bench_build make_fleet tarn_machine_registry

scratch=$(mktemp -d)
source scripts/lib/pg-server.sh
(umask 077 && head -c 24 /dev/urandom | base64 >"$scratch/key")
"$build/bin/make_fleet" "$scratch/key" "$count" >"$scratch/fleet"
this=$build/bin/tarn_machine_registry
"$this" --db "$scratch/fleet.db" --key-file "$scratch/key" enroll \
  <"$scratch/fleet" >/dev/null
"$this" --db "$scratch/fleet.db" export >"$scratch/export"
rows=$(wc -l <"$scratch/export")
pg="postgresql://tarn@$socket"

echo "bench-import: $rows export lines ($count machines), $(nproc) CPU(s);" \
  "$(uname -r)" >&2
python3 - "$scratch/export" "$rows" "$this" "$other" "$pg" "${psql[@]}" <<'PY'
import statistics
import subprocess
import sys
import time

export, rows, this, other, pg = sys.argv[1:6]
rows = int(rows)
psql = sys.argv[6:]
tools = [("this tree", this), ("other", other)]
rates = {name: [] for name, _ in tools}
databases = 0
for _ in range(3):
    for name, tool in tools:
        databases += 1
        db = f"import_{databases}"
        subprocess.run(psql + ["-d", f"{pg}/postgres", "-c",
                               f"CREATE DATABASE {db}"], check=True)
        with open(export, "rb") as source:
            start = time.perf_counter()
            done = subprocess.run([tool, "--db", f"{pg}/{db}", "import"],
                                  stdin=source, capture_output=True)
            took = time.perf_counter() - start
        if done.returncode != 0:
            sys.exit(f"{name}: import: status {done.returncode}: "
                     f"{done.stderr.decode(errors='replace')}")
        rates[name].append(rows / took)
mine = statistics.median(rates["this tree"])
theirs = statistics.median(rates["other"])
print(f"{'':34}{'this tree':>12}{'other':>12}{'ratio':>8}")
print(f"{'import into PostgreSQL, rows/s':34}{mine:12,.0f}{theirs:12,.0f}"
      f"{mine / theirs:8.2f}")
print(f"{'seconds (median of 3)':34}{rows / mine:12.1f}{rows / theirs:12.1f}")
print("(3 rounds taking turns; ratio = this tree / other)")
PY
