#!/usr/bin/env bash
# Runs the soak (tessarn_soak) against the staged helper, then checks the
# replies it kept, one or two of each kind, against docs/openapi.yaml.
#
#   soak.sh linux <tessarn_soak> <TessarnHelper> [seconds]
#   soak.sh windows <tessarn_soak.exe> <TessarnHelper.exe> [seconds]
#
# Linux: the soak runs the foreground helper itself. Windows: the helper is
# installed as the service in a wine prefix of this run's own, soaked through
# wine's Service Control Manager, and uninstalled; no process of the Core file
# may be left in the prefix then. Ten minutes unless told otherwise;
# TESSARN_SOAK_SECONDS overrides either.
set -uo pipefail

mode=$1
driver=$2
helper=$3
seconds=${4:-600}
root=$(cd "$(dirname "$0")/../.." && pwd)
port=47990
service=TessarnHelperService
work=$(mktemp -d)
# The Windows run replaces this with its own cleanup, which removes it too.
trap 'rm -rf "$work"' EXIT
status=0

fail() {
  echo "FAIL: $*" >&2
  status=1
}

need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
  done
}

# Sockets on the port, in any state, with their owners.
port_sockets() { ss -tanp "( sport = :$port )" 2>/dev/null | tail -n +2; }

skip_if_port_taken() {
  if port_sockets | grep -q '^LISTEN'; then
    echo "SKIP: port $port is taken by another program"
    port_sockets
    exit 77
  fi
}

check_replies() {
  local checker="$root/tests/openapi/check_replies.mjs"
  if ! command -v node >/dev/null || [ ! -d "$root/tests/openapi/node_modules/ajv" ]; then
    echo "note: node or the checker's modules are missing; the replies were not checked against docs/openapi.yaml"
    return
  fi
  node "$checker" "$root/docs/openapi.yaml" "$work/replies" || fail "replies that docs/openapi.yaml does not describe"
}

case "$mode" in
  linux)
    need sha256sum ss
    skip_if_port_taken
    digest=$(sha256sum "$(dirname "$helper")/TessarnCore" | cut -d' ' -f1)
    "$driver" --helper "$helper" --core-sha256 "$digest" --seconds "$seconds" --replies "$work/replies" \
      --logs "$work" || status=1
    if [ "$status" != 0 ]; then
      for err in "$work"/helper-*.err; do
        [ -s "$err" ] && { echo "--- $(basename "$err"):"; tail -n 20 "$err"; }
      done
    fi
    ;;
  windows)
    need wine wineserver winepath sha256sum ss
    export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    cleanup() {
      # Ends everything of this prefix: its services, the helper, any Core.
      wineserver -k 2>/dev/null
      wineserver -w 2>/dev/null
      rm -rf "$work"
    }
    trap cleanup EXIT
    skip_if_port_taken
    # The prefix's own processes get their output going nowhere, so that they
    # never hold ctest's pipe.
    mkdir -p "$WINEPREFIX" "$work/replies"
    wineserver -p </dev/null >/dev/null 2>&1
    wine wineboot </dev/null >/dev/null 2>&1
    digest=$(sha256sum "$(dirname "$helper")/TessarnCore.exe" | cut -d' ' -f1)
    # 47990 lies in Linux's ephemeral range: a client connection that took it
    # as its own blocks the helper's bind until it and its TIME-WAIT are gone
    # (a minute at most); the service then stops during startup.
    installed=
    for attempt in $(seq 1 35); do
      wine "$helper" install </dev/null >"$work/install" 2>&1 && { installed=1; break; }
      grep -q 'stopped during startup' "$work/install" || break
      [ "$attempt" = 1 ] && { echo "port $port is held by a client connection; waiting for it to go:"; port_sockets; }
      sleep 2
    done
    if [ -z "$installed" ]; then
      echo "FAIL: install: $(cat "$work/install")" >&2
      exit 1
    fi
    wine "$driver" --service "$service" --helper-path "$(winepath -w "$helper" 2>/dev/null)" \
      --core-sha256 "$digest" --seconds "$seconds" --replies "$(winepath -w "$work/replies" 2>/dev/null)" \
      </dev/null | tr -d '\r'
    [ "${PIPESTATUS[0]}" = 0 ] || status=1
    wine "$helper" uninstall </dev/null >"$work/uninstall" 2>&1 || fail "uninstall: $(cat "$work/uninstall")"
    # The Linux side of it: no process of this prefix runs the Core file.
    left=
    for _ in $(seq 1 50); do
      left=
      for pid in $(pgrep -f 'TessarnCore\.exe'); do
        tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX" && left="$left $pid"
      done
      [ -z "$left" ] && break
      sleep 0.1
    done
    [ -z "$left" ] || fail "processes of the Core file left in the prefix:$left"
    ;;
  *)
    echo "usage: soak.sh linux|windows <tessarn_soak> <TessarnHelper> [seconds]" >&2
    exit 2
    ;;
esac

check_replies
[ "$status" = 0 ] && echo "soak: all checks passed"
exit "$status"
