#!/usr/bin/env bash
# The main window under an XEmbed tray (trayer) in the real program, under xvfb-run with openbox:
# - the start prints no GTK or GDK CRITICAL line;
# - after the window's close, each tray item that brings it forward makes it again, and the new
#   page reads the local storage the closed one kept;
# - at a scale of 2 on a 1920x1080 screen whose bottom a tray covers, the window and its minimum
#   size fit the work area;
# - the keep-awake entry of the tray's menu shows the switch, and without logind the status says
#   that sleep is not blocked.
# Usage: run_window_return_test.sh PROGRAM
set -uo pipefail
program="$1"
source "$(dirname "${BASH_SOURCE[0]}")/../xvfb_session.sh"
qv_need_tools xvfb-run openbox xdotool xprop xwininfo trayer dbus-daemon
qv_under_xvfb 1920x1080x24 "$0" "$@"

qv_temp_home qv-return
unset XDG_DATA_DIRS XDG_CONFIG_DIRS
mkdir -p "$HOME"
qv_start_openbox
# A tray along the bottom edge that keeps its strip out of the work area.
trayer --edge bottom --align right --widthtype request --height 24 --SetDockType true --SetPartialStrut true \
  >/dev/null 2>&1 &
pids+=($!)

failures=0
source "$(dirname "${BASH_SOURCE[0]}")/../hook_lines.sh"
start_app() {  # start_app RUN [VAR=VALUE...]
  local run="$1"
  shift
  out="$work/stdout$run.txt"
  log="$work/hook$run.txt"
  err="$work/stderr$run.txt"
  mkfifo "$work/hook$run.fifo"
  env "$@" QUORVANE_TEST_HOOKS=1 QUORVANE_TEST_TRAY_FIFO="$work/hook$run.fifo" QUORVANE_TEST_TRAY_LOG="$log" \
    "$program" >"$out" 2>"$err" &
  app=$!
  pids+=($app)
  exec 3<>"$work/hook$run.fifo"
  wait_for "$log" "hook ready" "$qv_start" && wait_for "$out" "QVTEST main ready" "$qv_start"
  check "run $run: the program is up" $?
  local end=$((SECONDS + qv_step))
  while [ $SECONDS -lt $end ]; do ask tray 'tray xembed' 5 && break; sleep 0.2; done
  [ $SECONDS -lt $end ]; check "run $run: the XEmbed tray shows the icon" $?
  main_id="$(wait_window Quorvane "$qv_step")"
  [ -n "$main_id" ]; check "run $run: the main window is shown" $?
}
close_main() {  # close_main: the window manager's close, until the window is gone (a step at most)
  local end=$((SECONDS + qv_step))
  xdotool windowactivate --sync "$main_id" key alt+F4
  while [ $SECONDS -lt $end ] && xwininfo -id "$main_id" >/dev/null 2>&1; do
    sleep 0.2
    # A key sent before the window manager handed over the focus is lost on a loaded machine.
    xwininfo -id "$main_id" >/dev/null 2>&1 && xdotool windowactivate --sync "$main_id" key alt+F4 2>/dev/null
  done
  ! xwininfo -id "$main_id" >/dev/null 2>&1
}
stored_count() { grep -cF -- "QVTEST main stored $1" "$out"; }

# ---- Scale 1: a clean start, then the window comes back from the tray with its page's state.
# A session bus with no StatusNotifierItem watcher on it, as on a desktop with only an XEmbed tray:
# the program asks the bus for a watcher before it settles on the XEmbed icon.
dbus-daemon --session --nofork --nopidfile --print-address=1 >"$work/bus.addr" 2>"$work/bus.err" &
pids+=($!)
wait_for "$work/bus.addr" "unix:" "$qv_step"; check "a private session bus runs" $?
# No system bus either, so no logind for the keep-awake switch.
start_app 1 DBUS_SESSION_BUS_ADDRESS="$(head -1 "$work/bus.addr")" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-system-bus"
# What the start printed once the icon is embedded and both pages are loaded.
wait_for "$out" "QVTEST floating-dropzone ready" "$qv_start"
! grep -E "CRITICAL" "$err"; check "run 1: no CRITICAL line at start under a tray host" $?

ask 'emit qv-test-store "kept-42"' 'emit qv-test-store ok' && wait_for "$out" "QVTEST main store kept-42" "$qv_step"
check "the page keeps a value in local storage" $?
for item in open files folders; do
  close_main; check "$item: the close destroys the main window" $?
  kill -0 "$app" 2>/dev/null; check "$item: the program stays in the tray" $?
  before="$(stored_count kept-42)"
  ask "menu $item" "menu $item ok"; check "$item: the tray item is chosen" $?
  main_id="$(wait_window Quorvane "$qv_step")"
  [ -n "$main_id" ]; check "$item: the main window is made again and shown" $?
  end=$((SECONDS + qv_step))
  while [ $SECONDS -lt $end ] && [ "$(stored_count kept-42)" -le "$before" ]; do sleep 0.1; done
  [ "$(stored_count kept-42)" -gt "$before" ]; check "$item: its page reads the state the closed one kept" $?
