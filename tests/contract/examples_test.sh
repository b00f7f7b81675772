#!/usr/bin/env bash
# The contract's examples against the program behind the demo's lighttpd,
# answering from the sample key file. Inputs from CTest: TESSIVO_CGI,
# TESSIVO_DEVICEINFO, optionally STACK_NSS_WRAPPER.
set -uo pipefail
dir=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../../scripts/lib/stack.sh
source "$dir/../../scripts/lib/stack.sh"
stack_start_for_test "$dir/../../platform/deviceinfo/deviceinfo.conf" || exit 1
"$dir/examples_test.py" "$dir/../../docs/openapi.yaml" "${STACK_URL[operator]}" \
  "$STACK_OPERATOR_USER" "$STACK_OPERATOR_PASSWORD"
