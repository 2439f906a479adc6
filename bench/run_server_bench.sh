#!/usr/bin/env bash
# Device-side server under load, on the loopback only. Run by hand:
#   bench/run_server_bench.sh [BUILD_DIR]   (default: build)
# Needs the targets uitd-sim, baseline_server and service_bench_main.
#   (a) 1,000 connections, closed loop: confirmed frames/s, service vs baseline
#   (b) 10,000 idle connections: service RSS per connection
#   (c) 20,000 frames/s over 2,000 connections: latency p50/p99/max
# DURATION (s, default 10) and LOG_LEVEL of the service (default 4 = info)
# may be set in the environment.
set -euo pipefail

BUILD=${1:-build}
SIM=$BUILD/tools/uitd-sim/uitd-sim
BASE=$BUILD/bench/baseline_server
SVC=$BUILD/bench/service_bench_main
DURATION=${DURATION:-10}
LOG_LEVEL=${LOG_LEVEL:-4}
PORT=${PORT:-19876}
for f in "$SIM" "$BASE" "$SVC"; do [ -x "$f" ] || { echo "missing $f" >&2; exit 2; }; done
ulimit -n "$(ulimit -Hn)" || true

pids=()
cleanup() { for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

start_server() {  # name, command...
  "${@:2}" > /dev/null 2>"/tmp/server_bench_$1.err" &
  SERVER=$!
  pids+=("$SERVER")
  for _ in $(seq 100); do
    (echo > /dev/tcp/127.0.0.1/$PORT) 2>/dev/null && return 0
    sleep 0.05
  done
  echo "$1 did not start" >&2; exit 1
}
# Each phase starts on a quiet machine: the kernel is still tearing down the
# last phase's connections for a moment after the server exits.
stop_server() { kill "$SERVER" 2>/dev/null || true; wait "$SERVER" 2>/dev/null || true; sleep 2; }
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
rate_of() { awk '/^confirmations:/ {gsub(/[(\/s)]/, "", $3); print $3}'; }

echo "== (a) 1000 connections, closed loop, ${DURATION}s"
start_server baseline "$BASE" "$PORT"
base_out=$("$SIM" --port "$PORT" --load --connections 1000 --duration "$DURATION" --warmup 2 --threads 1)
stop_server
echo "$base_out" | sed 's/^/  baseline: /'
start_server service "$SVC" "$PORT" 12000 "$LOG_LEVEL"
svc_out=$("$SIM" --port "$PORT" --load --connections 1000 --duration "$DURATION" --warmup 2 --threads 1)
stop_server
echo "$svc_out" | sed 's/^/  service:  /'
b=$(echo "$base_out" | rate_of); s=$(echo "$svc_out" | rate_of)
awk -v b="$b" -v s="$s" 'BEGIN { printf "  ratio service/baseline: %.2f (target >= 0.6)\n", s / b }'

echo "== (b) 10000 idle connections"
start_server service "$SVC" "$PORT" 12000 "$LOG_LEVEL"
sleep 0.5
before=$(rss_kib "$SERVER")
"$SIM" --port "$PORT" --idle --connections 10000 --duration 8 > /tmp/server_bench_idle.out &
simpid=$!
pids+=("$simpid")
sleep 6
during=$(rss_kib "$SERVER")
wait "$simpid" || true
stop_server
sed 's/^/  /' /tmp/server_bench_idle.out | head -1
awk -v a="$before" -v b="$during" 'BEGIN { printf "  RSS %d KiB -> %d KiB: %.2f KiB per connection (target < 8)\n", a, b, (b - a) / 10000 }'

echo "== (c) 20000 frames/s over 2000 connections, ${DURATION}s"
start_server service "$SVC" "$PORT" 12000 "$LOG_LEVEL"
"$SIM" --port "$PORT" --load --connections 2000 --rate 20000 --duration "$DURATION" --warmup 2 --threads 1 | sed 's/^/  /'
stop_server
