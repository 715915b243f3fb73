#!/bin/bash
# Runs the file-services GUI test on its own X server (skips when the tools are missing).
set -u
for tool in xvfb-run xclip; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipping: $tool is not installed"
    exit 77
  fi
done
# No windows are shown, so no window manager is needed; the clipboard needs only the X server.
# A CRITICAL line from GTK fails the run too.
err="$(mktemp)"
trap 'rm -f "$err"' EXIT
xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$1" 2>"$err"
rc=$?
cat "$err" >&2
if grep -q "CRITICAL" "$err"; then
  echo "FAILED: a CRITICAL line"
  [ $rc -eq 0 ] && rc=1
fi
exit $rc
