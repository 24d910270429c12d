#!/usr/bin/env bash
# Builds the Debian package from a configured build tree, checks its control
# fields and its exact file list, unpacks it into a scratch root and runs the
# unpacked tools there, in a fresh network, mount and PID namespace: the
# code the unpacked tarn_machine_id prints must open with the unpacked
# tarn_machine_id_open. Also checks that `cmake --install` lays out the same
# files under the build's prefix. Runs as root.
# Usage: package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail

build=$(realpath "$1")
source=$(realpath "$2")
scratch=$(mktemp -d /tmp/tarn-package.XXXXXX)
chmod 0755 "$scratch"
trap 'rm -rf "$scratch"' EXIT

failures=0
check() {  # check DESCRIPTION COMMAND...: runs COMMAND, records a failure
  local what=$1
  shift
  if ! "$@"; then
    echo "FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}
die() {
  echo "package_test: $*" >&2
  exit 1
}
cache() {  # cache NAME: a value from the build's CMakeCache.txt
  sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"
}

version=$(cache CMAKE_PROJECT_VERSION)
key_default=$(cache TARN_DEFAULT_KEY_FILE)
prefix=$(cache CMAKE_INSTALL_PREFIX)
arch=$(dpkg --print-architecture)

# --- Building -----------------------------------------------------------------
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/deb" \
  >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  die "cpack failed"
fi
deb=$scratch/deb/tarn-machine-id_${version}_${arch}.deb
[[ -f "$deb" ]] || die "no $(basename "$deb"); cpack made: $(ls "$scratch/deb")"

# --- Control fields ---------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
check "Package is tarn-machine-id" [ "$(field Package)" = tarn-machine-id ]
check "Version is $version" [ "$(field Version)" = "$version" ]
check "Architecture is $arch" [ "$(field Architecture)" = "$arch" ]
check "Section is admin" [ "$(field Section)" = admin ]
check "Description has a summary and a body" \
  [ "$(field Description | head -n 1)" = "print this host's sealed machine code" \
  -a "$(field Description | wc -l)" -gt 2 ]
# dpkg-shlibdeps found what the binaries link; libpq is named by hand.
depends=$(field Depends)
for library in libc6 libssl3 libcurl4 zlib1g libsqlite3-0 libpq5; do
  check "Depends names $library (got: $depends)" \
    grep -Eq "(^|, )${library//+/\\+}[a-z0-9]* \(>= " <<<"$depends"
done
# No maintainer scripts and no conffiles: nothing runs at install time and
# nothing is placed in /etc.
control_members=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' |
  grep -v '^$' | sort | tr '\n' ' ')
check "control archive holds only control and md5sums (got: $control_members)" \
  [ "$control_members" = "control md5sums " ]

# --- File list ----------------------------------------------------------------------
expected_files() {  # expected_files PREFIX_WITHOUT_LEADING_SLASH MAN_SUFFIX DOC
  printf '%s\n' \
    "$1/bin/tarn_machine_id_open" \
    "$1/bin/tarn_machine_registry" \
    "$1/sbin/tarn_machine_id" \
    "$1/share/doc/$3/README.md" \
    "$1/share/doc/$3/changelog.gz" \
    "$1/share/doc/$3/copyright" \
    "$1/share/man/man1/tarn_machine_id_open.1$2" \
    "$1/share/man/man1/tarn_machine_registry.1$2" \
    "$1/share/man/man8/tarn_machine_id.8$2" | sort
}
root=$scratch/root
dpkg-deb -x "$deb" "$root"
actual=$(cd "$root" && find . -mindepth 1 ! -type d | sed 's|^\./||' | sort)
check "package file list" diff -u <(expected_files usr .gz tarn-machine-id) \
  <(printf '%s\n' "$actual")
check "package has no /etc (no key shipped)" [ ! -e "$root/etc" ]
# Every entry root:root; programs 0755, the rest 0644.
dpkg-deb -c "$deb" >"$scratch/contents"
check "every entry owned by root/root" \
  awk '$2 != "root/root" { print "  " $0; bad = 1 } END { exit bad }' \
  "$scratch/contents"
