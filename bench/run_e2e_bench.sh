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
#   (3) frame -> point latency at RATE frames/s over 1,000 devices
#   (4) the service's RSS per connected device
# Each measurement runs RUNS times (default 3); the summary gives the best
# and the spread. DURATION (s, default 10), RATE (default 2000), DEVICES
# (default 1000) and LOG_LEVEL of the service (default 4 = info) may be set
# in the environment; KEEP=1 keeps the scratch directory; PHASES (default
# "rss throughput latency minimal") picks phases, e.g. PHASES=latency RUNS=5.
set -uo pipefail

BUILD=${1:-build}
SVC=$BUILD/cmd/gbt26875d
GW=$BUILD/tools/gateway-sim/gateway-sim
SIM=$BUILD/tools/uitd-sim/uitd-sim
E2E=$BUILD/bench/e2e_latency
MOSQUITTO=${MOSQUITTO:-/usr/sbin/mosquitto}
DURATION=${DURATION:-10}
RUNS=${RUNS:-3}
RATE=${RATE:-2000}
DEVICES=${DEVICES:-1000}
LOG_LEVEL=${LOG_LEVEL:-4}
PHASES=${PHASES:-rss throughput latency minimal}
FIRST=200000000000
CENTER=000000000001
for f in "$SVC" "$GW" "$SIM" "$E2E" "$MOSQUITTO"; do [ -x "$f" ] || { echo "missing $f" >&2; exit 2; }; done
ulimit -n "$(ulimit -Hn)" || true

