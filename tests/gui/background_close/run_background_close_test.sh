#!/usr/bin/env bash
# The main window's close with no tray host, under xvfb-run with openbox:
# - a folder watcher runs: close asks first; "Keep Running" minimises the window,
#   the program runs on and a photo dropped into the watched folder is compressed;
#   asked again, "Quit" ends it with status 0;
# - nothing runs in the background: close ends the program with status 0, unasked.
# Usage: run_background_close_test.sh PROGRAM
set -uo pipefail
program="$1"
source "$(dirname "${BASH_SOURCE[0]}")/../xvfb_session.sh"
qv_need_tools xvfb-run openbox xdotool xprop xwininfo convert
qv_under_xvfb 1600x1000x24 "$0" "$@"

qv_temp_home qv-bgclose
unset XDG_DATA_DIRS XDG_CONFIG_DIRS XDG_RUNTIME_DIR
mkdir -p "$HOME"
qv_start_openbox

failures=0
source "$(dirname "${BASH_SOURCE[0]}")/../hook_lines.sh"
iconic() { xprop -id "$1" WM_STATE 2>/dev/null | grep -q "window state: Iconic"; }
start_app() {  # start_app NAME: the program with its tray hook on fd 3
  local name="$1"
  out="$work/$name.out"
  err="$work/$name.err"
  log="$work/$name.hook"
  local fifo="$work/$name.fifo"
  mkfifo "$fifo"
  : >"$log"
  QUORVANE_TEST_HOOKS=1 QUORVANE_TEST_TRAY_FIFO="$fifo" QUORVANE_TEST_TRAY_LOG="$log" "$program" >"$out" 2>"$err" &
  app=$!
  pids+=($app)
  exec 3<>"$fifo"
  wait_for "$log" "hook ready" "$qv_start" && wait_for "$out" "QVTEST main ready" "$qv_start"
  check "$name: the program is up" $?
  main_id="$(find_window Quorvane)"
  [ -n "$main_id" ]; check "$name: its main window exists" $?
  local end=$((SECONDS + qv_step))
  while [ $SECONDS -lt $end ]; do ask tray 'tray none' 5 && break; sleep 0.2; done
  [ $SECONDS -lt $end ]; check "$name: no tray host shows the icon" $?
}
close_main() { xdotool windowactivate --sync "$main_id" key alt+F4; }

# ---- A watcher runs.
watched="$work/watched"
mkdir -p "$watched"
convert -size 640x480 plasma:fractal -quality 97 "$work/photo.jpg"
start_app watching
ask "invoke start_folder_watch {\"config\":{\"id\":\"w1\",\"folderPath\":\"$watched\",\"outputMode\":\"subfolder\"}}" \
  'answer start_folder_watch'
grep -q '^answer start_folder_watch ' "$log"; check "watching: the watcher starts" $?

close_main
dialog="$(wait_window 'Close Quorvane' "$qv_step")"
check "watching: close asks first" $?
kill -0 "$app" 2>/dev/null; check "watching: the program runs while it asks" $?
[ -n "$dialog" ] && xdotool windowactivate --sync "$dialog" key alt+k
end=$((SECONDS + qv_step))
while [ $SECONDS -lt $end ] && ! iconic "$main_id"; do sleep 0.1; done
iconic "$main_id"; check "watching: Keep Running minimises the main window" $?
sleep 1
kill -0 "$app" 2>/dev/null; check "watching: the program keeps running" $?
[ -z "$(find_window 'Close Quorvane')" ]; check "watching: the question is gone" $?

cp "$work/photo.jpg" "$watched/dropped.jpg"
end=$((SECONDS + qv_step))
while [ $SECONDS -lt $end ] && [ -z "$(ls -A "$watched/compressed" 2>/dev/null)" ]; do sleep 0.2; done
[ -n "$(ls -A "$watched/compressed" 2>/dev/null)" ]; check "watching: a file dropped afterwards is compressed" $?

xdotool windowactivate --sync "$main_id" >/dev/null 2>&1
close_main
dialog="$(wait_window 'Close Quorvane' "$qv_step")"
check "watching: a second close asks again" $?
[ -n "$dialog" ] && xdotool windowactivate --sync "$dialog" key alt+q
wait_exit "$app" "$qv_step"; check "watching: Quit ends the program" $?
[ "$rc" -eq 0 ]; check "watching: with status 0 (got $rc)" $?
[ ! -e "$HOME/.quorvane-close-choice.json" ]; check "watching: nothing is remembered unasked" $?
exec 3>&-

# ---- Nothing runs in the background.
rm -f "$HOME/.quorvane-watchers.json"
start_app idle
close_main
wait_exit "$app" "$qv_step"; check "idle: closing the main window ends the program" $?
[ "$rc" -eq 0 ]; check "idle: with status 0 (got $rc)" $?
exec 3>&-

for f in "$work"/*.err; do
  if grep -q "CRITICAL" "$f"; then echo "FAILED: a CRITICAL line in $f"; failures=$((failures + 1)); fi
done
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; logs follow"
  for f in "$work"/*.hook "$work"/*.err; do echo "== $f"; tail -n 40 "$f"; done
  exit 1
fi
echo "all background close checks passed"
