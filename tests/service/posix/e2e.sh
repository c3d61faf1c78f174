#!/usr/bin/env bash
# End-to-end: the real helper on 127.0.0.1:47990 with the sample Core beside
# it, spoken to by curl (HTTP/1.1 and HTTP/2 with prior knowledge) and nghttp
# (several streams on one connection), then stopped while clients that went
# quiet half-way hold connections open (tests/service/stalled_clients.py).
#
#   e2e.sh service <TessarnHelper>              Linux service mode; stopped with SIGTERM
#
# The Windows build's service is tested end to end under wine's Service
# Control Manager by tests/service/windows/e2e_service.sh.
set -uo pipefail

mode=$1
shift
port=47990
base="http://127.0.0.1:$port"
work=$(mktemp -d)
# shellcheck source=tests/openapi/kept_replies.sh
. "$(dirname "$0")/../../openapi/kept_replies.sh"
# shellcheck source=tests/service/stalled_clients.sh
. "$(dirname "$0")/../stalled_clients.sh"
failures=0
server_pid=

cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  [ -n "$stalled_pid" ] && kill "$stalled_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

for tool in curl nghttp sha256sum node python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

if [ "$mode" != service ]; then
  echo "usage: e2e.sh service <TessarnHelper>" >&2
  exit 2
fi
helper=$1
core="$(dirname "$helper")/TessarnCore"
start_server() { "$helper" >"$work/out" 2>"$work/err" & server_pid=$!; }
stop_server() { kill -TERM "$server_pid"; }
digest=$(sha256sum "$core" | cut -d' ' -f1)

# Sockets on the port, in any state, with their owners.
port_sockets() { ss -tanp "( sport = :$port )" 2>/dev/null | tail -n +2; }

if port_sockets | grep -q '^LISTEN'; then
  echo "SKIP: port $port is taken by another program"
  port_sockets
  exit 77
fi
# Starts the helper and waits until it answers; false when it exited first.
start_and_wait() {
  start_server
  for _ in $(seq 1 300); do
    curl -s -o /dev/null "$base/logs" && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  curl -s -o /dev/null "$base/logs"
}

# 47990 lies in Linux's ephemeral range. A connection that some client made
# from it blocks the bind until it and its TIME-WAIT are gone, at most a
# minute; scripts/test reserves the port, but a plain ctest run may not.
for attempt in $(seq 1 70); do
  start_and_wait && break
  kill -0 "$server_pid" 2>/dev/null && break
  wait "$server_pid"
  status=$?
  server_pid=
  grep -qE 'os error (98|10048)\)' "$work/err" || break
  port_sockets | grep -q '^LISTEN' && break
  [ "$attempt" = 1 ] && { echo "port $port is held by a client connection; waiting for it to go:"; port_sockets; }
  sleep 1
done
if ! curl -s -o /dev/null "$base/logs"; then
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    status=running
  elif [ -n "$server_pid" ]; then
    wait "$server_pid"
    status="exit status $?"
    server_pid=
  else
    status="exit status $status"
  fi
  fail "the helper did not come up ($status)"
  echo "--- the helper's standard error:" >&2
  cat "$work/err" >&2
  echo "--- sockets on port $port:" >&2
  port_sockets >&2
  exit 1
fi

# request <h1|h2> <method> <path> [json body]: status, protocol header line, empty line, body in $work/reply
request() {
  local protocol=$1 method=$2 path=$3 body=${4-}
  local args=(-s -o "$work/body" -D "$work/headers" -w '%{http_code}' -X "$method")
  [ "$protocol" = h2 ] && args+=(--http2-prior-knowledge)
  [ "$method" = HEAD ] && args=(-s -o "$work/body" -D "$work/headers" -w '%{http_code}' --head)
  [ "$method" = HEAD ] && [ "$protocol" = h2 ] && args+=(--http2-prior-knowledge)
  [ -n "$body" ] && args+=(-H 'Content-Type: application/json' --data-binary "$body")
  local status
  status=$(curl "${args[@]}" "$base$path")
  keep_reply "$method" "$path" "$work/headers" "$work/body"
  {
    echo "$status"
    echo "$(grep -i '^x-tessarn-helper-protocol:' "$work/headers" | tr -d '\r' | tr 'A-Z' 'a-z')"
    echo
    cat "$work/body"
  } >"$work/reply"
  # The version on the status line tells which protocol answered.
  head -n 1 "$work/headers" | cut -d' ' -f1 >"$work/version"
}

