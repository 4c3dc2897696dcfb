#!/usr/bin/env bash
# Stops processes by PID: SIGTERM, then SIGKILL for those still alive after
# 10 s. Usage: stoppen.sh PID...
# A "/" between PIDs stops them in groups, one group after the other; a PID
# written "kill:PID" gets SIGKILL at once.
set -u
lebt() {
  local st
  st=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ $st != Z* ]]
}
gruppe_stoppen() {
  local arg pids=()
  for arg in "$@"; do
    if [[ $arg == kill:* ]]; then
      kill -KILL "${arg#kill:}" 2>/dev/null
      pids+=("${arg#kill:}")
    else
      kill -TERM "$arg" 2>/dev/null
      pids+=("$arg")
    fi
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 100); do
      lebt "$pid" || continue 2
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
  done
}
gruppe=()
for arg in "$@"; do
  if [ "$arg" = / ]; then
    [ ${#gruppe[@]} -eq 0 ] || gruppe_stoppen "${gruppe[@]}"
    gruppe=()
  else
    gruppe+=("$arg")
  fi
done
[ ${#gruppe[@]} -eq 0 ] || gruppe_stoppen "${gruppe[@]}"
exit 0
