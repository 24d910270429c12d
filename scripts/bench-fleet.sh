#!/usr/bin/env bash
# A fleet that shares one product identifier (boards that ship one UUID),
# each machine with a hardware address of its own: COUNT codes enrolled in
# one run with --allow-duplicate, checked in one run, then `duplicates`,
# each timed end to end, on an SQLite file and on a PostgreSQL database (a
# server started for the run, on a Unix socket). Aim: each grows with the
# machines, not with the pairs of them; `duplicates` under 3 s at 6000.
#
# Usage (as root): scripts/bench-fleet.sh [BUILD_DIR] [COUNT]
#   BUILD_DIR  a build tree holding bin/make_fleet and
#              bin/tarn_machine_registry (default: build)
#   COUNT      machines of the fleet (default: 6000)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
count=${2:-6000}
shared=4c4c4544-0042-3510-8053-b7c04f4e3232
for binary in make_fleet tarn_machine_registry; do
  if [[ ! -x $build/bin/$binary ]]; then
    echo "bench-fleet: no $build/bin/$binary; build it first:" >&2
    echo "  cmake --build $build --target $binary" >&2
    exit 1
  fi
done

scratch=$(mktemp -d)
source scripts/lib/pg-server.sh
(umask 077 && head -c 24 /dev/urandom | base64 >"$scratch/key")
"$build/bin/make_fleet" "$scratch/key" "$count" 0 "$shared" >"$scratch/fleet"
tool=$build/bin/tarn_machine_registry
"${psql[@]}" -d "postgresql://tarn@$socket/postgres" -c "CREATE DATABASE fleet"

# Seconds one run of the tool takes; it must end with status 0.
timed() {
  local start end
  start=$(date +%s.%N)
  "$tool" "$@" <"$scratch/fleet" >"$scratch/out"
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

printf '%-12s %8s %10s %9s %13s\n' store machines 'enroll s' 'check s' \
  'duplicates s'
for db in "$scratch/fleet.db" "postgresql://tarn@$socket/fleet"; do
  enroll=$(timed --db "$db" --key-file "$scratch/key" enroll --allow-duplicate)
  check=$(timed --db "$db" --key-file "$scratch/key" check)
  known=$(grep -c ': known as ' "$scratch/out" || true)
  duplicates=$(timed --db "$db" duplicates)
  groups=$(wc -l <"$scratch/out")
  if [[ $known != "$count" || $groups != 1 ]]; then
    echo "bench-fleet: $db: $known known, $groups groups" >&2
    exit 1
  fi
  store=SQLite
  [[ $db == postgresql:* ]] && store=PostgreSQL
  printf '%-12s %8d %10.2f %9.2f %13.2f\n' "$store" "$count" "$enroll" \
    "$check" "$duplicates"
done
