#!/usr/bin/env bash
# The daemon's POST /v1/check under load, side by side in one run:
#  - the floor: nginx answering `return 200 '{}'` to the same request, under
#    the same wrk settings (wrk -t2 -c32 -d10s, a Lua script posting the
#    body with its Content-Type and bearer token);
#  - tarn_machine_registryd on an SQLite file of COUNT machines, then on a
#    PostgreSQL server of the run holding the same COUNT machines, checking
#    one code of the fleet (a machine in the middle): requests/s and the
#    ratio to nginx's (aim: at least 0.25). wrk's Lua response hook counts
#    every answer not 200 or not "known"; they are printed, and any fails
#    the run;
#  - latency at half load: for each, p50, p90, p99 when offered half the
#    rate wrk measured (aim: p99 under 5 ms). wrk has no fixed-rate mode
#    and Debian has no wrk2, so bench/open_loop.cc offers the load: one
#    thread, epoll, each latency from the time the request was due;
#  - a check over HTTP against the command line's: one request at a time
#    from a keep-alive Python http.client (N = 1000), against N runs of
#    `tarn_machine_registry check CODE`, a process each: the mean time of
#    one and the ratio.
# Prints a table of every figure at the end, with the load average before
# and after: another build on the machine moves the figures.
#
# Usage: scripts/bench-registryd.sh [COUNT [OTHER]]   (COUNT: 1000000)
# OTHER: another build's tarn_machine_registryd, served beside this tree's
# on stores of its own that its build's tarn_machine_registry (beside it)
# makes, the same machines: the two builds may not share a store format.
#
# Builds a Release tree in build-bench/. Needs about 1.5 GB of scratch space
# for COUNT = 10^6 (the fleet, the SQLite file, the PostgreSQL database).
set -euo pipefail
cd "$(dirname "$0")/.."

count=${1:-1000000}
other=${2:+$(realpath "$2")}

# The load generator and the floor, this benchmark's alone.
for tool in wrk nginx; do
  if ! command -v "$tool" >/dev/null; then
    apt-get install -y -qq --no-install-recommends wrk nginx-light >/dev/null
    # The package starts a server on port 80; the floor runs its own.
    service nginx stop >/dev/null 2>&1 || true
    break
  fi
done
source scripts/lib/bench-tree.sh
bench_build make_fleet tarn_machine_registry tarn_machine_registryd open_loop

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
bench_fleet "$count" fleet

# Replaces the trap above with one that also stops the server.
source scripts/lib/pg-server.sh
uri="postgresql://tarn@$socket/registry"

echo "bench-registryd: $count machines, $(nproc) CPU(s); $(uname -r)," \
  "$(nginx -v 2>&1), $(wrk -v 2>&1 | head -1 | cut -d' ' -f1-2)" >&2
# Enrolled once from the fleet; PostgreSQL gets the same machines by an
# import of its export, a bulk load. OTHER's build may read another store
# format: its own tool makes stores of its own, the same machines.
stores_by() { # TOOL SUFFIX
  "$1" --db "$scratch/machines$2.db" --key-file "$scratch/key" enroll \
    <"$scratch/fleet" >/dev/null
  "${psql[@]}" -d "postgresql://tarn@$socket/postgres" \
    -c "CREATE DATABASE registry$2" >/dev/null
  "$1" --db "$scratch/machines$2.db" export |
    "$1" --db "postgresql://tarn@$socket/registry$2" import
}
stores_by "$build/bin/tarn_machine_registry" ""
if [ -n "$other" ]; then
  stores_by "$(dirname "$other")/tarn_machine_registry" "_other"
fi
rm "$scratch/fleet"

python3 - "$scratch" "$build/bin" "$uri" "$count" "$other" "${psql[@]}" <<'EOF'
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time

