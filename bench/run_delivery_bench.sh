#!/usr/bin/env bash
# What each output.ack mode costs, end to end on the loopback only. Run by
# hand:
#   bench/run_delivery_bench.sh [BUILD_DIR]   (default: build)
# Needs the targets gbt26875d, gateway-sim, uitd-sim and e2e_latency.
# For each mode of MODES (default "immediate delivered journal") a fresh
# mosquitto, gateway-sim (an instance of DEVICES devices) and gbt26875d
# with that mode (journal: a new directory in the scratch directory, which
# is on a disk, not tmpfs: JOURNAL_PARENT, default /var/tmp), then
#   (a) latency: RATE frames/s (default 2000) over DEVICES devices (default
#       1000) for DURATION s (default 10): frame -> confirmation (answer
#       back on the connection) p50/p99 and frame -> point p99
#   (b) throughput: uitd-sim closed loop, DEVICES devices, points/s on the
#       broker (a device sends its next frame once the last is confirmed,
#       so this is what the confirmation's wait costs in volume)
# each RUNS times (default 3). The summary gives the median of the runs and
# their range, and each mode's closed-loop points/s over immediate's. In
# journal mode the closed loop leaves a backlog (confirmations do not wait
# for the output): how fast it drains once the load stops is printed too,
# the output's rate without device traffic on the same cores.
# LOG_LEVEL of the service (default 4 = info); KEEP=1 keeps the scratch
# directory; MQTT_NODELAY=1 turns Nagle's algorithm off in mosquitto (see
# docs/delivery.md for what it changes in delivered mode).
set -uo pipefail

BUILD=${1:-build}
MODES=${MODES:-immediate delivered journal}
JOURNAL_PARENT=${JOURNAL_PARENT:-/var/tmp}
. "$(dirname "$0")/lib.sh"
bench_init "$JOURNAL_PARENT"
fs=$(filesystem_of "$WORK")
echo "== machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at start; $(date -u '+%F %H:%M UTC')"
echo "== scratch and journal directory: $WORK on $fs"
echo "== mosquitto: persistence off, set_tcp_nodelay $([ "${MQTT_NODELAY:-0}" = 1 ] && echo true || echo "false (its default)")"
[[ $fs == tmpfs* ]] && echo "  (tmpfs: the journal's syncs cost nothing here; set JOURNAL_PARENT to a directory on a disk)"

# The service's journal sync histogram between two scrapes of /metrics:
# syncs, their mean and how many were done within 2, 5 and 10 ms.
scrape() {
  python3 -c 'import sys, urllib.request; sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=10).read().decode())' \
    "http://127.0.0.1:$METRICS_PORT/metrics" >"$1"
}
sync_delta() {  # before after
  awk '/^gbt26875_journal_sync_duration_seconds/ {
      v = $NF; key = $1; if (FILENAME == ARGV[1]) v = -v; d[key] += v }
    END {
      n = d["gbt26875_journal_sync_duration_seconds_count"]; s = d["gbt26875_journal_sync_duration_seconds_sum"]
      if (n <= 0) { print "no syncs"; exit }
      printf "%d syncs, mean %.2f ms; within 2 ms %.1f%%, 5 ms %.1f%%, 10 ms %.1f%%, 20 ms %.1f%%", n, 1000 * s / n,
        100 * d["gbt26875_journal_sync_duration_seconds_bucket{le=\"0.002\"}"] / n,
        100 * d["gbt26875_journal_sync_duration_seconds_bucket{le=\"0.005\"}"] / n,
        100 * d["gbt26875_journal_sync_duration_seconds_bucket{le=\"0.01\"}"] / n,
        100 * d["gbt26875_journal_sync_duration_seconds_bucket{le=\"0.02\"}"] / n }' "$1" "$2"
}

# Journal mode: the device side goes on at the load generator's pace while
# the output follows at its own, so a closed loop leaves a backlog in the
# journal. How fast it drains once the load has stopped is the output's
# rate on its own (no device traffic sharing the cores): entries now and
# DRAIN_WINDOW s later (default 3).
journal_entries() {
  scrape "$WORK/metrics.drain"
  awk '$1 == "gbt26875_journal_entries" { printf "%d\n", $2; found = 1 } END { if (!found) print -1 }' "$WORK/metrics.drain"
}
after_load() {
  [ "$mode" = journal ] || return 0
  local window=${DRAIN_WINDOW:-3} e0 e1
  e0=$(journal_entries)
  sleep "$window"
  e1=$(journal_entries)
  if [ "$e0" -le 0 ] || [ "$e1" -lt 0 ]; then
    echo "  backlog after the load: $e0 entries"
    return 0
  fi
  local rate
  rate=$(awk -v a="$e0" -v b="$e1" -v w="$window" 'BEGIN { printf "%d", (a - b) / w }')
  if [ "$e1" -eq 0 ]; then
    echo "  backlog after the load: $e0 entries, all delivered within ${window} s (output alone >= $rate points/s)"
  else
    echo "  backlog after the load: $e0 entries, $e1 ${window} s later (output alone: $rate points/s)"
  fi
  drain+=("$rate")
}

