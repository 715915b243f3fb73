#!/usr/bin/env bash
# The page's web process dies (SIGSEGV) under xvfb-run with openbox:
# - the first time, the page is loaded again by itself, one line is
#   logged, and a batch the page invokes afterwards runs;
# - again within a minute, a native question offers Reload and Quit; Reload
#   brings the page back.
# Usage: run_page_crash_test.sh PROGRAM
set -uo pipefail
program="$1"
source "$(dirname "${BASH_SOURCE[0]}")/../xvfb_session.sh"
qv_need_tools xvfb-run openbox xdotool xprop xwininfo convert pgrep
qv_under_xvfb 1600x1000x24 "$0" "$@"

qv_temp_home qv-pagecrash
unset XDG_DATA_DIRS XDG_CONFIG_DIRS XDG_RUNTIME_DIR
mkdir -p "$HOME"
qv_start_openbox

failures=0
source "$(dirname "${BASH_SOURCE[0]}")/../hook_lines.sh"
source "$(dirname "${BASH_SOURCE[0]}")/page_ends.sh"

start_hooked_program "$program"
# Each line of the page and of the program's log with the time it came, for the report of a failure.
stamp_lines() { while IFS= read -r l; do printf '%s %s\n' "$(date +%T.%3N)" "$l"; done; }
tail -n +1 -F --pid="$app" "$out" 2>/dev/null | stamp_lines >"$work/out.timed" &
pids+=($!)
tail -n +1 -F --pid="$app" "$err" 2>/dev/null | stamp_lines >"$work/err.timed" &
pids+=($!)
note() { printf '%s %s\n' "$(date +%T.%3N)" "$*" >>"$work/steps.timed"; }
wait_for "$log" "hook ready" "$qv_start" && wait_for "$out" "QVTEST main ready" "$qv_start" &&
  wait_for "$out" "QVTEST floating-dropzone ready" "$qv_start"
check "the program is up" $?
procs="$(web_processes | tr '\n' ' ')"
[ -n "$procs" ]; check "its web processes are found ($procs)" $?

mkdir -p "$work/in" "$work/out"
convert -size 320x240 plasma:fractal -quality 97 "$work/in/a.jpg"
convert -size 320x240 gradient:red-blue -quality 97 "$work/in/b.jpg"
batch="{\"filesArray\":[{\"path\":\"$work/in/a.jpg\",\"name\":\"a.jpg\"},{\"path\":\"$work/in/b.jpg\",\"name\":\"b.jpg\"}],\"outputFolder\":\"$work/out\",\"compressionOptions\":{\"quality\":70}}"

# ---- First death: back by itself.
before="$(ready_count)"
zone_before="$(ready_count floating-dropzone)"
note "first SIGSEGV to $procs"
segv_until_gone $procs; check "SIGSEGV ends the web processes" $?
note "first processes gone"
started_ms=$(date +%s%3N)
# How soon is a goal that bench/page_crash_bench.sh measures: here only that it comes back unasked.
wait_ready "$before" "$qv_step"
check "the page comes back by itself (after $(($(date +%s%3N) - started_ms)) ms)" $?
# The second death waits for both pages: a web process ended while it starts takes WebKit's whole
# program down with it (an aborting check of its own), which is not what this test is about.
wait_ready "$zone_before" "$qv_step" floating-dropzone
check "the drop zone's page is back too" $?
[ "$(grep -c "The page of window main crashed; loading it again" "$err")" -eq 1 ]
check "one line is logged for the main window" $?
kill -0 "$app" 2>/dev/null; check "the program keeps running" $?

# ---- Second death within a minute: the question. It follows the first at once: on a busy machine
# a batch between them can take longer than the minute, and so can the page's return itself (46 s on
# two loaded cores): then this end counts as a first one, the page is loaded again, and its new
# processes are ended once more as soon as they run.
old_procs="$procs"
procs="$(web_processes | tr '\n' ' ')"
fresh=yes
for p in $procs; do case " $old_procs " in *" $p "*) fresh=no ;; esac; done
[ -n "$procs" ] && [ "$fresh" = yes ]; check "new web processes run the page ($procs)" $?
note "second SIGSEGV to $procs"
segv_until_gone $procs; check "SIGSEGV ends them again" $?
note "second processes gone"
dialog=""
end=$((SECONDS + qv_step))
while [ $SECONDS -lt $end ]; do
  dialog="$(find_window 'The page stopped working')"
  [ -n "$dialog" ] && xwininfo -id "$dialog" 2>/dev/null | grep -q IsViewable && break
  dialog=""
  again="$(web_processes | tr '\n' ' ')"
  # Both windows' processes, so that the page of each ends again.
  if [ "$(wc -w <<<"$again")" -ge "$(wc -w <<<"$procs")" ] && running $again; then
    note "more than a minute after the first end: SIGSEGV to $again"
    segv_until_gone $again
    procs="$again"
  fi
  sleep 0.2
