# Line-based checks shared by the tray tests. The caller sets `failures=0`, `log` (the
# program's output) and opens fd 3 on the program's hook input.
check() {  # check NAME STATUS
  if [ "$2" -eq 0 ]; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
wait_for() {  # wait_for FILE FIXED-TEXT SECONDS
  local end=$((SECONDS + $3))
  while [ $SECONDS -lt $end ]; do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
count_lines() { grep -cxF -- "$2" "$1" 2>/dev/null; }
# Sends one line to the program's tray hook and waits for one more answer line equal to $2, a step's
# time or SECONDS (a loop that asks until the answer changes waits for each answer only briefly).
ask() {  # ask LINE ANSWER [SECONDS]
  local before end
  before="$(count_lines "$log" "$2")"
  printf '%s\n' "$1" >&3
  end=$((SECONDS + ${3:-$qv_step}))
  while [ $SECONDS -lt $end ]; do
    [ "$(count_lines "$log" "$2")" -gt "$before" ] && return 0
    sleep 0.05
  done
  return 1
}
# Starts the test build of the program with its files in $work and its hook input on fd 3;
# sets `out`, `err`, `log` and `app`, and adds the program to `pids`.
start_hooked_program() {  # start_hooked_program PROGRAM
  out="$work/app.out" err="$work/app.err" log="$work/app.hook"
  mkfifo "$work/app.fifo"
  : >"$log"
  QUORVANE_TEST_HOOKS=1 QUORVANE_TEST_TRAY_FIFO="$work/app.fifo" QUORVANE_TEST_TRAY_LOG="$log" "$1" \
    >"$out" 2>"$err" &
  app=$!
  pids+=($app)
  exec 3<>"$work/app.fifo"
}
# Ends the program start_hooked_program started: its hook input closed, SIGTERM, then after 5 s SIGKILL.
stop_hooked_program() {
  exec 3>&-
  kill "$app" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$app" 2>/dev/null
  wait "$app" 2>/dev/null
}
