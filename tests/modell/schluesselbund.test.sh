#!/usr/bin/env bash
# The credential store against a real Secret Service: gnome-keyring in a
# private D-Bus session, and no bus at all. The C++ side of each step is a
# test of test_modell that runs only when KORVANE_TEST_SCHLUESSELBUND names it.
# Skipped (77) when the tools are missing.
set -u

for werkzeug in gnome-keyring-daemon dbus-run-session dbus-send secret-tool timeout; do
  command -v "$werkzeug" >/dev/null || { echo "skipped: $werkzeug is missing"; exit 77; }
done

# CTest runs this script in the build folder of the tests, beside test_modell.
programm=${KORVANE_TEST_MODELL:-}
if [ -z "$programm" ]; then
  for kandidat in "$PWD/test_modell" "$(dirname "${KORVANE_CLI:-/fehlt/x}")/../tests/test_modell"; do
    if [ -x "$kandidat" ]; then programm=$kandidat; break; fi
  done
fi
if [ -z "$programm" ]; then
  echo "test_modell not found; set KORVANE_TEST_MODELL" >&2
  exit 1
fi
programm=$(cd "$(dirname "$programm")" && pwd)/$(basename "$programm")

w=$(mktemp -d)
trap 'rm -rf "$w"' EXIT
mkdir -p "$w/home" "$w/run"
chmod 700 "$w/run"
pfad=/usr/local/bin:/usr/bin:/bin

# 1. No session bus at all: every operation fails with "fehler.schluesselbund"
#    at once; the time-out only turns a hang into a failure.
start=$(date +%s%N)
env -i PATH="$pfad" HOME="$w/home" XDG_RUNTIME_DIR="$w/run" \
  timeout 20 "$programm" --gtest_filter='Systemschluesselbund.*' >"$w/ohne.txt" 2>&1
rc=$?
echo "without a session bus: $(( ($(date +%s%N) - start) / 1000000 )) ms for the whole program"
if [ $rc -ne 0 ]; then
  cat "$w/ohne.txt"
  echo "FAILED: without a session bus (exit $rc)"
  exit 1
fi

# 2. gnome-keyring in a private session (tests/server/schluesselbund.sh):
#    round trip, interplay with secret-tool, and a locked collection (no
#    prompt, no hang).
cat >"$w/innen.sh" <<'INNEN'
set -u
printf %s aussen-geheim | secret-tool store --label=aussen service KOR_VANE account von-aussen || exit 1
KORVANE_TEST_SCHLUESSELBUND=rundreise "$P" --gtest_filter='SchluesselbundEcht.Rundreise' || exit 1

wert=$(secret-tool lookup service KOR_VANE account 'korvane-probe#ziel')
if [ "$wert" != "Wert-ä🔑" ]; then
  echo "FAILED: secret-tool found '$wert' instead of the stored secret"
  exit 1
fi
if ! secret-tool search service KOR_VANE account 'korvane-probe#ziel' 2>&1 |
    grep -qx 'label = korvane-probe#ziel.KOR_VANE'; then
  echo "FAILED: the item does not carry the label korvane-probe#ziel.KOR_VANE"
  exit 1
fi

sammlung=$(dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
  org.freedesktop.Secret.Service.ReadAlias string:default | sed -n 's/.*object path "\(.*\)"/\1/p')
dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
  org.freedesktop.Secret.Service.Lock "array:objpath:$sammlung" >/dev/null || exit 1
KORVANE_TEST_SCHLUESSELBUND=gesperrt "$P" --gtest_filter='SchluesselbundEcht.Gesperrt' || exit 1
INNEN

env -i PATH="$pfad" HOME="$w/home" XDG_RUNTIME_DIR="$w/run" P="$programm" \
  timeout 120 bash "$(dirname "$0")/../server/schluesselbund.sh" "$w/daemon.log" bash "$w/innen.sh"
rc=$?
if [ $rc -ne 0 ]; then
  echo "FAILED: Secret Service round trip (exit $rc)"
  exit 1
fi
echo "ok"
