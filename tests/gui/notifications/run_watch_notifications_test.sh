#!/usr/bin/env bash
# A folder watcher fed three bursts of photos in the real program, with dunst
# as the notification service on a private session bus (no service starts by
# activation): every file is compressed, no GLib CRITICAL line is written, and
# the watcher's notification is one, updated for each file, not one per file.
# Usage: run_watch_notifications_test.sh PROGRAM
set -uo pipefail
program="$1"
source "$(dirname "${BASH_SOURCE[0]}")/../xvfb_session.sh"
qv_need_tools xvfb-run openbox xdotool dbus-daemon dbus-send dunst dunstctl convert
qv_under_xvfb 1600x1000x24 "$0" "$@"

qv_temp_home qv-watchnote
unset XDG_DATA_DIRS XDG_CONFIG_DIRS XDG_RUNTIME_DIR
mkdir -p "$HOME"
qv_start_openbox

failures=0
source "$(dirname "${BASH_SOURCE[0]}")/../hook_lines.sh"

qv_bus_config
dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile --print-address=1 >"$work/bus.addr" 2>/dev/null &
pids+=($!)
wait_for "$work/bus.addr" "unix:" "$qv_step"; check "a private session bus runs" $?
export DBUS_SESSION_BUS_ADDRESS="$(head -1 "$work/bus.addr")"
# Notifications stay up for the whole test, so the count below sees every one.
mkdir -p "$HOME/.config/dunst"
printf '[global]\n    notification_limit = 0\n[urgency_normal]\n    timeout = 0\n[urgency_low]\n    timeout = 0\n' \
  >"$HOME/.config/dunst/dunstrc"
dunst -config "$HOME/.config/dunst/dunstrc" >"$work/dunst.log" 2>&1 &
pids+=($!)
end=$((SECONDS + qv_step))
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null | grep -q "boolean true"; do
  [ $SECONDS -ge $end ] && break
  sleep 0.1
done
[ $SECONDS -lt $end ]; check "dunst serves notifications" $?

watched="$work/watched"
outdir="$work/out"
mkdir -p "$watched" "$outdir" "$work/pool"
for i in $(seq 10); do convert -seed "$i" -size 480x360 plasma:fractal -quality 97 "$work/pool/p$i.jpg"; done

start_hooked_program "$program"
wait_for "$log" "hook ready" "$qv_start" && wait_for "$out" "QVTEST main ready" "$qv_start"
check "the program is up" $?
ask "invoke start_folder_watch {\"config\":{\"id\":\"w1\",\"folderPath\":\"$watched\",\"outputMode\":\"custom\",\"customOutputPath\":\"$outdir\"}}" \
  'answer start_folder_watch'
grep -q '^answer start_folder_watch ' "$log"; check "the watcher starts" $?

for b in 1 2 3; do
  for i in $(seq 10); do cp "$work/pool/p$i.jpg" "$watched/b${b}_$i.jpg"; done
  sleep 1.5
done
end=$((SECONDS + 3 * qv_step))  # thirty photos through the watcher
while [ $SECONDS -lt $end ] && [ "$(ls "$outdir" | wc -l)" -lt 30 ]; do sleep 0.2; done
done_count="$(ls "$outdir" | wc -l)"
[ "$done_count" -eq 30 ]; check "every file of the bursts is compressed ($done_count of 30)" $?
sleep 1
kill -0 "$app" 2>/dev/null; check "the program is still running" $?
shown=0
for kind in displayed waiting history; do shown=$((shown + $(dunstctl count "$kind" 2>/dev/null || echo 100))); done
[ "$shown" -eq 1 ]; check "the watcher's notification is one, updated per file ($shown notifications)" $?

kill -TERM "$app"
end=$((SECONDS + qv_step))
while [ $SECONDS -lt $end ] && kill -0 "$app" 2>/dev/null; do sleep 0.1; done
wait "$app"
rc=$?
[ "$rc" -eq 0 ]; check "SIGTERM ends it with 0 (got $rc)" $?
exec 3>&-
! grep -q "CRITICAL" "$err"; check "no CRITICAL line" $?
! grep -qi "notification" "$err"; check "no notification failure is logged" $?

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; logs follow"
  for f in "$log" "$err" "$work/dunst.log"; do echo "== $f"; tail -n 40 "$f"; done
  exit 1
fi
echo "all watcher notification checks passed"
