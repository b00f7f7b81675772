#!/usr/bin/env bash
# The program and the stand-in service behind one web server, an anonymous
# and an operator instance, started once for all the checks: check.py reads
# every reply with a strict HTTP/1.1 parser; curl confirms the statuses.
# Usage: interop_test.sh SERVER   (inputs from CTest: TESSIVO_CGI,
# TESSIVO_DEVICEINFO, optionally STACK_NSS_WRAPPER)
set -uo pipefail
INTEROP_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=SCRIPTDIR/../../scripts/lib/stack.sh
source "$INTEROP_DIR/../../scripts/lib/stack.sh"

STACK_SERVER=${1:?usage: interop_test.sh SERVER}
# Bodies over the program's cap must reach it.
STACK_LIGHTTPD_MAX_REQUEST_KB=16384
# The servers drop their CGI children to a group: that takes root.
if ((EUID != 0)); then
  echo "skipped: the interoperability suite runs as root"
  exit 77
fi
# Debian 13 has no h2o: a server that its release lacks is skipped.
if [[ $STACK_SERVER == h2o-fastcgi ]] && ! command -v h2o >/dev/null &&
  ! apt-cache show --no-all-versions h2o >/dev/null 2>&1; then
  echo "skipped: this release has no h2o package"
  exit 77
fi
stack_start_for_test "$INTEROP_DIR/../web/deviceinfo.conf" || exit 1
credentials=()
((STACK_OPERATOR_AUTH)) && credentials=("$STACK_OPERATOR_USER:$STACK_OPERATOR_PASSWORD")
failed=0

python3 "$INTEROP_DIR/check.py" "$STACK_SERVER" open "${STACK_URL[anonymous]}" "${STACK_URL[operator]}" \
  "${credentials[@]}" || failed=1

# Crowds of hostile clients beside an honest one, behind each server in
# front of the program's own responder: check.py stops the stand-in service
# while they are there (a hung service) and continues it after, as the shell
# does once more should it have ended before.
crowds() {
  python3 "$INTEROP_DIR/check.py" "$1" crowds "$2" "${STACK_PID[service]}" || failed=1
  kill -CONT "${STACK_PID[service]}" 2>/dev/null
}
if [[ $STACK_SERVER == *-fastcgi ]]; then
  crowds "$STACK_SERVER" "${STACK_URL[anonymous]}"
fi
# nginx takes each body whole before it passes the request on: the crowds
# once more through one that streams bodies, to the same responder.
if [[ $STACK_SERVER == nginx-fastcgi ]]; then
  stack_start_server nginx-streaming streaming || exit 1
  crowds nginx-streaming "${STACK_URL[streaming]}"
fi

# curl's reading of the same replies: status and type of both levels.
curl_check() {
  local name=$1 expected=$2 got
  shift 2
  got=$(curl -sS --max-time 30 -o /dev/null -w '%{http_code} %{content_type}' "$@")
  if [[ $got == "$expected" ]]; then
    echo "ok   $STACK_SERVER curl $name"
  else
    echo "FAIL $STACK_SERVER curl $name: '$got', expected '$expected'"
    failed=1
  fi
}
operator_auth=()
((STACK_OPERATOR_AUTH)) && operator_auth=(-u "${credentials[0]}")
curl_check "anonymous versions" '200 application/json;charset=utf-8' \
  -d '{"apiVersion":"1.3","method":"getSupportedVersions"}' "${STACK_URL[anonymous]}"
curl_check "anonymous all properties" '401 application/json; charset=utf-8' \
  -d '{"apiVersion":"1.3","method":"getAllProperties"}' "${STACK_URL[anonymous]}"
curl_check "operator all properties" '200 application/json;charset=utf-8' "${operator_auth[@]}" \
  -d '{"apiVersion":"1.3","method":"getAllProperties"}' "${STACK_URL[operator]}"

# One Apache for both levels, in each form of the guide that keeps a
# worker per host name: each location must reach its own level's responder.
if [[ $STACK_SERVER == apache-fastcgi ]]; then
  for form in reuse proxypass; do
    stack_start_server "apache-shared-$form" shared || exit 1
    python3 "$INTEROP_DIR/check.py" "apache-shared-$form" shared "${STACK_URL[shared]}" \
      "${STACK_URL[shared]%/*}/operator/tessivo.cgi" || failed=1
  done
fi

sed 's/^AllowAnonymous=true$/AllowAnonymous=false/' "$STACK_KEY_FILE" >"$STACK_DIR/closed.conf"
stack_start_service "$STACK_DIR/closed.conf" || exit 1
python3 "$INTEROP_DIR/check.py" "$STACK_SERVER" closed "${STACK_URL[anonymous]}" "${STACK_URL[operator]}" \
  "${credentials[@]}" || failed=1

# Every process of the stack names its directory on its command line (the
# servers' children too): none may outlive stack_stop.
leftovers() {
  local file line
  LEFT=()
  for file in /proc/[0-9]*/cmdline; do
    line=$(tr '\0' ' ' 2>/dev/null <"$file") || continue
    [[ $line == *"$1"* ]] && LEFT+=("${file//[!0-9]/}: ${line:0:80}")
  done
  ((${#LEFT[@]} == 0))
}
dir=$STACK_DIR
stack_stop
for ((tries = 0; tries < 50; ++tries)); do
  leftovers "$dir" && break
  sleep 0.1
done
if ((${#LEFT[@]})); then
  echo "FAIL $STACK_SERVER: ${#LEFT[@]} processes outlived the stack, first: ${LEFT[0]}"
  failed=1
else
  echo "ok   $STACK_SERVER: no process outlived the stack"
fi
exit "$failed"
