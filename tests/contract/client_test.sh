#!/usr/bin/env bash
# The typed client of docs/openapi.yaml behind one web server: its types
# generated from the contract by openapi-typescript, the client checked by
# tsc --strict, then run against both levels, with AllowAnonymous true and
# then false; every reply it gets is checked against the contract too.
# Usage: client_test.sh SERVER   (inputs from CTest: TESSIVO_CGI,
# TESSIVO_DEVICEINFO, optionally STACK_NSS_WRAPPER)
set -uo pipefail
dir=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$dir/../.." && pwd)
tools=$root/tools/openapi/node_modules
# shellcheck source-path=SCRIPTDIR source=../../scripts/lib/stack.sh
source "$root/scripts/lib/stack.sh"

STACK_SERVER=${1:?usage: client_test.sh SERVER}
if [[ $STACK_SERVER != lighttpd* ]] && ((EUID != 0)); then
  echo "skipped: $STACK_SERVER drops the program to a group, which takes root"
  exit 77
fi
if [[ ! -x $tools/.bin/openapi-typescript || ! -x $tools/.bin/tsc ]]; then
  echo "The OpenAPI tools are not installed in tools/openapi: run scripts/setup test" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tessivo-client.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$dir/client/client.mts" "$dir/client/tsconfig.json" "$work/"
ln -s "$tools" "$work/node_modules"
# From the work directory, where no Redocly configuration applies: the
# contract's own lint is lint.sh's.
(cd "$work" && "$tools/.bin/openapi-typescript" "$root/docs/openapi.yaml" -o api.ts >/dev/null) || exit 1
"$tools/.bin/tsc" -p "$work" || { echo "FAIL the client does not pass tsc --strict"; exit 1; }
python3 -c 'import json, sys, yaml; json.dump(yaml.safe_load(open(sys.argv[1], encoding="utf-8")), sys.stdout)' \
  "$root/docs/openapi.yaml" >"$work/openapi.json" || exit 1
echo "ok   the client passes tsc --strict"

stack_start_for_test "$root/platform/deviceinfo/deviceinfo.conf" "rm -rf '$work'" || exit 1
login=()
((STACK_OPERATOR_AUTH)) && login=("$STACK_OPERATOR_USER:$STACK_OPERATOR_PASSWORD")
client() {
  node "$work/out/client.mjs" "$dir/check_reply.py" "$root/docs/openapi.yaml" "$work/openapi.json" "$1" \
    "${STACK_URL[anonymous]}" "${STACK_URL[operator]}" "${login[@]}"
}
failed=0
client open || failed=1
sed 's/^AllowAnonymous=true$/AllowAnonymous=false/' "$STACK_KEY_FILE" >"$STACK_DIR/closed.conf"
stack_start_service "$STACK_DIR/closed.conf" || exit 1
client closed || failed=1
exit "$failed"
