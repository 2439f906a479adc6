# Shared by the end-to-end benchmarks (sourced, not run): the processes of
# the loopback set-up (mosquitto, gateway-sim with an instance of DEVICES
# devices, gbt26875d), waiting and settling, and the measurement phases.
# The caller sets BUILD and may set DURATION, RUNS, RATE, DEVICES and
# LOG_LEVEL (see the scripts' heads); KEEP=1 keeps the scratch directory;
# MQTT_NODELAY=1 has mosquitto write without Nagle's delay (set_tcp_nodelay:
# its acknowledgements otherwise wait for the ACK of what it sent before).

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
FIRST=200000000000
CENTER=000000000001
PIDS=()
SVC_PIDS=()  # services started and not yet stopped here

# Checks the binaries, raises the descriptor limit and makes the scratch
# directory WORK under $1, removed at exit with everything started here.
bench_init() {  # parent directory of the scratch directory
  local f
  for f in "$SVC" "$GW" "$SIM" "$E2E" "$MOSQUITTO"; do [ -x "$f" ] || { echo "missing $f" >&2; exit 2; }; done
  ulimit -n "$(ulimit -Hn)" || true
  WORK=$(mktemp -d "$1/gbt-e2e-bench-XXXXXX") || exit 1
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}
bench_cleanup() {
  trap - EXIT INT TERM
  exec 7>&- 2>/dev/null
  local i p
  check_services
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do kill "${PIDS[$i]}" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  if [ "${KEEP:-0}" = 1 ]; then echo "scratch kept: $WORK"; else rm -rf "$WORK"; fi
}
# Waits for the given processes (started here) and forgets them, so that
# the cleanup never signals a process id the system has handed out again.
reap() {
  local p q keep=()
  for p in "$@"; do wait "$p" 2>/dev/null; done
  for q in "${PIDS[@]}"; do [[ " $* " == *" $q "* ]] || keep+=("$q"); done
  PIDS=("${keep[@]}")
}
# A service that has ended without being stopped keeps the scratch
# directory (its log and core).
check_services() {
  local p alive=()
  for p in "${SVC_PIDS[@]}"; do
    if kill -0 "$p" 2>/dev/null; then
      alive+=("$p")
    else
      echo "gbt26875d (pid $p) ended by itself: scratch directory kept for its log and core" >&2
      KEEP=1
    fi
  done
  SVC_PIDS=("${alive[@]}")
}
stop_pids() {
  local p q rest
  check_services
  for p in "$@"; do
    rest=()
    for q in "${SVC_PIDS[@]}"; do [ "$q" = "$p" ] || rest+=("$q"); done
    SVC_PIDS=("${rest[@]}")
    kill "$p" 2>/dev/null
  done
  reap "$@"
}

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
# The median of a list of numbers (the lower middle one of an even count).
median() {
  printf '%s\n' "$@" | awk 'NF' | sort -g | awk '{ v[NR] = $1 } END { print (NR ? v[int((NR + 1) / 2)] : "n/a") }'
}
# The file system a directory is on: "ext4 (/dev/vda)".
filesystem_of() {
  findmnt -n -o FSTYPE,SOURCE -T "$1" 2>/dev/null | awk '{ printf "%s (%s)", $1, $2 }' ||
    stat -f -c %T "$1"
}

# mosquitto on a free loopback port: MQTT_PORT, MQ_PID.
start_mosquitto() {
  MQTT_PORT=$(free_port)
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$MQTT_PORT" >"$WORK/mosquitto.conf"
  [ "${MQTT_NODELAY:-0}" = 1 ] && echo "set_tcp_nodelay true" >>"$WORK/mosquitto.conf"
  "$MOSQUITTO" -c "$WORK/mosquitto.conf" >"$WORK/mosquitto.log" 2>&1 &
  MQ_PID=$!
  PIDS+=("$MQ_PID")
  wait_until 10 port_open "$MQTT_PORT" || { echo "mosquitto did not start" >&2; exit 1; }
}

# gateway-sim serving an instance of DEVICES devices: GATEWAY_PORT, GW_PID.
start_gateway() {
  GATEWAY_PORT=$(free_port)
  [ -s "$WORK/instance.json" ] || "$E2E" --mode instance --connections "$DEVICES" --address "$FIRST" \
    --center "$CENTER" --project bench --table t-bench >"$WORK/instance.json" || exit 1
  rm -f "$WORK/gateway.in"
  mkfifo "$WORK/gateway.in"
  "$GW" --port "$GATEWAY_PORT" --instance "$WORK/instance.json" <"$WORK/gateway.in" >"$WORK/gateway.out" 2>"$WORK/gateway.err" &
  GW_PID=$!
  PIDS+=("$GW_PID")
  exec 7>"$WORK/gateway.in"  # keeps the stand-in's input open
  wait_until 10 port_open "$GATEWAY_PORT" || { echo "gateway-sim did not start" >&2; cat "$WORK/gateway.err" >&2; exit 1; }
}

