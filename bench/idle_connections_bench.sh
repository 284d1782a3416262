#!/usr/bin/env bash
# Memory of idle connections: starts the whole service (bench/lib.sh), then
# opens CONNECTIONS connections that send nothing, holds them, closes them,
# ROUNDS times, and prints the service's resident memory before, while they
# are held and after they closed, and the bytes each held connection costs
# (bench/idle_connections.py).
#
# Usage: bench/idle_connections_bench.sh [build-dir] [connections] [rounds] [kind]
#   kind: plain (default), tls (HTTP/1.1 over TLS, handshake done) or h2
#   (TLS with h2 chosen, no client preface). TLS_GROUP names the key
#   exchange group the clients offer (default X25519).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
CONNECTIONS=${2:-10000}
ROUNDS=${3:-2}
KIND=${4:-plain}
# The service inherits the limit: one descriptor per connection on each side.
ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" -gt $((CONNECTIONS + 256)) ] ||
  { echo "the descriptor limit ($(ulimit -n)) is too low for $CONNECTIONS connections" >&2; exit 1; }
[ "$KIND" = plain ] || export BENCH_TLS=1
source bench/lib.sh
bench_start "$BUILD"
sleep 2  # start-up memory settles (the allocator's trimmer runs once a second)
python3 bench/idle_connections.py "$PID" "$PORT" "$CONNECTIONS" "$ROUNDS" "$KIND"
