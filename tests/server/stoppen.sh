#!/usr/bin/env bash
# Stops processes by PID: SIGTERM, then SIGKILL for those still alive after
# 10 s. Usage: stoppen.sh PID...
set -u
lebt() {
  local st
  st=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ $st != Z* ]]
}
for pid in "$@"; do kill -TERM "$pid" 2>/dev/null; done
for pid in "$@"; do
  for _ in $(seq 100); do
    lebt "$pid" || continue 2
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
done
exit 0
