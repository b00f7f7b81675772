# shellcheck shell=bash
# Shared by the web tests: the stack, requests through lighttpd with curl,
# and the comparison of replies. Inputs from CTest: TESSIVO_CGI,
# TESSIVO_DEVICEINFO, and optionally STACK_NSS_WRAPPER.
set -uo pipefail

WEB_TESTS_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../../scripts/lib/stack.sh
source "$WEB_TESTS_DIR/../../scripts/lib/stack.sh"

JSON_TYPE='application/json;charset=utf-8'
UNAUTHORIZED_TYPE='application/json; charset=utf-8'
PAGE_TYPE='text/html'
NOT_POST='{"apiVersion": "1.3", "error": {"code": 2002, "message": "HTTP request type not supported, Only POST supported"}}'
# shellcheck disable=SC2034 # used by web_test.sh
FAILED_QUERY='{"apiVersion": "1.3", "error": {"code": 8000, "message": "Failed to handle query"}}'
# shellcheck disable=SC2034 # used by web_test.sh
ANONYMOUS_OFF='{
  "apiVersion": "1.3",
  "error": {
    "code": 2001,
    "message": "Anonymous access has been turned off. "
  }
}'
FAILURES=0

web_setup() {
  contract_start
  stack_start_for_test "$WEB_TESTS_DIR/deviceinfo.conf" contract_stop || exit 1
  WORK=$STACK_DIR/test
  mkdir "$WORK"
}

pass() { echo "ok   $1"; }
fail() {
  echo "FAIL $1: $2"
  FAILURES=$((FAILURES + 1))
}

web_finish() {
  if ((FAILURES > 0)); then
    echo "$FAILURES failed"
    exit 1
  fi
  echo "all passed"
}

# Every reply of the program is checked against docs/openapi.yaml by one
# checker for the whole script (tests/contract/check_reply.py).
contract_start() {
  coproc CONTRACT { exec "$WEB_TESTS_DIR/../contract/check_reply.py" "$WEB_TESTS_DIR/../../docs/openapi.yaml"; }
}

contract_stop() {
  [[ -n ${CONTRACT_PID:-} ]] || return 0
  local pid=$CONTRACT_PID
  eval "exec ${CONTRACT[1]}>&-"
  wait "$pid" 2>/dev/null || true
}

# contract_fits STATUS CONTENT_TYPE BODY_FILE: succeeds when the reply fits
# the contract, else says why in CONTRACT_VERDICT. The web server's own pages
# (not JSON) and replies to HEAD (no body) are not the program's to check.
contract_fits() {
  CONTRACT_VERDICT=
  [[ $2 == application/json* ]] || return 0
  printf 'file %s %s\n%s\n' "$1" "$2" "$3" >&"${CONTRACT[1]}"
  read -r CONTRACT_VERDICT <&"${CONTRACT[0]}" || CONTRACT_VERDICT="the contract checker ended"
  [[ $CONTRACT_VERDICT == "ok "* ]]
}

# Writes an expected body: empty, "page:<status text>" for lighttpd's page
# (kept as that line), else the document and the line feed that ends it.
write_expected() {
  case $1 in
    '') : ;;
    *) printf '%s\n' "$1" ;;
  esac >"$2"
}

# The words of an HTML page without its markup, on one line.
page_text() {
  tr '\n' ' ' <"$1" | sed -e 's/<[^>]*>/ /g' -e 's/  */ /g' -e 's/^ //' -e 's/ $//'
}

# Whether the body in file $1 is the one that write_expected wrote to file
# $2. lighttpd's own pages are judged by meaning, not bytes: their markup
# differs between releases (XHTML in 1.4.69, HTML5 in 1.4.79), and what
# stays is an HTML page that says the status, as title and as heading.
# "page:" alone takes the status text from $3, the status line received.
body_matches() {
  local got=$1 expected status
  expected=$(head -c 200 "$2")
  if [[ $expected != page:* ]]; then
    cmp -s "$got" "$2"
    return
  fi
  status=${expected#page:}
  [[ -n $status ]] || status=$(cut -d' ' -f2- <<<"${3:-}")
  grep -qi '<html' "$got" && [[ $(page_text "$got") == "$status $status" ]]
}

# Callers: anonymous (the anonymous instance), operator (the operator
# instance with the password), stranger (the operator instance without one),
# impostor (the operator instance with a wrong one).
caller_curl_args() {
  case $1 in
    anonymous) CALLER_ARGS=("${STACK_URL[anonymous]}") ;;
    operator) CALLER_ARGS=(-u "$STACK_OPERATOR_USER:$STACK_OPERATOR_PASSWORD" "${STACK_URL[operator]}") ;;
    stranger) CALLER_ARGS=("${STACK_URL[operator]}") ;;
    impostor) CALLER_ARGS=(-u "$STACK_OPERATOR_USER:not-the-password" "${STACK_URL[operator]}") ;;
    *) echo "unknown caller $1" >&2; exit 2 ;;
  esac
}

