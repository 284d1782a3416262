#!/usr/bin/env bash
# End-to-end figures of the image routes: latency of each route one request
# at a time next to the in-process floor and chain of the same run,
# throughput at 2, 4 and 16 requests at a time, and resident memory under 16
# concurrent uploads of ~5 MB images. The S3 server, the stand-in (local
# seed) and the service run on this machine (see bench/lib.sh).
#
# Usage: bench/image_routes_bench.sh [build-dir] [requests-per-latency-row] [seconds-per-throughput-row]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
N=${2:-20}
SECONDS_PER_ROW=${3:-20}
source bench/lib.sh
bench_start "$BUILD"

echo "service pid $PID, stand-in pid $STANDIN_PID"
"$BUILD/bench/image_routes_bench" "$PORT" "$PID" local-dev-token local-admin-token \
  0c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f 1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5e \
  8e7d6c5b-4a39-4281-9f0e-d1c2b3a49586 "$N" "$SECONDS_PER_ROW"
echo "answers by status:"
grep -o '"msg":"finished call".*"status":[0-9]*' "$WORK/service.log" |
  grep -o '"status":[0-9]*' | sort | uniq -c
