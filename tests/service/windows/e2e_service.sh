#!/usr/bin/env bash
# End to end under wine's own Service Control Manager, in a wine prefix of
# this test's own: the real TessarnHelper.exe installed as a user would
# (`wine TessarnHelper.exe install`), spoken to from Linux with curl (HTTP/1.1
# and HTTP/2 with prior knowledge) and nghttp, replaced by a second install,
# stopped with a Core running and with clients that stall, failing on a taken
# port, and uninstalled.
#
#   e2e_service.sh <TessarnHelper.exe> <service_probe.exe>
#
# service_probe shows what wine's sc does not (configuration, recovery
# actions, exit codes) and times a stop.
set -uo pipefail

helper=$1
probe=$2
service=TessarnHelperService
port=47990
base="http://127.0.0.1:$port"
session=0123456789abcdef0123456789abcdef
address='\\\\.\\pipe\\TessarnCore_'$session
failures=0
holder_pid=
slow_pid=

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

for tool in wine wineserver winepath curl nghttp python3 sha256sum ss node; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

work=$(mktemp -d)
# shellcheck source=tests/openapi/kept_replies.sh
. "$(dirname "$0")/../../openapi/kept_replies.sh"
# shellcheck source=tests/service/stalled_clients.sh
. "$(dirname "$0")/../stalled_clients.sh"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

