#!/usr/bin/env bash
# The real program with a watcher restored from its file at start-up. A burst of photos is
# moved into the watched folder at once, right after the program starts (before its windows
# are up), and the program is stopped in the middle of it, once by SIGTERM and once by Quit:
# every output in place has its history record, every output there at the stop is still there
# after it, and no work file stays. Then a work file that
# a killed run left in that folder is removed by the next start, with no new file to compress.
# Usage: run_orderly_stop_test.sh PROGRAM
set -uo pipefail
program="$1"
source "$(dirname "${BASH_SOURCE[0]}")/../xvfb_session.sh"
qv_need_tools xvfb-run openbox convert python3
qv_under_xvfb 1600x1000x24 "$0" "$@"

qv_temp_home qv-stop
unset XDG_DATA_DIRS XDG_CONFIG_DIRS
mkdir -p "$HOME"
qv_start_openbox

failures=0
source "$(dirname "${BASH_SOURCE[0]}")/../hook_lines.sh"

watched="$work/watched"
outdir="$work/out"
mkdir -p "$watched" "$outdir"
convert -seed 3 -size 1600x1200 plasma:fractal -quality 97 "$work/photo.jpg"
printf '[{"id":"w1","folderPath":"%s","outputMode":"custom","customOutputPath":"%s"}]' "$watched" "$outdir" \
  >"$HOME/.quorvane-watchers.json"

outputs() { find "$outdir" -maxdepth 1 -type f ! -name '.*' | wc -l; }
delivered() { find "$outdir" -maxdepth 1 -type f ! -name '.*' -printf '%f\n' | sort; }
work_files() { find "$outdir" "$watched" -maxdepth 1 -name '.*.qv-tmp-*' | sort; }
# The outputs in the folder that no successful history record names.
unrecorded() {
  python3 - "$HOME/.quorvane-history.json" "$outdir" <<'PY'
import json, os, sys
try:
    batches = json.load(open(sys.argv[1]))
except (OSError, ValueError):
    batches = []
named = {f.get("compressedFilePath") for b in batches if isinstance(b, dict)
         for f in b.get("files", []) if isinstance(f, dict) and f.get("success")}
for n in sorted(os.listdir(sys.argv[2])):
    p = os.path.join(sys.argv[2], n)
    if not n.startswith(".") and p not in named:
        print(n)
PY
}
stop_program() {  # stop_program term|quit
  if [ "$1" = term ]; then kill -TERM "$app"; else printf 'menu quit\n' >&3; fi
  local end=$((SECONDS + qv_step))
  while [ $SECONDS -lt $end ] && kill -0 "$app" 2>/dev/null; do sleep 0.1; done
  wait "$app"
  local rc=$?
  exec 3>&-
  rm -f "$work/app.fifo"
  return $rc
}

for how in term quit; do
  stage="$work/stage-$how"
  mkdir -p "$stage"
  for i in $(seq 60); do cp "$work/photo.jpg" "$stage/${how}_$i.jpg"; done
  before="$(outputs)"
  start_hooked_program "$program"
  # Moved in at once while the program is still starting.
  mv "$stage"/*.jpg "$watched"/
  end=$((SECONDS + qv_start))
  while [ $SECONDS -lt $end ] && [ "$(outputs)" -lt $((before + 5)) ]; do sleep 0.05; done
  [ "$(outputs)" -ge $((before + 5)) ]; check "$how: files moved in during the start are compressed" $?
  at_stop="$(delivered)"
  stop_program "$how"
  check "$how: the program ends with 0" $?
  grep -q "watchers armed" "$err"; check "$how: the restored watcher says when it was armed" $?
  grep "watchers armed" "$err" | head -1
  left="$(unrecorded)"
  [ -z "$left" ]; check "$how: every output has its history record (without one: $(echo $left))" $?
  [ -z "$(work_files)" ]; check "$how: no work file stays ($(work_files | wc -l) left)" $?
  gone="$(comm -23 <(echo "$at_stop") <(delivered))"
  [ -z "$gone" ]; check "$how: every output there at the stop is there after it (gone: $(echo $gone))" $?
  echo "$how: $(($(outputs) - before)) outputs before the stop"
done

# A work file of a process that is gone, in a folder an earlier run wrote to.
sh -c 'exit 0' &
gone=$!
wait $gone
stale="$outdir/.left.qv-tmp-$gone-$(date +%s%3N).jpg"
printf 'partial' >"$stale"
start_hooked_program "$program"
end=$((SECONDS + qv_start))
while [ $SECONDS -lt $end ] && [ -e "$stale" ]; do sleep 0.2; done
[ ! -e "$stale" ]; check "the next start removes a killed run's work file" $?
stop_program quit
check "the last run ends with 0" $?

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; logs follow"
  for f in "$log" "$err"; do echo "== $f"; tail -n 40 "$f"; done
  exit 1
fi
echo "all orderly stop checks passed"
