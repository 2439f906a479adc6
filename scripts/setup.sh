#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the service need.
# Idempotent and quick when everything is already there.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libasio-dev libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libpaho-mqttpp-dev libpaho-mqtt-dev librabbitmq-dev librdkafka-dev
  libyaml-cpp-dev nlohmann-json3-dev libcli11-dev zlib1g-dev
  libcpp-httplib-dev libgoogle-perftools-dev libboost-dev libgmp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ccache libsystemd-dev mosquitto mosquitto-clients rabbitmq-server prometheus-cpp-dev
)

# Only the test suite needs these (`setup.sh --tests`): the capture tool
# the dissector is checked with and the interpreter of that check; the
# browser the status page is checked in, and a CJK font for its screenshot.
TEST_PACKAGES=(tshark python3 chromium fonts-wqy-zenhei etcd-server haproxy)
# The hot-standby pair (`run.sh --ha`, and its tests): the election's store
# and the balancer in front of the device ports.
HA_PACKAGES=(etcd-server haproxy)
if [ "${1:-}" = "--tests" ]; then PACKAGES+=("${TEST_PACKAGES[@]}"); fi
if [ "${1:-}" = "--ha" ]; then PACKAGES+=("${HA_PACKAGES[@]}"); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