cleanup() {
  local pid
  for pid in $holder_pid $slow_pid $stalled_pid; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  # Ends everything of this prefix: its services, the helper, any Core.
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Sockets on the port, in any state, with their owners.
port_sockets() { ss -tanp "( sport = :$port )" 2>/dev/null | tail -n +2; }

if port_sockets | grep -q '^LISTEN'; then
  echo "SKIP: port $port is taken by another program"
  port_sockets
  exit 77
fi
# 47990 lies in Linux's ephemeral range: a client connection that took it
# blocks the helper's bind until it and its TIME-WAIT are gone (a minute at most).
for _ in $(seq 1 70); do
  [ -z "$(port_sockets)" ] && break
  sleep 1
done

# The prefix's own processes (services.exe and the services it starts) never
# hold ctest's pipe: their output goes to a file, with wine's trace of the
# event log calls, where the helper's Application log entries show.
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1
services_log="$work/services.log"
WINEDEBUG=-all,+eventlog wine wineboot </dev/null >/dev/null 2>"$services_log"

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# run_helper <exe> <command>: the exit status in $status, the streams in $work/out and $work/err.
run_helper() {
  wine "$1" "$2" </dev/null >"$work/out" 2>"$work/err"
  status=$?
}

# expect_silent_success <label>: status 0 and nothing on either stream.
expect_silent_success() {
  [ "$status" = 0 ] || fail "$1: exit status $status: $(cat "$work/err")"
  [ -s "$work/out" ] && fail "$1 printed on standard output: $(cat "$work/out")"
  [ -s "$work/err" ] && fail "$1 printed on standard error: $(cat "$work/err")"
}

# probe <query|stop>: "name=value" lines in $probed.
probe() { probed=$(wine "$probe" "$1" "$service" </dev/null 2>/dev/null | tr -d '\r'); }
field() { sed -n "s/^$1=//p" <<<"$probed"; }
expect_field() {  # <label> <name> <value>
  local got
  got=$(field "$2")
  [ "$got" = "$3" ] || fail "$1: $2 is '$got', expected '$3'"
}

# wait_for_state <state> [seconds]: polls the probe until the service is in that state.
wait_for_state() {
  local deadline=$(($(now_ms) + ${2:-15} * 1000))
  while :; do
    probe query
    [ "$(field state)" = "$1" ] && return 0
    [ "$(now_ms)" -ge "$deadline" ] && return 1
    sleep 0.1
  done
}

# Linux processes of this prefix whose command line matches <regex>.
prefix_processes() {
  local pid
  for pid in $(pgrep -f "$1"); do
    tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX" && echo "$pid"
  done
}
# Whether a process has ended (gone, or a zombie that nobody has reaped yet).
has_ended() { [ ! -d "/proc/$1" ] || grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }
# expect_ended <label> <pid...>: each ends. The bound is generous: wine ends
# a process that has reported Stopped in milliseconds, but on a loaded machine
# its exit has been seen to take more than 5 s.
expect_ended() {
  local label=$1 pid
  shift
  for pid in "$@"; do
    for _ in $(seq 1 300); do
      has_ended "$pid" && break
      sleep 0.1
    done
    has_ended "$pid" || fail "$label: process $pid is still running"
  done
}

# The service's command line for a path, quoted when it holds a blank or a quote.
command_line_for() {
  case "$1" in
    *[[:space:]\"]*) printf '"%s"' "$1" ;;
    *) printf '%s' "$1" ;;
  esac
}

# request <h1|h2> <method> <path> [json body]: status in $work/status, body in $work/body, headers in $work/headers
request() {
  local protocol=$1 method=$2 path=$3 body=${4-}
  local args=(-s -o "$work/body" -D "$work/headers" -w '%{http_code}' -X "$method")
  [ "$protocol" = h2 ] && args+=(--http2-prior-knowledge)
  [ -n "$body" ] && args+=(-H 'Content-Type: application/json' --data-binary "$body")
  curl "${args[@]}" "$base$path" >"$work/status"
  keep_reply "$method" "$path" "$work/headers" "$work/body"
}
expect_reply() {  # <label> <status> <body>
  [ "$(cat "$work/status")" = "$2" ] || fail "$1: status $(cat "$work/status"), expected $2"
  [ "$(cat "$work/body")" = "$3" ] || fail "$1: body '$(cat "$work/body")', expected '$3'"
}
# start_core <h1|h2>: starts the Core through the API; its Linux process in $core_pid.
start_core() {
  request "$1" POST /start "{\"address\":\"$address\",\"sessionId\":\"$session\"}"
  grep -q "^{\"sessionId\":\"$session\",\"pid\":[0-9]*}\$" "$work/body" || fail "$1 start: $(cat "$work/body")"
  core_pid=
  for _ in $(seq 1 50); do
    core_pid=$(prefix_processes 'TessarnCore\.exe' | head -n 1)
    [ -n "$core_pid" ] && break
    sleep 0.1
  done
  [ -n "$core_pid" ] || fail "$1 start: no Core process"
}

helper_windows=$(winepath -w "$helper" 2>/dev/null)
digest=$(sha256sum "$(dirname "$helper")/TessarnCore.exe" | cut -d' ' -f1)

# --- Install: silent, and the service runs with its registration.
started=$(now_ms)
run_helper "$helper" install
install_ms=$(($(now_ms) - started))
expect_silent_success "install"
probe query
expect_field "installed" state 4
expect_field "installed" controls_accepted 1
expect_field "installed" type 16
expect_field "installed" start_type 2
expect_field "installed" error_control 1
expect_field "installed" binary_path "$(command_line_for "$helper_windows")"
expect_field "installed" account LocalSystem
expect_field "installed" display_name "$service"
if [ "$(field failure_actions_error)" = 124 ]; then
  echo "note: wine keeps no recovery actions (their query answers 124); the unit tests check the record"
else
  expect_field "installed" reset_period 86400
  expect_field "installed" actions "1/5000,1/5000,1/5000"
fi

# --- The API from Linux, over both protocols.
for protocol in h1 h2; do
  request "$protocol" GET "/ping?coreSha256=$digest"
  expect_reply "$protocol ping" 200 "$helper_windows"
  grep -qix 'x-tessarn-helper-protocol: 6' <(tr -d '\r' <"$work/headers") || fail "$protocol ping: no protocol header"
  case "$protocol:$(head -n 1 "$work/headers" | cut -d' ' -f1)" in
    h1:HTTP/1.1 | h2:HTTP/2) ;;
    *) fail "$protocol: answered with $(head -n 1 "$work/headers")" ;;
  esac
  request "$protocol" GET "/ping?coreSha256=0000"
  expect_reply "$protocol ping mismatch" 409 '{"code":"coreSha256Mismatch","message":"Core SHA256 mismatch"}'

  start_core "$protocol"
  for _ in $(seq 1 50); do
    request "$protocol" GET /logs
    grep -qF 'Core started for \\.\pipe\TessarnCore_'"$session" "$work/body" && break
    sleep 0.1
  done
  grep -qF 'Core started for \\.\pipe\TessarnCore_'"$session" "$work/body" || fail "$protocol logs: $(cat "$work/body")"
  request "$protocol" POST /stop "{\"sessionId\":\"$session\"}"
  expect_reply "$protocol stop" 200 "{\"sessionId\":\"$session\",\"stopped\":true}"
  [ -n "$core_pid" ] && expect_ended "$protocol stop" "$core_pid"
  request "$protocol" POST /stop "{\"sessionId\":\"$session\"}"
  expect_reply "$protocol stop again" 200 "{\"sessionId\":\"$session\",\"stopped\":false,\"reason\":\"notRunning\"}"
