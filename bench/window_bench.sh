#!/usr/bin/env bash
# Click to overlay in the real window: the test build of the desktop program under xvfb-run with
# openbox shows the real page (in a frame of a test page that drives it as a user would), which
# runs two batches on real-size photos (11, then 8, 6000x4000 JPEGs) through the real core in the
# grid view. Prints the time from the click on "Compress" to the progress overlay and to the first
# visible change (the button's state or the overlay), first and second batch side by side, on the
# quiet machine and again beside 8 busy processes the bench starts (QV_BENCH_BUSY=N for another
# count); and how busy the web processes of the program users start (build/quorvane, beside
# PROGRAM's folder) keep the processor on its idle Home page.
# Usage: window_bench.sh [PROGRAM]  (default build/tests/quorvane_with_test_hooks)
# QV_BENCH_TILES_FIRST=true: the user waits for the tiles' pictures before each click.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
program="${1:-$here/../build/tests/quorvane_with_test_hooks}"
program="$(readlink -f "$program")"
source "$here/../tests/gui/xvfb_session.sh"
qv_need_tools xvfb-run openbox convert
[ -x "$program" ] || { echo "no program at $program"; exit 1; }
qv_under_xvfb 1600x1000x24 "$0" "$program"

QV_GUI_HARD_KILL=1
qv_temp_home qv-window-bench
mkdir -p "$HOME" "$work/first" "$work/second" "$work/out"
source "$here/../tests/gui/hook_lines.sh"
failures=0

# Three distinct photos, copied under the batches' names (each name is its own address to the page).
# QV_BENCH_PHOTO=WxH sets another size (a small one tells the photos' share from the rest).
photo="${QV_BENCH_PHOTO:-6000x4000}"
for k in 0 1 2; do
  convert -size 1500x1000 plasma:fractal -seed $((k + 1)) -resize "$photo!" -attenuate 0.3 +noise Gaussian \
    -quality 92 "$work/base_$k.jpg"
done
first_count="${QV_BENCH_FIRST:-11}"  # QV_BENCH_FIRST=N: N photos in the first batch
for i in $(seq 0 $((first_count - 1))); do cp "$work/base_$((i % 3)).jpg" "$work/first/photo_$i.jpg"; done
for i in $(seq 0 7); do cp "$work/base_$(((i + 1) % 3)).jpg" "$work/second/photo_$i.jpg"; done
echo "photos: $(identify -format '%wx%h %b' "$work/first/photo_0.jpg")"

qv_start_openbox

# The program users start (beside the test build), idle on its Home page for 3 s: how busy its
# web processes keep the processor.
web_ticks() {  # web_ticks PARENT-PID
  local t=0 p
  for p in $(pgrep -P "$1" -f WebKitWebProcess); do
    set -- $(cut -d' ' -f14,15 "/proc/$p/stat" 2>/dev/null) 0 0
    t=$((t + $1 + $2))
  done
  echo "$t"
}
release="$(dirname "$program")/../quorvane"
idle_cores="?"
if [ -x "$release" ]; then
  HOME="$work/release-home" "$release" >"$work/release.out" 2>&1 &
  rel=$!
  pids+=($rel)
  sleep 10
  t0=$(web_ticks $rel)
  sleep 3
  idle_cores=$(awk -v d=$(($(web_ticks $rel) - t0)) -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", d / hz / 3 }')
  kill $rel
  wait $rel 2>/dev/null
fi

# One run: the program started afresh with the timing page, which runs its two batches; their
# lines in $run_lines; the program is stopped again.
timing_run() {
  rm -f "$work/app.fifo"
  rm -rf "$work/out" && mkdir -p "$work/out"
  start_hooked_program "$program"
  wait_for "$log" "hook ready" 90 && wait_for "$out" "QVTEST main ready" 90
  check "the program is up" $? || true
  ask 'emit qv-test-open "batch_timing.html"' "emit qv-test-open ok"
  wait_for "$out" "QVTEST main timing ready" 30
  check "the timing page is up" $?
  ask "emit qv-timing-run {\"first\":{\"folder\":\"$work/first\",\"count\":$first_count},\"second\":{\"folder\":\"$work/second\",\"count\":8},\"outputFolder\":\"$work/out\",\"probes\":${QV_BENCH_PROBES:-false},\"tilesFirst\":${QV_BENCH_TILES_FIRST:-false}}" \
    "emit qv-timing-run ok"
  # QV_BENCH_PERF=FILE: records the web processes' stacks with perf for the first seconds of the run.
  if [ -n "${QV_BENCH_PERF:-}" ] && command -v perf >/dev/null; then
    web="$(pgrep -P "$app" -f WebKitWebProcess | paste -sd,)"
    perf record -F 499 -g -p "$web" -o "$QV_BENCH_PERF" -- sleep 12 >/dev/null 2>&1 &
  fi
  local end=$((SECONDS + 600))
  while [ $SECONDS -lt $end ]; do
    grep -qE "QVTEST main timing (overlay|failed) " "$out" && break
    sleep 0.5
  done
  run_lines="$(grep -oE "QVTEST main timing .*" "$out")"
  stop_hooked_program
}
# Prints one run's figures (LABEL, and the goals of the two figures); fails when it did not finish.
report_run() {  # report_run LABEL OVERLAY-GOAL CHANGE-GOAL
  local line changed
  line="$(grep -oE "QVTEST main timing (overlay|failed) .*" <<<"$run_lines" | head -1)"
  changed="$(grep -oE "QVTEST main timing changed .*" <<<"$run_lines" | head -1)"
  echo "-- $1"
  grep -oE "QVTEST main timing (idle-frames|probes|tiles|calls|overlay-in-document|frames).*" <<<"$run_lines" |
    sed -e 's/^QVTEST main timing tiles /at the click: /' \
      -e 's/^QVTEST main timing calls /commands around the click (name@start+took, ms from the click): /'
  case "$line" in
    *overlay*)
      set -- ${line#QVTEST main timing overlay }
      echo "$label: click to overlay, real window, grid view, photos of $photo: first batch $1 ms, second batch $2 ms$overlay_goal"
      set -- ${changed#QVTEST main timing changed }
      echo "$label: click to a visible change (the button's state or the overlay): first batch ${1:-?} ms, second batch ${2:-?} ms$change_goal"
      ;;
    *)
      echo "$label: the run did not finish: ${line:-no answer}"
      grep -vE "CONSOLE log QVTEST" "$work/app.err" | tail -n 20
      return 1
      ;;
  esac
}

# Paired in one run: on the quiet machine, then beside busy normal-priority processes started
# here (QV_BENCH_BUSY, 8 by default), as other programs keep a machine busy.
busy_count="${QV_BENCH_BUSY:-8}"
timing_run
label=quiet overlay_goal=" (goal: first batch <= 200 ms)" change_goal="" report_run quiet || exit 1
busy=()
for i in $(seq 1 "$busy_count"); do
  (while :; do :; done) &
  busy+=($!)
  pids+=($!)
done
sleep 2
timing_run
status=0
label="beside $busy_count busy processes" overlay_goal="" change_goal=" (goal <= 300 ms)" report_run busy || status=1
kill "${busy[@]}" 2>/dev/null
echo "the program on its idle Home page: its web processes keep $idle_cores cores busy"
exit $status
