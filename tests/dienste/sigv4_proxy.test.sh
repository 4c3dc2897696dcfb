#!/usr/bin/env bash
# The SigV4-verifying proxy in front of s3rver, checked against AWS's
# published signing examples (tests/server/s3/sigv4-proxy.test.js).
set -euo pipefail
wurzel=${KORVANE_QUELLORDNER:-$(cd "$(dirname "$0")/../.." && pwd)}
command -v node >/dev/null || { echo "node is missing: scripts/test installs it (nodejs)" >&2; exit 1; }
timeout 60 node "$wurzel/tests/server/s3/sigv4-proxy.test.js"
