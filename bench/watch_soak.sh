#!/usr/bin/env bash
# A long watcher run in the real desktop program under Xvfb: photos copied into a
# watched folder in bursts, once with no notification service on the session bus
# and once with dunst serving it. For each run it prints whether the program
# crashed, its GLib CRITICAL and notification-failure lines, its resident memory
# after the first and the last burst, and the time from the last burst to the
# last output.
#
#   bench/watch_soak.sh [--program PATH] [--files N] [--burst N] [--interval SECONDS] [--only none|dunst]
#
# PATH defaults to build/quorvane beside this script. Needs xvfb-run, dbus-daemon,
# ImageMagick's convert, and dunst for the second run (scripts/deps.sh installs them).
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="$here/build/quorvane"
files=1200
burst=40
interval=5
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --program) program="$2"; shift 2 ;;
    --files) files="$2"; shift 2 ;;
    --burst) burst="$2"; shift 2 ;;
    --interval) interval="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
for tool in xvfb-run dbus-daemon convert; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool is not installed" >&2; exit 2; }
done
[ -x "$program" ] || { echo "no program at $program (build it first)" >&2; exit 2; }
if [ -z "${QV_SOAK_INNER:-}" ]; then
  export QV_SOAK_INNER=1
  exec xvfb-run -a -s "-screen 0 1600x1000x24" bash "$0" --program "$program" --files "$files" --burst "$burst" \
    --interval "$interval" ${only:+--only "$only"} </dev/null
fi

source "$here/tests/gui/xvfb_session.sh"  # qv_bus_config
work="$(mktemp -d "${TMPDIR:-/tmp}/qv-soak-XXXXXX")"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_DATA_DIRS XDG_CONFIG_DIRS XDG_RUNTIME_DIR

# One burst's worth of distinct photos, copied under new names for every burst.
mkdir -p "$work/pool"
for i in $(seq "$burst"); do
  convert -seed "$i" -size 1600x1200 plasma:fractal -quality 95 "$work/pool/p$i.jpg"
done

rss_mb() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status" 2>/dev/null; }
# Outputs by their names: a work file (hidden, renamed into place once complete) is none yet.
count_outputs() { find "$1" -maxdepth 1 -type f ! -name '.*' 2>/dev/null | wc -l; }
wait_outputs() {  # wait_outputs FOLDER COUNT SECONDS
  local end=$((SECONDS + $3))
  while [ $SECONDS -lt $end ]; do
    [ "$(count_outputs "$1")" -ge "$2" ] && return 0
    sleep 0.05
  done
  return 1
}
now_ms() { date +%s%3N; }

qv_bus_config

run_case() {  # run_case none|dunst
  local mode="$1" home="$work/$1/home" watched="$work/$1/watched" out="$work/$1/out" err="$work/$1/stderr"
  mkdir -p "$home" "$watched" "$out"
  dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile --print-address=1 >"$work/$mode.bus" 2>/dev/null &
  pids+=($!)
  local end=$((SECONDS + 10))
  while [ $SECONDS -lt $end ] && ! grep -q unix: "$work/$mode.bus"; do sleep 0.05; done
  export DBUS_SESSION_BUS_ADDRESS="$(head -1 "$work/$mode.bus")"
  if [ "$mode" = dunst ]; then
    command -v dunst >/dev/null 2>&1 || { echo "dunst: not installed, run skipped"; return; }
    HOME="$home" dunst >/dev/null 2>&1 &
    pids+=($!)
    end=$((SECONDS + 10))
    until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null | grep -q "boolean true"; do
      [ $SECONDS -ge $end ] && { echo "dunst: did not take the notification service"; return; }
      sleep 0.1
    done
  fi
  printf '[{"id":"soak","folderPath":"%s","enabled":true,"outputMode":"custom","customOutputPath":"%s"}]\n' \
    "$watched" "$out" >"$home/.quorvane-watchers.json"

  HOME="$home" "$program" >/dev/null 2>"$err" &
  local app=$!
  pids+=($app)
  # The watcher is restored at start-up; the main window tells that the start is done.
  end=$((SECONDS + 60))
  until xdotool search --name '^Quorvane$' >/dev/null 2>&1 || [ $SECONDS -ge $end ]; do sleep 0.2; done
  sleep 3

  local bursts=$(((files + burst - 1) / burst)) sent=0 rss_first="" first_wait="" last_copy=0 b i
  for b in $(seq "$bursts"); do
    local start_ms
    start_ms=$(now_ms)
    for i in $(seq "$burst"); do
      [ "$sent" -ge "$files" ] && break
      cp "$work/pool/p$i.jpg" "$watched/b${b}_$i.jpg"
      sent=$((sent + 1))
    done
    last_copy=$(now_ms)
    if [ "$b" -eq 1 ]; then
      wait_outputs "$out" "$sent" 120
      first_wait=$(($(now_ms) - start_ms))
      rss_first="$(rss_mb "$app")"
    fi
    kill -0 "$app" 2>/dev/null || break
    local rest=$((start_ms + interval * 1000 - $(now_ms)))
    [ "$rest" -gt 0 ] && sleep "$(awk -v ms="$rest" 'BEGIN { printf "%.3f", ms / 1000 }')"
  done
  wait_outputs "$out" "$sent" 300
  local settle=$(($(now_ms) - last_copy)) done_count
  done_count="$(count_outputs "$out")"
  local rss_last alive=yes
  rss_last="$(rss_mb "$app")"
  kill -0 "$app" 2>/dev/null || alive=no
  kill -TERM "$app" 2>/dev/null
  wait "$app"
  local rc=$?
  local criticals failures notify_lines
  criticals="$(grep -c CRITICAL "$err")"
  failures="$(grep -c 'Compression failed' "$err")"
  notify_lines="$(grep -c -i 'notification' "$err")"
  printf '%-6s files %d/%d  running at the end %s (exit %d)  CRITICAL lines %d  failed files %d  notification lines %d\n' \
    "$mode" "$done_count" "$sent" "$alive" "$rc" "$criticals" "$failures" "$notify_lines"
  printf '%-6s first burst done in %d ms  RSS after the first burst %s MB, after the last %s MB  last burst to last output %d ms\n' \
    "$mode" "$first_wait" "${rss_first:-?}" "${rss_last:-?}" "$settle"
  if [ "$criticals" -gt 0 ] || [ "$alive" = no ]; then grep -m 5 -E 'CRITICAL|WARNING' "$err" | sed "s/^/$mode   /"; fi
  unset DBUS_SESSION_BUS_ADDRESS
}

echo "watch soak: $files files in bursts of $burst every $interval s ($(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg))"
for mode in none dunst; do
  [ -n "$only" ] && [ "$only" != "$mode" ] && continue
  run_case "$mode"
done
