#!/usr/bin/env bash
# The device information page in headless Chromium, served by the demo's
# two lighttpd instances: with AllowAnonymous on and off, without the
# service, and with the web server gone. Inputs from CTest: TESSIVO_CGI,
# TESSIVO_DEVICEINFO, optionally STACK_NSS_WRAPPER and TESSIVO_SCREENSHOT.
set -uo pipefail
BROWSER_TESTS_DIR=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../../scripts/lib/stack.sh
source "$BROWSER_TESTS_DIR/../../scripts/lib/stack.sh"

STACK_CGI=${TESSIVO_CGI:?} STACK_SERVICE=${TESSIVO_DEVICEINFO:?}
STACK_KEY_FILE=$BROWSER_TESTS_DIR/../../platform/deviceinfo/deviceinfo.conf
trap stack_stop EXIT
trap 'exit 130' INT TERM
stack_start || exit 1

failed=0
# browse STATE: the page's checks in that state of the stack.
browse() {
  echo "# $1"
  ANONYMOUS_PAGE=${STACK_ANONYMOUS_URL%/*}/device-page.html \
    OPERATOR_PAGE=${STACK_OPERATOR_URL%/*}/device-page.html \
    OPERATOR_USER=$STACK_OPERATOR_USER OPERATOR_PASSWORD=$STACK_OPERATOR_PASSWORD \
    KEY_FILE=$STACK_KEY_FILE ANONYMOUS_SERVER_PID=${STACK_PID[lighttpd.anonymous]} \
    "$BROWSER_TESTS_DIR/device_page_test.py" "$1" || failed=$((failed + 1))
}

browse open
sed 's/^AllowAnonymous=true$/AllowAnonymous=false/' "$STACK_KEY_FILE" >"$STACK_DIR/closed.conf"
stack_start_service "$STACK_DIR/closed.conf" || exit 1
browse closed
stack_stop_service
browse no-service
stack_start_service "$STACK_KEY_FILE" || exit 1
# The test ends the anonymous lighttpd; stack_stop reaps it.
browse no-server

if ((failed > 0)); then
  echo "browser: $failed of 4 states failed"
  exit 1
fi
