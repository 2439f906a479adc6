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
#   bash scripts/run.sh --ha              the demo on a hot-standby pair: etcd,
#                                         HAProxy and two gbt26875d; kills the
#                                         leader after 20 s (or half of
#                                         --duration) and shows the standby
#                                         taking over (docs/availability.md)
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${BUILD:-build}
JOBS=${JOBS:-2}

DURATION=0
CONFIG_DIR=""
HA=0
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) DURATION=$2; shift 2 ;;
    --duration=*) DURATION=${1#*=}; shift ;;
    --config) CONFIG_DIR=$2; shift 2 ;;
    --config=*) CONFIG_DIR=${1#*=}; shift ;;
    --ha) HA=1; shift ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

if [ "$HA" = 1 ] && [ -n "$CONFIG_DIR" ]; then
  echo "run.sh: --ha starts its own pair; it does not take --config" >&2
  exit 2
fi

if [ "$HA" = 1 ]; then
  # etcd-server and haproxy besides the usual packages.
  bash scripts/setup.sh --ha || exit 1
else
  bash scripts/setup.sh || exit 1
fi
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
  # The pair goes first, while etcd still answers its resignation.
  [ "$HA" = 1 ] && ha_stop
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do kill "${PIDS[$i]}" 2>/dev/null; done
  # The other ends of the pipelines (mosquitto_sub, gateway-sim).
  pkill -P $$ 2>/dev/null
  wait 2>/dev/null
  if [ "$HA" = 1 ]; then
    echo "   service logs: $WORK/a/gbt26875d.log, $WORK/b/gbt26875d.log; etcd, haproxy: $WORK/*.log (kept)"
    echo "   scratch: $WORK"
  else
    echo "   service log: $WORK/gbt26875d.log (kept); scratch: $WORK"
  fi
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

# ------------------------------------------------ the hot-standby pair (--ha)

HA_LEASE=5               # seconds; ha.lease of both instances
HA_LOOPS=()              # the devices' loops (each stops its own uitd-sim)
HA_PORTS=()              # ports handed out so far
declare -A INST_PID INST_PORT INST_METRICS

