#!/usr/bin/env bash
# Starts the desktop program under xvfb-run with openbox and a temporary HOME,
# then checks its windows, the test page's console lines, the opener and the
# global shortcut. Usage: run_shell_test.sh PROGRAM ARTIFACT_DIR
set -uo pipefail
program="$1"
artifacts="$2"
source "$(dirname "${BASH_SOURCE[0]}")/xvfb_session.sh"
qv_need_tools xvfb-run openbox xdotool xprop xwininfo
qv_under_xvfb 1600x1000x24 "$0" "$@"

qv_temp_home qv-gui
unset XDG_DATA_DIRS XDG_CONFIG_DIRS
mkdir -p "$HOME/fixtures" "$HOME/.local/share/applications" "$HOME/.config" "$artifacts"

# Fixtures: a 3x2 PNG, 1000 bytes of 0..255 repeated, a file the scheme must refuse.
python3 - "$HOME/fixtures" <<'PY'
import struct, sys, zlib
d = sys.argv[1]
def chunk(t, b):
    return struct.pack('>I', len(b)) + t + b + struct.pack('>I', zlib.crc32(t + b) & 0xffffffff)
raw = b''.join(b'\x00' + bytes([255, 0, 0, 255]) * 3 for _ in range(2))
png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 3, 2, 8, 6, 0, 0, 0)) + \
      chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b'')
open(d + '/pixel image.png', 'wb').write(png)
open(d + '/range.mp4', 'wb').write(bytes(i % 256 for i in range(1000)))
open(d + '/secret.txt', 'w').write('secret')
PY

# A short H.264 clip for the <video> element, when FFmpeg is there to make one.
have_video=1
if command -v ffmpeg >/dev/null 2>&1; then
  ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i testsrc=size=64x48:rate=10 -t 1 -pix_fmt yuv420p \
    -c:v libx264 -y "$HOME/fixtures/clip.mp4" || have_video=0
else
  have_video=0
fi

# A fake system handler for https links: it writes the address into a marker file.
marker="$work/opened.txt"
cat > "$work/fake-opener.sh" <<SH
#!/bin/sh
printf '%s\n' "\$1" >> "$marker"
SH
chmod +x "$work/fake-opener.sh"
cat > "$HOME/.local/share/applications/qv-fake-opener.desktop" <<DESK
[Desktop Entry]
Type=Application
Name=Fake opener
Exec=$work/fake-opener.sh %u
MimeType=x-scheme-handler/https;x-scheme-handler/http;
NoDisplay=true
DESK
printf '[Default Applications]\nx-scheme-handler/https=qv-fake-opener.desktop\nx-scheme-handler/http=qv-fake-opener.desktop\n' \
  > "$HOME/.config/mimeapps.list"
# A pinned drop zone from an earlier run: it stays above other windows when shown.
printf '{"visible":false,"pinned":true}' > "$HOME/.quorvane-floating-dropzone.json"

qv_start_openbox

out="$work/stdout.txt"
err="$work/stderr.txt"
# The tray's test hook takes icon clicks and menu choices through a FIFO.
tray_fifo="$work/tray.fifo"
tray_log="$work/tray.log"
mkfifo "$tray_fifo"
touch "$tray_log"
QUORVANE_TEST_HOOKS=1 QUORVANE_TEST_SHORTCUT="CommandOrControl+Alt+C" \
  QUORVANE_TEST_TRAY_FIFO="$tray_fifo" QUORVANE_TEST_TRAY_LOG="$tray_log" "$program" >"$out" 2>"$err" &
app=$!
pids+=($app)

