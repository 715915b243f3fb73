#!/usr/bin/env bash
# How soon after the desktop program starts a restored watcher takes new files. The program
# starts under Xvfb with one watcher in its watcher file, and from that moment a new photo is
# copied into the watched folder every 100 ms for 20 s. For each run it prints the earliest
# photo (by its offset from the start) that was compressed, how many of the photos were missed,
# and the program's own "watchers armed" line where it writes one.
#
#   bench/watch_start.sh [--program PATH] [--runs N]
#
# PATH defaults to build/quorvane beside this script. Needs xvfb-run and ImageMagick's convert.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="$here/build/quorvane"
runs=3
while [ $# -gt 0 ]; do
  case "$1" in
    --program) program="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
for tool in xvfb-run convert; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool is not installed" >&2; exit 2; }
done
[ -x "$program" ] || { echo "no program at $program (build it first)" >&2; exit 2; }
if [ -z "${QV_START_INNER:-}" ]; then
  export QV_START_INNER=1
  exec xvfb-run -a -s "-screen 0 1600x1000x24" bash "$0" --program "$program" --runs "$runs" </dev/null
fi

work="$(mktemp -d /tmp/qv-watch-start-XXXXXX)"
trap 'rm -rf "$work"' EXIT
convert -seed 5 -size 640x480 plasma:fractal -quality 97 "$work/photo.jpg"
echo "load: $(uptime)"
for run in $(seq "$runs"); do
  export HOME="$work/home$run"
  watched="$work/watched$run" out="$work/out$run"
  mkdir -p "$HOME" "$watched" "$out"
  printf '[{"id":"w","folderPath":"%s","outputMode":"custom","customOutputPath":"%s"}]' "$watched" "$out" \
    >"$HOME/.quorvane-watchers.json"
  "$program" >"$work/out.txt" 2>"$work/err$run.txt" &
  app=$!
  for i in $(seq 0 199); do
    cp "$work/photo.jpg" "$watched/.p$i.part"
    mv "$watched/.p$i.part" "$watched/p$(printf %03d "$i").jpg"
    sleep 0.1
  done
  end=$((SECONDS + 60))
  while [ $SECONDS -lt $end ] && [ "$(ls "$out" | wc -l)" -lt 200 ]; do
    prev="$(ls "$out" | wc -l)"
    sleep 3
    [ "$(ls "$out" | wc -l)" -eq "$prev" ] && break
  done
  kill -TERM "$app"
  wait "$app" 2>/dev/null
  first="$(ls "$out" | sed -n 's/^p\([0-9]*\).*/\1/p' | sort -n | head -1)"
  done_count="$(ls "$out" | wc -l)"
  armed="$(grep -m1 'watchers armed' "$work/err$run.txt" || echo 'no armed line')"
  if [ -n "$first" ]; then first_ms=$((10#$first * 100)); else first_ms="none"; fi
  echo "run $run: first compressed photo moved in at ${first_ms} ms; missed $((200 - done_count)) of 200; $armed"
done