# Body arguments: "" sends none, "@file" a file's bytes, else the text.
method_curl_args() {
  local method=$1 body=$2
  # --head, since curl would wait for the body that -X HEAD announces.
  [[ $method == HEAD ]] && METHOD_ARGS=(--head) || METHOD_ARGS=(-X "$method")
  if [[ $body == @* ]]; then
    METHOD_ARGS+=(--data-binary "$body")
  elif [[ -n $body ]]; then
    METHOD_ARGS+=(--data-binary "@-")
  fi
}

# check NAME CALLER METHOD BODY STATUS CONTENT_TYPE EXPECTED_BODY
check() {
  local name=$1 caller=$2 method=$3 body=$4 status=$5 type=$6 expected=$7 got
  caller_curl_args "$caller"
  method_curl_args "$method" "$body"
  write_expected "$expected" "$WORK/expected"
  got=$(printf '%s' "$body" | curl -sS --max-time 20 -o "$WORK/reply" \
    -w '%{http_code} %{content_type}' "${METHOD_ARGS[@]}" "${CALLER_ARGS[@]}")
  if [[ $got != "$status $type" ]]; then
    fail "$name" "status and type '$got', expected '$status $type'"
  elif ! body_matches "$WORK/reply" "$WORK/expected"; then
    fail "$name" "body differs: $(head -c 300 "$WORK/reply" | od -c | head -n 5)"
  elif [[ $method != HEAD ]] && ! contract_fits "$status" "$type" "$WORK/reply"; then
    fail "$name" "does not fit docs/openapi.yaml: $CONTRACT_VERDICT"
  else
    pass "$name"
  fi
}

