#!/usr/bin/env bash
# The page back after its web process died: the test build of the desktop program under xvfb-run
# with openbox, started afresh for each round (a second death within a minute asks instead); both
# pages' web processes are ended with SIGSEGV, and the time from their end to the main page's
# report that it loaded again is printed for each round, on the quiet machine and again beside 8
# busy processes the bench starts (QV_BENCH_BUSY=N for another count). Goal: within 5 s.
# Usage: page_crash_bench.sh [PROGRAM]  (default build/tests/quorvane_with_test_hooks)
# QV_BENCH_ROUNDS=N rounds for each (5 by default).
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
program="${1:-$here/../build/tests/quorvane_with_test_hooks}"
program="$(readlink -f "$program")"
source "$here/../tests/gui/xvfb_session.sh"
qv_need_tools xvfb-run openbox pgrep
[ -x "$program" ] || { echo "no program at $program"; exit 1; }
qv_under_xvfb 1600x1000x24 "$0" "$program"

QV_GUI_HARD_KILL=1
qv_temp_home qv-page-crash-bench
unset XDG_DATA_DIRS XDG_CONFIG_DIRS XDG_RUNTIME_DIR
mkdir -p "$HOME"
source "$here/../tests/gui/hook_lines.sh"
source "$here/../tests/gui/page_crash/page_ends.sh"
failures=0
qv_start_openbox

# One round: the program started, both pages up, their processes ended; prints the milliseconds
# until the main page is back, or "none".
round() {
  rm -f "$work/app.fifo"
  start_hooked_program "$program"
  if ! { wait_for "$log" "hook ready" "$qv_start" && wait_for "$out" "QVTEST main ready" "$qv_start" &&
    wait_for "$out" "QVTEST floating-dropzone ready" "$qv_start"; }; then
    echo none
  else
    local before procs gone_ms
    before="$(ready_count)"
    procs="$(web_processes | tr '\n' ' ')"
    segv_until_gone $procs
    gone_ms=$(date +%s%3N)
    if wait_ready "$before" "$qv_step"; then echo $(($(date +%s%3N) - gone_ms)); else echo none; fi
  fi
  stop_hooked_program
}
# Runs the rounds and prints them with their median against the goal (LABEL).
report() {  # report LABEL
  local times=() t
  for _ in $(seq "${QV_BENCH_ROUNDS:-5}"); do times+=("$(round)"); done
  echo "-- $1: ${times[*]} ms"
  for t in "${times[@]}"; do [ "$t" = none ] && { echo "   a page did not come back"; return 1; }; done
  printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { m = a[int((NR + 1) / 2)];
    printf "   median %d ms, worst %d ms (goal <= 5000 ms)\n", m, a[NR] }'
}

status=0
report "quiet machine" || status=1
busy_count="${QV_BENCH_BUSY:-8}"
busy=()
for _ in $(seq 1 "$busy_count"); do
  sh -c 'while :; do :; done' &
  busy+=($!)
done
pids+=("${busy[@]}")
report "beside $busy_count busy processes" || status=1
kill "${busy[@]}" 2>/dev/null
exit $status
