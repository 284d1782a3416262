#!/usr/bin/env bash
# Request speed of two builds of the service side by side, in alternating
# runs on one machine (which is noisy: only the ratio means much).
#
# Starts the S3 server and the platform stand-in once (bench/lib.sh), then
# ROUNDS times: service A, then service B, each started afresh and driven by
# wrk for SECONDS per row:
#   GET /healthCheck at 1 connection (every request waits for the next) and
#       at 64 connections
#   POST /v2/uppy/sign-s3 with a small JSON body and no token at 16
#       connections (read whole, then answered 401: no peer is involved)
#   POST /v2/uppy/sign-s3 with a 256 KiB body at 16 connections (read whole,
#       then refused as not JSON)
# Prints each run's requests/s and the service's CPU time per request
# (utime + stime of /proc/PID/stat), then per row the medians and B/A.
#
# Usage: bench/requests_ab_bench.sh build-a build-b [rounds] [seconds-per-row]
#   BENCH_TLS=1 drives both over HTTPS (HTTP/1.1 over TLS).
set -euo pipefail
cd "$(dirname "$0")/.."
A=${1:?build A}
B=${2:?build B}
ROUNDS=${3:-3}
DURATION=${4:-5}
[ -x "$B/cmd/bin/upload-service" ] || { echo "build B first ($B)" >&2; exit 1; }
source bench/lib.sh
bench_start "$A"

small=$WORK/small.lua
cat >"$small" <<LUA
wrk.method = "POST"
wrk.body = '{"filename":"talk.webm","type":"video/webm"}'
wrk.headers["Content-Type"] = "application/json"
LUA
large=$WORK/large.lua
cat >"$large" <<LUA
wrk.method = "POST"
wrk.body = string.rep("a", 262144)
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer local-dev-token"
LUA
ROWS=("GET /healthCheck, 1 conn|1|/healthCheck|" "GET /healthCheck, 64 conns|64|/healthCheck|"
  "POST sign-s3 small, no token|16|/v2/uppy/sign-s3|$small"
  "POST sign-s3 256 KiB body|16|/v2/uppy/sign-s3|$large")
RESULTS=$WORK/results.txt
: >"$RESULTS"
hz=$(getconf CLK_TCK)

# run BUILD-LABEL: every row against the running service.
run() {
  local which=$1 row label conns path script out requests rps t0 t1
  for row in "${ROWS[@]}"; do
    IFS='|' read -r label conns path script <<<"$row"
    t0=$(cpu_ticks "$PID")
    out=$(wrk -t1 -c"$conns" -d"${DURATION}s" ${script:+-s "$script"} "$BASE$path")
    t1=$(cpu_ticks "$PID")
    requests=$(awk '/requests in/ {print $1}' <<<"$out")
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    awk -v w="$which" -v l="$label" -v rps="$rps" -v n="$requests" -v t=$((t1 - t0)) -v hz="$hz" \
      'BEGIN { if (n == 0) n = 1; printf "%s|%s|%s|%.1f\n", w, l, rps, t * 1e6 / hz / n }' |
      tee -a "$RESULTS" | awk -F'|' '{ printf "  %s %-28s %10s req/s %8s µs/req\n", $1, $2, $3, $4 }'
    grep -E "Socket errors" <<<"$out" | sed 's/^/    /' || true
  done
}

echo "A: $A  B: $B  ($ROUNDS rounds, ${DURATION}s per row, $(nproc) cores)"
for round in $(seq "$ROUNDS"); do
  echo "round $round"
  for which in A B; do
    if [ "$which" = A ]; then BENCH_BIN="$A/cmd/bin/upload-service"; else BENCH_BIN="$B/cmd/bin/upload-service"; fi
    bench_service_restart
    run "$which"
  done
done
echo "medians (requests/s, service µs per request):"
python3 - "$RESULTS" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    which, label, rps, us = line.strip().split("|")
    rows.setdefault(label, {"A": [], "B": []})[which].append((float(rps), float(us)))
for label, r in rows.items():
    a_rps = statistics.median(x[0] for x in r["A"]); b_rps = statistics.median(x[0] for x in r["B"])
    a_us = statistics.median(x[1] for x in r["A"]); b_us = statistics.median(x[1] for x in r["B"])
    print(f"  {label:28} A {a_rps:9.0f} {a_us:7.1f} µs   B {b_rps:9.0f} {b_us:7.1f} µs   "
          f"B/A req/s {b_rps / a_rps:5.2f}  µs {b_us / a_us:5.2f}")
PY
