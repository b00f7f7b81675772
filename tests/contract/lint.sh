#!/usr/bin/env bash
# Lints docs/openapi.yaml with Redocly CLI, pinned in tools/openapi and
# installed there by scripts/setup: the document must be valid OpenAPI 3.1,
# its examples must fit its schemas, and every warning counts as an error.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
redocly=$root/tools/openapi/node_modules/.bin/redocly
if [[ ! -x $redocly ]]; then
  echo "Redocly CLI is not installed in tools/openapi: run scripts/setup" >&2
  exit 1
fi
# No telemetry and no update check: the lint needs no network.
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true
echo "Redocly CLI $("$redocly" --version)"
"$redocly" lint --config "$root/tools/openapi/redocly.yaml" "$root/docs/openapi.yaml"
