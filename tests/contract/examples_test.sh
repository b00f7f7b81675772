#!/usr/bin/env bash
# The contract's examples against the program behind the demo's lighttpd,
# answering from the sample key file. Inputs from CTest: TESSIVO_CGI,
# TESSIVO_DEVICEINFO, optionally STACK_NSS_WRAPPER.
set -uo pipefail
dir=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../../scripts/lib/stack.sh
source "$dir/../../scripts/lib/stack.sh"
STACK_CGI=${TESSIVO_CGI:?} STACK_SERVICE=${TESSIVO_DEVICEINFO:?}
STACK_KEY_FILE=$dir/../../platform/deviceinfo/deviceinfo.conf
trap stack_stop EXIT
trap 'exit 130' INT TERM
stack_start || exit 1
"$dir/examples_test.py" "$dir/../../docs/openapi.yaml" "$STACK_OPERATOR_URL" \
  "$STACK_OPERATOR_USER" "$STACK_OPERATOR_PASSWORD"
