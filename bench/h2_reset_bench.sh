#!/usr/bin/env bash
# HTTP/2 rapid reset against the TLS service: CLIENTS clients open streams to
# the part-signing route (GET /v2/uppy/s3/multipart/:uploadId/7, a token check
# at the platform stand-in, which holds every token lookup LOOKUP_DELAY_MS)
# and reset each at once, reconnecting whenever the service ends their
# connection (bench/h2_reset_flood.py), for SECONDS. Meanwhile one /healthCheck
# at a time over HTTP/2 and one over HTTP/1.1, each on a new connection with a
# 5 s limit, every 0.5 s; the service's threads and resident memory sampled
# every 0.25 s.
#
# One row per build, in one session (the same S3 server and stand-in): the
# service's threads and RSS before the flood and at most during it, its CPU
# seconds, the pairs sent and connections made, the health checks answered
# during the flood with their median and longest time, and one health check
# of each kind 2 s after the flood.
#
# FLOOD=bomb sends, instead of the resets, header lists that name one 4 KB
# entry of the header table 16,000 times (61 MiB decoded from 16 KB sent).
#
# The service, the stand-in, the flood and the probes run on the two cores
# BENCH_CPUS (default 0,1), as on the 2-core machine of the first figures.
#
# Usage: bench/h2_reset_bench.sh BUILD SECONDS CLIENTS [BUILD...]
#   for example: bench/h2_reset_bench.sh /path/to/old/build 10 4 build
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 3 ] || { echo "usage: $0 BUILD SECONDS CLIENTS [BUILD...]" >&2; exit 2; }
FIRST=$1 DURATION=$2 CLIENTS=$3
shift 3
BUILDS=("$FIRST" "$@")
CPUS=${BENCH_CPUS:-0,1}
DELAY=${LOOKUP_DELAY_MS:-200}
FLOOD=${FLOOD:-reset}
BENCH_TLS=1
source bench/lib.sh
bench_start "$FIRST"
STANDIN_BIN="$FIRST/devtools/platform-standin/platform-standin"
AUTH='Bearer local-dev-token'
bench_create_upload talk.mp4
SIGN_PATH="/v2/uppy/s3/multipart/$UPLOAD/7?key=$KEY"
"$STANDIN_BIN" inject "$BENCH_GRPC" /api_video.Api/GetUserIDByToken 0 "" "$DELAY" 0
taskset -apc "$CPUS" "$STANDIN_PID" >/dev/null

# probe_loop KIND OUT: health checks until $WORK/flooding is gone; one line
# "code seconds" each.
probe_loop() {
  local kind=$1 out=$2
  : >"$out"
  while [ -e "$WORK/flooding" ]; do
    taskset -c "$CPUS" curl -sk "--$kind" -o /dev/null -m 5 -w '%{http_code} %{time_total}\n' \
      "$BASE/healthCheck" >>"$out" 2>/dev/null || true
    sleep 0.5
  done
}

# summary OUT: "answered/total p50 max" of a probe file (times of the answered
# ones; /healthCheck answers 204).
summary() {
  local n ok
  n=$(wc -l <"$1")
  ok=$(awk '$1 ~ /^2/' "$1" | wc -l)
  if [ "$ok" = 0 ]; then
    printf '%d/%d %8s %8s' 0 "$n" - -
    return
  fi
  awk '$1 ~ /^2/ {print $2}' "$1" | sort -g | awk -v ok="$ok" -v n="$n" '{t[NR] = $1} END {
    printf "%d/%d %7.0fms %7.0fms", ok, n, t[int((ok + 1) / 2)] * 1000, t[ok] * 1000
  }'
}

one_probe() {
  taskset -c "$CPUS" curl -sk "--$1" -o /dev/null -m 5 -w '%{http_code}/%{time_total}s' \
    "$BASE/healthCheck" 2>/dev/null || true
}

echo "$FLOOD flood, lookup delay ${DELAY}ms, ${CLIENTS} clients x ${DURATION}s, cores $CPUS of $(nproc)"
printf '%-28s %7s %7s %8s %8s %6s %8s %6s  %-24s %-24s %s\n' build thr0 thrMax "rss0 MB" \
  "rssMax" cpu_s pairs conns "h2 health (ok p50 max)" "h1.1 health (ok p50 max)" "after: h2 h1.1"
first=1
for build in "${BUILDS[@]}"; do
  if [ $first = 0 ]; then
    BENCH_BIN="$build/cmd/bin/upload-service"
    bench_service_restart
  fi
  first=0
  taskset -apc "$CPUS" "$PID" >/dev/null
  sleep 1
  thr0=$(threads_of "$PID") rss0=$(rss_kib)
  cpu0=$(cpu_ticks "$PID")
  touch "$WORK/flooding"
  (
    max_t=0 max_r=0
    while [ -e "$WORK/flooding" ]; do
      t=$(threads_of "$PID") r=$(rss_kib)
      [ "$t" -gt "$max_t" ] && max_t=$t
      [ "$r" -gt "$max_r" ] && max_r=$r
      echo "$max_t $max_r" >"$WORK/samples"
      sleep 0.25
    done
  ) &
  sampler=$!
  probe_loop http2 "$WORK/probe_h2" &
  p2=$!
  probe_loop http1.1 "$WORK/probe_h1" &
  p1=$!
  taskset -c "$CPUS" python3 bench/h2_reset_flood.py 127.0.0.1 "$PORT" "$SIGN_PATH" "$AUTH" \
    "$DURATION" "$CLIENTS" "$FLOOD" >"$WORK/flood.out"
  rm -f "$WORK/flooding"
  wait "$sampler" "$p2" "$p1"
  cpu1=$(cpu_ticks "$PID")
  read -r max_t max_r <"$WORK/samples"
  pairs=$(python3 -c 'import json,sys; print(sum(json.loads(l)["pairs"] for l in sys.stdin))' <"$WORK/flood.out")
  conns=$(python3 -c 'import json,sys; print(sum(json.loads(l)["connections"] for l in sys.stdin))' <"$WORK/flood.out")
  sleep 2
  after="$(one_probe http2) $(one_probe http1.1)"
  printf '%-28s %7s %7s %8.1f %8.1f %6.1f %8s %6s  %-24s %-24s %s\n' "$build" "$thr0" "$max_t" \
    "$(echo "$rss0 / 1024" | bc -l)" "$(echo "$max_r / 1024" | bc -l)" \
    "$(echo "($cpu1 - $cpu0) / $(getconf CLK_TCK)" | bc -l)" "$pairs" "$conns" \
    "$(summary "$WORK/probe_h2")" "$(summary "$WORK/probe_h1")" "$after"
  python3 -c 'import json,sys
codes = {}
for l in sys.stdin:
    for c, n in json.loads(l)["goaway_codes"].items(): codes[c] = codes.get(c, 0) + n
print("  GOAWAY codes seen by the flood:", codes or "none")' <"$WORK/flood.out"
done
