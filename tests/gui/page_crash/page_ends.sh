# The page's web processes ended from outside, as a crash ends them, and the page's own report that
# it loaded (the test page's "QVTEST LABEL ready" line). Shared by the crash test and its bench;
# the caller has sourced hook_lines.sh and started the program (`app`, `out`).
ready_count() { grep -cF "QVTEST ${1:-main} ready" "$out"; }
wait_ready() {  # wait_ready BEFORE SECONDS [LABEL]: the window's page (main's) reported ready once more
  local end=$((SECONDS + $2))
  while [ $SECONDS -lt $end ]; do
    [ "$(ready_count "${3:-main}")" -gt "$1" ] && return 0
    sleep 0.05
  done
  return 1
}
# The web processes the program started (one per window).
web_processes() { pgrep -P "$app" -f WebKitWebProcess; }
gone() {  # gone PID...: none of them runs any more (an ended child may linger as a zombie)
  local p state
  for p in "$@"; do
    state="$(awk '{ print $3 }' "/proc/$p/stat" 2>/dev/null)"
    [ -n "$state" ] && [ "$state" != Z ] && return 1
  done
  return 0
}
# JavaScriptCore's own SIGSEGV handler lets the first one sent from outside pass,
# so the signal is sent again until the processes are gone.
segv_until_gone() {  # segv_until_gone PID...
  local end=$((SECONDS + qv_step)) p
  while [ $SECONDS -lt $end ]; do
    for p in "$@"; do kill -SEGV "$p" 2>/dev/null; done
    gone "$@" && return 0
    sleep 0.1
  done
  return 1
}

# running PID...: each has started its threads, past the start in which WebKit's launcher waits for
# its first word (a web process ended before that takes the whole program down).
running() {
  local p n
  for p in "$@"; do
    n="$(awk '/^Threads:/ { print $2 }' "/proc/$p/status" 2>/dev/null)"
    [ "${n:-0}" -gt 1 ] || return 1
  done
}
