#!/usr/bin/env bash
# How requests meet threads, two builds side by side in one run: for each
# build and round, the service is started fresh and driven through
#   GET /healthCheck at 64 connections (fresh), then at 256 (same process);
#   (restarted) part signing with one token at 64 connections, token cache
#     off, for the signing time, then GET /healthCheck at 64 at once after it;
#   (restarted) part signing with a different token on every request (the
#     stand-in's seed gets TOKENS extra tokens, default 4000, all Alice's),
#     then GET /healthCheck at 64 for the CPU ratio.
# Each row gives requests/s, p50, p99, the service's and the stand-in's CPU
# per request, the service's most threads during the row and its context
# switches per request (see cost_row in lib.sh). The builds alternate round
# by round (A, B, A, B, ...), so that both meet the same machine.
#
# To compare with figures taken on two cores, pin everything to two:
#   taskset -c 2,3 bench/request_threads_bench.sh /work/wt/before/build build
#
# Usage: bench/request_threads_bench.sh build-a [build-b] [rounds] [seconds-per-row] [signing-seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_A=${1:-build}
BUILD_B=${2:-}
ROUNDS=${3:-2}
DURATION=${4:-5}
SIGNING=${5:-10}
TOKENS=${TOKENS:-4000}
WRK_THREADS=1

# The stand-in's seed: the local one with TOKENS more tokens of Alice.
SEED=$(mktemp /tmp/bench-seed.XXXXXX.yaml)
python3 - "$SEED" "$TOKENS" <<'PY'
import sys
out, n = sys.argv[1], int(sys.argv[2])
text = open("devtools/platform-standin/seed.local.yaml").read()
extra = "".join(f"  bench-token-{i}: 6d1f0c8a-3b2e-4f5a-9c7d-1e2f3a4b5c6d\n" for i in range(n))
marker = "tokens:\n"
assert marker in text
open(out, "w").write(text.replace(marker, marker + extra, 1))
PY
export BENCH_SEED=$SEED
source bench/lib.sh
bench_start "$BUILD_A"
trap 'bench_stop; rm -f "$SEED"' EXIT

AUTH='Authorization: Bearer local-dev-token'
cat >"$WORK/tokens.lua" <<LUA
-- A different token on every request, in a scrambled order over the seed's.
local n = 0
request = function()
  n = n + 1
  local i = (n * 7919) % $TOKENS
  return wrk.format("GET", nil, {["Authorization"] = "Bearer bench-token-" .. i})
end
LUA

echo "wrk -t$WRK_THREADS, ${DURATION}s per row, ${SIGNING}s of signing, $(nproc) cores usable" \
  "(of $(getconf _NPROCESSORS_ONLN)); µs = CPU time per request; A=$BUILD_A B=${BUILD_B:-none}"
cost_header
one_build() {  # LABEL BUILD
  local tag=$1
  BENCH_BIN="$2/cmd/bin/upload-service"
  bench_service_restart
  : >"$WORK/service.log"
  local base="http://127.0.0.1:$PORT"
  cost_row "$tag /healthCheck fresh" 64 "$WRK_THREADS" "$base/healthCheck"
  cost_row "$tag /healthCheck, same process" 256 "$WRK_THREADS" "$base/healthCheck"
  bench_service_restart
  base="http://127.0.0.1:$PORT"
  bench_create_upload talk.mp4
  local part="$base/v2/uppy/s3/multipart/$UPLOAD/7?key=$KEY"
  DURATION=$SIGNING cost_row "$tag sign part, one token" 64 "$WRK_THREADS" "$part" -H "$AUTH"
  cost_row "$tag /healthCheck after signing" 64 "$WRK_THREADS" "$base/healthCheck"
  bench_service_restart
  base="http://127.0.0.1:$PORT"
  bench_create_upload talk.mp4
  part="$base/v2/uppy/s3/multipart/$UPLOAD/7?key=$KEY"
  cost_row "$tag sign part, token per request" 64 "$WRK_THREADS" "$part" -s "$WORK/tokens.lua"
  cost_row "$tag /healthCheck after those" 64 "$WRK_THREADS" "$base/healthCheck"
  # Every request must have been answered 200 (signing) or 204 (health).
  local answers others
  answers=$(grep -c '"msg":"finished call"' "$WORK/service.log" || true)
  others=$(grep '"msg":"finished call"' "$WORK/service.log" | grep -v '"status":20[04]' |
    sed 's/.*"status":\([0-9]*\).*/\1/' | sort | uniq -c | awk '{printf " %s x%s", $2, $1}' || true)
  echo "  $tag answers logged: $answers; other than 200 or 204:${others:- none}"
}
for round in $(seq "$ROUNDS"); do
  echo "== round $round"
  one_build A "$BUILD_A"
  [ -z "$BUILD_B" ] || one_build B "$BUILD_B"
done
