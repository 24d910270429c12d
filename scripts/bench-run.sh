#!/usr/bin/env bash
# Times one whole run of tarn_machine_id (interfaces, product UUID, one HTTP
# exchange, sealing, printing, the self-check) against the fixture address
# service on loopback, side by side with curl fetching the same address, and
# prints both times and their ratio. A run should cost no more than that one
# curl request.
#
# Usage (as root): scripts/bench-run.sh [BUILD_DIR] [RUNS]
#   BUILD_DIR  a build tree holding bin/tarn_machine_id (default: build)
#   RUNS       timed runs of each command (default: 200)
#
# Everything happens in a network, mount and PID namespace made for the run:
# the fixture listens on 127.0.0.1 there, nothing leaves the host, and the
# fixture dies with the namespace.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
runs=${2:-200}
tool=$(realpath "$build/bin/tarn_machine_id" 2>/dev/null || true)
if [[ ! -x "$tool" ]]; then
  echo "bench-run: no $build/bin/tarn_machine_id; build it first:" >&2
  echo "  cmake --build $build --target tarn_machine_id" >&2
  exit 1
fi
for program in hyperfine curl python3 unshare ip; do
  command -v "$program" >/dev/null || {
    echo "bench-run: $program not found; run scripts/install-deps.sh" >&2
    exit 1
  }
done

if [[ -z "${TARN_BENCH_INSIDE:-}" ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "bench-run: run as root" >&2; exit 1; }
  exec unshare --net --mount --propagation private --pid --fork --mount-proc \
    env TARN_BENCH_INSIDE=1 bash "$0" "$build" "$runs"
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
# -N: no shell in between, so each figure is the program alone.
hyperfine -N --warmup 20 --runs "$runs" --export-json "$scratch/times.json" \
  --command-name tarn_machine_id "$tool" \
  --command-name curl "curl -q -sS -o /dev/null $url"

python3 - "$scratch/times.json" <<'EOF'
import json
import sys

results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
tool, curl = results["tarn_machine_id"], results["curl"]
ms = lambda seconds: seconds * 1000
for name, r in (("tarn_machine_id", tool), ("curl", curl)):
    print(f"{name:16} mean {ms(r['mean']):7.2f} ms  "
          f"(median {ms(r['median']):.2f}, sd {ms(r['stddev']):.2f}, "
          f"min {ms(r['min']):.2f}, max {ms(r['max']):.2f})")
ratio = tool["mean"] / curl["mean"]
median_ratio = tool["median"] / curl["median"]
print(f"ratio tarn_machine_id / curl: {ratio:.2f} (means), "
      f"{median_ratio:.2f} (medians)")
print("within budget: a run costs no more than one curl request"
      if median_ratio <= 1.0 else
      "OVER BUDGET: a run costs more than one curl request")
EOF