failures=0
check() {  # check NAME CONDITION-EXIT-STATUS
  if [ "$2" -eq 0 ]; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
wait_for() {  # wait_for FILE PATTERN SECONDS
  local end=$((SECONDS + $3))
  while [ $SECONDS -lt $end ]; do grep -qF -- "$2" "$1" && return 0; sleep 0.2; done
  return 1
}

wait_for "$out" "QVTEST floating-dropzone event" "$qv_start"
check "page finished" $?

find_window() {  # the normal top-level window whose title is exactly $1 (not the tray icon's)
  local id
  for id in $(xdotool search --name "$1"); do
    if xprop -id "$id" _NET_WM_NAME 2>/dev/null | grep -qxF "_NET_WM_NAME(UTF8_STRING) = \"$1\"" &&
       xprop -id "$id" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q _NET_WM_WINDOW_TYPE_NORMAL; then
      echo "$id"
      return
    fi
  done
}
main_id="$(find_window Quorvane)"
drop_id="$(find_window 'Drop Files to Compress')"
[ -n "$main_id" ]; check "main window exists" $?
[ -n "$drop_id" ]; check "drop zone window exists" $?
# The page's own maximise and restore may still be settling in the window manager, which under
# load applies the map, the width and the height one after another: all three are waited for together.
main_settled() {
  grep -q "Map State: IsViewable" <<<"$main_info" && grep -q "Width: 1200$" <<<"$main_info" &&
    grep -q "Height: 800$" <<<"$main_info"
}
end=$((SECONDS + qv_step))
main_info="$(xwininfo -id "$main_id" 2>/dev/null)"
while [ $SECONDS -lt $end ] && ! main_settled; do
  sleep 0.2
  main_info="$(xwininfo -id "$main_id" 2>/dev/null)"
done
grep -q "Map State: IsViewable" <<<"$main_info"; check "main window mapped" $?
grep -q "Width: 1200$" <<<"$main_info"; check "main window 1200 wide" $?
grep -q "Height: 800$" <<<"$main_info"; check "main window 800 high" $?
main_settled || echo "main window as last read: $(echo "$main_info" | grep -E "Map State|Width|Height" | tr -s ' \n' ' ')"
xprop -id "$main_id" WM_NORMAL_HINTS | grep -q "minimum size: 800 by 600"; check "main window not smaller than 800x600" $?
xprop -id "$main_id" _MOTIF_WM_HINTS | grep -q "= 0x2, 0x0,"; check "main window undecorated" $?
xwininfo -id "$drop_id" 2>/dev/null | grep -q "Map State: IsUnMapped"; check "drop zone created unmapped" $?

expect_line() { grep -qF -- "QVTEST $1" "$out"; check "page: $1" $?; }
expect_line "main invoke linux"
expect_line "main not-found Command nope not found [failed]"
expect_line 'main typed invalid args `filePath` for command `get_file_size`: invalid type: integer `5`, expected a string [failed]'
expect_line "main kind Path does not exist: $HOME/fixtures/missing.png [cannotOpen]"
expect_line "main media-image 3x2"
expect_line "main range 206 100 bytes-ok"
if [ $have_video -eq 1 ]; then expect_line "main media-video 64x48"; fi
expect_line "main media-refused error"
expect_line "main media-nul %00.png error"
expect_line "main media-nul %2500.png error"
expect_line "main unlisten removed"
expect_line "main maximize false true notice restored"
expect_line "main link clicked quorvane://app/__test__/index.html"
expect_line 'main event {"n":1,"text":"both windows"}'
expect_line 'floating-dropzone event {"n":1,"text":"both windows"}'
grep -qF '[media protocol 404] URI: media://localhost'"$HOME"'/fixtures/secret.txt' "$err"; check "404 line on stderr" $?
wait_for "$marker" "https://example.invalid/opened-from-page" "$qv_step"
check "link handed to the system opener" $?

# The loopback video server with its token: a NUL never cuts the name after the extension check.
video_base="$(sed -n 's/.*QVTEST main video-base //p' "$out" | head -1)"
[ -n "$video_base" ]; check "the page knows the video server" $?
if command -v curl >/dev/null 2>&1 && [ -n "$video_base" ]; then
  status() { curl -s -o "$work/curl.body" -w '%{http_code}' "$1"; }
  [ "$(status "$video_base$HOME/fixtures/range.mp4")" = 200 ]; check "video server serves a media file" $?
  for tail in '%00.mp4' '%2500.mp4'; do
    [ "$(status "$video_base$HOME/fixtures/secret.txt$tail")" = 404 ] && ! grep -q secret "$work/curl.body"
    check "video server refuses secret.txt$tail" $?
  done
  [ "$(status "$video_base/etc/passwd%00.mp4")" = 404 ]; check "video server refuses /etc/passwd%00.mp4" $?
fi

if command -v import >/dev/null 2>&1; then
  import -window "$main_id" "$artifacts/main-window.png" 2>/dev/null
  check "screenshot saved" $?
fi

# The shortcut: once per press. Each press is seen before the next is sent.
wait_for "$err" "test hook: shortcut registered" "$qv_step"
check "shortcut registered" $?
presses() { grep -c 'test hook: global shortcut pressed' "$err"; }
wait_presses() {  # wait_presses COUNT SECONDS
  local end=$((SECONDS + $2))
  while [ $SECONDS -lt $end ]; do [ "$(presses)" -ge "$1" ] && return 0; sleep 0.1; done
  return 1
}
xdotool key ctrl+alt+c
wait_presses 1 "$qv_step"
xdotool key ctrl+alt+c
wait_presses 2 "$qv_step"
[ "$(presses)" -eq 2 ]; check "two presses reach the handler twice" $?
# Held for 1.5 s: the key's auto-repeat does not count. The press after it shows all of it was seen.
xdotool keydown ctrl+alt+c
sleep 1.5
xdotool keyup ctrl+alt+c
xdotool key ctrl+alt+c
wait_presses 4 "$qv_step"
[ "$(presses)" -eq 4 ]; check "holding the shortcut reaches the handler once" $?
# Num Lock and Caps Lock on do not hide the shortcut.
xdotool key Num_Lock
xdotool key ctrl+alt+c
wait_presses 5 "$qv_step"; check "the shortcut works with Num Lock on" $?
xdotool key Caps_Lock
xdotool key ctrl+alt+c
wait_presses 6 "$qv_step"; check "the shortcut works with Caps Lock on too" $?
xdotool key Caps_Lock
xdotool key Num_Lock
[ "$(presses)" -eq 6 ]; check "each press counted once" $?

# The title bar: a double click reaches the page (which toggles maximise), a drag moves the window.
is_max() { xprop -id "$main_id" _NET_WM_STATE 2>/dev/null | grep -q _NET_WM_STATE_MAXIMIZED_VERT; }
width_is() { xwininfo -id "$main_id" 2>/dev/null | grep -q "Width: $1\$"; }
wait_max() {  # wait_max yes|no: the state and the size that goes with it
  local end=$((SECONDS + qv_step))
  while [ $SECONDS -lt $end ]; do
    if is_max; then [ "$1" = yes ] && width_is 1600 && return 0; else [ "$1" = no ] && width_is 1200 && return 0; fi
    sleep 0.1
  done
  return 1
}
# A loaded machine can stretch the two clicks past the double-click time: then one more try.
# A drag that takes the second press away fails every try.
double_click() {  # double_click X Y COUNT: a double click at X,Y until the page has seen COUNT of them
  local try
  for try in 1 2; do
    xdotool mousemove --window "$main_id" "$1" "$2" click --repeat 2 --delay 120 1
    wait_for "$out" "QVTEST main title-dblclick $3" 20 && return 0
    sleep 1
  done
  return 1
}
double_click 400 44 1 && wait_max yes && wait_for "$out" "QVTEST main title-resized 1 true 1600" "$qv_step"
check "double-clicking the title bar maximises" $?
# Elsewhere on the bar, a moment later: never counted as the third and fourth click of the first pair.
sleep 1
double_click 560 40 2 && wait_max no
check "double-clicking it again restores" $?
position() { xwininfo -id "$main_id" | sed -n 's/.*Absolute upper-left \([XY]\): *//p' | tr '\n' ' '; }
sleep 0.5
before_pos="$(position)"
xdotool mousemove --window "$main_id" 400 44 mousedown 1
for step in 1 2 3 4 5 6 7 8 9 10; do xdotool mousemove_relative -- 12 8; sleep 0.1; done
xdotool mouseup 1
end=$((SECONDS + qv_step))
while [ $SECONDS -lt $end ] && [ "$(position)" = "$before_pos" ]; do sleep 0.1; done
after_pos="$(position)"
[ "$after_pos" != "$before_pos" ]; check "dragging the title bar moves the window ($before_pos -> $after_pos)" $?

# Shown by a left click on the tray icon, the drop zone stays above and has no taskbar button.
wait_for "$tray_log" "hook ready" "$qv_step"
echo "icon left release" > "$tray_fifo"
# Shown, then the window manager sets its state: wait for both hints, then check each.
end=$((SECONDS + qv_step))
while [ $SECONDS -lt $end ]; do
  state="$(xprop -id "$drop_id" _NET_WM_STATE 2>/dev/null)"
  xwininfo -id "$drop_id" | grep -q "IsViewable" && grep -q "_NET_WM_STATE_ABOVE" <<<"$state" &&
    grep -q "_NET_WM_STATE_SKIP_TASKBAR" <<<"$state" && break
  sleep 0.2
done
grep -q "_NET_WM_STATE_ABOVE" <<<"$state"; check "drop zone kept above" $?
grep -q "_NET_WM_STATE_SKIP_TASKBAR" <<<"$state"; check "drop zone skips the taskbar" $?

# Quit in the tray menu ends a running FFmpeg child and the program, with status 0. The child
# sleeps longer than any wait here, so only the program's stop ends it in time.
echo "busy 600" > "$tray_fifo"
wait_for "$tray_log" "busy " "$qv_step"
child="$(grep -o 'busy [0-9]*' "$tray_log" | head -1 | cut -d' ' -f2)"
echo "menu quit" > "$tray_fifo"
for _ in $(seq $((qv_step * 10))); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
wait "$app"
check "quit exits with status 0" $?
end=$((SECONDS + qv_step))
while [ $SECONDS -lt $end ] && [ -n "$child" ] && kill -0 "$child" 2>/dev/null; do sleep 0.1; done
[ -n "$child" ] && ! kill -0 "$child" 2>/dev/null; check "quit ended the FFmpeg child" $?

! grep -q "CRITICAL" "$err"; check "no CRITICAL line" $?

if [ $failures -ne 0 ]; then
  echo "--- stdout"; cat "$out"; echo "--- stderr"; cat "$err"
  echo "0 passed, $failures failed"
  exit 1
fi
echo "gui shell checks passed"
