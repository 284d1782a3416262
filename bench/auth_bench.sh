#!/usr/bin/env bash
# The authenticated path under load: every request to an unknown path under
# /v2 carries a valid token, so the token middleware makes one gRPC call to
# the platform stand-in and the group catch-all answers 404. GET /healthCheck
# runs in the same session for comparison. wrk, the service and the stand-in
# share the machine.
#
# Usage: bench/auth_bench.sh [build-dir] [seconds-per-run] [wrk-threads]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
DURATION=${2:-10}
WRK_THREADS=${3:-1}
source bench/lib.sh
bench_start "$BUILD"

echo "service pid $PID, stand-in pid $STANDIN_PID, wrk -t$WRK_THREADS, ${DURATION}s per run, $(nproc) cores"
echo "resident memory idle: $(rss_kib) KiB"
printf '%-34s %6s %12s %10s %10s %10s\n' request conns "requests/s" p50 p99 "rss KiB"
for conns in 16 64; do
  wrk_row "GET /healthCheck" "$conns" "$WRK_THREADS" "http://127.0.0.1:$PORT/healthCheck"
  wrk_row "GET /v2/bench (token, 404)" "$conns" "$WRK_THREADS" "http://127.0.0.1:$PORT/v2/bench" \
    -H "Authorization: Bearer local-dev-token"
done
echo "resident memory peak: $(hwm_kib) KiB"
