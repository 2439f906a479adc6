#!/usr/bin/env bash
# The product's main job on this machine, on the loopback only: a local
# mosquitto broker, the gateway stand-in (gateway-sim) with the demo
# instance (etc/demo/), gbt26875d, and simulated devices that report a fire
# alarm, a fault, an analog value, their own state and heartbeats. Prints the
# points and device log messages as they arrive on the broker and the events
# and command logs the stand-in receives, then sends one read command and
# shows its answer. Runs until Ctrl-C (or --duration N seconds) and stops
# everything it started.
#
#   bash scripts/run.sh                   the demo
#   bash scripts/run.sh --duration 60     the demo, for a minute
#   bash scripts/run.sh --config DIR      gbt26875d alone against the gateway and
#                                         broker configured in DIR/config.yaml
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${BUILD:-build}
JOBS=${JOBS:-2}

DURATION=0
CONFIG_DIR=""
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) DURATION=$2; shift 2 ;;
    --duration=*) DURATION=${1#*=}; shift ;;
    --config) CONFIG_DIR=$2; shift 2 ;;
    --config=*) CONFIG_DIR=${1#*=}; shift ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

bash scripts/setup.sh || exit 1
mkdir -p "$BUILD"
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$BUILD.configure.log" 2>&1 ||
    { cat "$BUILD.configure.log"; exit 1; }
fi
echo "== building gbt26875d, gateway-sim, uitd-sim"
ninja -C "$BUILD" -j "$JOBS" gbt26875d gateway-sim uitd-sim >"$BUILD/run-build.log" 2>&1 ||
  { tail -40 "$BUILD/run-build.log"; exit 1; }
SVC=$BUILD/cmd/gbt26875d
GW=$BUILD/tools/gateway-sim/gateway-sim
SIM=$BUILD/tools/uitd-sim/uitd-sim

if [ -n "$CONFIG_DIR" ]; then
  echo "== gbt26875d --config $CONFIG_DIR (Ctrl-C stops it)"
  exec "$SVC" --config "$CONFIG_DIR"
fi

# ---------------------------------------------------------------- the demo

WORK=$(mktemp -d /tmp/gbt-demo-XXXXXX)
PIDS=()
cleanup() {
  trap - EXIT INT TERM
  echo
  echo "== stopping"
  exec 7>&-
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do kill "${PIDS[$i]}" 2>/dev/null; done
  # The other ends of the pipelines (mosquitto_sub, gateway-sim).
  pkill -P $$ 2>/dev/null
  wait 2>/dev/null
  echo "   service log: $WORK/gbt26875d.log (kept); scratch: $WORK"
  cat <<EOF

To run gbt26875d against a real gateway and broker instead, write a
configuration (etc/config.yaml lists every key with its default) into a
directory and start it there:
  bash scripts/run.sh --config /path/to/dir
or set single keys from the environment, e.g.
  env DRIVERGRPC.HOST=gateway1 MQ.MQTT.HOST=broker1 SERVER.PORT=9000 $SVC --serviceId s1 --config ./etc/
EOF
}
trap cleanup EXIT
trap 'exit 0' INT TERM

free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 30000))
    (echo >/dev/tcp/127.0.0.1/$p) 2>/dev/null || { echo $p; return; }
  done
}
wait_port() {  # port seconds
  for _ in $(seq $(($2 * 20))); do
    (echo >/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

MQTT_PORT=$(free_port)
GATEWAY_PORT=$(free_port)
DEVICE_PORT=$(free_port)

echo "== mosquitto on 127.0.0.1:$MQTT_PORT"
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$MQTT_PORT" >"$WORK/mosquitto.conf"
/usr/sbin/mosquitto -c "$WORK/mosquitto.conf" >"$WORK/mosquitto.log" 2>&1 &
PIDS+=($!)
wait_port "$MQTT_PORT" 10 || { echo "mosquitto did not start"; exit 1; }

# Everything the broker carries for the platform: points, device logs,
# warnings. One line each: topic and payload.
mosquitto_sub -h 127.0.0.1 -p "$MQTT_PORT" -v -t 'data/#' -t 'logs/#' -t 'warningStorage/#' -t 'warningUpdate/#' |
  sed -u 's/^/[broker]  /' &
PIDS+=($!)

echo "== gateway-sim on 127.0.0.1:$GATEWAY_PORT with etc/demo/instance.json"
mkfifo "$WORK/gateway.in"
# Health checks every few seconds, and the seven streams opening, would
# drown the rest (all of it is in gateway.out).
"$GW" --port "$GATEWAY_PORT" --instance etc/demo/instance.json <"$WORK/gateway.in" 2>"$WORK/gateway.err" |
  tee "$WORK/gateway.out" | grep --line-buffered -v -e '"HealthCheck"' -e '"event":"open"' |
  sed -u 's/^/[gateway] /' &
PIDS+=($!)
exec 7>"$WORK/gateway.in"  # keeps the stand-in's input open
wait_port "$GATEWAY_PORT" 10 || { echo "gateway-sim did not start"; cat "$WORK/gateway.err"; exit 1; }

echo "== gbt26875d (device port $DEVICE_PORT; log $WORK/gbt26875d.log)"
sed -e "s|@DEVICE_PORT@|$DEVICE_PORT|" -e "s|@GATEWAY_PORT@|$GATEWAY_PORT|" -e "s|@MQTT_PORT@|$MQTT_PORT|" \
  -e "s|@LOG_FILE@|$WORK/gbt26875d.log|" etc/demo/config.yaml >"$WORK/config.yaml"
"$SVC" --config "$WORK" >"$WORK/gbt26875d.out" 2>&1 &
PIDS+=($!)
# The device port opens when the stand-in's start request has arrived.
wait_port "$DEVICE_PORT" 30 || { echo "gbt26875d did not start its device side"; cat "$WORK/gbt26875d.out"; exit 1; }
sleep 0.5

device() {  # what, uitd-sim arguments...
  echo "[device]  $1"
  "$SIM" --port "$DEVICE_PORT" --center 000000000001 "${@:2}" >/dev/null 2>&1
}

echo "== devices report"
device "uitd-1: fire alarm of system 1/1" --address 0A0B0C0D0E0F --type 1 --system-type 1 --system-address 1 --state 0x0003
sleep 0.3
device "uitd-3: fault of system 1/1" --address 1,2,3,4,5,6 --type 1 --system-type 1 --system-address 1 --state 0x0005
sleep 0.3
device "uitd-2: smoke detector 00000001 in fire" --address 0A0B0C0D0E10 --type 2 --state 0x0003
sleep 0.3
device "uitd-1: temperature 21.5 at component 00000001" --address 0A0B0C0D0E0F --type 3 --analog 3=215
sleep 0.3
device "uitd-3: main power fault of the transmission device" --address 1,2,3,4,5,6 --type 21 --state 0x0009
sleep 0.3
device "uitd-2: operation record (an event)" --address 0A0B0C0D0E10 --type 24
sleep 0.3
device "uitd-2: link heartbeat (confirmed, nothing published)" --address 0A0B0C0D0E10 --heartbeat
sleep 0.5

echo "== the platform reads uitd-1's clock"
"$SIM" --port "$DEVICE_PORT" --center 000000000001 --address 0A0B0C0D0E0F --type 21 --state 0x0001 \
  --respond --commands 1 --duration 15 >"$WORK/respond.log" 2>&1 &
PIDS+=($!)
sleep 1
echo 'run t-building uitd-1 sn-demo-1 {"name":"读用户信息传输装置系统时间","params":{"读用户信息传输装置系统时间":{}}}' >&7
echo "[gateway] > run t-building uitd-1 sn-demo-1 读用户信息传输装置系统时间"

start=$SECONDS
echo "== running; Ctrl-C stops$( [ "$DURATION" -gt 0 ] && echo " (or after ${DURATION}s)")"
while :; do
  sleep 1
  if [ "$DURATION" -gt 0 ] && [ $((SECONDS - start)) -ge "$DURATION" ]; then exit 0; fi
  # A fire alarm every half minute keeps the picture alive.
  if [ $(((SECONDS - start) % 30)) -eq 29 ]; then
    device "uitd-1: fire alarm of system 1/1" --address 0A0B0C0D0E0F --type 1 --system-type 1 --system-address 1 --state 0x0003
  fi
done