scratch, bin, uri, count, other = sys.argv[1:6]
psql = sys.argv[6:]
count = int(count)
postmaster = int(open(f"{scratch}/pg/data/postmaster.pid").readline())
tool, daemon = f"{bin}/tarn_machine_registry", f"{bin}/tarn_machine_registryd"
daemons = [("", daemon)] + ([(" (other)", other)] if other else [])
key = f"{scratch}/key"
probe = open(f"{scratch}/probe").read().strip()
body = json.dumps({"code": probe})
with open(f"{scratch}/body", "w") as f:
    f.write(body)
# Each daemon's stores, made by its own build's tool.
stores = {which: [("SQLite", f"{scratch}/machines{suffix}.db"),
                  ("PostgreSQL", uri + suffix)]
          for which, suffix in (("", ""), (" (other)", "_other"))}
known = '"verdict":"known"'
wrk_args = ["-t2", "-c32", "-d10s"]
half_load_seconds, sequential = 10, 1000
children = []


def fail(message):
    sys.exit(f"bench-registryd: {message}")


def load():
    return open("/proc/loadavg").read().split()[0]


# Counts, in each wrk thread, answers that are not 200 or do not hold the
# expected text; done() adds them up over the threads.
with open(f"{scratch}/post.lua", "w") as f:
    f.write(r'''
wrk.method = "POST"
wrk.body = io.open(os.getenv("BENCH_BODY")):read("*a")
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("BENCH_TOKEN")
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args)
  expect, answers, non200, unexpected = args[1], 0, 0, 0
end
function response(status, headers, body)
  answers = answers + 1
  if status ~= 200 then
    non200 = non200 + 1
  elseif not string.find(body, expect, 1, true) then
    unexpected = unexpected + 1
  end
end
function done(summary, latency, requests)
  local a, n, u = 0, 0, 0
  for _, t in ipairs(threads) do
    a, n, u = a + t:get("answers"), n + t:get("non200"),
              u + t:get("unexpected")
  end
  local e = summary.errors
  io.write(string.format("answers %d non200 %d unexpected %d errors %d\n",
    a, n, u, e.connect + e.read + e.write + e.timeout))
end
''')


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nginx():
    """nginx on a free loopback port, as root with its workers as nobody,
    everything of it in the scratch folder; its port."""
    port = free_port()
    folder = f"{scratch}/nginx"
    os.mkdir(folder)
    with open(f"{folder}/nginx.conf", "w") as f:
        f.write(f"""
daemon off;
user nobody nogroup;
worker_processes 2;
pid {folder}/nginx.pid;
error_log {folder}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {folder}/body;
  proxy_temp_path {folder}/proxy;
  fastcgi_temp_path {folder}/fastcgi;
  uwsgi_temp_path {folder}/uwsgi;
  scgi_temp_path {folder}/scgi;
  keepalive_requests 100000000;
  server {{
    listen 127.0.0.1:{port};
    location = /v1/check {{
      default_type application/json;
      return 200 '{{}}';
    }}
  }}
}}
""")
    child = subprocess.Popen(
        ["nginx", "-p", folder, "-c", f"{folder}/nginx.conf", "-e",
         f"{folder}/error.log"], stdout=subprocess.DEVNULL)
    children.append(child)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), 0.1).close()
            return child, port
        except OSError:
            if child.poll() is not None:
                fail("nginx did not start: "
                     + open(f"{folder}/error.log").read())
            time.sleep(0.025)
    fail("nginx did not listen")


def start_daemon(daemon, db, name):
    """`daemon` on a port of its choice, with a rate limit nothing
    reaches; its port (which it prints on stderr, with its access log)."""
    err = open(f"{scratch}/{name}.log", "w")
    child = subprocess.Popen(
        [daemon, "--db", db, "--key-file", key, "--listen", "127.0.0.1:0",
         "--rate-limit", "10000000"], stdout=subprocess.DEVNULL, stderr=err)
    children.append(child)
    for _ in range(400):
        found = re.search(r"listening on http://127\.0\.0\.1:(\d+)",
                          open(err.name).read())
        if found:
            return child, int(found.group(1))
        if child.poll() is not None:
            fail(f"the daemon on {name} did not start: "
                 + open(err.name).read())
        time.sleep(0.025)
    fail(f"the daemon on {name} did not listen")


