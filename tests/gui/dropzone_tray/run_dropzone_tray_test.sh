#!/usr/bin/env bash
# The drop zone and the tray in the real program under xvfb-run with openbox:
# placement, keep-above, the window manager's close, the page's events, the
# stored pinned state across a restart, the main window's close, and tray
# clicks and menu choices injected through the test build's tray hook. An XEmbed
# tray (trayer) hosts the icon, so closing the main window leaves the program running.
# Usage: run_dropzone_tray_test.sh PROGRAM
set -uo pipefail
program="$1"
source "$(dirname "${BASH_SOURCE[0]}")/../xvfb_session.sh"
qv_need_tools xvfb-run openbox xdotool xprop xwininfo trayer
qv_under_xvfb 1920x1080x24 "$0" "$@"

qv_temp_home qv-dz
unset XDG_DATA_DIRS XDG_CONFIG_DIRS
mkdir -p "$HOME"
state_file="$HOME/.quorvane-floating-dropzone.json"

qv_start_openbox
# The system tray, along the bottom edge where it covers nothing the checks look at.
trayer --edge bottom --align right --widthtype request --height 24 --SetDockType true >/dev/null 2>&1 &
pids+=($!)

failures=0
source "$(dirname "${BASH_SOURCE[0]}")/../hook_lines.sh"
# Waits until the page in window $1 has logged the drop-zone event with payload $2 one more time than $3.
page_event_count() { grep -cF -- "QVTEST $1 dropzone-status $2" "$out"; }
wait_page_event() {  # wait_page_event LABEL PAYLOAD BEFORE
  local end=$((SECONDS + qv_step))
  while [ $SECONDS -lt $end ]; do
    [ "$(page_event_count "$1" "$2")" -gt "$3" ] && return 0
    sleep 0.1
  done
  return 1
}
map_state() { xwininfo -id "$1" 2>/dev/null | sed -n 's/.*Map State: //p'; }
wait_map() {  # wait_map ID IsViewable|IsUnMapped
  local end=$((SECONDS + qv_step))
  while [ $SECONDS -lt $end ]; do [ "$(map_state "$1")" = "$2" ] && return 0; sleep 0.1; done
  return 1
}
stays_map() {  # stays_map ID STATE: still in that state after a moment
  sleep 0.5
  [ "$(map_state "$1")" = "$2" ]
}
above() { xprop -id "$1" _NET_WM_STATE 2>/dev/null | grep -q _NET_WM_STATE_ABOVE; }
wait_shape() {  # wait_shape ID EXTENTS: the window's shape extents read EXTENTS
  local end=$((SECONDS + qv_step))
  while [ $SECONDS -lt $end ]; do
    xwininfo -shape -id "$1" 2>/dev/null | grep -qE "Window shape extents: +$2" && return 0
    sleep 0.2
  done
  return 1
}
wait_above() {  # wait_above ID yes|no
  local end=$((SECONDS + qv_step))
  while [ $SECONDS -lt $end ]; do
    if above "$1"; then [ "$2" = yes ] && return 0; else [ "$2" = no ] && return 0; fi
    sleep 0.1
  done
  return 1
}
state_is() {  # state_is VISIBLE PINNED: the file's exact bytes, which are written off the caller's thread
  local want end
  want="$(printf '{\n  "pinned": %s,\n  "visible": %s\n}' "$2" "$1")"
  end=$((SECONDS + qv_step))
  while [ $SECONDS -lt $end ]; do
    [ "$(cat "$state_file" 2>/dev/null)" = "$want" ] && return 0
    sleep 0.1
  done
  echo "state file holds: $(cat "$state_file" 2>/dev/null | tr -d '\n')"
  return 1
}
start_app() {  # start_app RUN
  out="$work/stdout$1.txt"
  log="$work/hook$1.txt"
  err="$work/stderr$1.txt"
  fifo="$work/hook$1.fifo"
  mkfifo "$fifo"
  QUORVANE_TEST_HOOKS=1 QUORVANE_TEST_TRAY_FIFO="$fifo" QUORVANE_TEST_TRAY_LOG="$log" "$program" >"$out" 2>"$err" &
  app=$!
  pids+=($app)
  exec 3<>"$fifo"
  wait_for "$log" "hook ready" "$qv_start" && wait_for "$out" "QVTEST main ready" "$qv_start" &&
    wait_for "$out" "QVTEST floating-dropzone ready" "$qv_start"
  check "run $1: program up with its tray hook" $?
  main_id="$(find_window Quorvane)"
  drop_id="$(find_window 'Drop Files to Compress')"
  [ -n "$main_id" ] && [ -n "$drop_id" ]
  check "run $1: both windows exist" $?
  local end=$((SECONDS + qv_step))
  while [ $SECONDS -lt $end ]; do ask tray 'tray xembed' 5 && break; sleep 0.2; done
  [ $SECONDS -lt $end ]; check "run $1: the XEmbed tray shows the icon" $?
}

