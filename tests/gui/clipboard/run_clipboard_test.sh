#!/usr/bin/env bash
# Runs the clipboard GUI test on its own X server with openbox and a temporary
# HOME (skips when the tools are missing).
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../xvfb_session.sh"
qv_need_tools xvfb-run openbox xclip xdotool
qv_under_xvfb 1280x1024x24 "$0" "$@"
qv_temp_home qv-clip-gui
mkdir -p "$HOME"
qv_start_openbox || exit 1
"$1"
