#!/usr/bin/env bash
# The program behind lighttpd: statuses, header and bodies byte for byte for
# both callers, hostile HTTP input, and a burst of concurrent requests.
source "$(dirname "$0")/common.sh"
web_setup

versions='{"apiVersion":"1.3","context":"c","method":"getSupportedVersions"}'
all='{"apiVersion":"1.3","method":"getAllProperties"}'
unrestricted='{"apiVersion":"1.3","method":"getAllUnrestrictedProperties"}'
chosen='{"apiVersion":"1.3","method":"getProperties","params":{"propertyList":["SerialNumber","Brand"]}}'
versions_reply='{"data": {"apiVersions": ["1.3"]}, "context": "c"}'
unrestricted_reply='{"apiVersion": "1.3", "data": {"propertyList": {"Brand": "Quillon", "ProdFullName": "Quillon Capteur « Été »", "SerialNumber": "QX210A0001234", "Version": "4.2.1"}}}'
all_reply='{"apiVersion": "1.3", "data": {"propertyList": {"Brand": "Quillon", "MacAddress": "02:00:5E:10:00:01", "ProdFullName": "Quillon Capteur « Été »", "SerialNumber": "QX210A0001234", "Version": "4.2.1"}}}'
chosen_reply='{"apiVersion": "1.3", "data": {"propertyList": {"SerialNumber": "QX210A0001234", "Brand": "Quillon"}}}'

echo "# access levels"
check "anonymous gets the supported versions" anonymous POST "$versions" 200 "$JSON_TYPE" "$versions_reply"
check "operator gets the supported versions" operator POST "$versions" 200 "$JSON_TYPE" "$versions_reply"
check "anonymous gets the unrestricted properties" anonymous POST "$unrestricted" 200 "$JSON_TYPE" "$unrestricted_reply"
check "operator's unrestricted properties are filtered too" operator POST "$unrestricted" 200 "$JSON_TYPE" "$unrestricted_reply"
check "anonymous getAllProperties is refused without body" anonymous POST "$all" 401 "$UNAUTHORIZED_TYPE" ""
check "anonymous getProperties is refused without body" anonymous POST "$chosen" 401 "$UNAUTHORIZED_TYPE" ""
check "operator gets all properties" operator POST "$all" 200 "$JSON_TYPE" "$all_reply"
check "operator gets chosen properties in the order asked" operator POST "$chosen" 200 "$JSON_TYPE" "$chosen_reply"
check "operator's unknown property name is the service's refusal" operator POST \
  '{"apiVersion":"1.3","method":"getProperties","params":{"propertyList":["Nope"]}}' 200 "$JSON_TYPE" \
  '{"apiVersion": "1.3", "error": {"code": 1000, "message": "Unknown property '"'Nope'"'"}}'
check "an unsupported version is an error reply" anonymous POST \
  '{"apiVersion":"2.0","method":"getAllProperties"}' 200 "$JSON_TYPE" \
  '{"apiVersion": "1.3", "error": {"code": 2003, "message": "Unsupported API version '"'2.0'"'. Supported version: 1.3"}}'
check "without the password lighttpd refuses before the program" stranger POST "$all" 401 "$PAGE_TYPE" "page:401 Unauthorized"
check "with a wrong password lighttpd refuses before the program" impostor POST "$all" 401 "$PAGE_TYPE" "page:401 Unauthorized"

echo "# header blocks"
curl -sS -o /dev/null -D "$WORK/headers" --data-binary "$all" "${STACK_URL[anonymous]}"
tr -d '\r' <"$WORK/headers" >"$WORK/headers.lf"
if head -n 1 "$WORK/headers.lf" | grep -qx 'HTTP/1.1 401 Unauthorized' &&
  grep -qx 'Content-Length: 0' "$WORK/headers.lf" && ! grep -qi '^Status:' "$WORK/headers.lf"; then
  pass "the program's Status line becomes the HTTP status, not a header"
else
  fail "the program's Status line becomes the HTTP status, not a header" "$(cat "$WORK/headers.lf")"
fi
curl -sS -o /dev/null -D "$WORK/headers" --data-binary "$all" "${STACK_URL[operator]}"
if grep -q '^WWW-Authenticate: Basic realm="Tessivo operator"' "$WORK/headers"; then
  pass "the operator instance asks for basic authentication"
else
  fail "the operator instance asks for basic authentication" "$(cat "$WORK/headers")"
