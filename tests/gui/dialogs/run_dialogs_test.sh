#!/usr/bin/env bash
# Runs the chooser GUI test under xvfb-run with openbox (skips when the tools are missing) and
# fails on any CRITICAL line it printed. Usage: run_dialogs_test.sh PROGRAM
set -uo pipefail
program="$1"
source "$(dirname "${BASH_SOURCE[0]}")/../xvfb_session.sh"
qv_need_tools xvfb-run openbox xdotool
# Without the keys' auto-repeat: xdotool types each key as a press and a release, and on a starved
# machine the release can come later than the repeat delay, which typed "photoos".
qv_under_xvfb "1280x1024x24 -r" "$0" "$@"

qv_temp_home qv-dialogs
mkdir -p "$HOME"
qv_start_openbox

"$program" 2>"$work/stderr.txt"
rc=$?
cat "$work/stderr.txt" >&2
if grep -q "CRITICAL" "$work/stderr.txt"; then
  echo "FAILED: a CRITICAL line"
  grep "CRITICAL" "$work/stderr.txt"
  [ $rc -eq 0 ] && rc=1
fi
exit $rc
