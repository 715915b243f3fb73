#!/usr/bin/env bash
# The desktop program started twice on one home folder, under xvfb-run with openbox:
# - the second start exits with 0 and the first's minimised main window comes forward;
# - the first's restored watcher alone compresses what arrives: one output a file;
# - the tool server runs beside the desktop program;
# - once the first has quit, the next start is the program again.
# Usage: run_single_instance_test.sh PROGRAM
set -uo pipefail
program="$1"
source "$(dirname "${BASH_SOURCE[0]}")/../xvfb_session.sh"
qv_need_tools xvfb-run openbox xdotool xprop xwininfo python3
qv_under_xvfb 1600x1000x24 "$0" "$@"

qv_temp_home qv-single
unset XDG_DATA_DIRS XDG_CONFIG_DIRS
mkdir -p "$HOME"
qv_start_openbox

failures=0
source "$(dirname "${BASH_SOURCE[0]}")/../hook_lines.sh"

watched="$work/watched"
mkdir -p "$watched" "$work/stage"
printf '[{"id":"w1","folderPath":"%s","outputMode":"same"}]' "$watched" >"$HOME/.quorvane-watchers.json"
python3 - "$work/stage" <<'PY'
import struct, sys, zlib
def chunk(t, b):
    return struct.pack('>I', len(b)) + t + b + struct.pack('>I', zlib.crc32(t + b) & 0xffffffff)
for n in range(3):
    w, h = 96, 64
    raw = b''.join(b'\x00' + b''.join(bytes([(x * 2 + n * 40) % 256, y * 3 % 256, 90, 255]) for x in range(w))
                   for y in range(h))
    png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 6, 0, 0, 0)) + \
          chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b'')
    open('%s/p%d.png' % (sys.argv[1], n), 'wb').write(png)
PY

main_windows() {  # how many normal top-level windows are titled "Quorvane" (the tray icon's is not one)
  local id n=0
  for id in $(xdotool search --name '^Quorvane$' 2>/dev/null); do
    xprop -id "$id" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q _NET_WM_WINDOW_TYPE_NORMAL && n=$((n + 1))
  done
  echo "$n"
}
active_is() {  # active_is WINDOW-ID: the window manager's active window is that one
  xprop -root _NET_ACTIVE_WINDOW 2>/dev/null | grep -qi "$(printf '0x%x' "$1")\$"
}

start_hooked_program "$program"
first=$app
wait_for "$log" "hook ready" "$qv_start"
main_id="$(wait_window Quorvane "$qv_start")"
[ -n "$main_id" ]; check "the first start shows its main window" $?
wait_for "$err" "watchers armed" "$qv_step"; check "the first start arms its watcher" $?

xdotool windowminimize "$main_id"
end=$((SECONDS + qv_step))
while [ $SECONDS -lt $end ] && xwininfo -id "$main_id" 2>/dev/null | grep -q IsViewable; do sleep 0.1; done
! xwininfo -id "$main_id" | grep -q IsViewable; check "the main window is minimised" $?

QUORVANE_TEST_HOOKS=1 "$program" >"$work/second.out" 2>"$work/second.err" &
second=$!
pids+=($second)
wait_exit "$second" "$qv_step"
[ "$rc" -eq 0 ]; check "the second start exits with 0 (status $rc)" $?
end=$((SECONDS + qv_step))
until xwininfo -id "$main_id" 2>/dev/null | grep -q IsViewable && active_is "$main_id"; do
  [ $SECONDS -ge $end ] && break
  sleep 0.1
done
xwininfo -id "$main_id" 2>/dev/null | grep -q IsViewable && active_is "$main_id"
check "the first's main window comes forward" $?
kill -0 "$first" 2>/dev/null; check "the first goes on running" $?
[ "$(main_windows)" -eq 1 ]; check "one main window in all ($(main_windows))" $?

# What arrives is compressed once.
mv "$work/stage"/*.png "$watched"/
end=$((SECONDS + qv_start))
while [ $SECONDS -lt $end ] && [ "$(find "$watched" -maxdepth 1 -name 'p*.jpeg' | wc -l)" -lt 3 ]; do sleep 0.2; done
sleep 5  # a second watcher would have written its copies by now
names="$(cd "$watched" && ls -A | sort | tr '\n' ' ')"
[ "$names" = "p0.jpeg p0.png p1.jpeg p1.png p2.jpeg p2.png " ]; check "one output a file (the folder holds: $names)" $?

# The tool server is free to run beside it, without a display.
printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"1"}}}' |
  env -u DISPLAY timeout "$qv_step" "$program" --mcp-server >"$work/mcp.out" 2>"$work/mcp.err"
grep -q '"id":1' "$work/mcp.out" && grep -q '"result"' "$work/mcp.out"
check "the tool server answers beside the desktop program" $?

printf 'menu quit\n' >&3
wait_exit "$first" "$qv_step"
[ "$rc" -eq 0 ]; check "the first ends with 0 at Quit (status $rc)" $?
exec 3>&-
rm -f "$work/app.fifo"

# With the first gone, a start is the program again.
start_hooked_program "$program"
third=$app
wait_for "$log" "hook ready" "$qv_start"
[ -n "$(wait_window Quorvane "$qv_start")" ]; check "a start after the Quit shows its main window" $?
printf 'menu quit\n' >&3
wait_exit "$third" 60
[ "$rc" -eq 0 ]; check "that start ends with 0 at Quit" $?

! grep -q CRITICAL "$err" "$work/second.err"; check "no CRITICAL line" $?
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; logs follow"
  for f in "$err" "$work/second.err" "$work/mcp.err"; do echo "== $f"; tail -n 30 "$f"; done
  exit 1
fi
echo "all single instance checks passed"
