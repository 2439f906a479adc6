#!/usr/bin/env bash
# Hostile peers against the device service alone, measured by hand:
#   bench/run_hostile.sh [BUILD_DIR]
# For each attack: the service's log bytes per second (log level info), its
# resident memory, and the answer latency of one well-behaved device
# meanwhile (uitd-sim, 200 frames).
set -euo pipefail
BUILD=${1:-build}
SVC=$BUILD/bench/service_bench_main
SIM=$BUILD/tools/uitd-sim/uitd-sim
PEERS=$(dirname "$0")/hostile_peers.py
PORT=${PORT:-19877}
SECONDS_PER_ATTACK=${SECONDS_PER_ATTACK:-10}
LOG=/tmp/hostile_service.log
ulimit -n "$(ulimit -Hn)" || true

rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

attack() {  # mode connections
  "$SVC" "$PORT" 100 4 > "$LOG" 2>&1 &
  local svc=$!
  for _ in $(seq 100); do (echo > /dev/tcp/127.0.0.1/$PORT) 2>/dev/null && break; sleep 0.05; done
  sleep 0.5
  local rss0 log0
  rss0=$(rss_kib "$svc"); log0=$(stat -c %s "$LOG")
  python3 "$PEERS" "$PORT" "$1" "$2" "$SECONDS_PER_ATTACK" > /tmp/hostile_peers.out &
  local peers=$!
  sleep 2
  local lat
  lat=$("$SIM" --port "$PORT" --load --connections 1 --rate 200 --duration 5 2>&1 | grep -iE "p99" | head -1 || true)
  wait "$peers"
  local rss1 log1
  rss1=$(rss_kib "$svc"); log1=$(stat -c %s "$LOG")
  kill "$svc"; wait "$svc" 2>/dev/null || true
  printf '%-7s %5d conns: log %8.0f B/s, RSS %6d -> %6d KiB, legit device: %s\n' "$1" "$2" \
    "$(awk -v a="$log0" -v b="$log1" -v s="$SECONDS_PER_ATTACK" 'BEGIN { print (b - a) / s }')" "$rss0" "$rss1" "$lat"
  cat /tmp/hostile_peers.out
  sleep 2
}

attack stall 1
attack stall 10
attack junk 50
attack drip 200
