#!/usr/bin/env bash
# Times one whole run of tarn_machine_id (interfaces, product UUID, one HTTP
# exchange, sealing, printing, the self-check) against the fixture address
# service on loopback, side by side with curl fetching the same address, and
# prints both times and their ratio. A run should cost no more than that one
# curl request.
#
# Usage (as root): scripts/bench-run.sh [BUILD_DIR] [RUNS] [--callgrind]
#   BUILD_DIR    a build tree holding bin/tarn_machine_id (default: build)
#   RUNS         timed runs of each command (default: 200)
#   --callgrind  also count each command's instructions once under
#                callgrind and show where the tool's go
#
# The two commands take turns, run for run, so that a load that comes and
# goes on a shared machine weighs on both alike. Wall time and CPU time
# (user and system, as the kernel accounts the child) are shown each.
#
# Everything happens in a network, mount and PID namespace made for the run:
# the fixture listens on 127.0.0.1 there, nothing leaves the host, and the
# fixture dies with the namespace.
set -euo pipefail
cd "$(dirname "$0")/.."

callgrind=
args=()
for arg in "$@"; do
  if [[ $arg == --callgrind ]]; then callgrind=1; else args+=("$arg"); fi
done
build=${args[0]:-build}
runs=${args[1]:-200}
tool=$(realpath "$build/bin/tarn_machine_id" 2>/dev/null || true)
if [[ ! -x "$tool" ]]; then
  echo "bench-run: no $build/bin/tarn_machine_id; build it first:" >&2
  echo "  cmake --build $build --target tarn_machine_id" >&2
  exit 1
fi
for program in curl python3 unshare ip ${callgrind:+valgrind callgrind_annotate}; do
  command -v "$program" >/dev/null || {
    echo "bench-run: $program not found; run scripts/install-deps.sh" >&2
    exit 1
  }
done

if [[ -z "${TARN_BENCH_INSIDE:-}" ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "bench-run: run as root" >&2; exit 1; }
  exec unshare --net --mount --propagation private --pid --fork --mount-proc \
    env TARN_BENCH_INSIDE=1 bash "$0" "$build" "$runs" ${callgrind:+--callgrind}
fi

# --- Inside the namespace -------------------------------------------------------
. tests/sandbox_lib.sh
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
port=8080
url=http://127.0.0.1:$port/raw

# A host as the tool expects one: a link with a hardware and an IPv4 address,
# a product UUID, a key.
ip link set lo up
ip link add tarn0 address 02:00:5e:10:00:01 type veth peer name tarn1
ip address add 192.0.2.10/24 dev tarn0
ip link set tarn0 up
mount -t tmpfs tmpfs /sys/class
mkdir -p /sys/class/dmi/id
echo 4c4c4544-0042-3510-8053-b7c04f4e3232 >/sys/class/dmi/id/product_uuid
(umask 077 && head -c 24 /dev/urandom | base64 >"$scratch/key")

python3 tests/http_fixture.py --port "$port" --mode plain \
  --ready "$scratch/ready" &
wait_for_file "$scratch/ready"

# Both go straight to the fixture, with nothing of the caller's own.
unset HTTP_PROXY http_proxy HTTPS_PROXY https_proxy NO_PROXY no_proxy \
  ALL_PROXY all_proxy REQUEST_METHOD
export TARN_MACHINE_ID_KEY_FILE=$scratch/key
export TARN_MACHINE_ID_IP_SERVICE=127.0.0.1:$port

# One run by hand first: a benchmark of a failing run would mean nothing.
"$tool" >"$scratch/out" 2>"$scratch/err"
if [[ -s "$scratch/err" || $(sed -n 1p "$scratch/out") != "machine code: " ]]; then
  echo "bench-run: the tool did not make a clean run:" >&2
  cat "$scratch/out" "$scratch/err" >&2
  exit 1
fi
[[ $(curl -q -sS "$url") == 203.0.113.7 ]] || {
  echo "bench-run: curl did not get the fixture's answer" >&2
  exit 1
}

echo "bench-run: $runs runs each, $(nproc) CPU(s), $(uname -r)"
python3 - "$runs" "$tool" curl -q -sS -o /dev/null "$url" <<'EOF'
import os
import statistics
import subprocess
import sys
import time

runs = int(sys.argv[1])
commands = {"tarn_machine_id": [sys.argv[2]], "curl": sys.argv[3:]}


def run_once(argv):
    """Wall and CPU seconds of one run; fails the bench on a failed run."""
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit(f"bench-run: {argv[0]} exited with {child.returncode}")
    return wall, usage.ru_utime + usage.ru_stime


times = {name: {"wall": [], "cpu": []} for name in commands}
names = list(commands)
for i in range(20 + runs):
    # Alternate which goes first, so neither always follows the other.
    for name in names if i % 2 == 0 else reversed(names):
        wall, cpu = run_once(commands[name])
        if i >= 20:  # the first rounds warm the caches
            times[name]["wall"].append(wall)
            times[name]["cpu"].append(cpu)

ms = lambda seconds: seconds * 1000
for name in names:
    for kind in ("wall", "cpu"):
        t = times[name][kind]
        print(f"{name:16} {kind:4} median {ms(statistics.median(t)):6.2f} ms"
              f"  mean {ms(statistics.mean(t)):6.2f}"
              f"  min {ms(min(t)):6.2f}  max {ms(max(t)):7.2f}")
ratio = {kind: statistics.median(times["tarn_machine_id"][kind]) /
         statistics.median(times["curl"][kind]) for kind in ("wall", "cpu")}
print(f"ratio tarn_machine_id / curl (medians): wall {ratio['wall']:.2f}, "
      f"cpu {ratio['cpu']:.2f}")
print("within budget: a run costs no more than one curl request"
      if ratio["wall"] <= 1.0 else
      "OVER BUDGET: a run costs more than one curl request")
EOF

if [[ -n $callgrind ]]; then
  # Instructions do not depend on the load: the steadiest figure there is.
  for name in tarn_machine_id curl; do
    if [[ $name == curl ]]; then
      command=(curl -q -sS -o /dev/null "$url")
    else
      command=("$tool")
    fi
    valgrind --tool=callgrind --callgrind-out-file="$scratch/$name.cg" \
      "${command[@]}" >/dev/null 2>"$scratch/$name.valgrind"
    total=$(sed -n 's/^summary: //p' "$scratch/$name.cg")
    printf '%-16s instructions %12d\n' "$name" "$total"
  done
  echo "tarn_machine_id, inclusive instructions of its largest parts:"
  callgrind_annotate --inclusive=yes --auto=no "$scratch/tarn_machine_id.cg" |
    grep -E ':(_dl_start|main|exit|curl_global_init|OPENSSL_init_crypto|EVP_CIPHER_fetch|tarn::[A-Za-z_]+)[[( ]' |
    sed -E 's/ \[[^]]*\]$//; s/(tarn::[A-Za-z_]+)(\[abi:cxx11\])?\(.*$/\1/' |
    sed -E 's#  [^ ]*/([^/ ]+:)#  \1#' | awk '!seen[$NF]++' | head -12
fi