expect_reply() {  # <label> <expected status> <expected body> [protocol header value]
  local label=$1 status=$2 body=$3 header=${4-}
  local got_status got_body
  got_status=$(head -n 1 "$work/reply")
  got_body=$(sed -n '4,$p' "$work/reply")
  [ "$got_status" = "$status" ] || fail "$label: status $got_status, expected $status"
  [ "$got_body" = "$body" ] || fail "$label: body '$got_body', expected '$body'"
  if [ -n "$header" ]; then
    grep -qx "x-tessarn-helper-protocol: $header" "$work/reply" || fail "$label: no protocol header"
  else
    grep -q "x-tessarn-helper-protocol" "$work/reply" && fail "$label: unexpected protocol header"
  fi
}

session=0123456789abcdef0123456789abcdef
address='\\\\.\\pipe\\TessarnCore_'$session
helper_path_text=
for protocol in h1 h2; do
  request "$protocol" GET "/ping?coreSha256=$digest"
  case "$protocol:$(cat "$work/version")" in
    h1:HTTP/1.1 | h2:HTTP/2) ;;
    *) fail "$protocol: answered with $(cat "$work/version")" ;;
  esac
  got=$(sed -n '4,$p' "$work/reply")
  [ -n "$got" ] || fail "$protocol ping: empty helper path"
  [ -z "$helper_path_text" ] && helper_path_text=$got
  expect_reply "$protocol ping" 200 "$helper_path_text" 6

  request "$protocol" GET "/ping?coreSha256=0000"
  expect_reply "$protocol ping mismatch" 409 '{"code":"coreSha256Mismatch","message":"Core SHA256 mismatch"}' 6
  request "$protocol" GET "/ping"
  expect_reply "$protocol ping query" 400 '{"code":"invalidRequest","message":"invalid ping query"}' 6
  request "$protocol" GET "/status"
  expect_reply "$protocol no route" 404 '{"code":"notFound","message":"Helper endpoint not found"}'
  request "$protocol" GET "/start"
  expect_reply "$protocol method" 405 '{"code":"invalidRequest","message":"Helper endpoint does not accept this method"}'
  request "$protocol" POST "/stop" '[1]'
  expect_reply "$protocol bad body" 400 '{"code":"invalidRequest","message":"invalid JSON request body"}'

  request "$protocol" POST "/start" "{\"address\":\"$address\",\"sessionId\":\"$session\"}"
  pid=$(sed -n '4,$p' "$work/reply" | sed -n 's/.*"pid":\([0-9]*\).*/\1/p')
  [ -n "$pid" ] || fail "$protocol start: $(cat "$work/reply")"
  expect_reply "$protocol start" 200 "{\"sessionId\":\"$session\",\"pid\":$pid}"
  # The Core's first line reaches the log ring.
  for _ in $(seq 1 50); do
    request "$protocol" GET "/logs"
    grep -qF 'Core started for \\.\pipe\TessarnCore_'"$session" "$work/reply" && break
    sleep 0.1
  done
  grep -qF 'Core started for \\.\pipe\TessarnCore_'"$session" "$work/reply" || fail "$protocol logs: $(cat "$work/reply")"
  grep -qi '^cache-control: no-store' "$work/headers" || fail "$protocol logs: no Cache-Control"
  grep -qi '^date: ' "$work/headers" || fail "$protocol logs: no Date"

  request "$protocol" POST "/stop" "{\"sessionId\":\"$session\"}"
  expect_reply "$protocol stop" 200 "{\"sessionId\":\"$session\",\"stopped\":true}"
  request "$protocol" POST "/stop" "{\"sessionId\":\"$session\"}"
  expect_reply "$protocol stop again" 200 "{\"sessionId\":\"$session\",\"stopped\":false,\"reason\":\"notRunning\"}"
