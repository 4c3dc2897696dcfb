#!/usr/bin/env bash
# The README's demo, with the binary of this build.
set -euo pipefail
KORVANE_DEMO_AUFRAEUMEN=1 KORVANE_CLI="$KORVANE_CLI" "$KORVANE_QUELLORDNER/scripts/demo"
