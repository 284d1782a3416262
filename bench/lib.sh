# Sourced by the benchmark scripts. bench_start starts, on loopback, the
# project's S3 server (ports 18380+ unless S3_SERVER_PORT says otherwise), the
# platform stand-in with the local seed, and the built service with info-level
# JSON logging to a file; everything is stopped when the script exits.
# After bench_start: PORT (service), PID (service), STANDIN_PID, WORK, BASE
# (the service's URL). BENCH_TLS=1 serves HTTPS (HTTP/2 offered) with a
# self-signed certificate made here. TOKEN_CACHE_TTL (for example 5s), when
# set, turns on the service's token cache; UPLOAD_KEYS (seconds or unique)
# chooses the form of upload keys; bench_service_restart starts the service
# again with the current values. BENCH_S3[0], the store endpoint the service
# is given, may be changed before a restart (for example to a relay).
# BENCH_SEED, when set, is the stand-in's seed instead of the local one.

bench_start() {
  local build=$1
  local bin="$build/cmd/bin/upload-service"
  local standin="$build/devtools/platform-standin/platform-standin"
  [ -x "$bin" ] && [ -x "$standin" ] || { echo "build first ($bin, $standin)" >&2; exit 1; }
  command -v wrk >/dev/null || { echo "wrk is not installed (scripts/setup)" >&2; exit 1; }

  WORK=$(mktemp -d /tmp/bench.XXXXXX)
  export S3_SERVER_PORT=${S3_SERVER_PORT:-18380} S3_SERVER_BASE=$WORK/swift
  trap bench_stop EXIT
  scripts/s3-server start >"$WORK/s3.log" 2>&1
  local s3_env
  s3_env=$(scripts/s3-server env)
  local endpoint access secret bucket
  endpoint=$(sed -n 's/^S3_TEST_ENDPOINT=//p' <<<"$s3_env")
  access=$(sed -n 's/^S3_TEST_ACCESS_KEY=//p' <<<"$s3_env")
  secret=$(sed -n 's/^S3_TEST_SECRET_KEY=//p' <<<"$s3_env")
  bucket=$(sed -n 's/^S3_TEST_BUCKET=//p' <<<"$s3_env")

  "$standin" -seed "${BENCH_SEED:-devtools/platform-standin/seed.local.yaml}" -listen 127.0.0.1:0 \
    -port-file "$WORK/standin.port" >"$WORK/standin.log" 2>&1 &
  STANDIN_PID=$!
  for _ in $(seq 100); do [ -s "$WORK/standin.port" ] && break; sleep 0.05; done
  BENCH_BIN=$bin BENCH_GRPC="127.0.0.1:$(cat "$WORK/standin.port")"
  BENCH_S3=("$endpoint" "$access" "$secret" "$bucket")
  bench_service_start
}

# Starts the service (PORT, PID) with the configuration of bench_start: the
# project's configuration template, with the values of this run given
# through its environment overrides.
bench_service_start() {
  local grpc=$BENCH_GRPC bin=$BENCH_BIN
  PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  local run_env=(
    LOGGING_LEVEL=info LOGGING_ENCODING=json LOGGING_DEVELOPMENT=false
    LOGGING_APPLICATIONNAME=upload-bench
    LISTEN_HTTP_HOST=127.0.0.1 LISTEN_HTTP_PORT="$PORT"
    INFRASTRUCTURE_S3_MAIN_HOST="${BENCH_S3[0]}" INFRASTRUCTURE_S3_MAIN_ACCESSKEY="${BENCH_S3[1]}"
    INFRASTRUCTURE_S3_MAIN_SECRETKEY="${BENCH_S3[2]}" INFRASTRUCTURE_S3_MAIN_BUCKETNAME="${BENCH_S3[3]}"
    SERVICES_GRPC_CLIENT_API_HOSTS="$grpc" SERVICES_GRPC_API_VIDEO_SERVICE_HOSTS="$grpc"
    SERVICES_GRPC_AUDIT_SERVICE_HOSTS="$grpc"
    APPLICATION_RECORDS_S3_ID=bench APPLICATION_HLS_DELIVERY_DOMAIN=https://cdn.bench
    APPLICATION_DOWNLOAD_STUFF_MAX_LOGO_SIZE=8388608 APPLICATION_DOWNLOAD_STUFF_MAX_BANNER_SIZE=8388608
    APPLICATION_DOWNLOAD_STUFF_MAX_PREVIEW_SIZE=8388608
    APPLICATION_UPLOAD_KEYS="${UPLOAD_KEYS:-seconds}"
  )
  # Empty leaves the template's 0s: the cache off.
  run_env+=(SERVICES_GRPC_API_VIDEO_SERVICE_TOKENCACHETTL="${TOKEN_CACHE_TTL:-}")
  BASE="http://127.0.0.1:$PORT"
  if [ "${BENCH_TLS:-0}" = 1 ]; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
      -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 \
      -keyout "$WORK/key.pem" -out "$WORK/cert.pem" >/dev/null 2>&1
    run_env+=(LISTEN_HTTP_SSL_ISENABLED=true LISTEN_HTTP_SSL_SERVER_CERT="$WORK/cert.pem"
      LISTEN_HTTP_SSL_SERVER_PRIVATEKEY="$WORK/key.pem")
    BASE="https://127.0.0.1:$PORT"
  fi
  # BENCH_SERVICE_PRELOAD: a library preloaded into the service alone (for
  # example another allocator).
  env "${run_env[@]}" ${BENCH_SERVICE_PRELOAD:+LD_PRELOAD=$BENCH_SERVICE_PRELOAD} \
    "$bin" -config deployments/local/config.yaml >>"$WORK/stdout.log" 2>>"$WORK/service.log" &
  PID=$!
  for _ in $(seq 200); do
    curl -sk -o /dev/null "$BASE/healthCheck" && return 0
    sleep 0.05
  done
  echo "the service did not start:" >&2
  tail -5 "$WORK/service.log" >&2
  exit 1
}