done

# Several streams on one connection.
nghttp -v "$base/logs" "$base/ping?coreSha256=$digest" "$base/status" >"$work/nghttp" 2>&1 ||
  fail "nghttp: $(tail -n 5 "$work/nghttp")"
[ "$(grep -c 'recv (stream_id=[0-9]*) :status' "$work/nghttp")" = 3 ] || fail "nghttp: not three replies"
[ "$(grep -o 'send HEADERS frame <length=[0-9]*, flags=0x[0-9a-f]*, stream_id=[0-9]*>' "$work/nghttp" | wc -l)" = 3 ] ||
  fail "nghttp: not three streams"

# ---------------------------------------------------------------------------
# Local callers only (Linux service mode). A rebound host name (Host) or a web
# page (Origin) is refused before any route, on both protocols; a native
# client, which sends neither, is served as before.
if [ "$mode" = service ]; then
  host_refused='{"code":"hostNotAllowed","message":"Helper answers only requests addressed to the local machine"}'
  origin_refused='{"code":"originNotAllowed","message":"Helper does not answer requests from web pages"}'
  start_body="{\"address\":\"$address\",\"sessionId\":\"$session\"}"
  # caller <label> <expected status> <expected body, or empty for any> <curl arguments...>
  caller() {
    local label=$1 status=$2 body=$3
    shift 3
    local got
    got=$(curl -s -o "$work/body" -D "$work/headers" -w '%{http_code}' "$@")
    local method=GET argument previous=
    for argument in "$@"; do
      [ "$previous" = -X ] && method=$argument
      previous=$argument
    done
    keep_reply "$method" "${argument#"$base"}" "$work/headers" "$work/body"
    [ "$got" = "$status" ] || fail "$label: status $got, expected $status"
    [ -z "$body" ] || [ "$(cat "$work/body")" = "$body" ] || fail "$label: body '$(cat "$work/body")'"
    if [ "$status" = 403 ] && grep -qi '^x-tessarn-helper-protocol:' "$work/headers"; then
      fail "$label: a refusal with the protocol header"
    fi
  }
  core_lines() { curl -s "$base/logs" | grep -c 'Core started for' || true; }
  for protocol in h1 h2; do
    how=()
    [ "$protocol" = h2 ] && how=(--http2-prior-knowledge)
    caller "$protocol Host localhost" 200 "" "${how[@]}" -H 'Host: localhost:47990' "$base/ping?coreSha256=$digest"
    caller "$protocol Host [::1]" 200 "" "${how[@]}" -H 'Host: [::1]' "$base/logs"
    caller "$protocol rebound Host" 403 "$host_refused" "${how[@]}" -H 'Host: evil.example:47990' \
      "$base/ping?coreSha256=$digest"
    caller "$protocol other port" 403 "$host_refused" "${how[@]}" -H 'Host: 127.0.0.1:8080' "$base/logs"
    caller "$protocol web page" 403 "$origin_refused" "${how[@]}" -H 'Origin: https://evil.example' \
      "$base/ping?coreSha256=$digest"
    caller "$protocol sandboxed page" 403 "$origin_refused" "${how[@]}" -H 'Origin: null' "$base/logs"
    caller "$protocol desktop shell" 200 "" "${how[@]}" -H 'Origin: tauri://localhost' "$base/logs"
    caller "$protocol page on this machine" 200 "" "${how[@]}" -H 'Origin: http://localhost:5173' "$base/logs"

    # What a page can make the browser send without an Origin (an image, a
    # script, a navigation) carries Sec-Fetch-Site; browser content that is
    # not a desktop shell, and malformed origins, are refused too.
    caller "$protocol image from another site" 403 "$origin_refused" "${how[@]}" -H 'Sec-Fetch-Site: cross-site' \
      -H 'Sec-Fetch-Mode: no-cors' "$base/ping?coreSha256=$digest"
    caller "$protocol navigation from a sibling site" 403 "$origin_refused" "${how[@]}" \
      -H 'Sec-Fetch-Site: same-site' -H 'Sec-Fetch-Mode: navigate' "$base/logs"
    caller "$protocol typed into the address bar" 200 "" "${how[@]}" -H 'Sec-Fetch-Site: none' "$base/logs"
    caller "$protocol shell fetch across sites" 200 "" "${how[@]}" -H 'Origin: app://shell' \
      -H 'Sec-Fetch-Site: cross-site' "$base/logs"
    for origin in chrome-extension://abcdefghijklmnop moz-extension://1234 chrome://settings about:blank \
                  'blob:https://evil.example' http://localhost:0 http://localhost:99999; do
      caller "$protocol Origin $origin" 403 "$origin_refused" "${how[@]}" -H "Origin: $origin" "$base/logs"
    done
    caller "$protocol web-view shell under .localhost" 200 "" "${how[@]}" -H 'Origin: http://app-name.localhost' \
      -H 'Host: app-name.localhost:47990' "$base/logs"

    # What a page's fetch with an untyped body sends: no Content-Type, so no
    # preflight. It must leave no Core behind.
    before=$(core_lines)
    caller "$protocol start from a web page" 403 "$origin_refused" "${how[@]}" -X POST -H 'Content-Type:' \
      -H 'Origin: https://evil.example' -H 'Sec-Fetch-Site: cross-site' --data-binary "$start_body" "$base/start"
    sleep 0.3
    pgrep -P "$server_pid" >/dev/null && fail "$protocol start from a web page: a Core runs"
    [ "$(core_lines)" = "$before" ] || fail "$protocol start from a web page: a Core started"

    # A native client that sends no Content-Type still starts one.
    caller "$protocol native start without Content-Type" 200 "" "${how[@]}" -X POST -H 'Content-Type:' \
      --data-binary "$start_body" "$base/start"
    pgrep -P "$server_pid" >/dev/null || fail "$protocol native start without Content-Type: no Core runs"
    caller "$protocol stop" 200 "{\"sessionId\":\"$session\",\"stopped\":true}" "${how[@]}" -X POST \
      -H 'Content-Type: application/json' --data-binary "{\"sessionId\":\"$session\"}" "$base/stop"
  done
