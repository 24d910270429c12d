#!/usr/bin/env bash
# Installs, as root on Debian 12, every package the build and the tests need.
# Does nothing when they are all there already.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkgconf libssl-dev libcurl4-openssl-dev zlib1g-dev
  libsqlite3-dev nlohmann-json3-dev
  libpq-dev
  ca-certificates
  # tests, fuzzing and benchmarks
  libgtest-dev libbenchmark-dev clang libclang-rt-14-dev python3
  python3-cryptography openssl iproute2 util-linux procps tinyproxy hyperfine
  curl sqlite3
  postgresql strace
  # packaging and manual pages
  dpkg-dev file man-db groff-base lintian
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