def stop(child):
    child.send_signal(signal.SIGTERM)
    child.wait(timeout=20)
    children.remove(child)


def children_of(pid):
    return [int(p) for p in
            open(f"/proc/{pid}/task/{pid}/children").read().split()]


def cpu_seconds(pids):
    """User and system time so far of each process, all its threads."""
    spent = {}
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        spent[pid] = (int(fields[11]) + int(fields[12])) / os.sysconf(
            "SC_CLK_TCK")
    return spent


def cpu_since(before, pids):
    """CPU seconds spent since `before` by `pids`, those started since
    (PostgreSQL's backends, one for each of the daemon's connections)
    counted whole."""
    return sum(t - before.get(pid, 0) for pid, t in cpu_seconds(pids).items())


def wrk(port, token, expect, pids):
    """Requests/s of wrk against POST /v1/check, and the CPU seconds spent
    per request by the processes pids() lists (one list for each figure);
    fails on any answer not 200 or without `expect`."""
    cpu = [cpu_seconds(p) for p in pids()]
    out = subprocess.run(
        ["wrk", *wrk_args, "-s", f"{scratch}/post.lua",
         f"http://127.0.0.1:{port}/v1/check", "--", expect],
        env={**os.environ, "BENCH_BODY": f"{scratch}/body",
             "BENCH_TOKEN": token},
        check=True, capture_output=True, text=True).stdout
    cpu = [cpu_since(b, p) for b, p in zip(cpu, pids())]
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    answers, non200, unexpected, errors = map(int, re.search(
        r"answers (\d+) non200 (\d+) unexpected (\d+) errors (\d+)",
        out).groups())
    if non200 or unexpected or errors or answers == 0:
        fail(f"wrk: {answers} answers, {non200} not 200, {unexpected} "
             f"without {expect}, {errors} socket errors:\n{out}")
    return rate, [c / answers for c in cpu]


def half_load(port, token, rate, expect):
    """p50, p90, p99 (ms) of open_loop offering half of `rate`."""
    ran = subprocess.run(
        [f"{bin}/open_loop", str(port), str(rate / 2),
         str(half_load_seconds), "32", f"{scratch}/body", expect],
        env={**os.environ, "OPEN_LOOP_TOKEN": token},
        capture_output=True, text=True)
    if ran.returncode != 0:
        fail(f"open_loop at {rate / 2:.0f}/s: {ran.stdout}{ran.stderr}")
    words = ran.stdout.split()
    return dict(zip(words[::2], map(float, words[1::2])))


def http_sequential(port, token):
    """Mean seconds of one check from a keep-alive client, one at a time."""
    connection = http.client.HTTPConnection("127.0.0.1", port)
    headers = {"Content-Type": "application/json",
               "Authorization": f"Bearer {token}"}
    start = time.perf_counter()
    for _ in range(sequential):
        connection.request("POST", "/v1/check", body, headers)
        answer = connection.getresponse()
        text = answer.read().decode()
        if answer.status != 200 or known not in text:
            fail(f"HTTP check answered {answer.status}: {text}")
    took = time.perf_counter() - start
    connection.close()
    return took / sequential


def cli_sequential(db):
    """Mean seconds of one `tarn_machine_registry check`, a process each."""
    command = [tool, "--db", db, "--key-file", key, "check", probe]
    start = time.perf_counter()
    for _ in range(sequential):
        if subprocess.run(command, stdout=subprocess.DEVNULL).returncode:
            fail(f"{command} did not find the machine")
    return (time.perf_counter() - start) / sequential


def token(db, which):
    maker = tool if not which else f"{os.path.dirname(other)}/" \
        "tarn_machine_registry"
    return subprocess.run(
        [maker, "--db", db, "token", "add", "bench", "--scope", "check"],
        check=True, capture_output=True, text=True).stdout.strip()


