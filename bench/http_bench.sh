#!/usr/bin/env bash
# HTTP load benchmark of the service's cheapest endpoints with wrk.
#
# Starts the built service on a free loopback port with info-level JSON
# logging written to a file (every request logs "started call" and
# "finished call"), then drives GET /healthCheck and GET /ping with wrk at
# 1, 16 and 64 connections and prints requests/s, p50 and p99 latency, and
# the service's resident memory idle, after each run and at its peak.
#
# Usage: bench/http_bench.sh [build-dir] [seconds-per-run] [wrk-threads]
#   build-dir        default: build
#   seconds-per-run  default: 10
#   wrk-threads      default: 1 (wrk shares the machine with the service)
set -euo pipefail

BUILD=${1:-build}
DURATION=${2:-10}
WRK_THREADS=${3:-1}
BIN="$BUILD/cmd/bin/upload-service"
[ -x "$BIN" ] || { echo "no service binary at $BIN (build first)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/setup)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/http-bench.XXXXXX)
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$WORK/config.yaml" <<EOF
logging:
  level: info
  encoding: json
  requestIDFieldName: X-Request-Id
  applicationName: upload-bench
listen:
  http:
    host: 127.0.0.1
    port: $PORT
    ssl:
      isEnabled: false
    security:
      corsAllowOrigin: []
EOF

"$BIN" -config "$WORK/config.yaml" >"$WORK/stdout.log" 2>"$WORK/service.log" &
PID=$!
cleanup() {
  kill "$PID" 2>/dev/null || true
  wait "$PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$PORT/healthCheck" && break
  sleep 0.05
done

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$PID/status"; }
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$PID/status"; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$PID/status"; }

echo "service pid $PID on 127.0.0.1:$PORT, wrk -t$WRK_THREADS, ${DURATION}s per run, $(nproc) cores"
echo "resident memory idle: $(rss_kib) KiB"
printf '%-14s %6s %12s %10s %10s %10s %8s\n' path conns "requests/s" p50 p99 "rss KiB" threads
for path in /healthCheck /ping; do
  for conns in 1 16 64; do
    t=$WRK_THREADS
    [ "$conns" -lt "$t" ] && t=$conns
    out=$(wrk -t"$t" -c"$conns" -d"${DURATION}s" --latency "http://127.0.0.1:$PORT$path")
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
    p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
    errors=$(grep -E "Non-2xx|Socket errors" <<<"$out" || true)
    printf '%-14s %6s %12s %10s %10s %10s %8s\n' "$path" "$conns" "$rps" "$p50" "$p99" \
      "$(rss_kib)" "$(threads)"
    [ -z "$errors" ] || echo "  $errors"
  done
done
echo "resident memory peak: $(hwm_kib) KiB; log written: $(wc -l <"$WORK/service.log") lines"