check "programs are -rwxr-xr-x, other files -rw-r--r--" awk '
  $1 ~ /^d/ { next }
  { want = ($6 ~ /\/s?bin\//) ? "-rwxr-xr-x" : "-rw-r--r--" }
  $1 != want { print "  " $0; bad = 1 }
  END { exit bad }' "$scratch/contents"
for program in usr/sbin/tarn_machine_id usr/bin/tarn_machine_id_open \
  usr/bin/tarn_machine_registry; do
  check "$program is stripped" grep -q ', stripped' \
    <<<"$(file -b "$root/$program")"
done

# Debian's own checks, errors and warnings alike.
check "lintian finds nothing to complain about" \
  lintian --fail-on error,warning --tag-display-limit 0 "$deb"

# The shipped pages render cleanly and state this build's key file.
for page in man8/tarn_machine_id.8.gz man1/tarn_machine_id_open.1.gz \
  man1/tarn_machine_registry.1.gz; do
  check "man -l $page prints no warning" bash -c \
    '[ -z "$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$1" 2>&1 >/dev/null)" ]' \
    _ "$root/usr/share/man/$page"
done
check "tarn_machine_id(8) names the configured key file $key_default" grep -qF \
  "$key_default" <<<"$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l \
  "$root/usr/share/man/man8/tarn_machine_id.8.gz" 2>/dev/null)"

# --- cmake --install ------------------------------------------------------------
DESTDIR=$scratch/destdir cmake --install "$build" >"$scratch/install.log"
installed=$(cd "$scratch/destdir" && find . -mindepth 1 ! -type d |
  sed 's|^\./||' | sort)
check "cmake --install file list under $prefix" diff -u \
  <(expected_files "${prefix#/}" .gz tarn-machine-id) <(printf '%s\n' "$installed")

# --- Running the unpacked tools ---------------------------------------------------
uuid=4c4c4544-0042-3510-8053-b7c04f4e3232
mac=02:00:5e:10:00:01
internal=192.0.2.10
external=203.0.113.7  # what the fixture answers
printf '%s\n' 'package-test key: 32 characters!' >"$scratch/key"
chmod 0600 "$scratch/key"
[[ $(head -n 1 "$scratch/key" | tr -d '\n' | wc -c) -eq 32 ]] ||
  die "the test key is not 32 characters"

env_words=(PATH=/usr/sbin:/usr/bin:/sbin:/bin)
for name in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
  if [[ -n "${!name:-}" ]]; then env_words+=("$name=${!name}"); fi
done
env_line=$(printf '%q ' "${env_words[@]}")

cat >"$scratch/run.sh" <<EOF
set -e
. '$source/tests/sandbox_lib.sh'
S='$scratch'
R='$root'
ip link set lo up
# One Ethernet-like link with an IPv4 address, so that every element is set.
ip link add tarn0 address $mac type veth peer name tarn1
ip address add $internal/24 dev tarn0
ip link set tarn0 up
mount -t tmpfs tmpfs /sys/class
mkdir -p /sys/class/dmi/id
printf '%s\n' '$uuid' >/sys/class/dmi/id/product_uuid
python3 '$source/tests/http_fixture.py' --port 8080 --mode plain \
  --ready "\$S/ready" --log "\$S/fixture.log" &
wait_for_file "\$S/ready"
set +e
env -i ${env_line}TARN_MACHINE_ID_KEY_FILE="\$S/key" \
  TARN_MACHINE_ID_IP_SERVICE=127.0.0.1:8080 \
  "\$R/usr/sbin/tarn_machine_id" </dev/null >"\$S/out" 2>"\$S/err"
echo \$? >"\$S/status"
code=\$(sed -n 3p "\$S/out")
env -i ${env_line}"\$R/usr/bin/tarn_machine_id_open" --key-file "\$S/key" \
  "\$code" </dev/null >"\$S/open.out" 2>"\$S/open.err"
echo \$? >"\$S/open.status"
env -i ${env_line}"\$R/usr/bin/tarn_machine_id_open" --json \
  --key-file "\$S/key" "\$code" </dev/null >"\$S/open.json" 2>"\$S/open.json.err"
echo \$? >"\$S/open.json.status"
env -i ${env_line}"\$R/usr/bin/tarn_machine_id_open" --version \
  </dev/null >"\$S/version.out" 2>&1
echo \$? >"\$S/version.status"
env -i ${env_line}"\$R/usr/bin/tarn_machine_registry" --db "\$S/registry/machines.db" \
  --key-file "\$S/key" enroll host-1 "\$code" </dev/null >"\$S/enroll.out" 2>&1
echo \$? >"\$S/enroll.status"
env -i ${env_line}"\$R/usr/bin/tarn_machine_registry" --db "\$S/registry/machines.db" \
  --key-file "\$S/key" check "\$code" </dev/null >"\$S/check.out" 2>&1
echo \$? >"\$S/check.status"
EOF
timeout --kill-after=5 120 unshare --net --mount --propagation private \
  --pid --fork --mount-proc sh "$scratch/run.sh" >"$scratch/sandbox.log" 2>&1 ||
  { cat "$scratch/sandbox.log" >&2; die "the sandbox failed"; }

out=$(cat "$scratch/out")
code=$(sed -n 3p "$scratch/out")
plain="$uuid^$mac^$internal^$external"
check "tarn_machine_id exits with 0" [ "$(cat "$scratch/status")" = 0 ]
check "tarn_machine_id writes nothing on standard error (got: $(cat "$scratch/err"))" \
  [ ! -s "$scratch/err" ]
printf 'machine code: \n\n%s\n' "$code" >"$scratch/expected.out"
check "tarn_machine_id prints label, empty line and one code (got: $out)" \
  cmp -s "$scratch/expected.out" "$scratch/out"
# 4 x ceil((16 + n) / 3) characters of URL-safe base64.
check "the code has the length of a sealed $plain" \
  [ "${#code}" -eq $((4 * ((16 + ${#plain} + 2) / 3))) ]
check "the code is URL-safe base64" grep -Eq '^[A-Za-z0-9_-]+={0,2}$' <<<"$code"
check "the fixture was asked GET /raw once" \
  [ "$(grep -c '^GET /raw HTTP/1.1$' "$scratch/fixture.log")" -eq 1 ]
check "tarn_machine_id_open exits with 0 (stderr: $(cat "$scratch/open.err"))" \
  [ "$(cat "$scratch/open.status")" = 0 ]
check "tarn_machine_id_open shows $plain (got: $(cat "$scratch/open.out"))" \
  grep -qF "$plain" "$scratch/open.out"
check "tarn_machine_id_open --json exits with 0" \
  [ "$(cat "$scratch/open.json.status")" = 0 ]
check "tarn_machine_id_open --json is JSON holding the four elements" python3 -c '
import json, sys
try:
    text = json.dumps(json.load(open(sys.argv[1])))
except ValueError as error:
    sys.exit(f"  not JSON: {error}")
sys.exit(0 if all(e in text for e in sys.argv[2:]) else 1)' \
  "$scratch/open.json" "$uuid" "$mac" "$internal" "$external"
check "tarn_machine_id_open --version names $version (got: $(cat "$scratch/version.out"))" \
  grep -qF "$version" "$scratch/version.out"

check "tarn_machine_registry enrolls the code (got: $(cat "$scratch/enroll.out"))" \
  [ "$(cat "$scratch/enroll.status")" = 0 ]
check "tarn_machine_registry knows it again (got: $(cat "$scratch/check.out"))" \
  grep -qF 'known as "host-1"' "$scratch/check.out"

if [[ $failures -ne 0 ]]; then
  echo "package_test: $failures check(s) failed; sandbox log:" >&2
  cat "$scratch/sandbox.log" >&2
  exit 1
fi
echo "package_test: $(basename "$deb") passes"
