#!/usr/bin/env bash
# Lints the API document with the pinned @redocly/cli and the rules in redocly.yaml.
#
#   bash document_lint.sh build/dev/services/kelvane/tests/openapi_document ARTIFACT_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
redocly="$here/../../../../node_modules/.bin/redocly"
if [ ! -x "$redocly" ]; then
  echo "$redocly is missing: run scripts/install-deps (npm ci)" >&2
  exit 1
fi
mkdir -p "$2"
"$1" >"$2/openapi.json"
# No telemetry, no update check: the lint runs offline.
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true
"$redocly" lint --config "$here/redocly.yaml" --format stylish "$2/openapi.json"
