#!/usr/bin/env bash
# Graceful stop of the TLS service with HTTP/2 requests in flight: CONNS
# connections (one client process each) x STREAMS streams of part signing
# (GET /v2/uppy/s3/multipart/:uploadId/7, a token check at the platform
# stand-in, which holds every token lookup LOOKUP_DELAY_MS), SIGTERM to the
# service once they are all sent, then: answers the clients received (status
# 200 and the whole answer), the "finished call" log lines and the service's
# exit status. ROUNDS rounds per build, in one session.
#
# CLIENT=pinging (the default) runs h2_stop_client.py, which after the
# GOAWAY reads nothing for PING_SECONDS (default 1.5) while it sends a PING
# every 10 ms; CLIENT=nghttp runs nghttp with 4 KiB receive windows, so that
# it acknowledges what it reads while answers arrive.
#
# The service, the stand-in and the clients run on the two cores BENCH_CPUS
# (default 0,1).
#
# Usage: bench/h2_stop_bench.sh BUILD [ROUNDS] [CONNS] [STREAMS] [BUILD...]
#   for example: bench/h2_stop_bench.sh /path/to/old/build 3 4 50 build
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 1 ] || { echo "usage: $0 BUILD [ROUNDS] [CONNS] [STREAMS] [BUILD...]" >&2; exit 2; }
FIRST=$1 ROUNDS=${2:-3} CONNS=${3:-4} STREAMS=${4:-50}
shift $(($# < 4 ? $# : 4))
BUILDS=("$FIRST" "$@")
CPUS=${BENCH_CPUS:-0,1}
DELAY=${LOOKUP_DELAY_MS:-1000}
# Receive windows of 4 KiB (stream and connection): the clients acknowledge
# what they read with WINDOW_UPDATEs while answers arrive, as browsers do.
NGHTTP_ARGS=${NGHTTP_ARGS:--w 12 -W 12}
CLIENT=${CLIENT:-pinging}
PING_SECONDS=${PING_SECONDS:-1.5}
command -v nghttp >/dev/null || { echo "nghttp is not installed (scripts/setup)" >&2; exit 1; }
BENCH_TLS=1
source bench/lib.sh
bench_start "$FIRST"
STANDIN_BIN="$FIRST/devtools/platform-standin/platform-standin"
bench_create_upload talk.mp4
"$STANDIN_BIN" inject "$BENCH_GRPC" /api_video.Api/GetUserIDByToken 0 "" "$DELAY" 0
taskset -apc "$CPUS" "$STANDIN_PID" >/dev/null

echo "lookup delay ${DELAY}ms, $CONNS connections x $STREAMS streams, client $CLIENT, cores $CPUS of $(nproc)"
printf '%-28s %6s %10s %10s %6s\n' build round answered "finished" exit
first=1
for build in "${BUILDS[@]}"; do
  BENCH_BIN="$build/cmd/bin/upload-service"
  for round in $(seq "$ROUNDS"); do
    if [ $first = 0 ]; then bench_service_restart; fi
    first=0
    taskset -apc "$CPUS" "$PID" >/dev/null
    : >"$WORK/service.log"
    URL="$BASE/v2/uppy/s3/multipart/$UPLOAD/7?key=$KEY"
    pids=()
    for c in $(seq "$CONNS"); do
      if [ "$CLIENT" = pinging ]; then
        taskset -c "$CPUS" python3 bench/h2_stop_client.py 127.0.0.1 "$PORT" \
          "/v2/uppy/s3/multipart/$UPLOAD/7?key=$KEY" 'Bearer local-dev-token' "$STREAMS" \
          "$PING_SECONDS" >"$WORK/client.$c" 2>&1 &
      else
        # shellcheck disable=SC2086  # NGHTTP_ARGS is a list of arguments
        taskset -c "$CPUS" nghttp -n -s -t 20 -m "$STREAMS" $NGHTTP_ARGS \
          -H 'authorization: Bearer local-dev-token' "$URL" >"$WORK/client.$c" 2>&1 &
      fi
      pids+=($!)
    done
    # Every stream is sent and its handler waits in the token lookup.
    sleep "$(echo "$DELAY / 2000" | bc -l)"
    kill -TERM "$PID"
    status=0
    wait "$PID" || status=$?
    for p in "${pids[@]}"; do wait "$p" || true; done
    if [ "$CLIENT" = pinging ]; then
      answered=$(cat "$WORK"/client.* | python3 -c 'import json,sys
print(sum(json.loads(l)["answered"] for l in sys.stdin if l.startswith("{")))')
    else
      # nghttp's statistics: one row per completed request, with its status.
      answered=$(cat "$WORK"/client.* | awk '$2 ~ /^[+]/ && $5 == 200 && $6 > 0' | wc -l)
    fi
    finished=$(grep -c '"finished call"' "$WORK/service.log" || true)
    printf '%-28s %6s %6s/%-3s %6s/%-3s %6s\n' "$build" "$round" "$answered" \
      "$((CONNS * STREAMS))" "$finished" "$((CONNS * STREAMS))" "$status"
    PID=
  done
done
