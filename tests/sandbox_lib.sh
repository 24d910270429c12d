# Shell helpers for the setup of a sandboxed case (sourced by sh).

# wait_for_file FILE [SECONDS]: waits until FILE exists; fails after SECONDS
# (default 10).
wait_for_file() {
  _left=$(( ${2:-10} * 20 ))
  while [ ! -e "$1" ]; do
    _left=$((_left - 1))
    if [ "$_left" -le 0 ]; then
      echo "sandbox: $1 did not appear" >&2
      return 1
    fi
    sleep 0.05
  done
}

# wait_for_port PORT [SECONDS]: waits until something listens on TCP PORT.
wait_for_port() {
  _left=$(( ${2:-10} * 20 ))
  while [ -z "$(ss -Hltn "sport = :$1")" ]; do
    _left=$((_left - 1))
    if [ "$_left" -le 0 ]; then
      echo "sandbox: nothing listens on port $1" >&2
      return 1
    fi
    sleep 0.05
  done
}
