#!/usr/bin/env bash
# A private Secret Service for the tests: gnome-keyring-daemon, unlocked, in
# a D-Bus session of its own that lasts as long as one command.
#
#   schluesselbund.sh LOGDATEI BEFEHL [ARGUMENT...]
#
# Runs BEFEHL inside a new dbus-run-session once the keyring answers on the
# bus (its password is "korvane-test"), then stops the daemon and ends with
# BEFEHL's exit code; 1 when the keyring did not come up (its log is printed).
# The daemon's output goes to LOGDATEI. The caller sets the environment
# (HOME, XDG_RUNTIME_DIR) and any time limit, and checks that the tools are
# installed: gnome-keyring-daemon, dbus-run-session, dbus-send.
set -u

if [ "${1:-}" != --in-sitzung ]; then
  [ $# -ge 2 ] || { sed -n '2,12p' "$0" >&2; exit 2; }
  exec dbus-run-session -- bash "$0" --in-sitzung "$@"
fi
shift
log=$1
shift

printf %s korvane-test | gnome-keyring-daemon --foreground --unlock --components=secrets >"$log" 2>&1 &
daemon=$!
ende() {
  kill "$daemon" 2>/dev/null
  wait "$daemon" 2>/dev/null
  exit "$1"
}

for _ in $(seq 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q 'boolean true'; then
    "$@"
    ende $?
  fi
  sleep 0.1
done
echo "gnome-keyring-daemon did not come up"
cat "$log"
ende 1