done
# The keep-awake entry of the XEmbed menu shows the switch, whichever side flips it; with no logind
# (no system bus here) the status says that sleep is not blocked, as the log does.
mark() {  # mark: the entry's check mark in the XEmbed menu (on, off or none), asked anew
  local before end
  before="$(grep -c '^checked insomnia ' "$log")"
  printf 'checked insomnia\n' >&3
  end=$((SECONDS + qv_step))
  while [ $SECONDS -lt $end ] && [ "$(grep -c '^checked insomnia ' "$log")" -le "$before" ]; do sleep 0.05; done
  grep '^checked insomnia ' "$log" | tail -n 1 | awk '{print $3}'
}
mark_is() {  # mark_is WANT: asked until it is WANT, for a step at most (the mark is set from the main loop)
  local end=$((SECONDS + qv_step)) got
  while [ $SECONDS -lt $end ]; do
    got="$(mark)"
    [ "$got" = "$1" ] && return 0
    sleep 0.2
  done
  echo "keep-awake mark: $got"
  return 1
}
mark_is off; check "keep-awake: the menu entry shows the switch off" $?
ask 'menu insomnia' 'menu insomnia ok' && ask insomnia 'insomnia true' && mark_is on
check "keep-awake: the menu entry flips the switch and shows it on" $?
ask 'invoke set_insomnia_enabled {"enabled":false}' 'answer set_insomnia_enabled true' && mark_is off
check "keep-awake: the page's switch turns the mark off" $?
ask 'invoke set_insomnia_enabled {"enabled":true}' 'answer set_insomnia_enabled true' && mark_is on &&
  ask 'invoke get_insomnia_status {}' 'answer get_insomnia_status {"enabled":true,"sleepBlocked":false}'
check "keep-awake: on without logind, the status says sleep is not blocked" $?
grep -qF "logind gave no sleep inhibitor" "$err"; check "keep-awake: the log says so too" $?
ask 'menu insomnia' 'menu insomnia ok' && ask insomnia 'insomnia false' && mark_is off
check "keep-awake: the menu entry turns it off again" $?

ask 'invoke show_main_window {}' 'answer show_main_window true' && [ "$(find_window Quorvane)" = "$main_id" ]
check "show_main_window finds the window made again, and makes no second one" $?
ask 'icon left release' 'icon ok'; check "the tray still answers" $?
printf 'menu quit\n' >&3
wait_exit "$app" "$qv_step" && [ "$rc" -eq 0 ]; check "run 1: quit exits with 0 (got $rc)" $?
exec 3>&-

# ---- Scale 2: a 960x540 screen in the window's units, less the tray's strip.
start_app 2 GDK_SCALE=2
read -r wa_x wa_y wa_w wa_h < <(xprop -root _NET_WORKAREA | sed 's/.*= //; s/,//g' | awk '{print $1, $2, $3, $4}')
geo="$(xwininfo -id "$main_id")"
x="$(echo "$geo" | sed -n 's/.*Absolute upper-left X: *//p')"
y="$(echo "$geo" | sed -n 's/.*Absolute upper-left Y: *//p')"
w="$(echo "$geo" | sed -n 's/.*Width: *//p')"
h="$(echo "$geo" | sed -n 's/.*Height: *//p')"
echo "work area ${wa_w}x${wa_h}+${wa_x}+${wa_y}; window ${w}x${h}+${x}+${y}"
[ "$wa_h" -lt 1080 ]; check "scale 2: the tray's strip leaves a smaller work area" $?
[ "$x" -ge "$wa_x" ] && [ "$y" -ge "$wa_y" ] && [ $((x + w)) -le $((wa_x + wa_w)) ] && [ $((y + h)) -le $((wa_y + wa_h)) ]
check "scale 2: the window lies inside the work area" $?
read -r min_w min_h < <(xprop -id "$main_id" WM_NORMAL_HINTS | sed -n 's/.*minimum size: \([0-9]*\) by \([0-9]*\).*/\1 \2/p')
echo "minimum size ${min_w}x${min_h}"
[ -n "$min_w" ] && [ "$min_w" -le "$wa_w" ] && [ "$min_h" -le "$wa_h" ]; check "scale 2: the minimum size fits the work area" $?
printf 'menu quit\n' >&3
wait_exit "$app" "$qv_step" && [ "$rc" -eq 0 ]; check "run 2: quit exits with 0 (got $rc)" $?
exec 3>&-

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; hook log and stderr follow"
  for f in "$work"/hook*.txt "$work"/stderr*.txt; do echo "== $f"; tail -n 40 "$f"; done
  exit 1
fi
echo "all window return checks passed"
