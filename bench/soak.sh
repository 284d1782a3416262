#!/usr/bin/env bash
# Soak run: the built service under mixed load for a long time, at about half
# of the rate it reaches flat out, reporting every minute the requests served,
# the answers by status, the errors by kind, resident memory and open
# descriptors. A benchmark, never part of scripts/test.
#
# Load: wrk with bench/soak_mixed.lua (health checks, sign-s3, part signing,
# requests refused for want of a token) paced to half the measured maximum;
# beside it bench/soak_flows.py runs whole uploads (create, sign, PUT the part
# to the store, complete) and slow clients that send a byte every 200 ms.
#
# Usage: bench/soak.sh [build-dir] [minutes] [flows-per-second] [slow-clients]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
MINUTES=${2:-30}
FLOW_RATE=${3:-2}
SLOW=${4:-20}
CONNS=32
source bench/lib.sh
bench_start "$BUILD"

bench_create_upload soak.mp4
export SOAK_KEY=$KEY SOAK_UPLOAD=$UPLOAD
fds() { find "/proc/$PID/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }

# The maximum rate of the same mix, flat out, for 10 s.
export SOAK_DELAY_MS=0
max=$(wrk -t2 -c$CONNS -d10s -s bench/soak_mixed.lua "$BASE" | awk '/^Requests\/sec:/ {print int($2)}')
half=$((max / 2))
export SOAK_DELAY_MS=$((CONNS * 1000 / (half > 0 ? half : 1)))
echo "service pid $PID; $(nproc) cores; mix flat out: $max requests/s;" \
  "soak at ~$half requests/s ($CONNS connections, ${SOAK_DELAY_MS} ms between requests each)," \
  "$FLOW_RATE upload flows/s, $SLOW slow clients, $MINUTES minutes"

python3 bench/soak_flows.py "$PORT" $((MINUTES * 60)) "$FLOW_RATE" "$SLOW" >"$WORK/flows.log" 2>&1 &
FLOWS_PID=$!
printf '%-6s %9s %8s %-34s %-28s %9s %5s\n' minute requests "req/s" "answers (status count)" \
  "flows (last minute)" "rss KiB" fds
for minute in $(seq "$MINUTES"); do
  out=$(wrk -t2 -c$CONNS -d60s -s bench/soak_mixed.lua "$BASE" 2>&1)
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  rps=$(awk '/^Requests\/sec:/ {print int($2)}' <<<"$out")
  statuses=$(awk '$1 == "status" {printf "%s:%s ", $2, $3}' <<<"$out")
  sock=$(grep -o 'Socket errors:.*' <<<"$out" || true)
  flows=$(tail -1 "$WORK/flows.log" 2>/dev/null || true)
  printf '%-6s %9s %8s %-34s %-28s %9s %5s\n' "$minute" "$reqs" "$rps" "$statuses" \
    "${flows:-}" "$(rss_kib)" "$(fds)"
  [ -z "$sock" ] || echo "       $sock"
done
wait "$FLOWS_PID" || true
echo "flows, per minute:"
cat "$WORK/flows.log"
echo "resident memory peak: $(hwm_kib) KiB"