# gbt26875d on the broker and the stand-in above, its configuration
# followed by the YAML text $1 (if any): DEVICE_PORT, SVC_PID, SIM_DEV (the
# options of uitd-sim for the DEVICES devices).
start_service() {  # [extra configuration]
  DEVICE_PORT=$(free_port)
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
${1:-}
EOF
  # Run in the scratch directory with core dumps on: a service that dies
  # leaves its core there, and the directory is then kept.
  local svc
  svc=$(readlink -f "$SVC")
  (cd "$WORK" && ulimit -c unlimited 2>/dev/null; exec "$svc" --config "$WORK") >"$WORK/gbt26875d.out" 2>&1 &
  SVC_PID=$!
  SVC_PIDS+=("$SVC_PID")
  PIDS+=("$SVC_PID")
  # The device port opens when the stand-in's start request has arrived.
  wait_until 30 port_open "$DEVICE_PORT" || { echo "gbt26875d did not start its device side" >&2; cat "$WORK/gbt26875d.out" >&2; exit 1; }
  sleep 1
  echo "== mosquitto :$MQTT_PORT, gateway-sim :$GATEWAY_PORT, gbt26875d :$DEVICE_PORT (pid $SVC_PID), $DEVICES devices"
  SIM_DEV=(--port "$DEVICE_PORT" --address "$FIRST" --center "$CENTER" --connections "$DEVICES" --threads 1)
}

# The whole set-up, started anew.
start_stack() {  # [extra configuration of the service]
  start_mosquitto
  start_gateway
  start_service "${1:-}"
}
stop_stack() {
  exec 7>&-
  stop_pids "$SVC_PID" "$GW_PID" "$MQ_PID"
}

# One closed-loop run: uitd-sim --load with fire-alarm frames, points/s
# counted on data/#. Appends to the arrays tput and cpu.
run_throughput() {  # title
  echo "== $1: uitd-sim closed loop, $DEVICES devices, fire-alarm frames, ${DURATION}s"
  "$E2E" --mode count --mqtt-port "$MQTT_PORT" --warmup 2 --duration "$DURATION" --pid "$SVC_PID" >"$WORK/count.out" 2>&1 &
  local counter=$!
  PIDS+=("$counter")
  wait_until 10 grep -q '^subscribed' "$WORK/count.out" || { cat "$WORK/count.out" >&2; exit 1; }
  "$SIM" "${SIM_DEV[@]}" --load --type 1 --state 0x0003 --duration $((DURATION + 3)) >"$WORK/load.out" 2>&1
  reap "$counter"
  sed 's/^/  uitd-sim: /' "$WORK/load.out"
  sed -e '/^subscribed/d' -e 's/^/  subscriber: /' "$WORK/count.out"
  tput+=("$(awk '/^service:/ {print $(NF-1)}' "$WORK/count.out")")
  cpu+=("$(awk '/^cpu of pid/ {print $(NF-4)}' "$WORK/count.out")")
  # The caller's look at what the load left behind, before it drains.
  if declare -F after_load >/dev/null; then after_load; fi
  settle
}

# One open-loop run at RATE frames/s: frame -> point and frame ->
# confirmation latency. Appends to the arrays p50, p99, lost, c50, c99.
run_latency() {  # title
  echo "== $1: $RATE frames/s over $DEVICES devices, ${DURATION}s"
  "$E2E" --mode latency --port "$DEVICE_PORT" --mqtt-port "$MQTT_PORT" --connections "$DEVICES" --rate "$RATE" \
    --address "$FIRST" --center "$CENTER" --warmup 2 --duration "$DURATION" >"$WORK/latency.out" 2>&1
  sed 's/^/  /' "$WORK/latency.out"
  p50+=("$(awk '/^frame->point/ {print $4}' "$WORK/latency.out")")
  p99+=("$(awk '/^frame->point/ {print $8}' "$WORK/latency.out")")
  c50+=("$(awk '/^frame->confirmation/ {print $4}' "$WORK/latency.out")")
  c99+=("$(awk '/^frame->confirmation/ {print $8}' "$WORK/latency.out")")
  lost+=("$(awk '/^points:/ {gsub(",", "", $4); print $4}' "$WORK/latency.out")")
  settle
}
