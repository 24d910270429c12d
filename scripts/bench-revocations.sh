#!/usr/bin/env bash
# What the revocation list costs a host, at its longest and at its shortest,
# side by side on one core.
#
#   Two registries, each with one machine enrolled and one licence issued
#   to it by the tool; its row is then copied, as revoked, 10 times into
#   one and 100000 times (the most a host reads) into the other, plus 1000
#   revoked that expired a day ago, which the desk leaves off. The desk
#   signs each list (`licence revocations`, timed once), and the host checks
#   a licence made for this host against each (`tarn_machine_licence
#   --revocations`), the two taking turns; medians.
#
# Usage: scripts/bench-revocations.sh [RUNS]   (default 41 checks of each)
#
# Builds a Release tree in build-bench/.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-41}

source scripts/lib/bench-tree.sh
bench_build tarn_machine_registry tarn_machine_licence make_fleet

pin=()
if command -v taskset >/dev/null && taskset -c 0 true 2>/dev/null; then
  pin=(taskset -c 0)
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
bench_fleet 1 fleet
(umask 077 && openssl genpkey -algorithm ed25519 -out "$scratch/desk.pem")
openssl pkey -in "$scratch/desk.pem" -pubout -out "$scratch/desk.pub"
openssl pkey -pubin -in "$scratch/desk.pub" -outform DER \
  -out "$scratch/desk.der"

echo "bench-revocations: $(nproc) CPU(s), one used; $(uname -r)"
"${pin[@]}" python3 - "$scratch" "$build/bin" "$runs" <<'PY'
import base64
import secrets
import sqlite3
import statistics
import subprocess
import sys
import time

scratch, bin, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
registry = f"{bin}/tarn_machine_registry"
tool = f"{bin}/tarn_machine_licence"
label = open(f"{scratch}/fleet").read().split()[0]


def stamp(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def desk(db, *args, stdin=None):
    done = subprocess.run([registry, "--db", db, *args], stdin=stdin,
                          capture_output=True)
    if done.returncode != 0:
        sys.exit(f"bench-revocations: {' '.join(args[:2])}: "
                 f"{done.stderr.decode(errors='replace')}")
    return done.stdout


# A registry whose one licence is copied `revoked` times as revoked, and
# 1000 times as revoked and expired a day ago.
def registry_with(revoked):
    db = f"{scratch}/{revoked}.db"
    with open(f"{scratch}/fleet", "rb") as fleet:
        desk(db, "--key-file", f"{scratch}/key", "enroll", stdin=fleet)
    desk(db, "licence", "issue", label, "--signing-key", f"{scratch}/desk.pem",
         "--product", "bench", "--days", "30")
    now = time.time()
    with sqlite3.connect(db) as c:
        columns = [row[1] for row in c.execute("PRAGMA table_info(licences)")]
        row = dict(zip(columns, c.execute("SELECT * FROM licences").fetchone()))
        rows = []
        for n in range(revoked + 1000):
            copy = dict(row, licence_id=secrets.token_hex(16),
                        revoked_at=stamp(now - 3600))
            if n >= revoked:
                copy["expires_at"] = stamp(now - 86400)
            rows.append(tuple(copy[k] for k in columns))
        c.executemany(f"INSERT INTO licences VALUES "
                      f"({','.join('?' * len(columns))})", rows)
    return db


# A licence for this host, as bench-licence.sh makes one: the check then
# ends valid, the whole of it.
sys.path.insert(0, "scripts/lib")
from bench_licence import host_licence  # noqa: E402

licence = host_licence("bench-revocations", scratch, "desk.der")

lists = {}
for revoked in (10, 100000):
    db = registry_with(revoked)
    start = time.perf_counter()
    text = desk(db, "licence", "revocations", "--signing-key",
                f"{scratch}/desk.pem")
    signed_ms = (time.perf_counter() - start) * 1e3
    path = f"{scratch}/list-{revoked}"
    open(path, "wb").write(text)
    command = [tool, "--public-key", f"{scratch}/desk.pub", "--revocations",
               path, licence]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"bench-revocations: the host does not take the list of "
                 f"{revoked}: {done.stdout}{done.stderr}")
    # The ids the payload names: its first block, decoded.
    first = text.split(b"-----END")[0].splitlines()[1:]
    named = base64.b64decode(b"".join(first)).split(b'"revoked":[')[1]
    ids = named.count(b'"') // 2
    lists[revoked] = (command, len(text), ids, signed_ms)


def once(command):
    start = time.perf_counter()
    subprocess.run(command, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


times = {revoked: [] for revoked in lists}
for _ in range(runs):
    for revoked, (command, *_) in lists.items():
        times[revoked].append(once(command))
print(f"{runs} host checks of each list, taking turns; medians")
print(f"{'revoked live':>12}  {'ids listed':>10}  {'file bytes':>10}  "
      f"{'desk signs':>10}  {'host checks':>11}")
for revoked, (_, size, ids, signed_ms) in lists.items():
    host_ms = statistics.median(times[revoked]) * 1e3
    print(f"{revoked:>12}  {ids:>10}  {size:>10}  {signed_ms:>7.1f} ms  "
          f"{host_ms:>8.2f} ms")
PY
