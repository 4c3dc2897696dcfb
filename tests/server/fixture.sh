#!/usr/bin/env bash
# One test server shared by the tests of a CTest run (a fixture):
#   fixture.sh starten ART ORDNER   starts it (starten.sh) and writes its
#                                   values to ORDNER/werte; the reason of a
#                                   failed start goes to ORDNER/fehler (and
#                                   this script still ends with 0)
#   fixture.sh stoppen ORDNER       stops it by its PIDs
# The server also stops when the process that ran "starten" (CTest) ends.
set -euo pipefail
hier=$(cd "$(dirname "$0")" && pwd)
case "$1" in
  starten)
    art=$2 ordner=$3
    # What an earlier run left (its servers ended with its CTest) goes.
    rm -rf "$ordner"
    mkdir -p "$ordner"
    beginn=$(date +%s.%N)
    # A server that does not start is no failure here: the tests that need
    # it fail, each with the reason from ORDNER/fehler, and the others run.
    if ! bash "$hier/starten.sh" "$art" "$ordner/server" "$PPID" >"$ordner/werte.neu" 2>"$ordner/fehler"; then
      [ -s "$ordner/fehler" ] || echo "starten.sh $art failed" >"$ordner/fehler"
      cat "$ordner/fehler"
      exit 0
    fi
    mv "$ordner/werte.neu" "$ordner/werte"
    echo "$art started in $(python3 -c "import time; print(round(time.time() - $beginn, 1))") s"
    ;;
  stoppen)
    ordner=$2
    [ -s "$ordner/werte" ] || exit 0
    read -r -a pids <<<"$(sed -n 's/^pids=//p' "$ordner/werte")"
    "$hier/stoppen.sh" "${pids[@]}"
    rm -f "$ordner/werte"
    ;;
  *) echo "usage: fixture.sh starten ART ORDNER | stoppen ORDNER" >&2; exit 2 ;;
esac
