#!/usr/bin/env bash
# The signing routes under load, with a valid token (one gRPC call to the
# platform stand-in per request unless the token cache answers), beside
# GET /healthCheck in the same session:
#   GET  /v2/uppy/s3/multipart/:uploadId/:partNumber   PrepareUploadPart
#   POST /v2/uppy/sign-s3                              GenerateNonMultipartPresignedURL
# at 16 and 64 connections, first with the token cache off, then with the
# service restarted with tokenCacheTTL (default 5s). Each row gives
# requests/s, p50, p99, the service's and the stand-in's CPU per request, the
# service's threads and context switches per request, and its resident
# memory. wrk, the service and the stand-in share the machine. The upload
# whose parts are signed is a real one, created first.
#
# Usage: bench/uploads_bench.sh [build-dir] [seconds-per-run] [wrk-threads] [cache-ttl]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
DURATION=${2:-10}
WRK_THREADS=${3:-1}
CACHE_TTL=${4:-5s}
source bench/lib.sh
bench_start "$BUILD"

AUTH='Authorization: Bearer local-dev-token'
bench_create_upload talk.mp4
cat >"$WORK/sign.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"filename":"clip.webm","type":"video/webm"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer local-dev-token"
LUA

echo "wrk -t$WRK_THREADS, ${DURATION}s per run, $(nproc) cores; µs = CPU time per request"
rows() {
  local base="http://127.0.0.1:$PORT"
  echo "service pid $PID, stand-in pid $STANDIN_PID; resident memory idle: $(rss_kib) KiB"
  cost_header
  for conns in 16 64; do
    cost_row "GET /healthCheck" "$conns" "$WRK_THREADS" "$base/healthCheck"
    cost_row "GET .../multipart/:id/7 (sign part)" "$conns" "$WRK_THREADS" \
      "$base/v2/uppy/s3/multipart/$UPLOAD/7?key=$KEY" -H "$AUTH"
    cost_row "POST /v2/uppy/sign-s3" "$conns" "$WRK_THREADS" "$base/v2/uppy/sign-s3" \
      -s "$WORK/sign.lua"
  done
  echo "resident memory peak: $(hwm_kib) KiB"
}

echo "== token cache off"
rows
echo "== token cache on (tokenCacheTTL: $CACHE_TTL)"
TOKEN_CACHE_TTL=$CACHE_TTL bench_service_restart
rows
# Every signing request above must have been answered 200.
grep -c '"msg":"finished call".*"status":200' "$WORK/service.log" | sed 's/^/answers 200 logged: /'
grep -c '"msg":"finished call"' "$WORK/service.log" | sed 's/^/answers logged: /'