fi
# ---------------------------------------------------------------------------

# ---------------------------------------------------------------------------
# HTTP/1.1 framing, byte for byte. raw <bytes>: what the helper sends back
# before it closes the connection (bounded: a connection left open ends the
# read after 3 s).
raw() {
  python3 - "$port" "$1" <<'PY'
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(sys.argv[2].encode().decode("unicode_escape").encode("latin-1"))
s.settimeout(3)
got = b""
try:
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
except socket.timeout:
    got += b"\n[still open]"
sys.stdout.write(got.decode("latin-1"))
PY
}
second='GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'
for coding in identity gzip xchunked 'chunked, gzip'; do
  got=$(raw "POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: $coding\r\n\r\n$second")
  case "$got" in
    "HTTP/1.1 400 Bad Request"*) ;;
    *) fail "Transfer-Encoding $coding: $(head -n 1 <<<"$got")" ;;
  esac
  [ "$(grep -c '^HTTP/1.1 ' <<<"$got")" = 1 ] || fail "Transfer-Encoding $coding: the body was read as a request"
  grep -q 'still open' <<<"$got" && fail "Transfer-Encoding $coding: the connection stayed open"
done
got=$(raw "POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n2;e=$(printf 'x%.0s' $(seq 1 70000))\r\n{}\r\n0\r\n\r\n")
[[ $got == "HTTP/1.1 413 Payload Too Large"* ]] || fail "chunk extensions past the body limit: $(head -n 1 <<<"$got")"
caller "absolute-form target" 200 "" --request-target "http://127.0.0.1:$port/logs" "$base/logs"
caller "absolute-form target on a rebound name" 403 "$host_refused" \
  --request-target "http://evil.example:$port/logs" "$base/logs"
