#!/usr/bin/env bash
# The signing routes under load, with a valid token (one gRPC call to the
# platform stand-in per request unless the token cache answers), beside
# GET /healthCheck in the same session:
#   GET  /v2/uppy/s3/multipart/:uploadId/:partNumber   PrepareUploadPart
#   POST /v2/uppy/sign-s3                              GenerateNonMultipartPresignedURL
#   POST /v2/uppy/s3/multipart                         CreateMultipartUpload
# at 16 and 64 connections, first with the token cache off for each form of
# upload keys (application.upload_keys, UPLOAD_KEYS_FORMS, default "seconds
# unique"), then with the service restarted with tokenCacheTTL (default 5s).
# Each row gives requests/s, p50, p99, the service's and the stand-in's CPU
# per request, the service's threads and context switches per request, and
# its resident memory. wrk, the service and the stand-in share the machine.
# The upload whose parts are signed is a real one, created first.
#
# Then, for each form, the store requests per key, counted by a relay between
# the service and the store (bench/store_request_counter.py): the first key of
# a fresh process, then sign-s3 and creates in steady state. Last, with the
# seconds form: a burst of 1,100 creates 8 at a time, a restart, and how long
# the restarted process takes for its first create.
#
# Usage: bench/uploads_bench.sh [build-dir] [seconds-per-run] [wrk-threads] [cache-ttl]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
DURATION=${2:-10}
WRK_THREADS=${3:-1}
CACHE_TTL=${4:-5s}
FORMS=${UPLOAD_KEYS_FORMS:-seconds unique}
source bench/lib.sh
bench_start "$BUILD"

AUTH='Authorization: Bearer local-dev-token'
cat >"$WORK/sign.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"filename":"clip.webm","type":"video/webm"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer local-dev-token"
LUA
cat >"$WORK/create.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"filename":"talk.mp4","type":"video/mp4","metadata":{"title":"bench"}}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer local-dev-token"
LUA

echo "wrk -t$WRK_THREADS, ${DURATION}s per run, $(nproc) cores; µs = CPU time per request"
rows() {  # [create]: also the multipart create rows
  local base="http://127.0.0.1:$PORT"
  echo "service pid $PID, stand-in pid $STANDIN_PID; resident memory idle: $(rss_kib) KiB"
  bench_create_upload talk.mp4
  cost_header
  for conns in 16 64; do
    cost_row "GET /healthCheck" "$conns" "$WRK_THREADS" "$base/healthCheck"
    cost_row "GET .../multipart/:id/7 (sign part)" "$conns" "$WRK_THREADS" \
      "$base/v2/uppy/s3/multipart/$UPLOAD/7?key=$KEY" -H "$AUTH"
    cost_row "POST /v2/uppy/sign-s3" "$conns" "$WRK_THREADS" "$base/v2/uppy/sign-s3" \
      -s "$WORK/sign.lua"
    if [ "${1:-}" = create ]; then
      cost_row "POST /v2/uppy/s3/multipart (create)" "$conns" "$WRK_THREADS" \
        "$base/v2/uppy/s3/multipart" -s "$WORK/create.lua"
    fi
  done
  echo "resident memory peak: $(hwm_kib) KiB"
}

for form in $FORMS; do
  echo "== token cache off, upload keys: $form"
  UPLOAD_KEYS=$form bench_service_restart
  echo "service says: $(keys_form_logged)"
  rows create
done
echo "== token cache on (tokenCacheTTL: $CACHE_TTL), upload keys: seconds"
TOKEN_CACHE_TTL=$CACHE_TTL UPLOAD_KEYS=seconds bench_service_restart
rows
# Every signing request above must have been answered 200.
grep -c '"msg":"finished call".*"status":200' "$WORK/service.log" | sed 's/^/answers 200 logged: /'
grep -c '"msg":"finished call"' "$WORK/service.log" | sed 's/^/answers logged: /'

# --- store requests per key, through the counting relay ---
STORE=${BENCH_S3[0]}
python3 bench/store_request_counter.py "$STORE" "$WORK/relay.port" "$WORK/relay.count" \
  >"$WORK/relay.log" 2>&1 &
RELAY_PID=$!
trap 'kill $RELAY_PID 2>/dev/null || true; bench_stop' EXIT
for _ in $(seq 100); do [ -s "$WORK/relay.port" ] && break; sleep 0.05; done
BENCH_S3[0]="127.0.0.1:$(cat "$WORK/relay.port")"
store_count() { cat "$WORK/relay.count"; }
# per_key LABEL [wrk args...]: 3 s of wrk at 4 connections; store requests per answer.
per_key() {
  local label=$1 before after n
  shift
  before=$(store_count)
  n=$(wrk -t1 -c4 -d3s "$@" | awk '/requests in/ {print $1}')
  after=$(store_count)
  awk -v l="$label" -v d=$((after - before)) -v n="$n" \
    'BEGIN { printf "%-36s %8d %10d %12.2f\n", l, n, d, d / (n ? n : 1) }'
}
first_key() {  # LABEL PATH LUA: the first request of a fresh process
  local before after code
  before=$(store_count)
  code=$(curl -s -o /dev/null -w '%{http_code} %{time_total}s' -X POST -H "$AUTH" \
    -H 'Content-Type: application/json' -d "$3" "http://127.0.0.1:$PORT$2")
  after=$(store_count)
  printf '%-36s %8s %10d %12s\n' "$1" 1 $((after - before)) "($code)"
}
for form in $FORMS; do
  echo "== store requests per key, upload keys: $form"
  UPLOAD_KEYS=$form bench_service_restart
  printf '%-36s %8s %10s %12s\n' request answers "store req" "per answer"
  first_key "first sign-s3 of the process" /v2/uppy/sign-s3 \
    '{"filename":"clip.webm","type":"video/webm"}'
  per_key "POST /v2/uppy/sign-s3" -s "$WORK/sign.lua" "http://127.0.0.1:$PORT/v2/uppy/sign-s3"
  per_key "POST /v2/uppy/s3/multipart (create)" -s "$WORK/create.lua" \
    "http://127.0.0.1:$PORT/v2/uppy/s3/multipart"
done

echo "== restart after a burst of 1,100 creates (8 at a time), upload keys: seconds"
UPLOAD_KEYS=seconds bench_service_restart
t0=$(date +%s.%N)
seq 1100 | xargs -P8 -I{} curl -s -o /dev/null -X POST -H "$AUTH" \
  -H 'Content-Type: application/json' -d '{"filename":"burst.mp4","type":"video/mp4"}' \
  "http://127.0.0.1:$PORT/v2/uppy/s3/multipart"
t1=$(date +%s.%N)
bench_create_upload burst.mp4
echo "burst took $(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", b - a}') s; the next key," \
  "$KEY, lies $(( ${KEY:9:10} - $(date +%s) )) s ahead of the clock"
UPLOAD_KEYS=seconds bench_service_restart
printf '%-36s %8s %10s %12s\n' request answers "store req" "status, time"
first_key "first create after the restart" /v2/uppy/s3/multipart \
  '{"filename":"burst.mp4","type":"video/mp4"}'
