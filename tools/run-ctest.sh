#!/usr/bin/env bash
# Runs ctest in the current (build) directory with the given arguments, then
# fails when the tests left something behind, naming it: a process they
# started that still runs, or the test account's password left usable.
#
# ctest runs in a session of its own with a mark in its environment, so that
# what the tests started is told apart from everything else on the machine,
# other test runs beside this one included. Left behind is a process of that
# session; one that carries the mark (a server that made a session of its
# own keeps its environment); and, while no test program holds the test
# account, any process of that account (what the tests' sshd ran for them).
# What carries this run's session or mark is ended; the account's processes
# are only named, since they may be an older run's.
set -euo pipefail

account=korvane-test
state=/run/korvane-test-account # the lock files of core/tests/support/test_account.cpp
mark="KORVANE_TEST_RUN=$$.$RANDOM$RANDOM"

# A script's background job does not lead a process group, so setsid makes
# ctest's own process the leader of a new session: the session's number is
# its process id.
env "$mark" setsid ctest "$@" &
run=$!
# Ctrl-C reaches this script alone now: pass it on to the tests.
trap 'kill -INT -- "-$run" 2>/dev/null || true' INT
trap 'kill -TERM -- "-$run" 2>/dev/null || true' TERM
while :; do
  status=0
  wait "$run" || status=$?
  kill -0 "$run" 2>/dev/null || break # else a trapped signal ended the wait
done

# While no test program holds the account (the same lock files the programs
# use), it must be locked and run nothing. The lock on "mutex" keeps another
# run's programs from taking the account until this look is done.
account_uid=""
if [[ $EUID == 0 && -d $state ]] && id -u "$account" >/dev/null 2>&1; then
  exec {step}>>"$state/mutex"
  flock -w 60 "$step"
  exec {users}>>"$state/users"
  if flock -n "$users"; then
    account_uid=$(id -u "$account")
    if [[ $(passwd -S "$account" | cut -d' ' -f2) != L ]]; then
      echo "The tests left the account $account with a usable password; it is locked now." >&2
      usermod -p '!' "$account"
      rm -f "$state/password"
      status=1
    fi
  fi
  exec {users}>&-
fi

# Fills `ours` and `accounts` with what is left. Shell built-ins only: a
# look at every process of a busy machine may come back several times.
find_left() {
  ours=()
  accounts=()
  local dir pid stat process_state session vars var key value
  for dir in /proc/[0-9]*; do
    pid=${dir#/proc/}
    { read -r stat <"$dir/stat"; } 2>/dev/null || continue
    read -r process_state _ _ session _ <<<"${stat##*) }"
    [[ $process_state == Z ]] && continue
    if [[ $session == "$run" ]]; then
      ours+=("$pid")
      continue
    fi
    vars=()
    { mapfile -t -d '' vars <"$dir/environ"; } 2>/dev/null || true
    for var in "${vars[@]}"; do
      if [[ $var == "$mark" ]]; then
        ours+=("$pid")
        continue 2
      fi
    done
    [[ -n $account_uid ]] || continue
    {
      while read -r key value _; do
        if [[ $key == Uid: ]]; then
          [[ $value == "$account_uid" ]] && accounts+=("$pid")
          break
        fi
      done <"$dir/status"
    } 2>/dev/null || true
  done
}
# What a program ended as it exited (an sshd session whose client went)
# may take a moment to go.
for ((tries = 0; tries < 10; tries++)); do
  find_left
  ((${#ours[@]} + ${#accounts[@]})) || break
  sleep 1
done
[[ -v step ]] && exec {step}>&-

left=("${ours[@]}" "${accounts[@]}")
if ((${#left[@]})); then
  echo "The tests left these processes running:" >&2
  ps -o pid=,user=,etime=,args= -p "$(IFS=,; echo "${left[*]}")" >&2 || true
  if ((${#ours[@]})); then
    echo "Ending those of this run (${ours[*]})." >&2
    kill -TERM "${ours[@]}" 2>/dev/null || true
    sleep 5
    kill -KILL "${ours[@]}" 2>/dev/null || true
  fi
  status=1
fi
exit "$status"
