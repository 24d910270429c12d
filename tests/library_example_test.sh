#!/usr/bin/env bash
# Builds the C program of the README's licence library section, as it stands
# there, against the installed header, library and pkg-config file (cmake
# --install of the library's components into a scratch root), and runs it
# on a host staged in a network and mount namespace: on a licence signed by
# OpenSSL's own tool for that host, and on one bound to another machine.
# Runs as root.
# Usage: library_example_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail

build=$(realpath "$1")
source=$(realpath "$2")
scratch=$(mktemp -d /tmp/tarn-library-example.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
die() {
  echo "library_example_test: $*" >&2
  exit 1
}

root=$scratch/root
for component in library dev; do
  DESTDIR=$root cmake --install "$build" --prefix /usr --component "$component" \
    >>"$scratch/install.log"
done
libdir=$root/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)

# The first C block after the section's heading.
awk '/^### The licence library for applications$/ { section = 1 }
  section && /^```c$/ { inside = 1; next }
  inside && /^```$/ { exit }
  inside { print }' "$source/README.md" >"$scratch/check.c"
[[ -s "$scratch/check.c" ]] || die "no C program in the README's library section"

flags=$(PKG_CONFIG_LIBDIR=$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root \
  pkg-config --cflags --libs tarn-licence) || die "pkg-config knows no tarn-licence"
[[ $flags == *"-I$root/usr/include"* && $flags == *"-L$libdir"* ]] ||
  die "pkg-config does not point into the installed files: $flags"
# A sanitized library needs its runtime loaded first, from the program.
sanitize=()
if [[ $(sed -n 's/^TARN_SANITIZE:[A-Z]*=//p' "$build/CMakeCache.txt") == ON ]]; then
  sanitize=(-fsanitize=address,undefined)
fi
# shellcheck disable=SC2086  # the flags are words
cc -std=c99 -Wall -Wextra -Wpedantic -Werror "${sanitize[@]}" "$scratch/check.c" $flags \
  -o "$scratch/check" 2>"$scratch/cc.log" ||
  { cat "$scratch/cc.log" >&2; die "the README's program does not build"; }
grep -qF "$libdir/libtarn_licence.so.1" \
  <<<"$(LD_LIBRARY_PATH=$libdir ldd "$scratch/check")" ||
  die "the program does not load the installed library"

# The desk's key and a licence made by hand: the payload in its one form,
# signed by openssl over "tarn licence v1", a line feed and the payload.
openssl genpkey -algorithm ed25519 -out "$scratch/desk.pem" 2>/dev/null
openssl pkey -in "$scratch/desk.pem" -pubout -out "$scratch/licence.pub"
key_id=$(openssl pkey -pubin -in "$scratch/licence.pub" -outform DER |
  sha256sum | cut -c1-16)
mac=02:00:5e:10:00:01
licence() {  # licence FILE MAC: a perpetual licence bound to that address
  local id digest payload
  id=$(openssl rand -hex 16)
  digest=$(printf '%s\n%s' "$id" "$2" | sha256sum | cut -c1-64)
  payload='{"format":1,"licence_id":"'$id'","key_id":"'$key_id'",'
  payload+='"product":"Tarn Studio","label":"web-01",'
  payload+='"issued_at":"2025-01-01T00:00:00Z","not_before":"2025-01-01T00:00:00Z",'
  payload+='"expires_at":null,"match":"any",'
  payload+='"identity":{"hardware_address":"'$digest'"},"features":{}}'
  printf 'tarn licence v1\n%s' "$payload" >"$scratch/signed"
  openssl pkeyutl -sign -rawin -inkey "$scratch/desk.pem" -in "$scratch/signed" \
    -out "$scratch/signature"
  {
    echo "-----BEGIN TARN LICENCE-----"
    printf '%s' "$payload" | base64 -w 64
    echo "-----END TARN LICENCE-----"
    echo "-----BEGIN TARN LICENCE SIGNATURE-----"
    base64 -w 64 "$scratch/signature"
    echo "-----END TARN LICENCE SIGNATURE-----"
  } >"$1"
}
licence "$scratch/here.licence" "$mac"
licence "$scratch/elsewhere.licence" 02:00:5e:10:00:99

cat >"$scratch/run.sh" <<RUN
set -e
ip link set lo up
ip link add tarn0 address $mac type veth peer name tarn1
mount -t tmpfs tmpfs /sys/class
set +e
for name in here elsewhere; do
  LD_LIBRARY_PATH='$libdir' '$scratch/check' '$scratch/licence.pub' \
    "$scratch/\$name.licence" >"$scratch/\$name.out" 2>&1
  echo \$? >"$scratch/\$name.status"
done
RUN
timeout --kill-after=5 60 unshare --net --mount --propagation private \
  sh "$scratch/run.sh" >"$scratch/sandbox.log" 2>&1 ||
  { cat "$scratch/sandbox.log" >&2; die "the sandbox failed"; }

failures=0
expect() {  # expect NAME STATUS OUTPUT
  local out status
  out=$(cat "$scratch/$1.out")
  status=$(cat "$scratch/$1.status")
  if [[ $status != "$2" || $out != "$3" ]]; then
    echo "FAILED: $1: status $status, printed: $out (wanted $2, $3)" >&2
    failures=$((failures + 1))
  fi
}
expect here 0 "valid "
expect elsewhere 1 \
  "other-machine bound to another machine: hardware_address differs"
[[ $failures -eq 0 ]] || exit 1
echo "library_example_test: the README's program builds and checks"
