#!/usr/bin/env bash
# Starts or stops the platform stand-in in the background.
#
#   standin.sh start   builds nothing; runs the built binary with the local seed
#   standin.sh stop    stops the process this script started (PID file)
#
# Settings (environment): STANDIN_BIN (default build/devtools/platform-standin/platform-standin),
# STANDIN_SEED (default: seed.local.yaml beside this script), STANDIN_LISTEN
# (default 127.0.0.1:19090), STANDIN_STATE (folder for the PID file and log,
# default /tmp/platform-standin).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
bin="${STANDIN_BIN:-$root/build/devtools/platform-standin/platform-standin}"
seed="${STANDIN_SEED:-$here/seed.local.yaml}"
listen="${STANDIN_LISTEN:-127.0.0.1:19090}"
state="${STANDIN_STATE:-/tmp/platform-standin}"
pidfile="$state/standin.pid"

case "${1:-}" in
  start)
    mkdir -p "$state"
    if [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
      echo "platform stand-in already running (pid $(cat "$pidfile"))"
      exit 0
    fi
    [ -x "$bin" ] || { echo "no stand-in binary at $bin: build first" >&2; exit 1; }
    rm -f "$state/port"
    "$bin" -seed "$seed" -listen "$listen" -port-file "$state/port" >"$state/standin.log" 2>&1 &
    echo $! >"$pidfile"
    for _ in $(seq 50); do
      [ -s "$state/port" ] && break
      kill -0 "$(cat "$pidfile")" 2>/dev/null || { cat "$state/standin.log" >&2; exit 1; }
      sleep 0.1
    done
    [ -s "$state/port" ] || { echo "platform stand-in did not start" >&2; exit 1; }
    echo "platform stand-in on ${listen%:*}:$(cat "$state/port") (pid $(cat "$pidfile")), token: local-dev-token"
    ;;
  stop)
    if [ -f "$pidfile" ]; then
      kill "$(cat "$pidfile")" 2>/dev/null || true
      rm -f "$pidfile"
    fi
    ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
