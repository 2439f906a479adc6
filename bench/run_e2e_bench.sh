#!/usr/bin/env bash
# Frames to points, end to end, on the loopback only: mosquitto, gateway-sim
# with an instance of 1,000 devices, gbt26875d, devices and a subscriber on
# data/#. Run by hand:
#   bench/run_e2e_bench.sh [BUILD_DIR]   (default: build)
# Needs the targets gbt26875d, gateway-sim, uitd-sim and e2e_latency.
#   (1) throughput: uitd-sim closed loop, 1,000 devices sending fire-alarm
#       frames; points/s counted by the subscriber; the service's CPU time
#       per 1,000 points over the same window
#   (2) the minimal publisher (the same payload through Paho directly, same
#       broker, same subscriber): points/s, and the ratio ours/minimal
#   (3) frame -> point and frame -> confirmation latency at RATE frames/s
#       over 1,000 devices
#   (4) the service's RSS per connected device
# Each measurement runs RUNS times (default 3); the summary gives the best
# and the spread. DURATION (s, default 10), RATE (default 2000), DEVICES
# (default 1000) and LOG_LEVEL of the service (default 4 = info) may be set
# in the environment; KEEP=1 keeps the scratch directory; PHASES (default
# "rss throughput latency minimal") picks phases, e.g. PHASES=latency RUNS=5.
set -uo pipefail

BUILD=${1:-build}
PHASES=${PHASES:-rss throughput latency minimal}
. "$(dirname "$0")/lib.sh"
bench_init /tmp
echo "== machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at start"
start_stack

phase() { [[ " $PHASES " == *" $1 "* ]]; }
rss_per=n/a
if phase rss; then
echo "== (4) RSS per connected device"
rss_idle=$(rss_kib "$SVC_PID")
"$SIM" "${SIM_DEV[@]}" --idle --type 1 --state 0x0003 --duration 8 >"$WORK/idle.out" 2>&1 &
sim=$!
PIDS+=("$sim")
wait_until 60 grep -q '^connections:' "$WORK/idle.out"
sleep 3  # the one frame of each device has been answered and published
rss_conn=$(rss_kib "$SVC_PID")
reap "$sim"
sed 's/^/  /' "$WORK/idle.out" | head -1
rss_per=$(awk -v a="$rss_idle" -v b="$rss_conn" -v n="$DEVICES" 'BEGIN { printf "%.2f", (b - a) / n }')
echo "  RSS $rss_idle KiB idle -> $rss_conn KiB with $DEVICES devices: $rss_per KiB per device"
settle
fi

# A point as the service publishes it, for the minimal publisher.
timeout 60 mosquitto_sub -h 127.0.0.1 -p "$MQTT_PORT" -t 'data/#' -C 1 >"$WORK/payload.json" 2>/dev/null &
PIDS+=($!)

tput=() cpu=() minimal=() p99=() p50=() c99=() c50=() lost=()
phase throughput && for run in $(seq "$RUNS"); do run_throughput "(1) throughput, run $run"; done
phase latency && for run in $(seq "$RUNS"); do run_latency "(3) latency, run $run"; done

if phase minimal; then
[ -s "$WORK/payload.json" ] || { echo "no point seen on the broker" >&2; exit 1; }
echo "  payload: $(head -c 300 "$WORK/payload.json")"
for run in $(seq "$RUNS"); do
  echo "== (2) minimal publisher, run $run: the same payload through Paho directly, ${DURATION}s"
  "$E2E" --mode paho --mqtt-port "$MQTT_PORT" --connections "$DEVICES" --project bench --table t-bench \
    --payload-file "$WORK/payload.json" --warmup 2 --duration "$DURATION" >"$WORK/paho.out" 2>&1
  sed 's/^/  /' "$WORK/paho.out"
  minimal+=("$(awk '/^minimal:/ {print $(NF-1)}' "$WORK/paho.out")")
  settle
done
fi

best_t=$(printf '%s\n' "${tput[@]}" | sort -n | tail -1)
best_m=$(printf '%s\n' "${minimal[@]}" | sort -n | tail -1)
echo
echo "== summary (load average $(cut -d' ' -f1-3 /proc/loadavg) at the end)"
echo "  throughput, points/s:           $(summary high "${tput[@]}")"
echo "  minimal publisher, points/s:    $(summary high "${minimal[@]}")"
awk -v t="$best_t" -v m="$best_m" 'BEGIN { if (m > 0) printf "  ratio ours/minimal (best/best): %.2f (target >= 0.5)\n", t / m }'
echo "  latency p99, ms:                $(summary low "${p99[@]}") (target < 5)"
echo "  latency p50, ms:                $(summary low "${p50[@]}")"
echo "  confirmation p99, ms:           $(summary low "${c99[@]}")"
echo "  confirmation p50, ms:           $(summary low "${c50[@]}")"
echo "  lost points in latency runs:    ${lost[*]}"
echo "  CPU per 1,000 points, ms:       $(summary low "${cpu[@]}")"
echo "  RSS per connected device, KiB:  $rss_per"