rows = {}
load_before = load()
# nginx gets the SQLite daemon's token: the same headers, byte for byte.
secrets = {(name, which): token(db, which)
           for which, _ in daemons for name, db in stores[which]}
try:
    nginx, port = start_nginx()
    for _ in range(200):
        if len(children_of(nginx.pid)) == 2:
            break
        time.sleep(0.025)
    rate, (cpu,) = wrk(port, secrets["SQLite", ""], "{}",
                       lambda: [children_of(nginx.pid)])
    rows["nginx"] = {"rate": rate, "cpu": cpu,
                     "half": half_load(port, secrets["SQLite", ""], rate,
                                       "{}")}
    stop(nginx)
    for (store, index), (which, binary) in (
            (s, d) for s in (("SQLite", 0), ("PostgreSQL", 1))
            for d in daemons):
        db = stores[which][index][1]
        name, secret = store + which, secrets[store, which]
        child, port = start_daemon(binary, db, name)
        if store == "PostgreSQL":
            rate, (cpu, store_cpu) = wrk(
                port, secret, known,
                lambda: [[child.pid], children_of(postmaster)])
        else:
            rate, (cpu,) = wrk(port, secret, known, lambda: [[child.pid]])
            store_cpu = None
        rows[name] = {"rate": rate, "cpu": cpu, "store_cpu": store_cpu,
                      "half": half_load(port, secret, rate, known),
                      "http": http_sequential(port, secret)}
        stop(child)
        if not which:  # the command line is this tree's for both
            rows[name]["cli"] = cli_sequential(db)
finally:
    for child in children:
        child.kill()
load_after = load()

floor = rows["nginx"]["rate"]
print(f"POST /v1/check, {count} machines; wrk {' '.join(wrk_args)}; "
      f"load average {load_before} before, {load_after} after; "
      f"{os.cpu_count()} CPUs")
print(f"{'':20}{'req/s':>10}{'/ nginx':>9}{'CPU us':>8}{'PG us':>7}"
      f"{'half load':>11}"
      f"{'p50 ms':>8}{'p90 ms':>8}{'p99 ms':>8}{'max ms':>8}"
      f"{'HTTP ms':>9}{'CLI ms':>8}{'CLI/HTTP':>9}")
for name, row in rows.items():
    half = row["half"]
    store_cpu = row.get("store_cpu")
    line = (f"{name:20}{row['rate']:10,.0f}{row['rate'] / floor:9.2f}"
            f"{row['cpu'] * 1e6:8.1f}"
            f"{f'{store_cpu * 1e6:.1f}' if store_cpu else '':>7}"
            f"{half['rate']:11,.0f}{half['p50'] / 1e3:8.2f}"
            f"{half['p90'] / 1e3:8.2f}{half['p99'] / 1e3:8.2f}"
            f"{half['max'] / 1e3:8.2f}")
    if "http" in row:
        line += f"{row['http'] * 1e3:9.3f}"
    if "cli" in row:
        line += (f"{row['cli'] * 1e3:8.2f}"
                 f"{row['cli'] / row['http']:9.1f}")
    print(line)
print(f"every answer 200 and as expected ({known} from the daemon); "
      f"CPU us: the server's CPU time per request under wrk (nginx: its "
      f"workers), PG us: PostgreSQL's; half load: the rate bench/open_loop "
      f"achieved over 32 connections for "
      f"{half_load_seconds} s; HTTP: a keep-alive Python http.client, CLI: "
      f"tarn_machine_registry check, {sequential} checks one after another")
aims = {name: (row["rate"] / floor >= 0.25, row["half"]["p99"] < 5000)
        for name, row in rows.items() if name != "nginx"}
print("aims met: at least 0.25 of nginx's rate, p99 under 5 ms at half load"
      if all(all(a) for a in aims.values()) else
      f"BELOW THE AIMS (rate, p99 met: {aims})")
EOF
