# Sourced by the end-to-end scripts: stalled_clients.py beside a helper that
# is about to stop. Needs $work, $port and a fail function.

stalled_pid=

# start_stalled_clients: opens the stalled clients and waits until all are
# connected and have sent what they send; false when they did not get there.
start_stalled_clients() {
  python3 "$(dirname "${BASH_SOURCE[0]}")/stalled_clients.py" --port "$port" --hold 60 --expect-stop \
    >"$work/stalled" 2>&1 &
  stalled_pid=$!
  for _ in $(seq 1 100); do
    grep -qs '^stalled clients ready$' "$work/stalled" && return 0
    kill -0 "$stalled_pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "stalled clients: $(cat "$work/stalled")"
  return 1
}

# finish_stalled_clients: once the helper has stopped, every stalled client
# must have seen its connection end, as a stop must end it (the script's own
# check: 408, RST_STREAM and GOAWAY, the one at rest first).
finish_stalled_clients() {
  for _ in $(seq 1 50); do
    kill -0 "$stalled_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$stalled_pid" 2>/dev/null; then
    fail "stalled clients: connections left open after the stop: $(cat "$work/stalled")"
    kill "$stalled_pid"
    wait "$stalled_pid"
  elif ! wait "$stalled_pid"; then
    fail "stalled clients at the stop: $(cat "$work/stalled")"
  fi
  stalled_pid=
}