# Stops the service and starts it again (a new PORT and PID).
bench_service_restart() {
  kill "$PID" 2>/dev/null || true
  wait "$PID" 2>/dev/null || true
  bench_service_start
}

bench_stop() {
  [ -n "${PID:-}" ] && { kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; }
  [ -n "${STANDIN_PID:-}" ] && { kill "$STANDIN_PID" 2>/dev/null || true; wait "$STANDIN_PID" 2>/dev/null || true; }
  scripts/s3-server stop >/dev/null 2>&1 || true
  [ -n "${WORK:-}" ] && rm -rf "$WORK"
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$PID/status"; }
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$PID/status"; }

# wrk_row LABEL CONNS THREADS URL [wrk args...]: one table row.
wrk_row() {
  local label=$1 conns=$2 threads=$3 url=$4
  shift 4
  [ "$conns" -lt "$threads" ] && threads=$conns
  local out rps p50 p99 errors
  out=$(wrk -t"$threads" -c"$conns" -d"${DURATION}s" --latency "$@" "$url")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(grep -E "Socket errors" <<<"$out" || true)
  printf '%-34s %6s %12s %10s %10s %10s\n' "$label" "$conns" "$rps" "$p50" "$p99" "$(rss_kib)"
  [ -z "$errors" ] || echo "  $errors"
}

# CPU time of a process so far, in clock ticks (utime + stime).
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Context switches of a process's live threads so far (voluntary and not).
ctx_switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ {n += $2} END {print n + 0}'
}
threads_of() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }

# cost_header / cost_row LABEL CONNS THREADS URL [wrk args...]: one table row
# with what each request cost: service and stand-in CPU (µs per request),
# the service's most threads seen during the run, its context switches per
# request, and its resident memory after the run. Context switches of
# threads that ended during the run are not counted.
cost_header() {
  printf '%-36s %5s %10s %9s %9s %9s %9s %7s %7s %9s\n' request conns "req/s" p50 p99 \
    "svc µs" "stdin µs" threads "cs/req" "rss KiB"
}
cost_row() {
  local label=$1 conns=$2 threads=$3 url=$4
  shift 4
  [ "$conns" -lt "$threads" ] && threads=$conns
  local hz svc0 std0 cs0 out
  hz=$(getconf CLK_TCK)
  svc0=$(cpu_ticks "$PID") std0=$(cpu_ticks "$STANDIN_PID") cs0=$(ctx_switches "$PID")
  wrk -t"$threads" -c"$conns" -d"${DURATION}s" --latency "$@" "$url" >"$WORK/wrk.out" &
  local wrk_pid=$! max_threads=0 n
  while kill -0 "$wrk_pid" 2>/dev/null; do
    n=$(threads_of "$PID")
    [ "$n" -gt "$max_threads" ] && max_threads=$n
    sleep 0.5
  done
  wait "$wrk_pid"
  local svc1 std1 cs1
  svc1=$(cpu_ticks "$PID") std1=$(cpu_ticks "$STANDIN_PID") cs1=$(ctx_switches "$PID")
  out=$(cat "$WORK/wrk.out")
  local requests rps p50 p99 errors
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(grep -E "Socket errors|Non-2xx" <<<"$out" || true)
  awk -v l="$label" -v c="$conns" -v rps="$rps" -v p50="$p50" -v p99="$p99" -v n="$requests" \
    -v svc=$((svc1 - svc0)) -v std=$((std1 - std0)) -v hz="$hz" -v th="$max_threads" \
    -v cs=$((cs1 - cs0)) -v rss="$(rss_kib)" 'BEGIN {
      if (n == 0) n = 1
      printf "%-36s %5s %10s %9s %9s %9.1f %9.1f %7d %7.2f %9s\n", l, c, rps, p50, p99,
        svc * 1e6 / hz / n, std * 1e6 / hz / n, th, cs / n, rss
    }'
  [ -z "$errors" ] || echo "  $errors"
}

# The form of upload keys the service logged at start-up.
keys_form_logged() {
  grep -o '"msg":"upload keys: [a-z]* form' "$WORK/service.log" | tail -1 | sed 's/.*: //' ||
    echo "form not logged"
}

# Starts one multipart upload of the video file name $1 with the local seed's
# token; sets KEY and UPLOAD (its object key and upload ID).
bench_create_upload() {
  local created
  created=$(curl -sk -X POST -H 'Authorization: Bearer local-dev-token' \
    -H 'Content-Type: application/json' -d "{\"filename\":\"$1\",\"type\":\"video/mp4\"}" \
    "$BASE/v2/uppy/s3/multipart")
  KEY=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["key"])' <<<"$created")
  UPLOAD=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["uploadId"])' <<<"$created")
}