# A web page's start that waits for 100 Continue: refused at once, no 100, and
# the connection closes without waiting for the body.
got=$(raw "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\nExpect: 100-continue\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n")
[[ $got == "HTTP/1.1 403 Forbidden"* ]] || fail "early refusal: $(head -n 1 <<<"$got")"
grep -q '100 Continue' <<<"$got" && fail "early refusal: a 100 Continue went first"
grep -q 'still open' <<<"$got" && fail "early refusal: the connection waited for the body"
caller "h2 header list over the limit" 431 "request head too large" --http2-prior-knowledge \
  -H "X-Big: $(printf 'a%.0s' $(seq 1 17000))" "$base/logs"

# The port is taken: a second helper fails at once with status 1 and says why.
# Bounded: a second helper that did bind would otherwise serve until the test times out.
timeout 10 "$helper" >"$work/second.out" 2>"$work/second.err"
status=$?
[ "$status" = 1 ] || fail "second helper: status $status"
[ -s "$work/second.out" ] && fail "second helper printed on standard output: $(cat "$work/second.out")"
expected="Error: bind helper server: error creating server listener: Address already in use (os error 98)"
[ "$(cat "$work/second.err")" = "$expected" ] || fail "second helper: '$(cat "$work/second.err")', expected '$expected'"

# --- A stop ends whatever the clients do. Beside a running Core, clients that
# went quiet half-way: an HTTP/2 stream whose body never comes, an HTTP/1.1
# body cut short, a head with no end, and a kept-alive connection at rest.
# Complete requests beside them are answered. At SIGTERM the one at rest is
# closed at once, the others after a short grace (408, or RST_STREAM and
# GOAWAY), the Core ends with the helper, and the helper exits 0 well within
# the bound: a client that stalls must never hold a stop hostage.
request h1 POST "/start" "{\"address\":\"$address\",\"sessionId\":\"$session\"}"
[ "$(head -n 1 "$work/reply")" = 200 ] || fail "start before stop: $(cat "$work/reply")"
last_pid=$(sed -n '4,$p' "$work/reply" | sed -n 's/.*"pid":\([0-9]*\).*/\1/p')
start_stalled_clients
for protocol in h1 h2; do
  request "$protocol" GET /logs
  [ "$(head -n 1 "$work/reply")" = 200 ] || fail "$protocol logs beside stalled clients: $(cat "$work/reply")"
done

stop_started=$(date +%s%N)
stop_server
while kill -0 "$server_pid" 2>/dev/null && [ $(($(date +%s%N) - stop_started)) -lt 8000000000 ]; do
  sleep 0.05
done
if kill -0 "$server_pid" 2>/dev/null; then
  fail "the helper did not stop within 8 s of SIGTERM"
  kill -KILL "$server_pid"
  wait "$server_pid"
else
  wait "$server_pid"
  status=$?
  stop_ms=$((($(date +%s%N) - stop_started) / 1000000))
  [ "$status" = 0 ] || fail "helper exit status $status"
fi
server_pid=
[ "$(cat "$work/err")" = "listening on http://127.0.0.1:$port" ] ||
  fail "the helper's standard error: '$(cat "$work/err")', expected only the listening line"
if [ -n "$last_pid" ] && kill -0 "$last_pid" 2>/dev/null; then
  fail "the Core $last_pid outlived the helper"
fi
curl -s -o /dev/null "$base/logs" && fail "still answering after the stop"

finish_stalled_clients

check_kept_replies || fail "replies that docs/openapi.yaml does not describe"
echo "SIGTERM to exit, with stalled clients and a Core running: ${stop_ms:-?} ms"
[ "$failures" = 0 ] && echo "e2e ($mode): all checks passed"
[ "$failures" = 0 ]
