#!/usr/bin/env bash
# `tarn_machine_registry duplicates` on registries where COUNT machines share
# one product identifier (each with a hardware address of its own), beside
# as many machines that share nothing: its wall time and peak memory, end to
# end, on an SQLite file and on a PostgreSQL database (a server started for
# the run, on a Unix socket). The registries are made with `import`, since
# enrolling that many duplicates is a job of its own. Aim: time and memory
# grow with the machines, not with the pairs of them (100,000 sharing
# machines in seconds).
#
# Usage (as root): scripts/bench-duplicates.sh [BUILD_DIR] [COUNT...]
#   BUILD_DIR  a build tree holding bin/tarn_machine_registry (default: build)
#   COUNT      machines sharing one product identifier (default: 2000 8000
#              100000)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
shift || true
counts=("$@")
[[ ${#counts[@]} -gt 0 ]] || counts=(2000 8000 100000)
tool=$(realpath "$build/bin/tarn_machine_registry" 2>/dev/null || true)
if [[ ! -x "$tool" ]]; then
  echo "bench-duplicates: no $build/bin/tarn_machine_registry; build it first:" >&2
  echo "  cmake --build $build --target tarn_machine_registry" >&2
  exit 1
fi
pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
if [[ -z "$pg_bin" ]] || ! command -v python3 >/dev/null ||
  ! command -v setpriv >/dev/null; then
  echo "bench-duplicates: needs postgresql, python3 and setpriv;" \
    "run scripts/install-deps.sh" >&2
  exit 1
fi

scratch=$(mktemp -d)
source scripts/lib/pg-server.sh

echo "bench-duplicates: $(nproc) CPU(s); $(uname -r)," \
  "$("$pg_bin/postgres" --version)" >&2

python3 - "$scratch" "$tool" "postgresql://tarn@$socket" "$pg_bin/psql" \
  "${counts[@]}" <<'EOF'
import json
import os
import subprocess
import sys
import time

scratch, tool, server, psql = sys.argv[1:5]
counts = [int(c) for c in sys.argv[5:]]
shared = "4c4c4544-0042-3510-8053-b7c04f4e3232"


def export_lines(count):
    """COUNT machines sharing one product identifier, then COUNT of their
    own, as an export writes them."""
    for i in range(2 * count):
        product = shared if i < count else f"{i:08x}-0000-4000-8000-{i:012x}"
        hardware = "00:1b:%02x:%02x:%02x:%02x" % (
            (i >> 24) & 255, (i >> 16) & 255, (i >> 8) & 255, i & 255)
        yield json.dumps({"type": "machine", "id": i + 1,
                          "label": f"host-{i}", "product_id": product,
                          "hardware_address": hardware,
                          "enrolled_at": "2026-01-01T00:00:00Z"}) + "\n"


def run(args, stdin_path=None, stdout=subprocess.DEVNULL):
    """Wall time in seconds and peak resident memory in KiB of one run."""
    stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    start = time.perf_counter()
    child = subprocess.Popen([tool] + args, stdin=stdin, stdout=stdout)
    _, status, usage = os.wait4(child.pid, 0)
    took = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"bench-duplicates: {args} failed")
    return took, usage.ru_maxrss


print(f"{'sharing':>8} {'store':<12} {'duplicates s':>13} {'peak MB':>8}")
for count in counts:
    lines = f"{scratch}/export-{count}"
    with open(lines, "w") as out:
        out.writelines(export_lines(count))
    name = f"dup{count}"
    subprocess.run([psql, "-X", "-q", "-d", f"{server}/postgres", "-c",
                    f"CREATE DATABASE {name}"], check=True)
    for store, db in (("SQLite file", f"{scratch}/{name}.db"),
                      ("PostgreSQL", f"{server}/{name}")):
        run(["--db", db, "import"], lines)
        output = f"{scratch}/out"
        with open(output, "wb") as out:
            took, rss = run(["--db", db, "duplicates"], stdout=out)
        groups = open(output, "rb").read().splitlines()
        if len(groups) != 1 or groups[0].count(b'"host-') != count:
            sys.exit(f"bench-duplicates: {store}: not one group of {count}")
        print(f"{count:>8} {store:<12} {took:>13.2f} {rss / 1024:>8.1f}",
              flush=True)
EOF
