# Shell helpers for the setup of a sandboxed case (sourced by sh).

# _wait_until SECONDS WHAT COMMAND...: runs COMMAND every 50 ms until it
# succeeds; fails after SECONDS, saying that WHAT.
_wait_until() {
  _left=$(($1 * 20))
  _what=$2
  shift 2
  until "$@"; do
    _left=$((_left - 1))
    if [ "$_left" -le 0 ]; then
      echo "sandbox: $_what" >&2
      return 1
    fi
    sleep 0.05
  done
}

_listening() { [ -n "$(ss -Hltn "sport = :$1")" ]; }

# wait_for_file FILE [SECONDS]: waits until FILE exists (default 10 s).
wait_for_file() { _wait_until "${2:-10}" "$1 did not appear" test -e "$1"; }

# wait_for_port PORT [SECONDS]: waits until something listens on TCP PORT.
wait_for_port() {
  _wait_until "${2:-10}" "nothing listens on port $1" _listening "$1"
}