# A request written byte by byte to the anonymous instance; the client ends
# its side after the request. Writes the reply to $WORK/raw.
raw_request() {
  local port=${STACK_URL[anonymous]#http://127.0.0.1:}
  port=${port%%/*}
  # shellcheck disable=SC2059 # the caller gives the format
  printf "$@" | socat -t 20 - "TCP:127.0.0.1:$port" >"$WORK/raw" 2>/dev/null
}

# raw_check NAME STATUS_LINE EXPECTED_BODY FORMAT [ARGS...]; an empty status
# line expects the connection to close without any reply. STATUS_LINE may
# list the lines that lighttpd releases differ on, separated by "|".
raw_check() {
  local name=$1 status=$2 expected=$3 got
  shift 3
  raw_request "$@"
  if [[ -z $status ]]; then
    if [[ -s $WORK/raw ]]; then
      fail "$name" "expected no reply, got '$(head -n 1 "$WORK/raw")'"
    else
      pass "$name"
    fi
    return
  fi
  got=$(head -n 1 "$WORK/raw" | tr -d '\r')
  write_expected "$expected" "$WORK/expected"
  sed '1,/^\r$/d' "$WORK/raw" >"$WORK/raw.body"
  local type
  type=$(sed -n '1,/^\r$/s/^Content-Type: *\([^\r]*\)\r$/\1/ip' "$WORK/raw")
  read -r _ code _ <<<"$got"
  if [[ "|$status|" != *"|$got|"* ]]; then
    fail "$name" "status line '$got', expected '$status'"
  elif ! body_matches "$WORK/raw.body" "$WORK/expected" "$got"; then
    fail "$name" "body differs: $(head -c 300 "$WORK/raw.body")"
  elif [[ $1 != HEAD\ * ]] && ! contract_fits "$code" "$type" "$WORK/raw.body"; then
    fail "$name" "does not fit docs/openapi.yaml: $CONTRACT_VERDICT"
  else
    pass "$name"
  fi
}

# Request kinds for the bursts, both callers, mixed methods:
# name|caller|method|body|status|content type|expected body
MIXED_KINDS=(
  'versions|anonymous|POST|{"apiVersion":"1.3","method":"getSupportedVersions"}|200|'"$JSON_TYPE"'|{"data": {"apiVersions": ["1.3"]}}'
  'unrestricted|anonymous|POST|{"apiVersion":"1.3","context":"burst","method":"getAllUnrestrictedProperties"}|200|'"$JSON_TYPE"'|{"apiVersion": "1.3", "data": {"propertyList": {"Brand": "Quillon", "ProdFullName": "Quillon Capteur « Été »", "SerialNumber": "QX210A0001234", "Version": "4.2.1"}}, "context": "burst"}'
  'refused|anonymous|POST|{"apiVersion":"1.3","method":"getAllProperties"}|401|'"$UNAUTHORIZED_TYPE"'|'
  'all|operator|POST|{"apiVersion":"1.3","method":"getAllProperties"}|200|'"$JSON_TYPE"'|{"apiVersion": "1.3", "data": {"propertyList": {"Brand": "Quillon", "MacAddress": "02:00:5E:10:00:01", "ProdFullName": "Quillon Capteur « Été »", "SerialNumber": "QX210A0001234", "Version": "4.2.1"}}}'
  'chosen|operator|POST|{"apiVersion":"1.3","method":"getProperties","params":{"propertyList":["SerialNumber","MacAddress"]}}|200|'"$JSON_TYPE"'|{"apiVersion": "1.3", "data": {"propertyList": {"SerialNumber": "QX210A0001234", "MacAddress": "02:00:5E:10:00:01"}}}'
  'unknown-name|operator|POST|{"apiVersion":"1.3","context":"n","method":"getProperties","params":{"propertyList":["Nope"]}}|200|'"$JSON_TYPE"'|{"apiVersion": "1.3", "error": {"code": 1000, "message": "Unknown property '"'Nope'"'"}, "context": "n"}'
  'get|anonymous|GET||200|'"$JSON_TYPE"'|'"$NOT_POST"
  'delete|operator|DELETE|{"apiVersion":"1.3","method":"getAllProperties"}|200|'"$JSON_TYPE"'|'"$NOT_POST"
  'old-version|anonymous|POST|{"apiVersion":"2.0","context":"v","method":"getAllProperties"}|200|'"$JSON_TYPE"'|{"apiVersion": "1.3", "error": {"code": 2003, "message": "Unsupported API version '"'2.0'"'. Supported version: 1.3"}, "context": "v"}'
  'stranger|stranger|POST|{"apiVersion":"1.3","method":"getAllProperties"}|401|'"$PAGE_TYPE"'|page:401 Unauthorized'
)

# One curl, COUNT transfers at most PARALLEL at a time, kinds in turn.
# Sets BURST_WRONG (replies not as expected) and BURST_LOST (transfers with
# no result); fails when either is not 0. Results stay in $WORK/burst.
burst() {
  local count=$1 parallel=$2 index kind name caller method body status type expected
  local dir=$WORK/burst
  rm -rf "$dir"
  mkdir -p "$dir/expected" "$dir/out"
  for ((kind = 0; kind < ${#MIXED_KINDS[@]}; ++kind)); do
    IFS='|' read -r name caller method body status type expected <<<"${MIXED_KINDS[kind]}"
    printf '%s' "$body" >"$dir/expected/$kind.request"
    write_expected "$expected" "$dir/expected/$kind.body"
    echo "$status $type" >"$dir/expected/$kind.status"
  done
  for ((index = 0; index < count; ++index)); do
    ((index > 0)) && echo next
    kind=$((index % ${#MIXED_KINDS[@]}))
    IFS='|' read -r name caller method body status type expected <<<"${MIXED_KINDS[kind]}"
    caller_curl_args "$caller"
    printf 'url = "%s"\n' "${CALLER_ARGS[-1]}"
    ((${#CALLER_ARGS[@]} == 3)) && printf 'user = "%s"\n' "${CALLER_ARGS[1]}"
    [[ $method == GET ]] || printf 'request = "%s"\n' "$method"
    [[ -n $body ]] && printf 'data-binary = "@%s"\n' "$dir/expected/$kind.request"
    printf 'output = "%s"\nwrite-out = "%s %s %%{http_code} %%{content_type}\\n"\nmax-time = 30\n' \
      "$dir/out/$index" "$index" "$kind"
  done >"$dir/curl.config"
  curl -sS --no-progress-meter --parallel --parallel-immediate --parallel-max "$parallel" -K "$dir/curl.config" \
    >"$dir/results" 2>"$dir/curl.err"
  local got answered=0
  BURST_WRONG=0
  while read -r index kind got; do
    answered=$((answered + 1))
    if [[ "$got" != "$(<"$dir/expected/$kind.status")" ]] ||
      ! body_matches "$dir/out/$index" "$dir/expected/$kind.body"; then
      ((BURST_WRONG++ < 5)) && echo "  wrong reply $index (${MIXED_KINDS[kind]%%|*}): $got" >&2
    elif ! contract_fits "${got%% *}" "${got#* }" "$dir/out/$index"; then
      ((BURST_WRONG++ < 5)) && echo "  reply $index does not fit docs/openapi.yaml: $CONTRACT_VERDICT" >&2
    fi
  done <"$dir/results"
  BURST_LOST=$((count - answered))
  ((BURST_WRONG == 0 && BURST_LOST == 0))
}
