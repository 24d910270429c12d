#!/usr/bin/env bash
# Builds the Debian packages from a configured build tree, checks their
# control fields and exact file lists, that the library exports exactly
# what its symbols file lists, what the host's programs load, unpacks them
# into one scratch root and runs the unpacked tools there, in a fresh
# network, mount and PID namespace: the code the unpacked tarn_machine_id
# prints must open with the unpacked tarn_machine_id_open, and the unpacked
# service must answer the unpacked registry's token. Also checks that
# `cmake --install` lays out the same files under the build's prefix, and
# that the service's unit and user are what systemd takes. Runs as root.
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
packages=(tarn-machine-id libtarn-licence1 libtarn-licence-dev
  tarn-machine-registry)
deb_of() { echo "$scratch/deb/$1_${version}_${arch}.deb"; }
for package in "${packages[@]}"; do
  [[ -f "$(deb_of "$package")" ]] ||
    die "no $(basename "$(deb_of "$package")"); cpack made: $(ls "$scratch/deb")"
done
made=$(cd "$scratch/deb" && ls -- *.deb | wc -l)
[[ $made -eq ${#packages[@]} ]] || die "cpack made $made packages: $(ls "$scratch/deb")"
libdir=usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)

# --- Control fields ---------------------------------------------------------------
field() { dpkg-deb -f "$(deb_of "$1")" "$2"; }
declare -A section=([tarn-machine-id]=admin [libtarn-licence1]=libs
  [libtarn-licence-dev]=libdevel [tarn-machine-registry]=admin)
for package in "${packages[@]}"; do
  check "$package: Package" [ "$(field "$package" Package)" = "$package" ]
  check "$package: Version is $version" [ "$(field "$package" Version)" = "$version" ]
  check "$package: Architecture is $arch" \
    [ "$(field "$package" Architecture)" = "$arch" ]
  check "$package: Section is ${section[$package]}" \
    [ "$(field "$package" Section)" = "${section[$package]}" ]
  check "$package: Description has a summary and a body" \
    [ -n "$(field "$package" Description | head -n 1)" \
    -a "$(field "$package" Description | wc -l)" -gt 2 ]
done
check "the host's summary" [ "$(field tarn-machine-id Description | head -n 1)" \
  = "print this host's sealed machine code and check its licences" ]
# dpkg-shlibdeps found what the binaries link; libpq and the licence library
# are named by hand.
depends_on() {  # depends_on PACKAGE LIBRARY [VERSION_RELATION]
  local relation=${3:->=}
  grep -Eq "(^|, )${2//+/\\+}[a-z0-9]* \\(${relation} " <<<"$(field "$1" Depends)"
}
for library in libc6 libssl3 libcurl4 zlib1g; do
  check "tarn-machine-id depends on $library (got: $(field tarn-machine-id Depends))" \
    depends_on tarn-machine-id "$library"
done
check "tarn-machine-id depends on libtarn-licence1 (= $version)" grep -qF \
  "libtarn-licence1 (= $version)" <<<"$(field tarn-machine-id Depends)"
check "libtarn-licence-dev depends on libtarn-licence1 (= $version)" grep -qF \
  "libtarn-licence1 (= $version)" <<<"$(field libtarn-licence-dev Depends)"
for library in libc6 libssl3 libsqlite3-0 libpq5 libmicrohttpd12; do
  check "tarn-machine-registry depends on $library (got: $(field tarn-machine-registry Depends))" \
    depends_on tarn-machine-registry "$library"
done
# libsystemd0's shlibs name no version for what the daemon calls.
check "tarn-machine-registry depends on libsystemd0 (got: $(field tarn-machine-registry Depends))" \
  grep -Eq '(^|, )libsystemd0( \(|,|$)' <<<"$(field tarn-machine-registry Depends)"
check "libpq5 (>= 14) for the desk" grep -qF "libpq5 (>= 14)" \
  <<<"$(field tarn-machine-registry Depends)"
# A host never needs the registry's stores, nor the service's HTTP server.
host_free='libpq|libsqlite|libmicrohttpd|libsystemd'
for package in tarn-machine-id libtarn-licence1; do
  check "$package does not depend on libpq, SQLite, libmicrohttpd or libsystemd (got: $(field "$package" Depends))" \
    bash -c '! grep -Eq "$2" <<<"$1"' _ "$(field "$package" Depends)" "$host_free"
done
# The C++ runtime is inside the library, but in a sanitized build.
if [[ $(cache TARN_SANITIZE) != ON ]]; then
  check "libtarn-licence1 depends on libc6 and libssl3 only, no C++ runtime (got: $(field libtarn-licence1 Depends))" \
    [ "$(field libtarn-licence1 Depends | sed 's/ ([^)]*)//g')" = "libc6, libssl3" ]
fi
# No conffiles: nothing is placed in /etc. The library has its shlibs and
# lets dpkg's trigger run ldconfig; the desk's postinst makes the service's
# user; nothing else runs at install time.
control_members() {
  dpkg-deb --ctrl-tarfile "$(deb_of "$1")" | tar -t | sed 's|^\./||' |
    grep -v '^$' | sort | tr '\n' ' '
}
for package in tarn-machine-id libtarn-licence-dev; do
  check "$package: control archive holds only control and md5sums (got: $(control_members "$package"))" \
    [ "$(control_members "$package")" = "control md5sums " ]
done
check "tarn-machine-registry: control, md5sums, postinst (got: $(control_members tarn-machine-registry))" \
  [ "$(control_members tarn-machine-registry)" = "control md5sums postinst " ]
check "libtarn-licence1: control, md5sums, shlibs, symbols, triggers (got: $(control_members libtarn-licence1))" \
  [ "$(control_members libtarn-licence1)" = "control md5sums shlibs symbols triggers " ]
dpkg-deb -I "$(deb_of libtarn-licence1)" shlibs >"$scratch/shlibs"
check "shlibs: libtarn_licence 1 libtarn-licence1 (>= $version) (got: $(cat "$scratch/shlibs"))" \
  [ "$(cat "$scratch/shlibs")" = "libtarn_licence 1 libtarn-licence1 (>= $version)" ]
check "the trigger activates ldconfig" [ "$(dpkg-deb -I \
  "$(deb_of libtarn-licence1)" triggers)" = "activate-noawait ldconfig" ]

# --- File lists ---------------------------------------------------------------------
# expected_files PACKAGE PREFIX_WITHOUT_LEADING_SLASH LIBDIR
# Under /usr the unit goes to /lib, where Debian 12 keeps units.
expected_files() {
  local p=$2 doc=$2/share/doc/$1 units=$2/lib/systemd/system
  [[ $2 == usr ]] && units=lib/systemd/system
  case $1 in
    tarn-machine-id) printf '%s\n' "$p/bin/tarn_machine_licence" \
      "$p/sbin/tarn_machine_id" "$doc/README.md" \
      "$p/share/man/man1/tarn_machine_licence.1.gz" \
      "$p/share/man/man8/tarn_machine_id.8.gz" ;;
    libtarn-licence1) printf '%s\n' "$3/libtarn_licence.so.1" \
      "$3/libtarn_licence.so.1.1.0" ;;
    libtarn-licence-dev) printf '%s\n' "$p/include/tarn/licence.h" \
      "$3/libtarn_licence.so" "$3/pkgconfig/tarn-licence.pc" ;;
    tarn-machine-registry) printf '%s\n' "$p/bin/tarn_machine_id_open" \
      "$p/bin/tarn_machine_registry" "$p/bin/tarn_machine_registryd" \
      "$doc/README.md" "$units/tarn-machine-registryd.service" \
      "$p/lib/sysusers.d/tarn-machine-registryd.conf" \
      "$p/share/man/man1/tarn_machine_id_open.1.gz" \
      "$p/share/man/man1/tarn_machine_registry.1.gz" \
      "$p/share/man/man8/tarn_machine_registryd.8.gz" ;;
  esac
  printf '%s\n' "$doc/changelog.gz" "$doc/copyright"
}
root=$scratch/root
for package in "${packages[@]}"; do
  deb=$(deb_of "$package")
  mkdir -p "$scratch/one/$package"
  dpkg-deb -x "$deb" "$scratch/one/$package"
  dpkg-deb -x "$deb" "$root"
  actual=$(cd "$scratch/one/$package" && find . -mindepth 1 ! -type d |
    sed 's|^\./||' | sort)
  check "$package: file list" diff -u \
    <(expected_files "$package" usr "$libdir" | sort) <(printf '%s\n' "$actual")
  check "$package has no /etc (no key shipped)" [ ! -e "$scratch/one/$package/etc" ]
  # Every entry root:root; programs 0755, the rest 0644.
  dpkg-deb -c "$deb" >"$scratch/contents"
  check "$package: every entry owned by root/root" \
    awk '$2 != "root/root" { print "  " $0; bad = 1 } END { exit bad }' \
    "$scratch/contents"
  check "$package: programs are -rwxr-xr-x, links lrwxrwxrwx, other files -rw-r--r--" awk '
    $1 ~ /^d/ { next }
    { want = ($1 ~ /^l/) ? "lrwxrwxrwx" : ($6 ~ /\/s?bin\//) ? "-rwxr-xr-x" : "-rw-r--r--" }
    $1 != want { print "  " $0; bad = 1 }
    END { exit bad }' "$scratch/contents"
done
check "libtarn_licence.so links to the soname" [ "$(readlink \
  "$root/$libdir/libtarn_licence.so")" = libtarn_licence.so.1 ]
check "the soname is libtarn_licence.so.1" grep -q \
  'SONAME.*\[libtarn_licence\.so\.1\]' <<<"$(readelf -d "$root/$libdir/libtarn_licence.so.1.1.0")"
# The library exports its C interface alone: no C++ runtime symbol, nothing
# of the code inside it.
exported=$(nm -D --defined-only "$root/$libdir/libtarn_licence.so.1.1.0" |
  awk '{ print $3 }')
check "the library exports tarn_licence_* only (and its version nodes)" bash -c \
  '! grep -Ev "^(tarn_licence_[a-z_]+@@(TARN_LICENCE_1(\.[0-9]+)?)|TARN_LICENCE_1(\.[0-9]+)?)$" <<<"$1"' \
  _ "$exported"
check "the library exports tarn_licence_check" grep -q \
  '^tarn_licence_check@@TARN_LICENCE_1$' <<<"$exported"
# Exactly the symbols of the symbols file, each in its version node: one
# removed or one added fails, as it would break or silently grow the ABI.
dpkg-deb -I "$(deb_of libtarn-licence1)" symbols >"$scratch/symbols"
check "the packaged symbols file is packaging/libtarn-licence1/symbols" \
  cmp "$scratch/symbols" "$source/packaging/libtarn-licence1/symbols"
# Both as name@node: nm prints a version node as a bare name.
listed=$(sed -n 's/^ \([^ ]*\) .*/\1/p' "$scratch/symbols" | sort)
versioned=$(sed -E 's/@@?/@/; s/^(TARN_LICENCE_[0-9.]+)$/\1@\1/' \
  <<<"$exported" | sort)
check "the library exports exactly what its symbols file lists (- listed only, + exported only)" \
  diff -u <(printf '%s\n' "$listed") <(printf '%s\n' "$versioned")
# A symbol said to come in a later release than this package makes whatever
# uses it uninstallable against this package.
for since in $(sed -n 's/^ [^ ]* \([^ ]*\)$/\1/p' "$scratch/symbols" | sort -u); do
  check "symbols file: $since is not past the package's $version" \
    dpkg --compare-versions "$since" le "$version"
done
for program in usr/sbin/tarn_machine_id usr/bin/tarn_machine_licence \
  usr/bin/tarn_machine_id_open usr/bin/tarn_machine_registry \
  usr/bin/tarn_machine_registryd "$libdir/libtarn_licence.so.1.1.0"; do
  check "$program is stripped" grep -q ', stripped' \
    <<<"$(file -b "$root/$program")"
done
# What the host's programs load: the licence library, never libpq, SQLite
# or the service's libraries.
for program in usr/sbin/tarn_machine_id usr/bin/tarn_machine_licence \
  "$libdir/libtarn_licence.so.1.1.0"; do
  loaded=$(LD_LIBRARY_PATH=$root/$libdir ldd "$root/$program")
  check "$program loads none of libpq, SQLite, libmicrohttpd, libsystemd (got: $loaded)" \
    bash -c '! grep -Eq "$2" <<<"$1"' _ "$loaded" "$host_free"
done
loaded=$(ldd "$root/usr/bin/tarn_machine_registryd")
for library in libmicrohttpd.so.12 libsystemd.so.0; do
  check "tarn_machine_registryd loads $library (got: $loaded)" \
    grep -qF "$library" <<<"$loaded"
done
check "tarn_machine_licence loads the packaged libtarn_licence.so.1" grep -qF \
  "$root/$libdir/libtarn_licence.so.1" <<<"$(LD_LIBRARY_PATH=$root/$libdir \
  ldd "$root/usr/bin/tarn_machine_licence")"

# Debian's own checks, errors and warnings alike.
for package in "${packages[@]}"; do
  check "lintian finds nothing to complain about in $package" \
    lintian --fail-on error,warning --tag-display-limit 0 "$(deb_of "$package")"
done

# The shipped pages render cleanly and state this build's key file.
for page in man8/tarn_machine_id.8.gz man1/tarn_machine_licence.1.gz \
  man1/tarn_machine_id_open.1.gz man1/tarn_machine_registry.1.gz \
  man8/tarn_machine_registryd.8.gz; do
  check "man -l $page prints no warning" bash -c \
    '[ -z "$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$1" 2>&1 >/dev/null)" ]' \
    _ "$root/usr/share/man/$page"
done
check "tarn_machine_id(8) names the configured key file $key_default" grep -qF \
  "$key_default" <<<"$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l \
  "$root/usr/share/man/man8/tarn_machine_id.8.gz" 2>/dev/null)"

# --- The service's unit and user --------------------------------------------------
unit=$root/lib/systemd/system/tarn-machine-registryd.service
unit_value() { sed -n "s/^$1=//p" "$unit"; }
check "the unit runs the packaged daemon on the configured key file $key_default (got: $(unit_value ExecStart))" \
  [ "$(unit_value ExecStart)" = "/usr/bin/tarn_machine_registryd --db /var/lib/tarn-registry/machines.db --key-file $key_default \$TARN_REGISTRYD_OPTS" ]
check "the unit is Type=notify as tarn-registry" [ "$(unit_value Type) $(unit_value User) \
$(unit_value Group)" = "notify tarn-registry tarn-registry" ]
# systemd reads it without a complaint, the daemon where the unit names it.
sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" \
  >"$scratch/tarn-machine-registryd.service"
check "systemd-analyze verify takes the unit" bash -c \
  'out=$(systemd-analyze verify --man=no "$1" 2>&1) && [ -z "$out" ] ||
   { echo "$out"; false; }' _ "$scratch/tarn-machine-registryd.service"
# The postinst makes the unit's user from the packaged sysusers.d file, as
# dpkg runs it for a root of its own.
sysroot=$scratch/sysroot
mkdir -p "$sysroot/etc"
dpkg-deb -x "$(deb_of tarn-machine-registry)" "$sysroot"
dpkg-deb --ctrl-tarfile "$(deb_of tarn-machine-registry)" |
  tar -x -C "$scratch" ./postinst
check "the postinst runs" env DPKG_ROOT="$sysroot" sh "$scratch/postinst" configure
check "the postinst made tarn-registry, home /var/lib/tarn-registry, no shell (got: $(grep tarn "$sysroot/etc/passwd" 2>&1))" \
  grep -Eq '^tarn-registry:x:[0-9]+:[0-9]+:[^:]*:/var/lib/tarn-registry:/(usr/)?s?bin/nologin$' \
  "$sysroot/etc/passwd"
check "and its group" grep -q '^tarn-registry:' "$sysroot/etc/group"

# --- cmake --install ------------------------------------------------------------
DESTDIR=$scratch/destdir cmake --install "$build" >"$scratch/install.log"
installed=$(cd "$scratch/destdir" && find . -mindepth 1 ! -type d |
  sed 's|^\./||' | sort)
install_libdir=${prefix#/}/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
check "cmake --install file list under $prefix" diff -u \
  <(for package in "${packages[@]}"; do
    expected_files "$package" "${prefix#/}" "$install_libdir"
  done | sort) <(printf '%s\n' "$installed")
check "the installed tarn-licence.pc names $prefix" grep -qx "prefix=$prefix" \
  "$scratch/destdir/$install_libdir/pkgconfig/tarn-licence.pc"
check "the packaged tarn-licence.pc names /usr" grep -qx "prefix=/usr" \
  "$root/$libdir/pkgconfig/tarn-licence.pc"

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
# The service, answering a token of the registry's over loopback.
env -i ${env_line}"\$R/usr/bin/tarn_machine_registry" --db "\$S/registry/machines.db" \
  token add package --scope check </dev/null >"\$S/token" 2>"\$S/token.err"
env -i ${env_line}"\$R/usr/bin/tarn_machine_registryd" --db "\$S/registry/machines.db" \
  --key-file "\$S/key" --listen 127.0.0.1:0 </dev/null 2>"\$S/registryd.err" &
daemon=\$!
for i in \$(seq 100); do
  grep -q 'listening on' "\$S/registryd.err" && break
  sleep 0.1
done
port=\$(sed -n 's|.*listening on http://127.0.0.1:\([0-9]*\).*|\1|p' "\$S/registryd.err")
printf '%s\n' "\$code" | curl -sS -H "Authorization: Bearer \$(cat "\$S/token")" \
  -H 'Content-Type: text/plain' --data-binary @- \
  "http://127.0.0.1:\$port/v1/check" >"\$S/served.out" 2>&1
kill -TERM \$daemon
wait \$daemon
echo \$? >"\$S/registryd.status"
# The licence check, on the library from its own package.
env -i ${env_line}LD_LIBRARY_PATH="\$R/$libdir" "\$R/usr/bin/tarn_machine_licence" \
  --public-key /dev/null --version </dev/null >"\$S/licence.version" 2>&1
echo \$? >"\$S/licence.version.status"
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

check "tarn_machine_registryd knows it over HTTP (got: $(cat "$scratch/served.out"); log: $(cat "$scratch/registryd.err"))" \
  grep -qF '"verdict":"known"' "$scratch/served.out"
check "tarn_machine_registryd exits with 0 on SIGTERM (got: $(cat "$scratch/registryd.status"))" \
  [ "$(cat "$scratch/registryd.status")" = 0 ]
check "tarn_machine_registryd never logs the token" bash -c \
  '! grep -qF "$(cat "$1/token")" "$1/registryd.err"' _ "$scratch"

check "tarn_machine_licence --version names $version (got: $(cat "$scratch/licence.version"))" \
  [ "$(cat "$scratch/licence.version.status")" = 0 -a \
  -n "$(grep -F "$version" "$scratch/licence.version")" ]

if [[ $failures -ne 0 ]]; then
  echo "package_test: $failures check(s) failed; sandbox log:" >&2
  cat "$scratch/sandbox.log" >&2
  exit 1
fi
echo "package_test: ${packages[*]} pass"
