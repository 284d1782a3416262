#!/usr/bin/env bash
# Memory that request bodies take and what the allocator keeps afterwards.
#
# Starts the whole service (bench/lib.sh), then sends BURST concurrent JSON
# bodies of SIZE bytes to POST /v2/uppy/sign-s3 with a valid token (each is
# read whole before its handler refuses it as too large for the route), twice.
# Prints the statuses, the peak resident memory, the resident memory right
# after each burst and 5 s later, GET /healthCheck requests/s at 64
# connections before and after, and last, requests/s of POST
# /v2/uppy/sign-s3 with a 256 KiB body at 16 connections (refused as not
# JSON once read whole: each request allocates a body above the allocator's
# mmap threshold).
#
# Usage: bench/body_memory_bench.sh [build-dir] [burst] [size-bytes] [seconds-per-run]
#   BENCH_SERVICE_PRELOAD=/usr/lib/x86_64-linux-gnu/libtcmalloc.so.4 to try tcmalloc.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
BURST=${2:-40}
SIZE=${3:-9000000}
DURATION=${4:-5}
source bench/lib.sh
bench_start "$BUILD"

body=$WORK/body.json
python3 -c "import sys; n=int(sys.argv[1]); sys.stdout.write('{\"filename\":\"' + 'a'*(n-16) + '\"}')" "$SIZE" >"$body"

burst() {
  local i
  for i in $(seq "$BURST"); do
    curl -s -o /dev/null -w '%{http_code}\n' -X POST \
      -H 'Authorization: Bearer local-dev-token' -H 'Content-Type: application/json' \
      --data-binary @"$body" "http://127.0.0.1:$PORT/v2/uppy/sign-s3" &
  done
  wait
}

echo "service pid $PID, ${BURST} bodies of ${SIZE} bytes at once, allocator: ${BENCH_SERVICE_PRELOAD:-glibc malloc}"
echo "resident memory idle: $(rss_kib) KiB"
printf '%-34s %6s %12s %10s %10s %10s\n' request conns "requests/s" p50 p99 "rss KiB"
lua=$WORK/body.lua
cat >"$lua" <<LUA
wrk.method = "POST"
wrk.body = string.rep("a", 262144)
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer local-dev-token"
LUA
wrk_row "GET /healthCheck (before)" 64 1 "http://127.0.0.1:$PORT/healthCheck"
for round in 1 2; do
  echo "burst $round statuses: $(burst | sort | uniq -c | tr '\n' ' ')"
  echo "  resident right after: $(rss_kib) KiB, peak so far: $(hwm_kib) KiB"
  sleep 5
  echo "  resident 5 s later: $(rss_kib) KiB"
done
wrk_row "GET /healthCheck (after)" 64 1 "http://127.0.0.1:$PORT/healthCheck"
wrk_row "POST sign-s3 256 KiB" 16 1 "http://127.0.0.1:$PORT/v2/uppy/sign-s3" -s "$lua"