ha_port() {  # a free port not handed out before
  local p
  while :; do
    p=$(free_port)
    [[ " ${HA_PORTS[*]} " == *" $p "* ]] || { HA_PORTS+=("$p"); echo "$p"; return; }
  done
}
now_ms() { local t=${EPOCHREALTIME//[.,]/}; echo $((t / 1000)); }
since() {  # start in ms: seconds since then, "1.234"
  local d=$(($(now_ms) - $1))
  printf '%d.%03d' $((d / 1000)) $((d % 1000))
}
# One GET on the loopback, without curl: "CODE first line of the body", or
# "000 down" when nothing answers. Every read is bounded.
http_get() {  # port path
  local fd status line body="" code
  { exec {fd}<>"/dev/tcp/127.0.0.1/$1"; } 2>/dev/null || { echo "000 down"; return; }
  printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' "$2" >&"$fd" 2>/dev/null
  IFS= read -r -t 2 status <&"$fd"
  while IFS= read -r -t 2 line <&"$fd"; do [ -z "${line%$'\r'}" ] && break; done
  IFS= read -r -t 2 body <&"$fd"
  exec {fd}>&-
  code=$(echo "$status" | awk '{print $2}')
  echo "${code:-000} ${body%$'\r'}"
}
readyz() { http_get "${INST_METRICS[$1]}" /readyz; }
other() { [ "$1" = a ] && echo b || echo a; }
alive() { [ -n "${INST_PID[$1]:-}" ] && kill -0 "${INST_PID[$1]}" 2>/dev/null; }

ha_config() {  # a|b
  local n=$1
  mkdir -p "$WORK/$n"
  sed -e "s|^  port: @DEVICE_PORT@|  port: ${INST_PORT[$n]}\n  proxyProtocol: true\n  trustedProxies: [127.0.0.1/32]|" \
    -e "s|@GATEWAY_PORT@|$GATEWAY_PORT|" -e "s|@MQTT_PORT@|$MQTT_PORT|" \
    -e "s|@LOG_FILE@|$WORK/$n/gbt26875d.log|" etc/demo/config.yaml >"$WORK/$n/config.yaml"
  grep -q 'proxyProtocol: true' "$WORK/$n/config.yaml" || { echo "etc/demo/config.yaml: no server.port to fill in"; exit 1; }
  # Only the leader links to the gateway and the broker; nothing confirmed
  # is lost when it dies (delivered: confirmed once the broker has it).
  cat >>"$WORK/$n/config.yaml" <<EOF
metrics:
  host: 127.0.0.1
  port: ${INST_METRICS[$n]}
ha:
  enable: true
  etcd:
    endpoints: [127.0.0.1:$ETCD_PORT]
  lease: ${HA_LEASE}s
  name: $n
output:
  ack: delivered
  drainTimeout: 5s
EOF
}
ha_start_instance() {  # a|b
  "$SVC" --config "$WORK/$1" >>"$WORK/$1/gbt26875d.out" 2>&1 &
  INST_PID[$1]=$!
}
# Waits (at most $2 s) until the instance's /readyz starts with $3.
ha_wait_readyz() {  # a|b seconds prefix
  local end=$((SECONDS + $2))
  until [[ $(readyz "$1") == "$3"* ]]; do
    alive "$1" || return 1
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 0.05
  done
}
# A heartbeat through the balancer until one is confirmed (at most $1 s).
ha_wait_served() {  # seconds
  local end=$((SECONDS + $1))
  until "$SIM" --port "$DEVICE_PORT" --center 000000000001 --address 0A0B0C0D0E10 --heartbeat --wait 500 >/dev/null 2>&1; do
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 0.05
  done
}

# etcd, HAProxy in front of two instances, a leading and b standing by.
# The devices connect to HAProxy's port: DEVICE_PORT.
ha_start() {
  ETCD_PORT=$(ha_port); ETCD_PEER=$(ha_port); DEVICE_PORT=$(ha_port)
  for n in a b; do INST_PORT[$n]=$(ha_port); INST_METRICS[$n]=$(ha_port); done

  echo "== etcd on 127.0.0.1:$ETCD_PORT (data in $WORK/etcd)"
  # A single member elects itself after one election timeout: a short one
  # starts it sooner.
  /usr/bin/etcd --name demo --data-dir "$WORK/etcd" \
    --listen-client-urls "http://127.0.0.1:$ETCD_PORT" --advertise-client-urls "http://127.0.0.1:$ETCD_PORT" \
    --listen-peer-urls "http://127.0.0.1:$ETCD_PEER" --initial-advertise-peer-urls "http://127.0.0.1:$ETCD_PEER" \
    --initial-cluster "demo=http://127.0.0.1:$ETCD_PEER" --heartbeat-interval 50 --election-timeout 500 \
    --logger zap --log-outputs stderr >"$WORK/etcd.log" 2>&1 &
  PIDS+=($!)
  local end=$((SECONDS + 30))
  until [[ $(http_get "$ETCD_PORT" /health) == *'"health":"true"'* ]]; do
    [ "$SECONDS" -ge "$end" ] && { echo "etcd did not start"; tail -20 "$WORK/etcd.log"; exit 1; }
    sleep 0.1
  done

  echo "== haproxy: devices connect to 127.0.0.1:$DEVICE_PORT; instance a :${INST_PORT[a]}, b :${INST_PORT[b]}"
  # Only the leader answers /readyz with 200, so only the leader gets
  # devices; their addresses reach it in a PROXY v2 header.
  cat >"$WORK/haproxy.cfg" <<EOF
global
  maxconn 4000
defaults
  mode tcp
  timeout connect 2s
  timeout client 1h
  timeout server 1h
frontend devices
  bind 127.0.0.1:$DEVICE_PORT
  default_backend gbt26875d
backend gbt26875d
  option httpchk GET /readyz
  http-check expect status 200
  default-server inter 200ms fall 1 rise 1 on-marked-down shutdown-sessions send-proxy-v2
  server a 127.0.0.1:${INST_PORT[a]} check port ${INST_METRICS[a]}
  server b 127.0.0.1:${INST_PORT[b]} check port ${INST_METRICS[b]}
EOF
  # Its word on which instance it sends devices to; the rest in haproxy.log.
  /usr/sbin/haproxy -db -f "$WORK/haproxy.cfg" > >(tee "$WORK/haproxy.log" |
    grep --line-buffered -o 'Server gbt26875d/[ab] is [A-Z]*' | sed -u 's/^/[haproxy] /') 2>&1 &
  PIDS+=($!)
  wait_port "$DEVICE_PORT" 10 || { echo "haproxy did not start"; cat "$WORK/haproxy.log"; exit 1; }

  for n in a b; do ha_config "$n"; done
  echo "== gbt26875d a (diagnostics :${INST_METRICS[a]}; log $WORK/a/gbt26875d.log), lease ${HA_LEASE}s"
  ha_start_instance a
  # The first one leads before the second comes: the roles are known.
  ha_wait_readyz a 30 200 || { echo "instance a did not lead: $(readyz a)"; cat "$WORK/a/gbt26875d.out"; exit 1; }
  echo "== [ha] a leads: /readyz $(readyz a)"
  echo "== gbt26875d b (diagnostics :${INST_METRICS[b]}; log $WORK/b/gbt26875d.log)"
  ha_start_instance b
  ha_wait_readyz b 20 "503 standby" || { echo "instance b did not stand by: $(readyz b)"; cat "$WORK/b/gbt26875d.out"; exit 1; }
  echo "== [ha] b stands by: /readyz $(readyz b)"
  ha_wait_served 20 || { echo "no device is confirmed through haproxy"; exit 1; }
}

# Both instances at once (a leader handing over would have the standby
# start leading meanwhile), then whatever is left after 10 s gets SIGKILL.
ha_stop() {
  local p n
  for p in "${HA_LOOPS[@]}"; do kill "$p" 2>/dev/null; done
  for n in a b; do alive "$n" && kill "${INST_PID[$n]}" 2>/dev/null; done
  for _ in $(seq 100); do
    alive a || alive b || break
    sleep 0.1
  done
  for n in a b; do alive "$n" && { echo "   instance $n did not stop within 10 s: SIGKILL"; kill -KILL "${INST_PID[$n]}"; }; done
  for p in "${HA_LOOPS[@]}"; do wait "$p" 2>/dev/null; done
}

# uitd-1 stays connected and answers commands; when its connection drops
# (a take-over) it connects again, as a device does.
ha_responder() {
  local child=""
  trap '[ -n "$child" ] && { kill "$child" 2>/dev/null; wait "$child" 2>/dev/null; }; exit 0' TERM
  while :; do
    "$SIM" --port "$DEVICE_PORT" --center 000000000001 --address 0A0B0C0D0E0F --type 21 --state 0x0001 \
      --respond --wait 1000 >>"$WORK/respond.log" 2>&1 &
    child=$!
    wait "$child"
    sleep 1 &
    child=$!
    wait "$child"
  done
}
ha_responder_connects() { grep -c 'seq=1 type=21 answer confirm' "$WORK/respond.log" 2>/dev/null; }

# uitd-2 and uitd-3 report every 2 s: alarms set and cleared, a rising
# temperature. A report not confirmed is sent again, as a device keeps a
# frame until it is confirmed.
ha_reports() {
  local child="" i=0 t what args
  trap '[ -n "$child" ] && { kill "$child" 2>/dev/null; wait "$child" 2>/dev/null; }; exit 0' TERM
  while :; do
    sleep 2 &
    child=$!
    wait "$child"
    t=$((200 + 5 * (i / 3)))
    case $((i % 6)) in
      0) what="uitd-2: smoke detector 00000001 in fire"; args=(--address 0A0B0C0D0E10 --type 2 --state 0x0003) ;;
      1|4) what="uitd-2: temperature $((t / 10)).$((t % 10)) at component 00000001"
         args=(--address 0A0B0C0D0E10 --type 3 --analog "3=$t") ;;
      2) what="uitd-3: fault of system 1/1"
         args=(--address 1,2,3,4,5,6 --type 1 --system-type 1 --system-address 1 --state 0x0005) ;;
      3) what="uitd-2: smoke detector 00000001 back to normal"; args=(--address 0A0B0C0D0E10 --type 2 --state 0x0001) ;;
      5) what="uitd-3: system 1/1 back to normal"
         args=(--address 1,2,3,4,5,6 --type 1 --system-type 1 --system-address 1 --state 0x0001) ;;
    esac
    echo "[device]  $what"
    "$SIM" --port "$DEVICE_PORT" --center 000000000001 "${args[@]}" --wait 1000 >"$WORK/report.out" 2>&1 &
    child=$!
    if wait "$child"; then
      i=$((i + 1))
    elif grep -q 'closed by the centre' "$WORK/report.out"; then
      echo "[device]    not confirmed: haproxy closed the connection (no instance ready); sent again in 2 s"
    else
      echo "[device]    not confirmed: $(grep -m1 -o 'no answer\|cannot connect.*' "$WORK/report.out"); sent again in 2 s"
    fi
  done
}

