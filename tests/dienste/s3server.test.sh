#!/usr/bin/env bash
# The S3 test server answers as S3 does where plain s3rver does not
# (tests/server/s3/s3server.test.js).
set -euo pipefail
wurzel=${KORVANE_QUELLORDNER:-$(cd "$(dirname "$0")/../.." && pwd)}
command -v node >/dev/null || { echo "node is missing: scripts/test installs it (nodejs)" >&2; exit 1; }
[ -d "$wurzel/tests/server/s3/node_modules/s3rver" ] || { echo "s3rver is missing: scripts/test installs it (npm ci)" >&2; exit 77; }
NODE_OPTIONS=--openssl-legacy-provider timeout 60 node "$wurzel/tests/server/s3/s3server.test.js"
