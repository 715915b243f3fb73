#!/usr/bin/env bash
# The program against each kind of tray host, under xvfb-run with openbox:
# - no display at all: its message and status 1;
# - no tray host: closing the main window ends it with status 0;
# - SIGTERM, SIGINT and SIGHUP with a stand-in child running: status 0, no child left;
# - a StatusNotifierItem host (a stub watcher on a private session bus): the
#   item registers, Activate toggles the drop zone, the menu's entries act, and
#   closing the main window leaves the program running.
# Usage: run_tray_hosts_test.sh PROGRAM STUB_WATCHER
set -uo pipefail
program="$1"
stub="$2"
source "$(dirname "${BASH_SOURCE[0]}")/../xvfb_session.sh"
qv_need_tools xvfb-run openbox xdotool xprop xwininfo dbus-daemon
qv_under_xvfb 1600x1000x24 "$0" "$@"

qv_temp_home qv-trays
unset XDG_DATA_DIRS XDG_CONFIG_DIRS XDG_RUNTIME_DIR
mkdir -p "$HOME"
qv_start_openbox

failures=0
source "$(dirname "${BASH_SOURCE[0]}")/../hook_lines.sh"
# The same for the stub watcher: one command, one more line that starts with $2.
stub_ask() {  # stub_ask LINE ANSWER-PREFIX
  local before end
  before="$(grep -c -- "^$2" "$stub_out")"
  printf '%s\n' "$1" >&4
  end=$((SECONDS + qv_step))
  while [ $SECONDS -lt $end ]; do
    [ "$(grep -c -- "^$2" "$stub_out")" -gt "$before" ] && return 0
    sleep 0.05
  done
  return 1
}
wait_tray() {  # wait_tray sni|xembed|none: the host the program reports, asked until it says so
  local end=$((SECONDS + qv_step))
  while [ $SECONDS -lt $end ]; do
    ask tray "tray $1" 5 && return 0
    sleep 0.2
  done
  return 1
}
map_state() { xwininfo -id "$1" 2>/dev/null | sed -n 's/.*Map State: //p'; }
wait_map() {  # wait_map ID IsViewable|IsUnMapped
  local end=$((SECONDS + qv_step))
  while [ $SECONDS -lt $end ]; do [ "$(map_state "$1")" = "$2" ] && return 0; sleep 0.1; done
  return 1
}
start_app() {  # start_app NAME [VAR=VALUE...]: the program with its tray hook on fd 3
  local name="$1"
  shift
  out="$work/$name.out"
  err="$work/$name.err"
  log="$work/$name.hook"
  local fifo="$work/$name.fifo"
  mkfifo "$fifo"
  : >"$log"
  env "$@" QUORVANE_TEST_HOOKS=1 QUORVANE_TEST_TRAY_FIFO="$fifo" QUORVANE_TEST_TRAY_LOG="$log" "$program" \
    >"$out" 2>"$err" &
  app=$!
  pids+=($app)
  exec 3<>"$fifo"
  wait_for "$log" "hook ready" "$qv_start" && wait_for "$out" "QVTEST main ready" "$qv_start"
  check "$name: the program is up" $?
  main_id="$(find_window Quorvane)"
  [ -n "$main_id" ]
  check "$name: its main window exists" $?
}
close_main() { xdotool windowactivate --sync "$main_id" key alt+F4; }

# ---- No display: the message, then status 1 (not an abort with a core dump).
env -u DISPLAY -u WAYLAND_DISPLAY "$program" >/dev/null 2>"$work/nodisplay.err" </dev/null
rc=$?
[ "$rc" -eq 1 ]; check "no display: exit status 1 (got $rc)" $?
grep -qF "cannot open the display" "$work/nodisplay.err"; check "no display: the message is printed" $?

# ---- No tray host and no session bus: closing the main window ends the program.
start_app nohost
wait_tray none; check "nohost: no tray host shows the icon" $?
close_main
# A key sent before the window manager handed it the focus is lost on a loaded machine: while
# the main window still stands, close it again.
if ! wait_exit "$app" 15 && xwininfo -id "$main_id" >/dev/null 2>&1; then close_main; fi
wait_exit "$app" "$qv_step"; check "nohost: closing the main window ends the program" $?
[ "$rc" -eq 0 ]; check "nohost: with status 0 (got $rc)" $?
exec 3>&-

# ---- The stop signals: the same bounded shutdown as Quit, with the child's group ended (the child
# sleeps longer than any wait here, so only the program's stop ends it in time).
for sig in TERM INT HUP; do
  start_app "sig$sig"
  printf 'busy 600\n' >&3
  wait_for "$log" "busy " "$qv_step"
  child="$(sed -n 's/^busy //p' "$log" | tail -1)"
  [ -n "$child" ] && kill -0 "$child" 2>/dev/null; check "SIG$sig: a child is running" $?
  kill -s "$sig" "$app"
  wait_exit "$app" "$qv_step"; check "SIG$sig: the program ends" $?
  [ "$rc" -eq 0 ]; check "SIG$sig: with status 0 (got $rc)" $?
  end=$((SECONDS + qv_step))
  while [ $SECONDS -lt $end ] && [ -n "$child" ] && kill -0 "$child" 2>/dev/null; do sleep 0.1; done
  [ -n "$child" ] && ! kill -0 "$child" 2>/dev/null; check "SIG$sig: no child is left" $?
  exec 3>&-
done

