#!/usr/bin/env bash
# HTTP/2 against HTTPS/1.1 on the same TLS service in one session:
#   GET /healthCheck
#   GET /v2/uppy/s3/multipart/:uploadId/:partNumber (sign a part: a token
#       check at the platform stand-in, then a presigned URL)
# h2load at 1 connection x 64 streams and 16 connections x 16 streams, wrk
# (HTTPS/1.1) at the same concurrency (64 and 256 connections). For each run:
# requests/s, p99 latency, and the service's CPU time per request (utime +
# stime from /proc/PID/stat over the answers counted by the load tool).
# The load tools, the service and the stand-in share the machine.
#
# Usage: bench/h2_bench.sh [build-dir] [seconds-per-run]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
DURATION=${2:-10}
command -v h2load >/dev/null || { echo "h2load is not installed (scripts/setup)" >&2; exit 1; }
BENCH_TLS=1
source bench/lib.sh
bench_start "$BUILD"

AUTH='Authorization: Bearer local-dev-token'
bench_create_upload talk.mp4
TICK=$(getconf CLK_TCK)

# The service's CPU time so far, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$PID/stat"; }

# row LABEL CONCURRENCY REQUESTS SECONDS P99 TICKS
row() {
  local label=$1 conc=$2 requests=$3 seconds=$4 p99=$5 ticks=$6
  awk -v l="$label" -v c="$conc" -v n="$requests" -v s="$seconds" -v p="$p99" -v t="$ticks" \
    -v hz="$TICK" 'BEGIN {
      rps = s > 0 ? n / s : 0
      cpu = n > 0 ? t / hz * 1e6 / n : 0
      printf "%-44s %5s %10.0f %10s %12.1f\n", l, c, rps, p, cpu
    }'
}

# h2_run LABEL CONNS STREAMS URL [h2load args...]
h2_run() {
  local label=$1 conns=$2 streams=$3 url=$4
  shift 4
  local log="$WORK/h2load.log" before after out done
  rm -f "$log"
  before=$(cpu_ticks)
  out=$(h2load -t1 -c"$conns" -m"$streams" -D "$DURATION" --log-file="$log" "$@" "$url")
  after=$(cpu_ticks)
  done=$(awk '/^requests:/ {print $8}' <<<"$out")
  local bad
  bad=$(awk '/^status codes:/ {gsub(",", ""); print $5 + $7 + $9}' <<<"$out")
  # Latencies (third column, microseconds) of the logged requests.
  local p99
  p99=$(sort -n -k3 "$log" | awk '{v[NR]=$3} END {i=int(NR*0.99); if (i<1) i=1; printf "%.2fms", v[i]/1000}')
  row "h2   $label" "${conns}x$streams" "$done" "$DURATION" "$p99" "$((after - before))"
  [ "${bad:-0}" = 0 ] || echo "  non-2xx answers: $bad"
}

# wrk_run LABEL CONNS URL [wrk args...]
wrk_run() {
  local label=$1 conns=$2 url=$3
  shift 3
  local before after out requests p99
  before=$(cpu_ticks)
  out=$(wrk -t1 -c"$conns" -d"${DURATION}s" --latency "$@" "$url")
  after=$(cpu_ticks)
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  row "1.1  $label" "$conns" "$requests" "$DURATION" "$p99" "$((after - before))"
  grep -E "Socket errors|Non-2xx" <<<"$out" | sed 's/^/  /' || true
}

echo "service pid $PID, stand-in pid $STANDIN_PID, ${DURATION}s per run, $(nproc) cores"
printf '%-44s %5s %10s %10s %12s\n' request conc "requests/s" p99 "cpu us/req"
SIGN="$BASE/v2/uppy/s3/multipart/$UPLOAD/7?key=$KEY"
for target in health sign; do
  if [ $target = health ]; then
    url="$BASE/healthCheck" label="GET /healthCheck" args=()
  else
    url="$SIGN" label="GET .../multipart/:id/7 (sign part)" args=(-H "$AUTH")
  fi
  h2_run "$label" 1 64 "$url" "${args[@]}"
  wrk_run "$label" 64 "$url" "${args[@]}"
  h2_run "$label" 16 16 "$url" "${args[@]}"
  wrk_run "$label" 256 "$url" "${args[@]}"
done
echo "resident memory peak: $(hwm_kib) KiB"