done
nghttp -v "$base/logs" "$base/ping?coreSha256=$digest" "$base/status" >"$work/nghttp" 2>&1 ||
  fail "nghttp: $(tail -n 5 "$work/nghttp")"
[ "$(grep -c 'recv (stream_id=[0-9]*) :status' "$work/nghttp")" = 3 ] || fail "nghttp: not three replies"

# --- A second install, from a directory with a blank in its name, replaces
# the registration; the old service's Core ends with it.
start_core h1
old_core=$core_pid
old_helpers=$(prefix_processes 'TessarnHelper\.exe')
[ -n "$old_helpers" ] || fail "no helper process found before the second install"
mkdir -p "$work/Tessarn Helper"
cp "$helper" "$(dirname "$helper")/TessarnCore.exe" "$work/Tessarn Helper/"
moved="$work/Tessarn Helper/TessarnHelper.exe"
moved_windows=$(winepath -w "$moved" 2>/dev/null)
run_helper "$moved" install
expect_silent_success "second install"
probe query
expect_field "replaced" state 4
expect_field "replaced" binary_path "$(command_line_for "$moved_windows")"
[ -n "$old_core" ] && expect_ended "replaced service's Core" "$old_core"
# shellcheck disable=SC2086
expect_ended "replaced service" $old_helpers
request h2 GET "/ping?coreSha256=$digest"
expect_reply "ping after replacing" 200 "$moved_windows"

# --- A stop through sc while a request is still arriving: the listener
# closes, the service stays Stop pending while that request completes within
# the stop's grace (3 s) and answers it, then reports Stopped with exit code 0;
# the Core and the service process are gone.
start_core h1
mkfifo "$work/go"
python3 -c '
import socket, sys
port, body, go = int(sys.argv[1]), sys.argv[2].encode(), sys.argv[3]
s = socket.create_connection(("127.0.0.1", port))
s.sendall(b"POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
          b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body[:5])
print("sent", flush=True)
open(go).read()
s.sendall(body[5:])
reply = b""
while chunk := s.recv(65536):
    reply += chunk
print(reply.decode(errors="replace"), flush=True)
' "$port" "{\"sessionId\":\"$session\"}" "$work/go" >"$work/slow" 2>&1 &
slow_pid=$!
for _ in $(seq 1 50); do
  grep -q '^sent' "$work/slow" && break
  sleep 0.1
done
# Found before the stop: with none, the check that they end would pass on nothing.
draining_helpers=$(prefix_processes 'TessarnHelper\.exe')
[ -n "$draining_helpers" ] || fail "no helper process found before sc stop"
stop_sent=$(now_ms)
wine sc stop "$service" </dev/null >/dev/null 2>&1
wait_for_state 3 10 || fail "sc stop: state $(field state), expected Stop pending"
sleep 0.5
probe query
expect_field "draining" state 3
curl -s -o /dev/null --max-time 5 "$base/logs" && fail "draining: still accepting connections"
# Counted from before sc stop, so never less than the helper's own count.
go_ms=$(($(now_ms) - stop_sent))
timeout 10 sh -c 'echo go >"$1"' sh "$work/go" || fail "draining: the slow request's client is gone"
wait "$slow_pid"
slow_pid=
if [ "$go_ms" -lt 2500 ]; then
  grep -q '^HTTP/1.1 200 ' "$work/slow" || fail "draining: the slow request was not answered: $(cat "$work/slow")"
  grep -qF "{\"sessionId\":\"$session\",\"stopped\":true}" "$work/slow" || fail "draining: $(cat "$work/slow")"
else
  # wine was slow to start sc and the probes: the grace may be over, when the
  # helper rightly gives the request up.
  echo "note: the slow request ended ${go_ms} ms after sc stop, too near the stop's grace to expect its reply"
fi
wait_for_state 1 || fail "sc stop: state $(field state)"
expect_field "sc stop" win32_exit_code 0
expect_field "sc stop" service_specific_exit_code 0
[ -n "$core_pid" ] && expect_ended "sc stop: the Core" "$core_pid"
# shellcheck disable=SC2086
expect_ended "sc stop: the service" $draining_helpers
curl -s -o /dev/null "$base/logs" && fail "sc stop: still answering"

