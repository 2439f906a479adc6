#!/usr/bin/env bash
# The test suite. Installs what is missing, then:
#
#   bash scripts/test.sh           everything (what CI runs): release build and
#                                  every test; the same tests under ASan+UBSan;
#                                  the concurrent areas under TSan in a clang
#                                  build that also checks the lock annotations
#                                  (-Wthread-safety); bounded libFuzzer runs.
#   bash scripts/test.sh --quick   the inner loop: release build and the suites
#                                  that need no broker or external process.
#   --no-cache                     with either: run the suites even when their
#                                  last run passed on exactly these files.
#
# Most suites spend their time waiting (brokers restarting, devices timing
# out), so the sanitizer trees (the fuzz targets are built in the ASan one)
# are built at the lowest CPU priority while the release tests run, and the
# test binaries of a tree run two at a time. Every build goes through ccache
# and compiles up to 16 files of a library as one unit; suites that passed
# on the same files are not run again (see suite_step).
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-2}
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
QUICK=0
CACHE=1
for arg in "$@"; do
  case $arg in
    --quick) QUICK=1 ;;
    --no-cache) CACHE=0 ;;
    *) echo "usage: $0 [--quick] [--no-cache]" >&2; exit 2 ;;
  esac
done

bash scripts/setup.sh --tests || exit 1

export TZ=Asia/Shanghai
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS=suppressions=$ROOT/tests/lsan.supp
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp
# Objects are shared between the build trees and between clones of the
# repository (paths are taken relative to it).
export CCACHE_BASEDIR=$ROOT
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}

START=$(date +%s)
failed=0
passed=0
report() {  # name status
  local t=$(($(date +%s) - START))
  if [ "$2" -eq 0 ]; then
    passed=$((passed + 1))
    echo "==== $1 passed ($((t / 60))m$((t % 60))s)"
  else
    failed=$((failed + 1))
    echo "==== $1 FAILED ($((t / 60))m$((t % 60))s)"
  fi
}
step() {  # name command...
  local name=$1
  shift
  echo "==== $name"
  "$@"
  report "$name" $?
}

# The suites of a tree are not run again when they passed on exactly the
# same inputs: every file of the checkout (tracked or not, ignored ones
# aside: the build trees are made from these and this script's flags), the
# installed packages (brokers, chromium, tshark) and what the run was asked.
# A fresh clone has no record, so it runs everything.
git rev-parse --is-inside-work-tree >/dev/null 2>&1 || CACHE=0
fingerprint() {
  {
    git ls-files -co --exclude-standard -z | sort -z | xargs -0 sha256sum 2>/dev/null
    dpkg-query -W 2>/dev/null
    echo "$QUICK $FUZZ_SECONDS"
  } | sha256sum | cut -c1-64
}
FINGERPRINT=$(fingerprint)
suite_step() {  # name tree ctest-args...
  local name=$1 tree=$2
  local stamp="$tree/.passed.${1//[^a-z]/_}"
  shift 2
  if [ "$CACHE" -eq 1 ] && [ "$(cat "$stamp" 2>/dev/null)" = "$FINGERPRINT" ]; then
    echo "==== $name: passed before on these same files ($(date -u -r "$stamp" '+%F %T UTC'); --no-cache runs them)"
    report "$name" 0
    return
  fi
  rm -f "$stamp"
  echo "==== $name"
  ctest --test-dir "$tree" --output-on-failure "$@"
  local s=$?
  # Files edited during the run leave no record.
  [ "$s" -eq 0 ] && [ "$(fingerprint)" = "$FINGERPRINT" ] && echo "$FINGERPRINT" >"$stamp"
  report "$name" $s
}

configure() {  # dir cmake-args...
  local dir=$1
  shift
  mkdir -p "$dir"
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
}
build() {  # dir targets...
  local dir=$1
  shift
  ninja -C "$dir" -j "$JOBS" "$@"
}

# Line tables only: backtraces and sanitizer reports keep their file and
# line, and the gRPC/protobuf-heavy units compile and link much faster than
# with full debug information.
LINES_GCC="-g1"
LINES_CLANG="-gline-tables-only"
RELEASE_ARGS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 $LINES_GCC -DNDEBUG"
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 $LINES_GCC -DNDEBUG")
# The fuzz targets are built in the ASan+UBSan tree: it has their
# sanitizers, and the libraries they drive get libFuzzer's coverage
# instrumentation there too.
ASAN_ARGS=(-DCMAKE_BUILD_TYPE=Debug -DGBT_SANITIZE=address,undefined -DGBT_BUILD_BENCH=OFF -DGBT_BUILD_FUZZ=ON
  "-DCMAKE_CXX_FLAGS_DEBUG=$LINES_CLANG" "-DCMAKE_C_FLAGS_DEBUG=$LINES_CLANG")