declare -A row_c50 row_c99 row_p99 row_tput row_drain
for mode in $MODES; do
  METRICS_PORT=$(free_port)
  extra=$(printf 'metrics:\n  port: %s\noutput:\n  ack: %s\n' "$METRICS_PORT" "$mode")
  if [ "$mode" = journal ]; then
    jdir=$(mktemp -d "$WORK/journal-XXXXXX") || exit 1
    extra+=$(printf '\n  journal:\n    dir: %s\n' "$jdir")
  fi
  echo
  echo "==== output.ack: $mode"
  start_stack "$extra"
  grep -q "确认方式=$mode" "$WORK/gbt26875d.log" || { echo "the service did not take output.ack $mode" >&2; exit 1; }
  p50=() p99=() c50=() c99=() lost=() tput=() cpu=() drain=()
  scrape "$WORK/metrics.0"
  for run in $(seq "$RUNS"); do run_latency "(a) $mode: latency, run $run"; done
  scrape "$WORK/metrics.a"
  for run in $(seq "$RUNS"); do run_throughput "(b) $mode: throughput, run $run"; done
  scrape "$WORK/metrics.b"
  if [ "$mode" = journal ]; then
    echo "  journal syncs in (a), warm-ups included: $(sync_delta "$WORK/metrics.0" "$WORK/metrics.a")"
    echo "  journal syncs in (b): $(sync_delta "$WORK/metrics.a" "$WORK/metrics.b")"
  fi
  row_c50[$mode]="$(median "${c50[@]}") ($(printf '%s\n' "${c50[@]}" | sort -g | paste -sd/))"
  row_c99[$mode]="$(median "${c99[@]}") ($(printf '%s\n' "${c99[@]}" | sort -g | paste -sd/))"
  row_p99[$mode]="$(median "${p99[@]}") ($(printf '%s\n' "${p99[@]}" | sort -g | paste -sd/))"
  row_tput[$mode]="$(median "${tput[@]}")"
  [ ${#drain[@]} -gt 0 ] && row_drain[$mode]="$(median "${drain[@]}")"
  echo "  $mode: confirmation p50 ${row_c50[$mode]} ms, p99 ${row_c99[$mode]} ms; frame->point p99 ${row_p99[$mode]} ms;" \
    "closed loop $(printf '%s\n' "${tput[@]}" | sort -g | paste -sd/) points/s; lost points ${lost[*]}"
  [ "$mode" = journal ] && echo "  journal: $(du -sh "$jdir" | cut -f1) in $jdir at the end of the runs"
  stop_stack
done

echo
echo "== summary: median of $RUNS runs (the runs, sorted); $RATE frames/s over $DEVICES devices; journal on $fs;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
printf '  %-10s %-30s %-30s %-30s %-12s %s\n' mode "confirm p50 ms" "confirm p99 ms" "frame->point p99 ms" "points/s" "x immediate"
for mode in $MODES; do
  ratio=$(awk -v t="${row_tput[$mode]}" -v i="${row_tput[immediate]:-0}" 'BEGIN { if (i > 0) printf "%.2f", t / i; else print "n/a" }')
  printf '  %-10s %-30s %-30s %-30s %-12s %s\n' "$mode" "${row_c50[$mode]}" "${row_c99[$mode]}" "${row_p99[$mode]}" \
    "${row_tput[$mode]}" "$ratio"
done
if [ -n "${row_drain[journal]:-}" ]; then
  ratio=$(awk -v t="${row_drain[journal]}" -v i="${row_tput[immediate]:-0}" 'BEGIN { if (i > 0) printf "%.2f", t / i; else print "n/a" }')
  echo "  journal, output alone (its backlog draining once the load stopped): ${row_drain[journal]} points/s, $ratio x immediate's closed loop"
fi
echo "  targets: journal confirmation p99 < 5 ms and closed loop >= 0.5 x immediate; delivered confirmation p99 < 10 ms"
