#!/usr/bin/env bash
# A load run through lighttpd: thousands of mixed requests from both callers,
# 64 at a time. Every reply must be right, none lost, no CGI child left
# behind, the service must not grow with the requests nor the web servers
# and the bus once settled, and one request's peak memory stays bounded.
source "$(dirname "$0")/common.sh"
web_setup

REQUESTS=${LOAD_REQUESTS:-4000}
PARALLEL=64
BLOCK=1000
# Growth allowed per long-lived process: a leak of some 130 bytes or more per
# request exceeds it.
RSS_SLACK_KB=512
# The processes this project ships are judged over the whole run. The web
# servers and the bus, whose allocators settle in their own time and may
# grow by a step (lighttpd on Debian 13: 544 kB), only by a steady state:
# their steadiest block of requests after the first must grow by no more
# than its share of the slack. A leak grows every block, a step only one.
OURS=(service)
THEIRS=(lighttpd.anonymous lighttpd.operator bus)
BLOCK_SLACK_KB=$((RSS_SLACK_KB * BLOCK / REQUESTS))
# One request's peak memory: some 6 MB with GLib, jansson and the bus
# connection; a leak or a buffer that grows with the answer goes above.
PEAK_MAX_KB=16384

rss_kb() {
  local key value
  while read -r key value _; do
    [[ $key == VmRSS: ]] && { echo "$value"; return; }
  done <"/proc/$1/status"
  echo 0
}

declare -A rss_start rss_last steadiest growths
# Buffers and connection pools settle in the warm-up.
burst "$BLOCK" "$PARALLEL" || fail "warm-up" "$BURST_WRONG wrong, $BURST_LOST lost"
for name in "${OURS[@]}" "${THEIRS[@]}"; do
  rss_start[$name]=$(rss_kb "${STACK_PID[$name]}")
  rss_last[$name]=${rss_start[$name]}
done

started=$(date +%s%N)
wrong=0 lost=0
for ((sent = 0, block = 1; sent < REQUESTS; sent += BLOCK, ++block)); do
  count=$((REQUESTS - sent < BLOCK ? REQUESTS - sent : BLOCK))
  burst "$count" "$PARALLEL" || { wrong=$((wrong + BURST_WRONG)); lost=$((lost + BURST_LOST)); }
  for name in "${THEIRS[@]}"; do
    now=$(rss_kb "${STACK_PID[$name]}")
    growth=$((now - rss_last[$name]))
    rss_last[$name]=$now
    growths[$name]+=" $growth"
    # From the second block on; the first only in a run of one.
    if ((block >= 2 || sent + count >= REQUESTS)) &&
      [[ -z ${steadiest[$name]:-} || $growth -lt ${steadiest[$name]} ]]; then
      steadiest[$name]=$growth
    fi
  done
done
if ((wrong == 0 && lost == 0)); then
  pass "$REQUESTS mixed requests, $PARALLEL at a time, all answered right"
else
  fail "$REQUESTS mixed requests, $PARALLEL at a time, all answered right" "$wrong wrong, $lost lost"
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
no_cgi_children() { (($(cgi_children) == 0)); }
process_wait_for "${STACK_PID[lighttpd.anonymous]}" no_cgi_children || true
left=$(cgi_children)
if ((left == 0)); then
  pass "no CGI child is left behind"
else
  fail "no CGI child is left behind" "$left remain"
fi

# NAME FROM_KB WHAT: passes when NAME lives and grew by no more than the slack.
judge_growth() {
  local name=$1 from=$2 what=$3 now growth
  if ! process_alive "${STACK_PID[$name]}"; then
    fail "$name survives the load" "it ended"
    return
  fi
  now=$(rss_kb "${STACK_PID[$name]}")
  growth=$((now - from))
  echo "  $name RSS $from kB -> $now kB ($what)"
  if ((growth <= RSS_SLACK_KB)); then
    pass "$name does not grow with the requests ($what)"
  else
    fail "$name does not grow with the requests ($what)" "grew by $growth kB"
  fi
}
for name in "${OURS[@]}"; do
  judge_growth "$name" "${rss_start[$name]}" "over $REQUESTS requests"
done
for name in "${THEIRS[@]}"; do
  echo "  $name RSS ${rss_start[$name]} kB after the warm-up, growth per block of $BLOCK (kB):${growths[$name]}"
  if ! process_alive "${STACK_PID[$name]}"; then
    fail "$name survives the load" "it ended"
  elif ((steadiest[$name] <= BLOCK_SLACK_KB)); then
    pass "$name settles: a block after the first grows it by at most $BLOCK_SLACK_KB kB"
  else
    fail "$name settles: a block after the first grows it by at most $BLOCK_SLACK_KB kB" \
      "every block grew it, the least by ${steadiest[$name]} kB"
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
if [[ -n $peak ]] && ((peak <= PEAK_MAX_KB)); then
  pass "one request's peak RSS is at most $PEAK_MAX_KB kB"
else
  fail "one request's peak RSS is at most $PEAK_MAX_KB kB" "${peak:-not measured} kB"
fi

web_finish
