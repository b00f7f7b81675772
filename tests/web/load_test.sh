#!/usr/bin/env bash
# A load run through lighttpd: thousands of mixed requests from both callers,
# 64 at a time. Every reply must be right, none lost, no CGI child left
# behind, and the long-lived processes must not grow with the requests.
source "$(dirname "$0")/common.sh"
web_setup

REQUESTS=${LOAD_REQUESTS:-4000}
PARALLEL=64
# Growth allowed per long-lived process over the run: a leak of some 130
# bytes or more per request exceeds it.
RSS_SLACK_KB=512
LONG_LIVED=(lighttpd.anonymous lighttpd.operator service bus)

rss_kb() {
  local key value
  while read -r key value _; do
    [[ $key == VmRSS: ]] && { echo "$value"; return; }
  done <"/proc/$1/status"
  echo 0
}

declare -A rss_before rss_after
# Buffers and connection pools settle in the warm-up.
burst 1000 "$PARALLEL" || fail "warm-up" "$BURST_WRONG wrong, $BURST_LOST lost"
for name in "${LONG_LIVED[@]}"; do
  rss_before[$name]=$(rss_kb "${STACK_PID[$name]}")
done

started=$(date +%s%N)
if burst "$REQUESTS" "$PARALLEL"; then
  pass "$REQUESTS mixed requests, $PARALLEL at a time, all answered right"
else
  fail "$REQUESTS mixed requests, $PARALLEL at a time, all answered right" \
    "$BURST_WRONG wrong, $BURST_LOST lost"
fi
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
echo "  $REQUESTS requests in $elapsed_ms ms: $((REQUESTS * 1000 / (elapsed_ms > 0 ? elapsed_ms : 1))) per second"

# Children of the web servers, running or not yet reaped.
cgi_children() {
  local stat rest ppid name found=0
  for stat in /proc/[0-9]*/stat; do
    { read -r rest <"$stat"; } 2>/dev/null || continue
    rest=${rest##*) }
    read -r _ ppid _ <<<"$rest"
    for name in lighttpd.anonymous lighttpd.operator; do
      [[ $ppid == "${STACK_PID[$name]}" ]] && found=$((found + 1))
    done
  done
  echo "$found"
}
for ((tries = 0; tries < 40; ++tries)); do
  left=$(cgi_children)
  ((left == 0)) && break
  sleep 0.05
done
if ((left == 0)); then
  pass "no CGI child is left behind"
else
  fail "no CGI child is left behind" "$left remain"
fi

for name in "${LONG_LIVED[@]}"; do
  if ! process_alive "${STACK_PID[$name]}"; then
    fail "$name survives the load" "it ended"
    continue
  fi
  rss_after[$name]=$(rss_kb "${STACK_PID[$name]}")
  growth=$((rss_after[$name] - rss_before[$name]))
  echo "  $name RSS ${rss_before[$name]} kB -> ${rss_after[$name]} kB"
  if ((growth <= RSS_SLACK_KB)); then
    pass "$name does not grow with the requests"
  else
    fail "$name does not grow with the requests" "grew by $growth kB over $REQUESTS requests"
  fi
done

# One request's peak memory, the program run as mod_cgi runs it; whoever we
# are, we are an anonymous caller here.
body='{"apiVersion":"1.3","method":"getAllUnrestrictedProperties"}'
peak=$(printf '%s' "$body" | env -i REQUEST_METHOD=POST CONTENT_LENGTH=${#body} GATEWAY_INTERFACE=CGI/1.1 \
  LD_PRELOAD="$STACK_NSS_WRAPPER" NSS_WRAPPER_PASSWD="$STACK_DIR/passwd" \
  NSS_WRAPPER_GROUP="$STACK_DIR/group.anonymous" DBUS_SYSTEM_BUS_ADDRESS="$STACK_BUS_ADDRESS" \
  OV_LOG_SOCKET="$STACK_DIR/log.socket" \
  /usr/bin/time -f '%M' -o "$WORK/peak" "$STACK_DIR/www/tessivo.cgi" >/dev/null && cat "$WORK/peak")
echo "  tessivo.cgi peak RSS for getAllUnrestrictedProperties: ${peak:-?} kB"

web_finish
