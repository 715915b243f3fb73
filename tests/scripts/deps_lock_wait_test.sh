#!/usr/bin/env bash
# Runs a copy of deps.sh with stand-ins for apt-get, dpkg-query, id and sleep on PATH: one package is
# missing, and apt-get fails on a held lock as often as each case says. Usage: deps_lock_wait_test.sh DEPS
set -uo pipefail
deps="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/repo/scripts" "$work/bin"
cp "$deps" "$work/repo/scripts/deps.sh"

cat > "$work/bin/dpkg-query" <<'SH'
#!/bin/sh
for a; do p="$a"; done
[ "$p" = xclip ] || printf 'install ok installed'
SH
cat > "$work/bin/id" <<'SH'
#!/bin/sh
echo 0
SH
cat > "$work/bin/sleep" <<'SH'
#!/bin/sh
echo "$1" >> "$QV_FAKE_DIR/slept"
SH
# QV_FAKE_LOCKED="update:2 install:1" fails that many runs of each on a held lock; QV_FAKE_FAIL=install
# fails that one for another reason.
# Shell built-ins only: the bounded wait runs it 121 times.
cat > "$work/bin/apt-get" <<'SH'
#!/bin/sh
for a; do case "$a" in update|install) op="$a";; esac; done
echo "$op $*" >> "$QV_FAKE_DIR/calls"
n=0
[ -f "$QV_FAKE_DIR/n-$op" ] && read -r n < "$QV_FAKE_DIR/n-$op"
n=$((n + 1))
echo "$n" > "$QV_FAKE_DIR/n-$op"
locked=0
for l in $QV_FAKE_LOCKED; do case "$l" in "$op":*) locked="${l#*:}";; esac; done
if [ "$locked" = always ] || [ "$n" -le "$locked" ]; then
  if [ "$op" = update ]; then
    echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
    echo "E: Unable to lock directory /var/lib/apt/lists/" >&2
  else
    echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)" >&2
    echo "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?" >&2
  fi
  exit 100
fi
if [ "$QV_FAKE_FAIL" = "$op" ]; then
  echo "E: Unable to locate package xclip" >&2
  exit 100
fi
exit 0
SH
chmod +x "$work/bin/"*

failures=0
check() {  # check NAME CONDITION-EXIT-STATUS
  if [ "$2" -eq 0 ]; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
run_case() {  # run_case LOCKED FAIL: runs deps.sh, leaving its output in $out and its status in $rc
  rm -f "$work/calls" "$work/slept" "$work"/n-*
  touch "$work/calls" "$work/slept"
  out="$(PATH="$work/bin:$PATH" QV_FAKE_DIR="$work" QV_FAKE_LOCKED="$1" QV_FAKE_FAIL="$2" \
    bash "$work/repo/scripts/deps.sh" 2>&1 </dev/null)"
  rc=$?
}
count() { grep -c "^$1 " "$work/calls"; }

# The lists' lock held for two tries of the update, dpkg's for one try of the install.
run_case "update:2 install:1" ""
[ $rc -eq 0 ]; check "goes on once the locks are free (status $rc)" $?
[ "$(count update)" -eq 3 ] && [ "$(count install)" -eq 2 ]; check "tries again: $(count update) updates, $(count install) installs" $?
grep -q "install .*xclip" "$work/calls"; check "installs the missing package" $?
echo "$out" | grep -q "waiting for another package manager to finish (Could not get lock /var/lib/apt/lists/lock)"
check "says what it waits for" $?
[ "$(wc -l < "$work/slept")" -eq 3 ]; check "waits between tries" $?

# Any other failure ends the run at once.
run_case "" install
[ $rc -ne 0 ]; check "another failure fails (status $rc)" $?
[ "$(count install)" -eq 1 ] && [ ! -s "$work/slept" ]; check "another failure is not tried again" $?
echo "$out" | grep -q "Unable to locate package xclip"; check "apt-get's reason is shown" $?

# A lock that is never let go: the wait is bounded.
run_case "update:always" ""
[ $rc -ne 0 ]; check "a lock held for good fails (status $rc)" $?
waited=$(awk '{s += $1} END {print s + 0}' "$work/slept")
[ "$waited" -eq 600 ] && [ "$(count install)" -eq 0 ]; check "gives up after 600 s of waiting ($waited s)" $?
echo "$out" | grep -q "gave up after waiting 600 s"; check "says it gave up" $?
echo "$out" | grep -q "Could not get lock /var/lib/apt/lists/lock"; check "shows apt-get's last reason" $?

[ $failures -eq 0 ] || { echo "$out"; exit 1; }