CLANG_FLAGS=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 $LINES_CLANG -DNDEBUG"
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 $LINES_CLANG -DNDEBUG")
# Clang: TSan for the areas with threads of their own, and the lock
# annotations checked on every library and executable of the product (the
# executables link every library), lock order included: clang checks
# ACQUIRED_BEFORE/AFTER only with the beta analysis.
TSAN_TESTS="service_tests startup_tests gateway_tests mq_tests journal_tests ha_tests"
TSAN_ALSO="gbt26875d gbt26875 uitd-sim gateway-sim kafka-mock"
TSAN_ARGS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DGBT_SANITIZE=thread -DGBT_BUILD_BENCH=OFF
  "-DCMAKE_CXX_FLAGS=-Wthread-safety -Wthread-safety-beta -Werror=thread-safety -Werror=thread-safety-beta"
  "${CLANG_FLAGS[@]}")
# Suites that start brokers or the real executables: left out of --quick.
SLOW_TESTS="e2e_tests|ha_e2e_tests|ha_tests|mq_tests|gateway_tests|wireshark_dissector"

# ---- release build and its tests
build_release() { configure build "${RELEASE_ARGS[@]}" && build build; }
step "build" build_release
if [ "$QUICK" -eq 1 ]; then
  suite_step "tests (quick)" build --timeout 600 -j "$JOBS" -E "^($SLOW_TESTS)\$"
  echo
  echo "checks: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
fi

# The other trees, one after the other at the lowest priority: they take
# the cores whenever the tests wait.
background_builds() {
  renice -n 19 "$BASHPID" >/dev/null
  # clang: it compiles this tree in half the time g++ takes (the product
  # itself is built by g++ in the release tree).
  CC=clang CXX=clang++ configure build-asan "${ASAN_ARGS[@]}" && build build-asan
  echo $? >build-asan.status
  # shellcheck disable=SC2086
  CC=clang CXX=clang++ configure build-tsan "${TSAN_ARGS[@]}" && build build-tsan $TSAN_TESTS $TSAN_ALSO
  echo $? >build-tsan.status
}
rm -f build-asan.status build-tsan.status
background_builds >build-background.log 2>&1 &
BG=$!

suite_step "tests" build --timeout 600 -j "$JOBS"

# Waits for a tree of the background chain and reports its build.
await() {  # tree name
  while [ ! -f "$1.status" ]; do
    if ! kill -0 "$BG" 2>/dev/null && [ ! -f "$1.status" ]; then
      echo 1 >"$1.status"
      break
    fi
    sleep 2
  done
  local s
  s=$(cat "$1.status")
  if [ "$s" -ne 0 ]; then grep -E "error|FAILED" build-background.log | head -50; fi
  report "$2" "$s"
  return "$s"
}

# What devices send (frames) and what the platform sends (instance and
# command documents), each for a bounded time from its seed corpus; both
# at once, at low priority beside the TSan tests. Not beside the ASan
# tests: the TSan tree is built then, and at the lowest priority it all
# but stops while the fuzzers run, which made the whole run a minute
# longer.
fuzz() {  # target corpus-folder
  mkdir -p "build-asan/$2" && cp -n "fuzz/$2"/* "build-asan/$2/" 2>/dev/null
  nice -n 10 "build-asan/fuzz/$1" -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 "build-asan/$2" \
    >"build-asan/$1.log" 2>&1 || { tail -50 "build-asan/$1.log"; return 1; }
  tail -3 "build-asan/$1.log"
}

FUZZ_PIDS=()
ASAN_BUILT=0
if await build-asan "build (asan+ubsan, fuzz targets)"; then
  ASAN_BUILT=1
  suite_step "tests (asan+ubsan)" build-asan --timeout 900 -j "$JOBS"
fi

TSAN_BUILT=0
await build-tsan "build (clang, tsan, thread-safety)" && TSAN_BUILT=1
if [ "$ASAN_BUILT" -eq 1 ]; then
  fuzz protocol_fuzz corpus >build-asan/protocol_fuzz.out 2>&1 &
  FUZZ_PIDS+=($!)
  fuzz platform_fuzz corpus-platform >build-asan/platform_fuzz.out 2>&1 &
  FUZZ_PIDS+=($!)
fi
if [ "$TSAN_BUILT" -eq 1 ]; then
  suite_step "tests (tsan)" build-tsan --timeout 900 -j "$JOBS" \
    -R "^(${TSAN_TESTS// /|})\$"
fi
wait "$BG"

if [ "${#FUZZ_PIDS[@]}" -eq 2 ]; then
  wait "${FUZZ_PIDS[0]}"; s=$?
  cat build-asan/protocol_fuzz.out
  report "fuzz frames (${FUZZ_SECONDS}s)" $s
  wait "${FUZZ_PIDS[1]}"; s=$?
  cat build-asan/platform_fuzz.out
  report "fuzz platform documents (${FUZZ_SECONDS}s)" $s
fi

t=$(($(date +%s) - START))
echo
echo "checks: $passed passed, $failed failed ($((t / 60))m$((t % 60))s)"
[ "$failed" -eq 0 ]
