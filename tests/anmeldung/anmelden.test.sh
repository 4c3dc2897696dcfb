#!/usr/bin/env bash
# korvane-cli anmelden end to end (anmelden_e2e.py): against the HTTPS token
# stand-in, with gnome-keyring in a private D-Bus session. The sign-in port
# 53682 is fixed, so the test runs in a network namespace of its own when
# the machine allows one, else under a machine-wide lock on that port.
# Skipped (77) when the tools are missing.
set -u

for werkzeug in gnome-keyring-daemon dbus-run-session dbus-send secret-tool timeout openssl python3 flock; do
  command -v "$werkzeug" >/dev/null || { echo "skipped: $werkzeug is missing"; exit 77; }
done

programm=${KORVANE_TESTCLI:-}
if [ -z "$programm" ] && [ -x "$PWD/korvane-cli-cloudtest" ]; then programm=$PWD/korvane-cli-cloudtest; fi
if [ -z "$programm" ] || [ ! -x "$programm" ]; then
  echo "korvane-cli-cloudtest not found; set KORVANE_TESTCLI" >&2
  exit 1
fi
quellen=${KORVANE_QUELLORDNER:-$(cd "$(dirname "$0")/../.." && pwd)}
hier=$(cd "$(dirname "$0")" && pwd)

if [ -z "${KORVANE_NETZRAUM:-}" ] && command -v unshare >/dev/null && command -v ip >/dev/null &&
    unshare -n ip link set lo up 2>/dev/null; then
  exec unshare -n env KORVANE_NETZRAUM=1 bash -c 'ip link set lo up && exec bash "$0"' "$0"
fi

w=$(mktemp -d)
trap 'rm -rf "$w"' EXIT
mkdir -p "$w/home" "$w/run"
chmod 700 "$w/run"

# The keyring in a private D-Bus session: tests/server/schluesselbund.sh.
lauf() {
  env -i PATH="$PATH" HOME="$w/home" XDG_RUNTIME_DIR="$w/run" \
    ASAN_OPTIONS="${ASAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" TSAN_OPTIONS="${TSAN_OPTIONS:-}" \
    timeout 240 bash "$hier/../server/schluesselbund.sh" "$w/daemon.log" \
    python3 "$hier/anmelden_e2e.py" "$programm" "$quellen"
}

if [ -n "${KORVANE_NETZRAUM:-}" ]; then
  lauf
else
  # Shared by every checkout on this machine that runs this test.
  exec 9>"${TMPDIR:-/tmp}/korvane-anmeldeport.lock"
  flock -w 240 9 || { echo "the sign-in port lock was not free in time"; exit 1; }
  lauf
fi
