#!/usr/bin/env bash
# The device information page in headless Chromium, served by the demo's
# two lighttpd instances: with AllowAnonymous on and off, without the
# service, and with the web server gone. Inputs from CTest: TESSIVO_CGI,
# TESSIVO_DEVICEINFO, optionally STACK_NSS_WRAPPER, TESSIVO_SCREENSHOT and
# TESSIVO_SCREENSHOT_DIR (device_page_test.py).
set -uo pipefail
BROWSER_TESTS_DIR=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../../scripts/lib/stack.sh
source "$BROWSER_TESTS_DIR/../../scripts/lib/stack.sh"

stack_start_for_test "$BROWSER_TESTS_DIR/../../platform/deviceinfo/deviceinfo.conf" || exit 1

failed=0
echo "# what the web servers serve"
# URL path|status|Content-Type, asked from both instances.
served=(
  '/device-page.html|200|text/html; charset=utf-8'
  '/device-page.js|200|text/javascript; charset=utf-8'
  '/device-page.css|200|text/css; charset=utf-8'
  '/device-page.html.orig|403|text/html'
  '/index.html|403|text/html'
  '/|403|text/html'
)
for entry in "${served[@]}"; do
  IFS='|' read -r path status type <<<"$entry"
  for url in "${STACK_URL[anonymous]%/*}" "${STACK_URL[operator]%/*}"; do
    got=$(curl -sS -o /dev/null -w '%{http_code}|%{content_type}'       -u "$STACK_OPERATOR_USER:$STACK_OPERATOR_PASSWORD" "$url$path")
    if [[ $got == "$status|$type" ]]; then
      echo "ok   $url$path: $status $type"
    else
      echo "FAIL $url$path: got '$got', expected '$status|$type'"
      failed=$((failed + 1))
    fi
  done
done
# browse STATE: the page's checks in that state of the stack.
browse() {
  echo "# $1"
  ANONYMOUS_PAGE=${STACK_URL[anonymous]%/*}/device-page.html \
    OPERATOR_PAGE=${STACK_URL[operator]%/*}/device-page.html \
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
  echo "browser: $failed failed (files served, or states of the page)"
  exit 1
fi