WORK=$(mktemp -d /tmp/gbt-e2e-bench-XXXXXX)
PIDS=()
cleanup() {
  trap - EXIT INT TERM
  exec 7>&- 2>/dev/null
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do kill "${PIDS[$i]}" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  if [ "${KEEP:-0}" = 1 ]; then echo "scratch kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A port the kernel hands out for the loopback (free when asked).
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port_open() { (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null; }
wait_until() {  # seconds command...: polls the command every 50 ms
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 0.05
  done
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Waits (at most 30 s) until the service and the broker are idle: the last
# phase's backlog drained, so that it does not count against the next one.
settle() {
  local a b c d
  for _ in $(seq 60); do
    a=$(cpu_ticks "$SVC_PID"); c=$(cpu_ticks "$MQ_PID")
    sleep 0.5
    b=$(cpu_ticks "$SVC_PID"); d=$(cpu_ticks "$MQ_PID")
    [ $((b - a)) -le 3 ] && [ $((d - c)) -le 3 ] && return 0
  done
  echo "  (the service or the broker did not go idle)"
}
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
# best (highest or lowest) and spread of a list of numbers: "best min..max"
summary() {  # high|low numbers...
  local dir=$1; shift
  printf '%s\n' "$@" | awk -v dir="$dir" 'NF {
      v = $1 + 0; if (n == 0 || v < lo) lo = v; if (n == 0 || v > hi) hi = v; n++ }
    END { if (n == 0) { print "n/a"; exit } printf "best %s (%d runs: %s .. %s)", (dir == "high" ? hi : lo), n, lo, hi }'
}

MQTT_PORT=$(free_port)
GATEWAY_PORT=$(free_port)
DEVICE_PORT=$(free_port)
echo "== machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at start"

printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$MQTT_PORT" >"$WORK/mosquitto.conf"
"$MOSQUITTO" -c "$WORK/mosquitto.conf" >"$WORK/mosquitto.log" 2>&1 &
MQ_PID=$!
PIDS+=("$MQ_PID")
wait_until 10 port_open "$MQTT_PORT" || { echo "mosquitto did not start" >&2; exit 1; }

"$E2E" --mode instance --connections "$DEVICES" --address "$FIRST" --center "$CENTER" \
  --project bench --table t-bench >"$WORK/instance.json" || exit 1
mkfifo "$WORK/gateway.in"
"$GW" --port "$GATEWAY_PORT" --instance "$WORK/instance.json" <"$WORK/gateway.in" >"$WORK/gateway.out" 2>"$WORK/gateway.err" &
PIDS+=($!)
exec 7>"$WORK/gateway.in"  # keeps the stand-in's input open
wait_until 10 port_open "$GATEWAY_PORT" || { echo "gateway-sim did not start" >&2; cat "$WORK/gateway.err" >&2; exit 1; }

cat >"$WORK/config.yaml" <<EOF
serviceId: bench-centre
project: bench
driver:
  id: gbt26875
  name: bench
server:
  port: $DEVICE_PORT
driverGrpc:
  host: 127.0.0.1
  port: $GATEWAY_PORT
  waitTime: 2s
mq:
  type: mqtt
  timeout: 10s
  mqtt:
    host: 127.0.0.1
    port: $MQTT_PORT
    username: ""
    password: ""
log:
  level: $LOG_LEVEL
  format: text
  output: file
  outputFile: $WORK/gbt26875d.log
  rotationCount: 3
EOF
"$SVC" --config "$WORK" >"$WORK/gbt26875d.out" 2>&1 &
SVC_PID=$!
PIDS+=("$SVC_PID")
# The device port opens when the stand-in's start request has arrived.
wait_until 30 port_open "$DEVICE_PORT" || { echo "gbt26875d did not start its device side" >&2; cat "$WORK/gbt26875d.out" >&2; exit 1; }
sleep 1
echo "== mosquitto :$MQTT_PORT, gateway-sim :$GATEWAY_PORT, gbt26875d :$DEVICE_PORT (pid $SVC_PID), $DEVICES devices"

SIM_DEV=(--port "$DEVICE_PORT" --address "$FIRST" --center "$CENTER" --connections "$DEVICES" --threads 1)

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
wait "$sim"
sed 's/^/  /' "$WORK/idle.out" | head -1
rss_per=$(awk -v a="$rss_idle" -v b="$rss_conn" -v n="$DEVICES" 'BEGIN { printf "%.2f", (b - a) / n }')
echo "  RSS $rss_idle KiB idle -> $rss_conn KiB with $DEVICES devices: $rss_per KiB per device"
settle
fi

# A point as the service publishes it, for the minimal publisher.
timeout 60 mosquitto_sub -h 127.0.0.1 -p "$MQTT_PORT" -t 'data/#' -C 1 >"$WORK/payload.json" 2>/dev/null &
PIDS+=($!)

tput=() cpu=() minimal=() p99=() p50=() lost=()
phase throughput && for run in $(seq "$RUNS"); do
  echo "== (1) throughput, run $run: uitd-sim closed loop, $DEVICES devices, fire-alarm frames, ${DURATION}s"
  "$E2E" --mode count --mqtt-port "$MQTT_PORT" --warmup 2 --duration "$DURATION" --pid "$SVC_PID" >"$WORK/count.out" 2>&1 &
  counter=$!
  PIDS+=("$counter")
  wait_until 10 grep -q '^subscribed' "$WORK/count.out" || { cat "$WORK/count.out" >&2; exit 1; }
  "$SIM" "${SIM_DEV[@]}" --load --type 1 --state 0x0003 --duration $((DURATION + 3)) >"$WORK/load.out" 2>&1
  wait "$counter"
  sed 's/^/  uitd-sim: /' "$WORK/load.out"
  sed -e '/^subscribed/d' -e 's/^/  subscriber: /' "$WORK/count.out"
  tput+=("$(awk '/^service:/ {print $(NF-1)}' "$WORK/count.out")")
  cpu+=("$(awk '/^cpu of pid/ {print $(NF-4)}' "$WORK/count.out")")
  settle
done

phase latency && for run in $(seq "$RUNS"); do
  echo "== (3) latency, run $run: $RATE frames/s over $DEVICES devices, ${DURATION}s"
  "$E2E" --mode latency --port "$DEVICE_PORT" --mqtt-port "$MQTT_PORT" --connections "$DEVICES" --rate "$RATE" \
    --address "$FIRST" --center "$CENTER" --warmup 2 --duration "$DURATION" >"$WORK/latency.out" 2>&1
  sed 's/^/  /' "$WORK/latency.out"
  p50+=("$(awk '/^frame->point/ {print $4}' "$WORK/latency.out")")
  p99+=("$(awk '/^frame->point/ {print $8}' "$WORK/latency.out")")
  lost+=("$(awk '/^points:/ {gsub(",", "", $4); print $4}' "$WORK/latency.out")")
  settle
done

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
echo "  lost points in latency runs:    ${lost[*]}"
echo "  CPU per 1,000 points, ms:       $(summary low "${cpu[@]}")"
echo "  RSS per connected device, KiB:  $rss_per"
