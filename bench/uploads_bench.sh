#!/usr/bin/env bash
# HTTP load benchmark of the signing routes with wrk.
#
# Starts the project's S3 server (its own ports and state folder), the
# platform stand-in with the local seed (it resolves the bearer token of every
# request) and the built service on free loopback ports, with info-level JSON
# logging to a file. Then drives, at 16 and 64 connections each:
#   GET  /healthCheck                                   (no token, no peers)
#   GET  /v2/uppy/s3/multipart/:uploadId/:partNumber    (PrepareUploadPart)
#   POST /v2/uppy/sign-s3                               (GenerateNonMultipartPresignedURL)
# and prints requests/s, p50 and p99 latency, non-2xx answers and the
# service's resident memory after each run and at its peak.
#
# Usage: bench/uploads_bench.sh [build-dir] [seconds-per-run] [wrk-threads]
#   build-dir        default: build
#   seconds-per-run  default: 10
#   wrk-threads      default: 1 (wrk shares the machine with the service)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build}
DURATION=${2:-10}
WRK_THREADS=${3:-1}
BIN="$BUILD/cmd/bin/upload-service"
STANDIN="$BUILD/devtools/platform-standin/platform-standin"
for b in "$BIN" "$STANDIN"; do
  [ -x "$b" ] || { echo "no binary at $b (build first)" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/setup)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/uploads-bench.XXXXXX)
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
PORT=$(free_port)
export S3_SERVER_PORT=${S3_SERVER_PORT:-18380} S3_SERVER_BASE="$WORK/swift"

SERVICE_PID= STANDIN_PID=
cleanup() {
  for p in $SERVICE_PID $STANDIN_PID; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  scripts/s3-server stop >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

scripts/s3-server start >/dev/null
eval "$(scripts/s3-server env | sed 's/^/export /')"
"$STANDIN" -seed devtools/platform-standin/seed.local.yaml -listen 127.0.0.1:0 \
  -port-file "$WORK/standin.port" >"$WORK/standin.log" 2>&1 &
STANDIN_PID=$!
for _ in $(seq 100); do [ -s "$WORK/standin.port" ] && break; sleep 0.05; done
STANDIN_ADDR=127.0.0.1:$(cat "$WORK/standin.port")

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
      host: $S3_TEST_ENDPOINT
      accessKey: "$S3_TEST_ACCESS_KEY"
      secretKey: "$S3_TEST_SECRET_KEY"
      bucketName: $S3_TEST_BUCKET
services:
  grpc:
    client_api: {hosts: ["$STANDIN_ADDR"], requestTimeOut: 5s}
    api_video_service: {hosts: ["$STANDIN_ADDR"], requestTimeOut: 5s}
    audit_service: {hosts: ["$STANDIN_ADDR"], requestTimeOut: 5s}
application:
  records_s3_id: local-s3
  force_path_style: true
EOF

"$BIN" -config "$WORK/config.yaml" >"$WORK/stdout.log" 2>"$WORK/service.log" &
SERVICE_PID=$!
for _ in $(seq 200); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT/api/v1/ready")" = 200 ] && break
  sleep 0.05
done

AUTH='Authorization: Bearer local-dev-token'
BASE="http://127.0.0.1:$PORT"
# A real upload to sign parts for.
created=$(curl -s -X POST -H "$AUTH" -H 'Content-Type: application/json' \
  -d '{"filename":"talk.mp4","type":"video/mp4"}' "$BASE/v2/uppy/s3/multipart")
KEY=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["key"])' <<<"$created")
UPLOAD=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["uploadId"])' <<<"$created")
cat >"$WORK/sign.lua" <<'EOF'
wrk.method = "POST"
wrk.body = '{"filename":"clip.webm","type":"video/webm"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer local-dev-token"
EOF

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$SERVICE_PID/status"; }
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$SERVICE_PID/status"; }

echo "service pid $SERVICE_PID on 127.0.0.1:$PORT, stand-in $STANDIN_ADDR, wrk -t$WRK_THREADS," \
  "${DURATION}s per run, $(nproc) cores"
echo "resident memory idle: $(rss_kib) KiB"
printf '%-18s %6s %12s %10s %10s %8s %10s\n' route conns "requests/s" p50 p99 non-2xx "rss KiB"
run() {
  local name=$1 conns=$2
  shift 2
  local t=$WRK_THREADS
  [ "$conns" -lt "$t" ] && t=$conns
  local out
  out=$(wrk -t"$t" -c"$conns" -d"${DURATION}s" --latency "$@")
  local rps p50 p99 bad
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  bad=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  printf '%-18s %6s %12s %10s %10s %8s %10s\n' "$name" "$conns" "$rps" "$p50" "$p99" \
    "${bad:-0}" "$(rss_kib)"
  grep -E "Socket errors" <<<"$out" || true
}
for conns in 16 64; do
  run /healthCheck "$conns" "$BASE/healthCheck"
  run PrepareUploadPart "$conns" -H "$AUTH" "$BASE/v2/uppy/s3/multipart/$UPLOAD/7?key=$KEY"
  run sign-s3 "$conns" -s "$WORK/sign.lua" "$BASE/v2/uppy/sign-s3"
done
echo "resident memory peak: $(hwm_kib) KiB; log written: $(wc -l <"$WORK/service.log") lines"
