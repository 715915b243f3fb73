#!/usr/bin/env bash
# Runs the clipboard GUI test on its own X server with openbox and a temporary
# HOME (skips when the tools are missing). An X error that reached Xlib's own
# handler, which ends the process that got it, fails the run as well.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../xvfb_session.sh"
qv_need_tools xvfb-run openbox xclip xdotool
qv_under_xvfb 1280x1024x24 "$0" "$@"
qv_temp_home qv-clip-gui
mkdir -p "$HOME"
qv_start_openbox || exit 1
log="$work/test.log"
"$1" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
if grep -q "X Error of failed request" "$log"; then
  echo "FAILED: an X error reached Xlib's default handler"
  [ $rc -eq 0 ] && rc=1
fi
exit $rc