fi

echo "# request methods"
for method in GET PUT DELETE OPTIONS PATCH TRACE; do
  check "$method is answered 2002 by the program" anonymous "$method" "" 200 "$JSON_TYPE" "$NOT_POST"
done
for method in PUT DELETE OPTIONS PATCH TRACE; do
  check "$method with a JSON body is still 2002" operator "$method" "$versions" 200 "$JSON_TYPE" "$NOT_POST"
done
raw_check "HEAD reaches the program; lighttpd drops the body" "HTTP/1.1 200 OK" "" \
  'HEAD /tessivo.cgi HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n'
if grep -qx "Content-Length: $((${#NOT_POST} + 1))"$'\r' "$WORK/raw"; then
  pass "HEAD's length is that of the 2002 reply"
else
  fail "HEAD's length is that of the 2002 reply" "$(cat "$WORK/raw")"
fi
raw_check "GET with a body is lighttpd's 400" "HTTP/1.1 400 Bad Request" "page:400 Bad Request" \
  'GET /tessivo.cgi HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s' ${#versions} "$versions"
raw_check "HEAD with a body is lighttpd's 400" "HTTP/1.1 400 Bad Request" "" \
  'HEAD /tessivo.cgi HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s' ${#versions} "$versions"
raw_check "CONNECT is lighttpd's 405" "HTTP/1.1 405 Method Not Allowed" "page:405 Method Not Allowed" \
  'CONNECT /tessivo.cgi HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n'
raw_check "an unknown method is lighttpd's 501" "HTTP/1.1 501 Not Implemented" "page:501 Not Implemented" \
  'FETCH /tessivo.cgi HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n'

echo "# Content-Length and framing"
# A POST with the given header lines (each ending in CR LF) and body.
post='POST /tessivo.cgi HTTP/1.1\r\nHost: t\r\nConnection: close\r\n%s\r\n%s'
raw_check "a short Content-Length cuts the body" "HTTP/1.1 200 OK" \
  '{"apiVersion": "1.3", "error": {"code": 4000, "message": "JSON syntax error on line 1: premature end of input near '"'\\\"apiVersi'"'"}}' \
  "$post" $'Content-Length: 10\r\n' "$versions"
raw_check "a long Content-Length, then the client ends: no reply" "" "" \
  "$post" $'Content-Length: 500\r\n' "$versions"
for length in -5 99999999999999999999 12abc; do
  raw_check "Content-Length '$length' is lighttpd's 400" "HTTP/1.1 400 Bad Request" "page:400 Bad Request" \
    "$post" "Content-Length: $length"$'\r\n' "$versions"
done
raw_check "two Content-Lengths are lighttpd's 400" "HTTP/1.1 400 Bad Request" "page:400 Bad Request" \
  "$post" $'Content-Length: 5\r\nContent-Length: 6\r\n' "$versions"
# lighttpd 1.4.69 answers 411 here, 1.4.79 400: either way, not the program.
raw_check "an empty Content-Length is lighttpd's 411 or 400" \
  "HTTP/1.1 411 Length Required|HTTP/1.1 400 Bad Request" "page:" \
  "$post" $'Content-Length: \r\n' "$versions"
raw_check "no Content-Length is lighttpd's 411" "HTTP/1.1 411 Length Required" "page:411 Length Required" \
  "$post" "" "$versions"
raw_check "an HTTP/1.0 POST without Content-Length is lighttpd's 411" "HTTP/1.0 411 Length Required" \
  "page:411 Length Required" 'POST /tessivo.cgi HTTP/1.0\r\n\r\n%s' "$versions"
raw_check "Content-Length 0 reaches the program as empty text" "HTTP/1.1 200 OK" \
  '{"apiVersion": "1.3", "error": {"code": 4000, "message": "JSON syntax error on line 1: '"'[' or '{'"' expected near end of file"}}' \
  "$post" $'Content-Length: 0\r\n' ""
raw_check "a chunked body reaches the program whole" "HTTP/1.1 200 OK" "$versions_reply" \
  'POST /tessivo.cgi HTTP/1.1\r\nHost: t\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n%x\r\n%s\r\n0\r\n\r\n' \
  20 "${versions:0:20}" $((${#versions} - 20)) "${versions:20}"

echo "# large and malformed bodies"
head -c $((1024 * 1024)) /dev/zero | tr '\0' ' ' >"$WORK/1MiB"
head -c $((1024 * 1024 + 1)) /dev/zero | tr '\0' ' ' >"$WORK/1MiB+1"
head -c $((6 * 1024 * 1024)) /dev/zero | tr '\0' ' ' >"$WORK/6MiB"
check "a body of 1 MiB reaches the program" anonymous POST "@$WORK/1MiB" 200 "$JSON_TYPE" \
  '{"apiVersion": "1.3", "error": {"code": 4000, "message": "JSON syntax error on line 1: '"'[' or '{'"' expected near end of file"}}'
check "a byte more is lighttpd's 413" anonymous POST "@$WORK/1MiB+1" 413 "$PAGE_TYPE" "page:413 Payload Too Large"
check "6 MiB is lighttpd's 413" operator POST "@$WORK/6MiB" 413 "$PAGE_TYPE" "page:413 Payload Too Large"
got=$(curl -sS -o "$WORK/reply" -w '%{http_code}' -H 'Transfer-Encoding: chunked' \
  --data-binary "@$WORK/6MiB" "${STACK_URL[anonymous]}")
if [[ $got == 413 ]]; then
  pass "6 MiB chunked is lighttpd's 413"
else
  fail "6 MiB chunked is lighttpd's 413" "status $got"
fi
printf '{"apiVersion":"1.3","context":"\xff\xfe","method":"getSupportedVersions"}' >"$WORK/latin"
check "invalid UTF-8 is a syntax error" anonymous POST "@$WORK/latin" 200 "$JSON_TYPE" \
  '{"apiVersion": "1.3", "error": {"code": 4000, "message": "JSON syntax error on line 1: unable to decode byte 0xff near '"'\\\"'"'"}}'
printf '{"apiVersion":"1.3",\0"method":"getSupportedVersions"}' >"$WORK/nul"
check "a NUL byte fails the read" operator POST "@$WORK/nul" 200 "$JSON_TYPE" "$FAILED_QUERY"
{ head -c 100000 /dev/zero | tr '\0' '['; head -c 100000 /dev/zero | tr '\0' ']'; } >"$WORK/deep"
check "JSON nested 100 000 deep hits the parser's depth limit" anonymous POST "@$WORK/deep" 200 "$JSON_TYPE" \
  '{"apiVersion": "1.3", "error": {"code": 4000, "message": "JSON syntax error on line 1: maximum parsing depth reached near '"'['"'"}}'

echo "# concurrency"
if burst 400 64; then
  pass "400 mixed requests, 64 at a time, all answered right"
else
  fail "400 mixed requests, 64 at a time, all answered right" "$BURST_WRONG wrong, $BURST_LOST lost"
fi

echo "# anonymous access turned off"
sed 's/^AllowAnonymous=true$/AllowAnonymous=false/' "$STACK_KEY_FILE" >"$WORK/closed.conf"
stack_start_service "$WORK/closed.conf" || exit 1
check "anonymous unrestricted properties are refused with the 2001 body" anonymous POST "$unrestricted" \
  401 "$UNAUTHORIZED_TYPE" "$ANONYMOUS_OFF"
check "operator still gets the unrestricted properties" operator POST "$unrestricted" 200 "$JSON_TYPE" "$unrestricted_reply"

echo "# service gone"
stack_stop_service
: >"$STACK_LOG"
curl -sS -o "$WORK/reply" -u "$STACK_OPERATOR_USER:$STACK_OPERATOR_PASSWORD" --data-binary "$all" "${STACK_URL[operator]}"
if grep -q '^{"apiVersion": "1.3", "error": {"code": 8000, "message": "DBus call failed: GDBus.Error:' "$WORK/reply"; then
  pass "without the service the operator gets 8000"
else
  fail "without the service the operator gets 8000" "$(cat "$WORK/reply")"
fi
for ((tries = 0; tries < 40; ++tries)); do
  grep -q 'tessivo.cgi\[[0-9]*\]: DBus call failed: ' "$STACK_LOG" && break
  sleep 0.05
done
if grep -q '^<11>.* tessivo.cgi\[[0-9]*\]: DBus call failed: GDBus.Error:' "$STACK_LOG"; then
  pass "the failure reaches the log socket at LOG_ERR"
else
  fail "the failure reaches the log socket at LOG_ERR" "log: $(cat "$STACK_LOG")"
fi

web_finish
