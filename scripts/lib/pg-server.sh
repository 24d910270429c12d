# Sourced by the benchmarks: starts a PostgreSQL server for the run in
# "$scratch/pg" (Unix socket only, as nobody, Debian's defaults otherwise)
# and stops it on exit. Sets pg_bin, psql (an array) and socket (the folder,
# URI-encoded). Extra server options: $pg_options.
pg_bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
as_server() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
cleanup() {
  as_server "$pg_bin/pg_ctl" -D "$scratch/pg/data" -m immediate stop \
    >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT
# The server runs as nobody, who must reach its folder.
chmod 755 "$scratch"
mkdir -p "$scratch/pg"
chown nobody:nogroup "$scratch/pg"
as_server "$pg_bin/initdb" -D "$scratch/pg/data" -U tarn --auth=trust \
  --encoding=UTF8 --locale=C.UTF-8 >/dev/null
as_server "$pg_bin/pg_ctl" -D "$scratch/pg/data" -l "$scratch/pg/log" -w \
  -o "-k $scratch/pg -c listen_addresses='' ${pg_options:-}" start >/dev/null
socket=$(printf '%s' "$scratch/pg" | sed 's|/|%2F|g')
psql=("$pg_bin/psql" -X -q -A -t -v ON_ERROR_STOP=1)
