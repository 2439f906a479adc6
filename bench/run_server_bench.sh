#!/usr/bin/env bash
# Device-side server under load, on the loopback only, beside its own
# reference: every phase runs the minimal baseline server (bench/
# baseline_server.cc: the same I/O layout, a fixed 32-byte answer to every
# frame, nothing else) and the service alternately, RUNS times each, and
# prints p50, p99 and max of both and their ratios. Run by hand:
#   bench/run_server_bench.sh [BUILD_DIR]   (default: build)
# Needs the targets uitd-sim, baseline_server and service_bench_main.
#   (a) 1,000 fresh connections, closed loop (the first answers included)
#   (b) 10,000 idle connections: service RSS per connection
#   (c) 20,000 frames/s over 2,000 connections
#   (d) a burst of 10,000 connections, one frame each as soon as connected:
#       when the last was confirmed, and the slowest first answer
# RUNS (default 5), DURATION (s, default 10), BURST (connections, default
# 10000) and LOG_LEVEL of the service (default 4 = info) may be set in the
# environment; PHASES (default "a b c d") picks phases; SIM and BASE name
# another load generator or baseline (to measure an older build with the
# same tools).
set -euo pipefail

BUILD=${1:-build}
SIM=${SIM:-$BUILD/tools/uitd-sim/uitd-sim}
BASE=${BASE:-$BUILD/bench/baseline_server}
SVC=$BUILD/bench/service_bench_main
RUNS=${RUNS:-5}
DURATION=${DURATION:-10}
BURST=${BURST:-10000}
LOG_LEVEL=${LOG_LEVEL:-4}
PORT=${PORT:-19876}
PHASES=${PHASES:-a b c d}
for f in "$SIM" "$BASE" "$SVC"; do [ -x "$f" ] || { echo "missing $f" >&2; exit 2; }; done
ulimit -n "$(ulimit -Hn)" || true
OUT=$(mktemp -d /tmp/server_bench.XXXXXX)

pids=()
cleanup() { for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

start_server() {  # name, command...
  "${@:2}" > /dev/null 2>"$OUT/$1.err" &
  SERVER=$!
  pids+=("$SERVER")
  for _ in $(seq 100); do
    (echo > /dev/tcp/127.0.0.1/$PORT) 2>/dev/null && return 0
    sleep 0.05
  done
  echo "$1 did not start" >&2; exit 1
}
# Each run starts on a quiet machine: the kernel is still tearing down the
# last run's connections for a moment after the server exits.
stop_server() { kill "$SERVER" 2>/dev/null || true; wait "$SERVER" 2>/dev/null || true; sleep 2; }
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
start_named() {  # baseline | service
  if [ "$1" = baseline ]; then start_server baseline "$BASE" "$PORT"; else start_server service "$SVC" "$PORT" 12000 "$LOG_LEVEL"; fi
}

# One run's figures, as "name value" lines, from uitd-sim's report.
figures() {
  awk '
    /^confirmations:/ { gsub(/[(\/s)]/, "", $3); print "rate", $3 }
    /^latency ms:/ { print "p50", $4; print "p99", $6; print "max", $8 }
    /^burst:/ { print "all", $6 }
    /^first answer ms/ { print "fp50", $7; print "fp99", $9; print "fmax", $11 }'
}
# The median of a figure over the runs of one server.
median() {  # file figure
  awk -v k="$2" '$1 == k { v[n++] = $2 } END {
    if (n == 0) { print "nan"; exit }
    for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
    print (n % 2) ? v[int(n / 2)] : (v[n / 2 - 1] + v[n / 2]) / 2 }' "$1"
}
worst() { awk -v k="$2" '$1 == k && $2 > m { m = $2 } END { print m + 0 }' "$1"; }
ratio() { awk -v s="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", s / b; else print "-" }'; }

# Runs one phase RUNS times, baseline and service alternately.
phase() {  # label, uitd-sim arguments...
  local label=$1
  shift
  : >"$OUT/$label.baseline"
  : >"$OUT/$label.service"
  for r in $(seq "$RUNS"); do
    for who in baseline service; do
      start_named "$who"
      local out
      out=$("$SIM" --port "$PORT" "$@" 2>/dev/null || true)
      stop_server
      echo "$out" | figures >>"$OUT/$label.$who"
      echo "$out" | figures | tr '\n' ' ' | sed "s/^/  run $r $who: /"
      echo
    done
  done
}
summary() {  # label, figures...
  local label=$1
  shift
  printf "  %-6s %12s %12s %7s\n" "median" baseline service ratio
  for k in "$@"; do
    local b s
    b=$(median "$OUT/$label.baseline" "$k")
    s=$(median "$OUT/$label.service" "$k")
    printf "  %-6s %12s %12s %7s\n" "$k" "$b" "$s" "$(ratio "$s" "$b")"
  done
}

for p in $PHASES; do
  case $p in
  a)
    echo "== (a) 1000 fresh connections, closed loop, ${DURATION}s, first answers included, $RUNS runs each"
    phase a --load --connections 1000 --duration "$DURATION" --warmup 0 --threads 1
    summary a rate p50 p99 max
    awk -v r="$(ratio "$(median "$OUT/a.service" rate)" "$(median "$OUT/a.baseline" rate)")" \
      -v m="$(worst "$OUT/a.service" max)" \
      'BEGIN { printf "  targets: throughput ratio %s (>= 0.8); slowest answer of any service run %s ms (< 200)\n", r, m }'
    ;;
  b)
    echo "== (b) 10000 idle connections"
    start_named service
    sleep 0.5
    before=$(rss_kib "$SERVER")
    "$SIM" --port "$PORT" --idle --connections 10000 --duration 8 >"$OUT/idle.out" &
    simpid=$!
    pids+=("$simpid")
    sleep 6
    during=$(rss_kib "$SERVER")
    wait "$simpid" || true
    stop_server
    sed 's/^/  /' "$OUT/idle.out" | head -1
    awk -v a="$before" -v b="$during" 'BEGIN { printf "  RSS %d KiB -> %d KiB: %.2f KiB per connection (target < 8)\n", a, b, (b - a) / 10000 }'
    ;;
  c)
    echo "== (c) 20000 frames/s over 2000 connections, ${DURATION}s, $RUNS runs each"
    phase c --load --connections 2000 --rate 20000 --duration "$DURATION" --warmup 2 --threads 1
    summary c p50 p99 max
    awk -v b="$(median "$OUT/c.baseline" p99)" -v s="$(median "$OUT/c.service" p99)" \
      -v m="$(worst "$OUT/c.service" p50)" \
      'BEGIN { printf "  targets: p99 %.3f ms against %.3f (< 2x, and < 5 ms while the baseline is < 2 ms); worst median %.3f ms (< 1)\n", s, b, m }'
    ;;
  d)
    echo "== (d) a burst of $BURST connections, one frame each as soon as connected, $RUNS runs each"
    phase d --burst --connections "$BURST" --duration 60 --threads 1
    summary d all fp50 fp99 fmax
    awk -v b="$(median "$OUT/d.baseline" fmax)" -v s="$(median "$OUT/d.service" fmax)" \
      -v w="$(worst "$OUT/d.service" fmax)" \
      'BEGIN { printf "  targets: slowest first answer of any service run %.0f ms (every device confirmed within 2 s of connecting); median %.0f ms against %.0f (< 2x)\n", w, s, b }'
    ;;
  esac
done
echo "(runs' reports in $OUT)"
