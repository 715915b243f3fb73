#!/usr/bin/env bash
# The real page in the real WebKitGTK windows under Xvfb and openbox: both windows load it, the main
# window asks for the platform and the sign-in state, nothing is refused by the page's policy, and
# the frame (not the splash) is on screen. Usage: gui_smoke.sh PROGRAM ARTIFACT_DIR
set -uo pipefail
program="$1"
artifacts="$2"
source "$(dirname "${BASH_SOURCE[0]}")/../gui/xvfb_session.sh"
qv_need_tools xvfb-run openbox xdotool import convert
qv_under_xvfb 1600x1000x24 "$0" "$@"

QV_GUI_HARD_KILL=1
qv_temp_home qv-page-gui
mkdir -p "$HOME" "$artifacts"

qv_start_openbox

out="$work/stdout.txt"
err="$work/stderr.txt"
QUORVANE_TEST_HOOKS=1 QUORVANE_TEST_PAGE=app "$program" >"$out" 2>"$err" &
pids+=($!)

failures=0
check() {
  if [ "$2" -eq 0 ]; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
wait_for() {  # wait_for FILE TEXT SECONDS
  local end=$((SECONDS + $3))
  while [ $SECONDS -lt $end ]; do grep -qF -- "$2" "$1" && return 0; sleep 0.2; done
  return 1
}

wait_for "$out" "INVOKE main get_platform" "$qv_start"; check "main window asks get_platform" $?
wait_for "$out" "INVOKE main check_login_status" "$qv_step"; check "main window asks check_login_status" $?
wait_for "$out" "INVOKE floating-dropzone get_platform" "$qv_start"; check "drop-zone window loads the page" $?

# The first launch holds the splash for 4 s; then the dark sidebar shows at the window's left edge.
shown=1
end=$((SECONDS + qv_step))
while [ $SECONDS -lt $end ]; do
  wid="$(xdotool search --onlyvisible --name '^Quorvane$' 2>/dev/null | head -1)"
  [ -n "$wid" ] || { sleep 0.5; continue; }
  import -window "$wid" "$work/main.png" 2>/dev/null
  px="$(convert "$work/main.png" -format '%[fx:int(255*p{20,400}.r)],%[fx:int(255*p{20,400}.g)],%[fx:int(255*p{20,400}.b)]' info: 2>/dev/null)"
  if [ "$px" = "26,28,35" ]; then shown=0; break; fi
  sleep 0.5
done
check "the frame replaced the splash (sidebar pixel ${px:-none})" $shown
[ -f "$work/main.png" ] && cp "$work/main.png" "$artifacts/page-main-window.png"

! grep -qE "Refused to|SyntaxError|ReferenceError|TypeError" "$out" "$err"
check "no policy refusals or script errors" $?
! grep -q "CRITICAL" "$err"; check "no CRITICAL line" $?

if [ $failures -ne 0 ]; then
  echo "--- stdout"; tail -40 "$out"; echo "--- stderr"; tail -40 "$err"
  exit 1
fi
echo "screenshot: $artifacts/page-main-window.png"