# ---- A StatusNotifierItem host: a stub watcher on a private session bus.
dbus-daemon --session --nofork --nopidfile --print-address=1 >"$work/bus.addr" 2>"$work/bus.err" &
pids+=($!)
wait_for "$work/bus.addr" "unix:" "$qv_step"; check "sni: a private session bus runs" $?
bus="$(head -1 "$work/bus.addr")"
stub_out="$work/stub.out"
mkfifo "$work/stub.fifo"
exec 4<>"$work/stub.fifo"
DBUS_SESSION_BUS_ADDRESS="$bus" "$stub" <"$work/stub.fifo" >"$stub_out" 2>&1 &
pids+=($!)
wait_for "$stub_out" "watcher ready" "$qv_step"; check "sni: the stub watcher owns its name" $?

start_app sni DBUS_SESSION_BUS_ADDRESS="$bus"
wait_for "$stub_out" "registered org.kde.StatusNotifierItem-$app-1 /StatusNotifierItem" "$qv_step"
check "sni: the item registers under its own name" $?
wait_tray sni; check "sni: the program reports the StatusNotifierItem host" $?
wait_for "$out" "QVTEST floating-dropzone ready" "$qv_start"
drop_id="$(find_window 'Drop Files to Compress')"
[ -n "$drop_id" ]; check "sni: the drop zone window exists" $?

stub_ask props "props done"; check "sni: the item's properties are read" $?
prop() { grep -F -- "prop $1 " "$stub_out" | tail -1 | cut -d' ' -f3-; }
[ "$(prop Id)" = "'quorvane'" ]; check "sni: Id" $?
[ "$(prop Status)" = "'Active'" ]; check "sni: Status" $?
[ "$(prop ItemIsMenu)" = "false" ]; check "sni: ItemIsMenu false (a left click activates)" $?
prop Menu | grep -qF "'/MenuBar'"; check "sni: Menu is the exported menu" $?
prop IconPixmap | grep -qF "44x44:7744"; check "sni: the 44x44 icon as ARGB pixels" $?
prop ToolTip | grep -qF "Quorvane — Dropzone & Quick Compression"; check "sni: the tooltip" $?

stub_ask layout "layout done"; check "sni: the menu's layout is read" $?
items="$(grep '^item ' "$stub_out")"
[ "$(echo "$items" | wc -l)" -eq 11 ]; check "sni: eleven menu entries" $?
labels="$(echo "$items" | grep ' standard ' | sed 's/.* label=//' | tr '\n' '|')"
[ "$labels" = "⚡ Quorvane|📋 Compress Clipboard Image|📁 Quick Compress File(s)...|📂 Quick Compress Folder...|☕ Insomnia Mode (Keep Awake)|🖥️ Open Quorvane|Quit Quorvane|" ]
check "sni: the entries' texts in order (got $labels)" $?
[ "$(echo "$items" | grep -c ' separator ')" -eq 4 ]; check "sni: four separators" $?
echo "$items" | grep -F 'label=⚡ Quorvane' | grep -qF 'enabled=false'; check "sni: the title entry is disabled" $?
echo "$items" | grep -F 'label=Quit Quorvane' | grep -qF "shortcut=[['Control', 'q']]"; check "sni: Quit shows its shortcut" $?

stub_ask activate "activate ok" && wait_map "$drop_id" IsViewable
check "sni: Activate shows the drop zone (map state $(map_state "$drop_id"))" $?
ask 'invoke get_floating_dropzone_status {}' 'answer get_floating_dropzone_status {"pinned":false,"visible":true}'
check "sni: the drop zone counts as shown" $?
stub_ask activate "activate ok" && wait_map "$drop_id" IsUnMapped; check "sni: Activate again hides it" $?

keep_awake_mark() {  # the keep-awake entry's check mark in a fresh read of the exported menu
  stub_ask layout "layout done" && grep '^item ' "$stub_out" | tail -n 11 | grep -F 'label=☕ Insomnia Mode' |
    sed -n 's/.* toggle=\([^ ]*\) .*/\1/p'
}
mark_is() {  # mark_is WANT: the mark read until it is WANT, for a step at most (it is set from the main loop)
  local end=$((SECONDS + qv_step)) got
  while [ $SECONDS -lt $end ]; do
    got="$(keep_awake_mark)"
    [ "$got" = "$1" ] && return 0
    sleep 0.2
  done
  echo "keep-awake mark: $got"
  return 1
}
mark_is checkmark:0; check "sni: the keep-awake entry shows its switch off" $?
ask insomnia 'insomnia false' && stub_ask "click ☕ Insomnia Mode (Keep Awake)" "click ok" &&
  ask insomnia 'insomnia true'
check "sni: the keep-awake entry flips the flag" $?
mark_is checkmark:1; check "sni: the entry's mark shows the switch on" $?
ask 'invoke set_insomnia_enabled {"enabled":false}' 'answer set_insomnia_enabled true' && mark_is checkmark:0
check "sni: the page's switch turns the mark off" $?
stub_ask "click ⚡ Quorvane" "click ok" && ask insomnia 'insomnia false'; check "sni: the disabled title does nothing" $?

close_main
end=$((SECONDS + qv_step))
while [ $SECONDS -lt $end ] && xwininfo -id "$main_id" >/dev/null 2>&1; do sleep 0.1; done
sleep 1
kill -0 "$app" 2>/dev/null; check "sni: with a tray host, closing the main window keeps the program" $?
stub_ask "click Quit Quorvane" "click ok"
wait_exit "$app" "$qv_step" && [ "$rc" -eq 0 ]; check "sni: Quit in the item's menu exits with 0 (got $rc)" $?
exec 3>&- 4>&-

for f in "$work"/*.err; do
  if grep -q "CRITICAL" "$f"; then echo "FAILED: a CRITICAL line in $f"; failures=$((failures + 1)); fi
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; logs follow"
  for f in "$work"/*.hook "$work"/*.err "$stub_out"; do echo "== $f"; tail -n 40 "$f"; done
  exit 1
fi
echo "all tray host checks passed"