# ---- First run: no state file.
start_app 1
[ "$(map_state "$drop_id")" = IsUnMapped ]; check "drop zone starts hidden" $?

before="$(page_event_count main '{"pinned":false,"visible":true}')"
ask 'invoke toggle_floating_dropzone {}' 'answer toggle_floating_dropzone true'; check "toggle answers true" $?
wait_map "$drop_id" IsViewable; check "toggle shows the drop zone" $?
geo="$(xwininfo -id "$drop_id")"
grep -q "Absolute upper-left X:  1550" <<<"$geo" && grep -q "Absolute upper-left Y:  32" <<<"$geo"
check "drop zone placed at 1550,32 on a 1920-wide screen" $?
! above "$drop_id"; check "not kept above while unpinned" $?
# No compositing manager runs: the window is cut to the page's rounded card (12 px in, 24 px corners).
# Read again for a while: once, on a busy machine, the first read just after the map did not match.
wait_shape "$drop_id" "326x436\+12\+12"
check "drop zone cut to its card without a compositor" $?
state_is true false; check "state file holds visible true" $?
wait_page_event main '{"pinned":false,"visible":true}' "$before"; check "page sees the shown state" $?

before="$(page_event_count main '{"pinned":true,"visible":true}')"
ask 'invoke set_popover_pinned {"pinned":true}' 'answer set_popover_pinned true'; check "pin answers true" $?
wait_above "$drop_id" yes; check "pinned sets _NET_WM_STATE_ABOVE" $?
[ "$(map_state "$drop_id")" = IsViewable ]; check "pinning keeps it shown" $?
state_is true true; check "state file holds pinned true" $?
wait_page_event main '{"pinned":true,"visible":true}' "$before"; check "page sees the pinned state" $?

# The window manager's close (Alt+F4 in openbox) only hides the drop zone.
before="$(page_event_count main '{"pinned":true,"visible":false}')"
xdotool windowactivate --sync "$drop_id" key alt+F4
wait_map "$drop_id" IsUnMapped; check "closing the drop zone hides it" $?
[ -n "$(find_window 'Drop Files to Compress')" ]; check "the drop zone window still exists" $?
state_is false true; check "closing writes visible false" $?
wait_page_event main '{"pinned":true,"visible":false}' "$before"; check "page sees the close" $?

# Tray clicks: only a released left button toggles.
ask 'icon left press' 'icon ok' && stays_map "$drop_id" IsUnMapped; check "left press does nothing" $?
ask 'icon left release' 'icon ok' && wait_map "$drop_id" IsViewable; check "left release shows the drop zone" $?
ask 'icon right press' 'icon ok' && ask 'icon right release' 'icon ok' && stays_map "$drop_id" IsViewable
check "right click does not toggle" $?
xdotool key Escape  # closes the menu the right click opened
ask 'icon left double' 'icon ok' && stays_map "$drop_id" IsViewable; check "double click does not toggle" $?
ask 'icon left release' 'icon ok' && wait_map "$drop_id" IsUnMapped; check "left release hides it again" $?
state_is false true; check "tray toggle writes the state" $?

