#!/usr/bin/env bash
# A long watcher run of the desktop program: photos dropped into a watched folder
# in bursts, with the program's resident memory after each burst.
#
#   bash bench/watch_soak.sh [--program PATH] [--files N] [--burst N] [--pause S] [--size WxH] [--notify]
#
# The program (build/quorvane by default) runs under xvfb-run with a temporary HOME
# that holds one watcher, whose outputs go to a folder it does not watch. --notify
# runs it on a private session bus with dunst as the notification service; without
# it there is none. Printed: files done and RSS of the program (and of its web
# processes) after the first burst and after every later one, then the growth from
# the first 100 files to the end.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="$here/build/quorvane"
files=3000
burst=100
pause=2
size=800x600
notify=""
while [ $# -gt 0 ]; do
  case "$1" in
    --program) program="$2"; shift 2 ;;
    --files) files="$2"; shift 2 ;;
    --burst) burst="$2"; shift 2 ;;
    --pause) pause="$2"; shift 2 ;;
    --size) size="$2"; shift 2 ;;
    --notify) notify=1; shift ;;
    *) echo "unknown argument: $1"; exit 2 ;;
  esac
done
for tool in xvfb-run convert xdotool; do
  command -v "$tool" >/dev/null || { echo "needs $tool"; exit 2; }
done
if [ -n "$notify" ]; then
  command -v dbus-run-session >/dev/null && command -v dunst >/dev/null || { echo "--notify needs dbus-run-session and dunst"; exit 2; }
fi

if [ -z "${QV_SOAK_INNER:-}" ]; then
  export QV_SOAK_INNER=1
  args=(--program "$program" --files "$files" --burst "$burst" --pause "$pause" --size "$size")
  [ -n "$notify" ] && args+=(--notify)
  if [ -n "$notify" ]; then
    exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash "$0" "${args[@]}"
  fi
  exec xvfb-run -a -s "-screen 0 1280x800x24" bash "$0" "${args[@]}"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/qv-soak-XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.5
  [ -n "${QV_SOAK_KEEP:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home"
mkdir -p "$HOME" "$work/watched" "$work/out" "$work/photos"
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
[ -z "$notify" ] && unset DBUS_SESSION_BUS_ADDRESS

# Twenty distinct photo-like JPEGs (800x600 by default), copied under new names for every file.
for i in $(seq 20); do
  convert -seed "$i" -size 160x120 plasma:fractal -resize "${size}!" -attenuate 0.15 +noise Gaussian -quality 92 "$work/photos/p$i.jpg"
done
cat >"$HOME/.quorvane-watchers.json" <<EOF
[{"compressionSettings":{"mode":"smart","onlyIfSmaller":true,"outputFormat":"jpeg","quality":80},"customOutputPath":"$work/out","enabled":true,"folderPath":"$work/watched","id":"soak","includeSubfolders":false,"outputMode":"custom"}]
EOF

if [ -n "$notify" ]; then
  dunst >/dev/null 2>&1 &
  pids+=($!)
fi
"$program" >"$work/program.log" 2>&1 &
qv=$!
pids+=($qv)
# The watcher is up once a first file has its output.
for k in $(seq 1200); do
  [ -n "$(ls "$work/out")" ] && break
  # A new one every 5 s: the first ones may come before the watch does.
  [ $((k % 50)) -eq 1 ] && cp "$work/photos/p1.jpg" "$work/watched/warm-up-$k.jpg"
  kill -0 "$qv" 2>/dev/null || { echo "the program ended"; tail -5 "$work/program.log"; exit 1; }
  sleep 0.1
done
[ -n "$(ls "$work/out")" ] || { echo "the watcher did not start"; exit 1; }

rss_kb() {
  local v
  v=$(awk '/^VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || true)
  echo "${v:-0}"
}
web_kb() {
  local sum=0 p
  for p in $(pgrep -P "$qv" 2>/dev/null); do sum=$((sum + $(rss_kb "$p"))); done
  echo "$sum"
}
done_count() { find "$work/out" -maxdepth 1 -type f -name 'f*' | wc -l; }

printf '%8s %12s %14s %10s\n' files program_MB web_procs_MB seconds
start=$(date +%s)
first=""
sent=0
while [ "$sent" -lt "$files" ]; do
  n=$burst
  [ $((sent + n)) -gt "$files" ] && n=$((files - sent))
  for k in $(seq "$n"); do
    idx=$(( (sent + k) % 20 + 1 ))
    cp "$work/photos/p$idx.jpg" "$work/watched/f$((sent + k)).tmp"
    mv "$work/watched/f$((sent + k)).tmp" "$work/watched/f$((sent + k)).jpg"
  done
  sent=$((sent + n))
  burst_start=$SECONDS
  # The burst is done when every file has its output (or two minutes have passed).
  for _ in $(seq 600); do
    [ "$(done_count)" -ge "$sent" ] && break
    [ "$SECONDS" -ge "$((burst_start + 120))" ] && { echo "burst not done after 120 s"; break; }
    kill -0 "$qv" 2>/dev/null || { echo "the program ended"; tail -5 "$work/program.log"; exit 1; }
    sleep 0.1
  done
  sleep "$pause"
  rss=$(rss_kb "$qv")
  web=$(web_kb)
  [ -z "$first" ] && first=$rss
  printf '%8d %12.1f %14.1f %10d\n' "$(done_count)" "$(echo "$rss/1024" | bc -l)" "$(echo "$web/1024" | bc -l)" $(( $(date +%s) - start ))
done
last=$(rss_kb "$qv")
printf 'growth from the first %d files to %d: %.1f MB (program)\n' "$burst" "$files" "$(echo "($last-$first)/1024" | bc -l)"
echo "history file: $(stat -c %s "$HOME/.quorvane-history.json" 2>/dev/null || echo 0) bytes"
kill -TERM "$qv"
wait "$qv" || true
grep -c "" "$work/program.log" | xargs printf 'program log lines: %s\n'
grep -m3 -i "not written\|history" "$work/program.log" || true
