#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds, runs every test,
# runs the unit tests again under ASan+UBSan, the concurrent areas under
# TSan in a clang build that also checks the lock annotations
# (-Wthread-safety), and bounded libFuzzer runs.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-2}
FUZZ_SECONDS=${FUZZ_SECONDS:-60}

bash scripts/setup.sh || exit 1

failed=0
passed=0
step() {
  local name=$1
  shift
  echo "==== $name"
  if "$@"; then
    passed=$((passed + 1))
  else
    echo "==== $name FAILED"
    failed=$((failed + 1))
  fi
}

build() {  # dir, cmake args...
  local dir=$1
  shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
  ninja -C "$dir" -j "$JOBS"
}

export TZ=Asia/Shanghai
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS=suppressions=$ROOT/tests/lsan.supp
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp

mkdir -p build
step "build" build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
step "tests" ctest --test-dir build --output-on-failure --timeout 600

mkdir -p build-asan
step "build (asan+ubsan)" build build-asan -DCMAKE_BUILD_TYPE=Debug -DGBT_SANITIZE=address,undefined -DGBT_BUILD_BENCH=OFF
step "tests (asan+ubsan)" ctest --test-dir build-asan --output-on-failure --timeout 900

# Clang: TSan for the areas with threads of their own, and the lock
# annotations checked on everything these tests pull in.
TSAN_TESTS="service_tests startup_tests gateway_tests mq_tests"
mkdir -p build-tsan
step "build (clang, tsan, thread-safety)" bash -c "CC=clang CXX=clang++ cmake -S '$ROOT' -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGBT_SANITIZE=thread -DGBT_BUILD_BENCH=OFF '-DCMAKE_CXX_FLAGS=-Wthread-safety -Werror=thread-safety' >build-tsan.configure.log 2>&1 && ninja -C build-tsan -j $JOBS $TSAN_TESTS"
step "tests (tsan)" ctest --test-dir build-tsan --output-on-failure --timeout 900 -R "^(${TSAN_TESTS// /|})\$"

# What devices send (frames) and what the platform sends (instance and
# command documents), each for a bounded time, from its seed corpus.
fuzz() {  # target corpus-folder
  mkdir -p "build-fuzz/$2" && cp -n "fuzz/$2"/* "build-fuzz/$2/" 2>/dev/null
  "build-fuzz/fuzz/$1" -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 "build-fuzz/$2" >"build-fuzz/$1.log" 2>&1 ||
    { tail -50 "build-fuzz/$1.log"; return 1; }
  tail -3 "build-fuzz/$1.log"
}
mkdir -p build-fuzz
step "build (fuzz)" bash -c "CC=clang CXX=clang++ cmake -S '$ROOT' -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGBT_BUILD_FUZZ=ON -DGBT_BUILD_TESTS=OFF -DGBT_BUILD_BENCH=OFF >build-fuzz.configure.log 2>&1 && ninja -C build-fuzz -j $JOBS protocol_fuzz platform_fuzz"
step "fuzz frames (${FUZZ_SECONDS}s)" fuzz protocol_fuzz corpus
step "fuzz platform documents (${FUZZ_SECONDS}s)" fuzz platform_fuzz corpus-platform

echo
echo "checks: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
