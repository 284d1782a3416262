#!/usr/bin/env bash
# HTTP load benchmark of the service's cheapest endpoints with wrk.
#
# Starts the project's S3 server and the platform stand-in (the service does
# not start without its peers; the measured endpoints do not call them), then
# the built service on a free loopback port with info-level JSON logging
# written to a file (every request logs "started call" and "finished call"),
# then drives GET /healthCheck and GET /ping with wrk at 1, 16 and 64
# connections and prints requests/s, p50 and p99 latency, and the service's
# resident memory idle, after each run and at its peak.
#
# Usage: bench/http_bench.sh [build-dir] [seconds-per-run] [wrk-threads]
#   build-dir        default: build
#   seconds-per-run  default: 10
#   wrk-threads      default: 1 (wrk shares the machine with the service)
# Environment: BENCH_LOG_DIR  folder of the service's log file (default: a
#                             folder under /tmp; the file is removed at the end)
#              BENCH_S3_PORT  port of the S3 server and the next four (default 18480)
set -euo pipefail

BUILD=${1:-build}
DURATION=${2:-10}
WRK_THREADS=${3:-1}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN="$BUILD/cmd/bin/upload-service"
[ -x "$BIN" ] || { echo "no service binary at $BIN (build first)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/setup)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/http-bench.XXXXXX)
LOG_DIR=${BENCH_LOG_DIR:-$WORK}
LOG="$LOG_DIR/service-bench.log"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

# Peers on ports and folders of their own, stopped on exit.
export S3_SERVER_PORT=${BENCH_S3_PORT:-18480} S3_SERVER_BASE="$WORK/s3"
export STANDIN_LISTEN=127.0.0.1:0 STANDIN_STATE="$WORK/standin"
export STANDIN_BIN="$BUILD/devtools/platform-standin/platform-standin"
PID=
cleanup() {
  if [ -n "$PID" ]; then
    kill "$PID" 2>/dev/null || true
    wait "$PID" 2>/dev/null || true
  fi
  "$ROOT/devtools/platform-standin/standin.sh" stop >/dev/null 2>&1 || true
  "$ROOT/scripts/s3-server" stop >/dev/null 2>&1 || true
  rm -f "$LOG"
  rm -rf "$WORK"
}
trap cleanup EXIT
"$ROOT/scripts/s3-server" start >/dev/null
"$ROOT/devtools/platform-standin/standin.sh" start >/dev/null
GRPC="127.0.0.1:$(cat "$STANDIN_STATE/port")"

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
infrastructure:
  s3:
    main:
      host: 127.0.0.1:$S3_SERVER_PORT
      accessKey: "test:tester"
      secretKey: testing
      bucketName: test-bucket
services:
  grpc:
    client_api: {hosts: ["$GRPC"], requestTimeOut: 5s}
    api_video_service: {hosts: ["$GRPC"], requestTimeOut: 5s}
    audit_service: {hosts: ["$GRPC"], requestTimeOut: 5s}
application:
  force_path_style: true
  records_s3_id: bench
EOF

"$BIN" -config "$WORK/config.yaml" >"$WORK/stdout.log" 2>"$LOG" &
PID=$!
for _ in $(seq 200); do
  curl -s -o /dev/null "http://127.0.0.1:$PORT/healthCheck" && break
  kill -0 "$PID" 2>/dev/null || { echo "service did not start:" >&2; tail -5 "$LOG" >&2; exit 1; }
  sleep 0.05
done

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$PID/status"; }
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$PID/status"; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$PID/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$PID/stat"; }

echo "service pid $PID on 127.0.0.1:$PORT, wrk -t$WRK_THREADS, ${DURATION}s per run, $(nproc) cores"
echo "log file: $LOG ($(df -T "$LOG_DIR" | awk 'NR==2 {print $2}'))"
echo "resident memory idle: $(rss_kib) KiB"
printf '%-14s %6s %12s %10s %10s %12s %10s %8s\n' path conns "requests/s" p50 p99 \
  "cpu us/req" "rss KiB" threads
for path in /healthCheck /ping; do
  for conns in 1 16 64; do
    t=$WRK_THREADS
    [ "$conns" -lt "$t" ] && t=$conns
    before=$(cpu_ticks)
    out=$(wrk -t"$t" -c"$conns" -d"${DURATION}s" --latency "http://127.0.0.1:$PORT$path")
    after=$(cpu_ticks)
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    total=$(awk '/requests in/ {print $1}' <<<"$out")
    p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
    p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
    cpu=$(awk -v a="$after" -v b="$before" -v n="$total" -v hz="$(getconf CLK_TCK)" \
      'BEGIN {printf "%.1f", (a - b) * 1e6 / hz / n}')
    errors=$(grep -E "Non-2xx|Socket errors" <<<"$out" || true)
    printf '%-14s %6s %12s %10s %10s %12s %10s %8s\n' "$path" "$conns" "$rps" "$p50" "$p99" \
      "$cpu" "$(rss_kib)" "$(threads)"
    [ -z "$errors" ] || echo "  $errors"
  done
done
echo "resident memory peak: $(hwm_kib) KiB; log lines written: $(wc -l <"$LOG")"
