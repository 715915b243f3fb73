# Shared start-up of the GUI test scripts (sourced, bash): the tool check, the
# re-run under xvfb-run, a temporary HOME with its clean-up, and openbox.

# The limits of the scripts' waits, in seconds. A step (a window mapped, a line printed, the page or
# the tray answering, a process ending) takes well under a second on a quiet machine, but beside
# busy processes on two cores a page's answer took over 30 s. A wait ends as soon as its step is
# done, so the limit only bounds a failure.
qv_step=120
# The program's start: GTK, both windows' web processes and their pages.
qv_start=300

# qv_need_tools TOOL...: skip (exit 77) when one is missing.
qv_need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is not installed"; exit 77; }
  done
}

# qv_under_xvfb SCREEN SCRIPT ARGS...: runs SCRIPT again inside xvfb-run, once. Other options of
# Xvfb may follow the size in SCREEN.
qv_under_xvfb() {
  local screen="$1"
  shift
  if [ -z "${QV_GUI_INNER:-}" ]; then
    export QV_GUI_INNER=1
    exec xvfb-run -a -s "-screen 0 $screen" bash "$@" </dev/null
  fi
}

# qv_temp_home PREFIX: sets $work (removed on exit) and $pids (killed on exit),
# HOME=$work/home, and drops the session's XDG and D-Bus variables.
# QV_GUI_HARD_KILL=1 follows the kill with a kill -9 for children that linger.
qv_temp_home() {
  work="$(mktemp -d "/tmp/$1-XXXXXX")"
  pids=()
  trap qv_cleanup EXIT
  export HOME="$work/home"
  unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME DBUS_SESSION_BUS_ADDRESS
}

qv_cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  if [ -n "${QV_GUI_HARD_KILL:-}" ]; then
    sleep 0.3
    for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  fi
  rm -rf "$work"
}

# qv_start_openbox: starts openbox (its pid joins $pids) and waits for it to manage the screen;
# windows mapped before that would miss its placement and state handling. On a loaded machine its
# start alone has taken more than 30 s, and now and then one never came up at all: an openbox
# that died or did not come up within a step's limit is replaced, three times at most.
qv_start_openbox() {
  local try end ob
  for try in 1 2 3; do
    openbox >>"${work:-/tmp}/openbox.log" 2>&1 &
    ob=$!
    pids+=("$ob")
    end=$((SECONDS + qv_step))
    while [ $SECONDS -lt $end ] && kill -0 "$ob" 2>/dev/null; do
      # It names itself before it lists what it supports; xdotool's activation reads the list.
      xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window &&
        xprop -root _NET_SUPPORTED 2>/dev/null | grep -q _NET_ACTIVE_WINDOW && return 0
      sleep 0.1
    done
    kill "$ob" 2>/dev/null
    wait "$ob" 2>/dev/null
    echo "openbox did not come up (try $try of 3)"
  done
  echo "openbox did not start"
  [ -f "${work:-/tmp}/openbox.log" ] && tail -n 5 "${work:-/tmp}/openbox.log"
  return 1
}

# qv_bus_config: writes $work/bus.conf, a private session bus that starts no service by itself
# (what runs on it is what the script starts) and lets a test watch every message.
qv_bus_config() {
  cat >"$work/bus.conf" <<CONF
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=$work</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
}

# find_window TITLE: the top-level window whose title is exactly TITLE.
find_window() {
  local id
  for id in $(xdotool search --name "$1" 2>/dev/null); do
    if xprop -id "$id" _NET_WM_NAME 2>/dev/null | grep -qxF "_NET_WM_NAME(UTF8_STRING) = \"$1\""; then
      echo "$id"
      return
    fi
  done
}

wait_window() {  # wait_window TITLE SECONDS: prints its id once it is mapped
  local end=$((SECONDS + $2)) id
  while [ $SECONDS -lt $end ]; do
    id="$(find_window "$1")"
    if [ -n "$id" ] && xwininfo -id "$id" 2>/dev/null | grep -q "IsViewable"; then
      echo "$id"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

wait_exit() {  # wait_exit PID SECONDS: sets rc to its exit status, 124 when still running
  local end=$((SECONDS + $2))
  while [ $SECONDS -lt $end ]; do
    if ! kill -0 "$1" 2>/dev/null; then wait "$1"; rc=$?; return 0; fi
    sleep 0.1
  done
  rc=124
  return 1
}
