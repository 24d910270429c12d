#!/usr/bin/env bash
# Renders each manual page given as man-db does for a reader, in a plain and
# in a UTF-8 locale. Fails on any warning, an empty page, or a line wider
# than the 80 columns asked for.
# Usage: man_pages_test.sh PAGE...
set -uo pipefail

status=0
complain() {
  echo "man_pages_test: $*" >&2
  status=1
}

[[ $# -gt 0 ]] || { echo "usage: $0 PAGE..." >&2; exit 2; }
command -v man >/dev/null || { echo "man_pages_test: man not found" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

for page in "$@"; do
  for locale in C C.UTF-8; do
    LC_ALL=$locale MANWIDTH=80 man --warnings -l "$page" \
      >"$scratch/out" 2>"$scratch/err"
    rc=$?
    [[ $rc -eq 0 ]] || complain "$page ($locale): man exited with $rc"
    [[ -s "$scratch/err" ]] &&
      complain "$page ($locale): warnings:"$'\n'"$(cat "$scratch/err")"
    grep -q '^NAME$' "$scratch/out" ||
      complain "$page ($locale): rendered page has no NAME section"
    # In the C locale every character is one byte and one column.
    if [[ $locale == C ]]; then
      wide=$(awk 'length > 80 { printf "%d: %s\n", NR, $0 }' "$scratch/out")
      [[ -z "$wide" ]] ||
        complain "$page ($locale): lines over 80 columns:"$'\n'"$wide"
    fi
  done
done
exit $status
