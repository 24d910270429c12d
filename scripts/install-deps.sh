#!/usr/bin/env bash
# Installs, as root on Debian 12, every package the build and the tests need.
# Does nothing when they are all there already.
set -euo pipefail

# Every package whose programs the build, the scripts and the tests call,
# also those a base system usually has: CI machines keep what earlier runs
# installed, so only a full list shows a missing step.
packages=(
  # build
  g++ cmake ninja-build pkgconf libssl-dev libcurl4-openssl-dev zlib1g-dev
  libsqlite3-dev nlohmann-json3-dev
  libpq-dev
  libmicrohttpd-dev libgnutls28-dev libsystemd-dev
  ca-certificates
  # tests, fuzzing and benchmarks
  libgtest-dev libbenchmark-dev
  clang clang-14 libclang-rt-14-dev  # clang++-14 of the fuzz preset
  python3 python3-cryptography  # fixtures, JSON checks, benchmark drivers
  python3-psycopg2              # the PostgreSQL benchmark's Python yardstick
  openssl                       # cross-checks, throwaway keys
  curl                          # the benchmark's yardstick, the HTTP tests' TLS client
  tinyproxy                     # the proxy of the proxy tests
  iproute2                      # ip, ss
  util-linux                    # unshare, setpriv
  systemd                       # systemd-analyze, systemd-sysusers: the package test
  sqlite3                       # the registry tests' look into its file
  postgresql                    # the registry's server of the tests
  strace                        # round trips counted by the registry benchmark
  mount                         # mount
  procps
  valgrind                      # bench-run.sh --callgrind
  # shell tools of the scripts, the sandbox and the package test
  bash dash coreutils findutils grep sed mawk gzip tar diffutils
  # packaging and manual pages
  dpkg dpkg-dev file man-db groff-base lintian
  binutils                      # nm, readelf: what the library exports
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: run as root to install: ${missing[*]}" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
