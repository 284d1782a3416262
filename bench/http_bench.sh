#!/usr/bin/env bash
# HTTP load benchmark of the service's cheapest endpoints with wrk.
#
# Starts the whole service (S3 server, platform stand-in, service; see
# bench/lib.sh) with info-level JSON logging written to a file, so every
# request logs "started call" and "finished call", then drives GET
# /healthCheck and GET /ping at 1, 16 and 64 connections and prints
# requests/s, p50 and p99 latency and the service's resident memory.
#
# Usage: bench/http_bench.sh [build-dir] [seconds-per-run] [wrk-threads]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
DURATION=${2:-10}
WRK_THREADS=${3:-1}
source bench/lib.sh
bench_start "$BUILD"

echo "service pid $PID, wrk -t$WRK_THREADS, ${DURATION}s per run, $(nproc) cores"
echo "resident memory idle: $(rss_kib) KiB"
printf '%-34s %6s %12s %10s %10s %10s\n' request conns "requests/s" p50 p99 "rss KiB"
for path in /healthCheck /ping; do
  for conns in 1 16 64; do
    wrk_row "GET $path" "$conns" "$WRK_THREADS" "http://127.0.0.1:$PORT$path"
  done
done
echo "resident memory peak: $(hwm_kib) KiB; log written: $(wc -l <"$WORK/service.log") lines"