# Keep-awake flips and flips back.
ask 'insomnia' 'insomnia false'; check "keep-awake starts off" $?
ask 'menu insomnia' 'menu insomnia ok' && ask 'insomnia' 'insomnia true'; check "keep-awake item turns it on" $?
ask 'menu insomnia' 'menu insomnia ok' && ask 'insomnia' 'insomnia false'; check "a second choice turns it off" $?
ask 'menu title' 'menu title refused'; check "the title entry cannot be chosen" $?

# A minimised main window comes back with the open item.
xdotool windowminimize --sync "$main_id"
wait_map "$main_id" IsUnMapped; check "main window minimised" $?
sleep 0.5  # let the program see its new state before the tray asks it back
ask 'menu open' 'menu open ok' && wait_map "$main_id" IsViewable; check "open restores the main window" $?

# Closing the main window destroys it; the program stays in the tray, and the tray brings it back.
xdotool windowactivate --sync "$main_id" key alt+F4
end=$((SECONDS + qv_step))
while [ $SECONDS -lt $end ] && xwininfo -id "$main_id" >/dev/null 2>&1; do sleep 0.1; done
! xwininfo -id "$main_id" >/dev/null 2>&1; check "closing the main window destroys it" $?
kill -0 "$app" 2>/dev/null; check "the program keeps running" $?
ask 'invoke show_main_window {}' 'answer show_main_window true'; check "show_main_window still answers true" $?
ask 'menu open' 'menu open ok' && [ -n "$(wait_window Quorvane "$qv_step")" ]
check "the open item makes a closed main window again" $?
ask 'icon left release' 'icon ok' && wait_map "$drop_id" IsViewable; check "the tray still toggles the drop zone" $?

# Quit with a task running (a child recorded as the FFmpeg process) ends with 0. The child sleeps
# longer than any wait here, so only the program's stop ends it in time.
printf 'busy 600\n' >&3
wait_for "$log" "busy " "$qv_step"
child="$(sed -n 's/^busy //p' "$log" | tail -1)"
[ -n "$child" ] && kill -0 "$child" 2>/dev/null; check "a task is running" $?
printf 'menu quit\n' >&3
wait_exit "$app" "$qv_step"; check "quit ends the program" $?
[ "$rc" -eq 0 ]; check "quit exits with status 0 (got $rc)" $?
end=$((SECONDS + qv_step))
while [ $SECONDS -lt $end ] && [ -n "$child" ] && kill -0 "$child" 2>/dev/null; do sleep 0.1; done
! kill -0 "$child" 2>/dev/null; check "the running child was ended" $?
exec 3>&-

# ---- Second run: the stored pinned state comes back.
start_app 2
[ "$(map_state "$drop_id")" = IsUnMapped ]; check "restart: drop zone starts hidden" $?
ask 'invoke get_floating_dropzone_status {}' 'answer get_floating_dropzone_status {"pinned":true,"visible":false}'
check "restart: status reads pinned from the file" $?
before="$(page_event_count main '{"pinned":true,"visible":true}')"
ask 'invoke show_floating_dropzone {}' 'answer show_floating_dropzone true' && wait_map "$drop_id" IsViewable
check "restart: show_floating_dropzone shows it" $?
wait_above "$drop_id" yes; check "restart: still kept above" $?
state_is true true; check "restart: show keeps pinned in the file" $?
wait_page_event main '{"pinned":true,"visible":true}' "$before"; check "restart: page sees pinned in the event" $?
printf 'menu quit\n' >&3
wait_exit "$app" "$qv_step" && [ "$rc" -eq 0 ]; check "restart: quit exits with 0" $?
exec 3>&-

! grep -q "CRITICAL" "$work"/stderr*.txt; check "no CRITICAL line from GTK with a tray embedding the icon" $?

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; hook log and stderr follow"
  for f in "$work"/hook*.txt "$work"/stderr*.txt; do echo "== $f"; tail -n 40 "$f"; done
  exit 1
fi
echo "all drop zone and tray checks passed"