done
[ -n "$dialog" ]; check "a second death within a minute asks" $?
note "the question is up"
before="$(ready_count)"
sleep 1
[ "$(ready_count)" -eq "$before" ]; check "the page waits for the answer" $?
# Behind the question the main window stays drawn: the screen around the dialog, inside the main
# window, is not the black of a window that draws nothing.
main_id="$(find_window Quorvane)"
corners=""
if [ -n "$main_id" ] && import -window root "$work/asking.png" 2>/dev/null; then
  geo() { xwininfo -id "$1" | sed -n -e 's/.*Absolute upper-left X: *//p' -e 's/.*Absolute upper-left Y: *//p' \
    -e 's/.*Width: *//p' -e 's/.*Height: *//p' | tr '\n' ' '; }
  read -r mx my mw mh <<<"$(geo "$main_id")"
  for spot in "$((mx + 40)),$((my + 60))" "$((mx + mw - 40)),$((my + mh - 40))"; do
    corners+="$(convert "$work/asking.png" -format "%[fx:int(255*p{$spot}.r)],%[fx:int(255*p{$spot}.g)],%[fx:int(255*p{$spot}.b)]" info: 2>/dev/null) "
  done
fi
case "$corners" in *"0,0,0 "* | "") false ;; *) true ;; esac
check "the main window stays drawn behind the question (pixels: ${corners:-none})" $?
xprop -id "$dialog" _NET_WM_STATE 2>/dev/null | grep -q _NET_WM_STATE_MODAL &&
  [ "$(xprop -id "$dialog" WM_TRANSIENT_FOR 2>/dev/null | grep -o '0x[0-9a-f]*')" = "$(printf '0x%x' "$main_id")" ]
check "the question is modal over the main window" $?
note "Reload pressed"
[ -n "$dialog" ] && xdotool windowactivate --sync "$dialog" key alt+r
wait_ready "$before" "$qv_step"; check "Reload brings the page back" $?
[ -z "$(find_window 'The page stopped working')" ]; check "the question is gone" $?

# ---- The page that came back runs a batch.
for try in $(seq $((qv_step / 3))); do
  ask "emit qv-test-batch $batch" "emit qv-test-batch ok"
  wait_for "$out" "QVTEST main batch-asked" 3 && break
done
echo "batch asked after $try emits"
wait_for "$out" "QVTEST main batch ok 2" "$qv_step"; check "a batch runs through the page afterwards" $?
[ "$(ls "$work/out" | wc -l)" -ge 2 ]; check "the batch wrote its outputs" $?

kill -TERM "$app"
end=$((SECONDS + qv_step))
while [ $SECONDS -lt $end ] && kill -0 "$app" 2>/dev/null; do sleep 0.1; done
wait "$app"
rc=$?
[ "$rc" -eq 0 ]; check "SIGTERM still ends it with 0 (got $rc)" $?
exec 3>&-

if grep -q "CRITICAL" "$err"; then echo "FAILED: a CRITICAL line"; failures=$((failures + 1)); fi
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; logs follow"
  for f in "$log" "$err"; do echo "== $f"; grep -v -E "media|CONSOLE LOG QVTEST|SECURITY|Fetch API" "$f" | tail -n 40; done
  echo "== the steps, the page's lines and the log with their times"
  sort -s -k1,1 "$work/steps.timed" <(grep -E "QVTEST [a-z-]+ (ready|stored|invoke|batch)" "$work/out.timed") \
    <(grep -E "\[Quorvane\]|CONSOLE LOG QVTEST [a-z-]+ ready" "$work/err.timed") | tail -n 60
  exit 1
fi
echo "all page crash checks passed"