# --- Started again with net start; a timed stop with a Core running.
wine net start "$service" </dev/null >/dev/null 2>&1
wait_for_state 4 || fail "net start: state $(field state)"
start_core h1
probe stop
stop_ms=$(field stopped_after_ms)
[ -n "$stop_ms" ] || fail "timed stop: $probed"
expect_field "timed stop" state 1
expect_field "timed stop" win32_exit_code 0
[ -n "$core_pid" ] && expect_ended "timed stop: the Core" "$core_pid"

# --- A stop ends whatever the clients do: started again, with a Core and with
# clients that went quiet half-way (tests/service/stalled_clients.py: an
# HTTP/2 stream whose body never comes, an HTTP/1.1 body cut short, a head
# with no end, a kept-alive connection at rest), the service still answers
# complete requests, and sc stop brings it to Stopped within 10 s all the same,
# each stalled connection ended as a stop must end it.
wine net start "$service" </dev/null >/dev/null 2>&1
wait_for_state 4 || fail "net start again: state $(field state)"
start_core h2
start_stalled_clients
for protocol in h1 h2; do
  request "$protocol" GET /logs
  [ "$(cat "$work/status")" = 200 ] || fail "$protocol logs beside stalled clients: status $(cat "$work/status")"
done
stalled_helpers=$(prefix_processes 'TessarnHelper\.exe')
[ -n "$stalled_helpers" ] || fail "no helper process found before the stop with stalled clients"
started=$(now_ms)
wine sc stop "$service" </dev/null >/dev/null 2>&1
if wait_for_state 1 10; then
  stalled_stop_ms=$(($(now_ms) - started))
  [ "$stalled_stop_ms" -le 10000 ] || fail "stop with stalled clients: Stopped after $stalled_stop_ms ms"
else
  fail "stop with stalled clients: state $(field state) 10 s after sc stop"
fi
expect_field "stop with stalled clients" win32_exit_code 0
[ -n "$core_pid" ] && expect_ended "stop with stalled clients: the Core" "$core_pid"
# shellcheck disable=SC2086
expect_ended "stop with stalled clients: the service" $stalled_helpers
finish_stalled_clients

# --- Port taken: the service stops with exit code 1, and install says so.
python3 -c '
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen()
print("listening", flush=True)
time.sleep(600)
' "$port" >"$work/holder" &
holder_pid=$!
for _ in $(seq 1 50); do
  grep -q listening "$work/holder" && break
  sleep 0.1
done
grep -q listening "$work/holder" || fail "could not hold port $port"
run_helper "$moved" install
[ "$status" = 1 ] || fail "install on a taken port: exit status $status"
[ -s "$work/out" ] && fail "install on a taken port printed on standard output: $(cat "$work/out")"
expected=$'Error: helper service stopped during startup\n'
[ "$(cat "$work/err"; echo .)" = "$expected." ] ||
  fail "install on a taken port: '$(cat "$work/err")', expected '$expected'"
probe query
expect_field "taken port" state 1
expect_field "taken port" win32_exit_code 1
expect_field "taken port" service_specific_exit_code 0
# The exit code's text, as an error entry in the Application log, and the
# only entry of the whole run: wine traces ReportEventW's text line by line,
# an error entry's as err:.
entries=$(grep -a ':eventlog:ReportEventW ' "$services_log")
grep -qE '^[0-9a-f]+:err:eventlog:ReportEventW L"Error: bind helper server: .*\\r\\n"$' <<<"$entries" ||
  fail "taken port: no error entry in the event log with the failure report; traced: $(grep -a eventlog "$services_log")"
[ "$(grep -c . <<<"$entries")" = 1 ] || fail "event log entries other than the taken port's: $entries"
kill "$holder_pid" 2>/dev/null
wait "$holder_pid" 2>/dev/null
holder_pid=

# --- Uninstall: silent, the service gone; again: still silent and successful.
run_helper "$helper" uninstall
expect_silent_success "uninstall"
probe query
expect_field "uninstalled" open_error 1060
run_helper "$helper" uninstall
expect_silent_success "second uninstall"

echo "install to Running: ${install_ms} ms (the whole command, wine's start of it included)"
echo "stop control to Stopped with a Core running: ${stop_ms:-?} ms"
echo "sc stop to Stopped with stalled clients and a Core running: ${stalled_stop_ms:-?} ms (wine's start of sc and of each query included)"
check_kept_replies || fail "replies that docs/openapi.yaml does not describe"
[ "$failures" = 0 ] && echo "service e2e: all checks passed"
[ "$failures" = 0 ]