ha_command() {  # serial number
  echo "run t-building uitd-1 $1 {\"name\":\"读用户信息传输装置系统时间\",\"params\":{\"读用户信息传输装置系统时间\":{}}}" >&7
  echo "[gateway] > run t-building uitd-1 $1 读用户信息传输装置系统时间"
}

# SIGKILL to the leader; the standby's /readyz until it leads, the devices
# until they are served again, then the killed one started again.
ha_failover() {
  local leader="" standby n t0 r last="" connects pid end
  for n in a b; do [[ $(readyz "$n") == 200* ]] && leader=$n; done
  if [ -z "$leader" ]; then
    echo "== [ha] no instance is ready (a: $(readyz a); b: $(readyz b)): nothing to kill"
    return
  fi
  standby=$(other "$leader")
  pid=${INST_PID[$leader]}
  echo "== [ha] instance $leader leads (pid $pid, /readyz $(readyz "$leader")); $standby: /readyz $(readyz "$standby")"
  connects=$(ha_responder_connects)
  # Out of the job table: no "Killed" notice from the shell.
  disown "$pid" 2>/dev/null
  kill -KILL "$pid"
  t0=$(now_ms)
  echo "== [ha] $(date '+%T') SIGKILL to the leader, instance $leader (pid $pid): its lease (${HA_LEASE} s) runs out in etcd, then $standby leads"
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  unset "INST_PID[$leader]"
  end=$((SECONDS + HA_LEASE + 20))
  while :; do
    r=$(readyz "$standby")
    if [ "$r" != "$last" ]; then
      echo "[ha]      +$(since "$t0") s  $standby /readyz: $r"
      last=$r
    fi
    [[ $r == 200* ]] && break
    if [ "$SECONDS" -ge "$end" ]; then echo "== [ha] $standby did not take over within $((HA_LEASE + 20)) s"; return; fi
    sleep 0.05
  done
  echo "== [ha] instance $standby leads: /readyz 200 $(since "$t0") s after the kill"
  if ha_wait_served 20; then
    echo "== [ha] devices are confirmed through haproxy again $(since "$t0") s after the kill"
  else
    echo "== [ha] no device confirmed through haproxy within 20 s of the take-over"
  fi
  end=$((SECONDS + 15))
  while [ "$(ha_responder_connects)" -le "$connects" ] && [ "$SECONDS" -lt "$end" ]; do sleep 0.1; done
  if [ "$(ha_responder_connects)" -gt "$connects" ]; then
    echo "[device]  uitd-1 (answers commands) connected again, $(since "$t0") s after the kill"
    echo "== the platform reads uitd-1's clock through the new leader"
    ha_command sn-demo-2
  fi
  sleep 2
  echo "== [ha] instance $leader started again"
  ha_start_instance "$leader"
  if ha_wait_readyz "$leader" 20 "503 standby"; then
    echo "== [ha] instance $leader stands by: /readyz $(readyz "$leader")"
  else
    echo "== [ha] instance $leader did not stand by within 20 s: /readyz $(readyz "$leader")"
  fi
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

if [ "$HA" = 1 ]; then
  ha_start
else
echo "== gbt26875d (device port $DEVICE_PORT; log $WORK/gbt26875d.log)"
sed -e "s|@DEVICE_PORT@|$DEVICE_PORT|" -e "s|@GATEWAY_PORT@|$GATEWAY_PORT|" -e "s|@MQTT_PORT@|$MQTT_PORT|" \
  -e "s|@LOG_FILE@|$WORK/gbt26875d.log|" etc/demo/config.yaml >"$WORK/config.yaml"
"$SVC" --config "$WORK" >"$WORK/gbt26875d.out" 2>&1 &
PIDS+=($!)
# The device port opens when the stand-in's start request has arrived.
wait_port "$DEVICE_PORT" 30 || { echo "gbt26875d did not start its device side"; cat "$WORK/gbt26875d.out"; exit 1; }
fi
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
sleep 0.3
device "uitd-2: its clock an hour ahead (a warning, the centre sets it)" --address 0A0B0C0D0E10 --type 21 \
  --state 0x0001 --clock-offset 3600 --respond --commands 1 --duration 3
echo "          (online points: 1 as each device is heard, 0 when its connection ends;"
echo "           uitd-4 never connects and is said offline 15 s after the start)"
sleep 0.5

echo "== the platform reads uitd-1's clock"
if [ "$HA" = 1 ]; then
  ha_responder &
  HA_LOOPS+=($!)
  for _ in $(seq 100); do [ "$(ha_responder_connects)" -ge 1 ] && break; sleep 0.1; done
  ha_command sn-demo-1
else
"$SIM" --port "$DEVICE_PORT" --center 000000000001 --address 0A0B0C0D0E0F --type 21 --state 0x0001 \
  --respond --commands 1 --duration 15 >"$WORK/respond.log" 2>&1 &
PIDS+=($!)
sleep 1
echo 'run t-building uitd-1 sn-demo-1 {"name":"读用户信息传输装置系统时间","params":{"读用户信息传输装置系统时间":{}}}' >&7
echo "[gateway] > run t-building uitd-1 sn-demo-1 读用户信息传输装置系统时间"
fi

start=$SECONDS
echo "== running; Ctrl-C stops$( [ "$DURATION" -gt 0 ] && echo " (or after ${DURATION}s)")"
if [ "$HA" = 1 ]; then
  KILL_AT=$([ "$DURATION" -gt 0 ] && echo $((DURATION / 2)) || echo 20)
  echo "== [ha] uitd-2 and uitd-3 report every 2 s; the leader gets SIGKILL in ${KILL_AT}s"
  ha_reports &
  HA_LOOPS+=($!)
  killed=0
fi
while :; do
  sleep 1
  if [ "$DURATION" -gt 0 ] && [ $((SECONDS - start)) -ge "$DURATION" ]; then exit 0; fi
  if [ "$HA" = 1 ]; then
    if [ "$killed" = 0 ] && [ $((SECONDS - start)) -ge "$KILL_AT" ]; then
      killed=1
      ha_failover
    fi
    continue
  fi
  # A fire alarm every half minute keeps the picture alive.
  if [ $(((SECONDS - start) % 30)) -eq 29 ]; then
    device "uitd-1: fire alarm of system 1/1" --address 0A0B0C0D0E0F --type 1 --system-type 1 --system-address 1 --state 0x0003
  fi
done
