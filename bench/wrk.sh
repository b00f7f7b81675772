# shellcheck shell=bash
# What bench/servers and bench/against-peer share: the stack of the web
# tests with the bench service, wrk runs and their figures. Source this
# file, then call bench_stack_start.
#
# bench_stack_start BUILD RESPONDERS  builds the program, the stand-in and
#                  the bench service into BUILD, starts the stack (scripts/lib/stack.sh:
#                  the private bus, lighttpd-cgi at both levels, RESPONDERS
#                  FastCGI responders per lighttpd started later) and puts
#                  the bench service (20 properties) in the stand-in's place
# cpu_ticks        CPU time in clock ticks of everything below this shell
#                  but wrk
# read_processes   every process's parent, name and CPU time (for a count
#                  of one's own: local -A parent cost name first)
# below PID ANCESTOR  whether PID is ANCESTOR or runs below it
# body_file METHOD the request body's file
# check_replies SETUP...  every setup answers each method with the same bytes
# run_wrk SETUP METHOD CONNECTIONS SECONDS [COMMAND...]  one wrk run
#                  (COMMAND before wrk, e.g. taskset): "requests µs p50 p99
#                  non-2xx errors"
# median           the median of the figures on standard input
# round_ratio A B COLUMN STRIDE  the median of the rounds' ratios of COLUMN
#                  of two strings of STRIDE figures a round
# Input: url[SETUP.LEVEL], filled by the caller as it starts its setups.
bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=../scripts/lib/stack.sh
source "$bench_root/scripts/lib/stack.sh"

declare -gA url=()
# The level each method is asked at: the one that may use it.
declare -gA method_level=([getSupportedVersions]=anonymous [getAllProperties]=operator)
methods=(getSupportedVersions getAllProperties)

bench_stack_start() {
  local build=$1
  "$bench_root/scripts/setup" bench
  cmake -S "$bench_root" --preset bench -B "$build" >/dev/null
  cmake --build "$build" -j 4 --target tessivo_cgi tessivo-deviceinfo bench_service >/dev/null
  STACK_CGI=$build/src/tessivo.cgi
  STACK_SERVICE=$build/platform/deviceinfo/tessivo-deviceinfo
  STACK_KEY_FILE=$bench_root/tests/web/deviceinfo.conf
  trap stack_stop EXIT
  trap 'exit 130' INT TERM
  STACK_SERVER=lighttpd
  STACK_LIGHTTPD_RESPONDERS=$2
  stack_start
  # The bench service in place of the stand-in: 20 properties, answers
  # prepared once.
  stack_stop_service
  DBUS_SYSTEM_BUS_ADDRESS=$STACK_BUS_ADDRESS "$build/bench/bench_service" 20 "$STACK_DIR/bench.ready" \
    >/dev/null 2>"$STACK_DIR/bench-service.err" &
  stack_remember bench-service $!
  process_wait_for "$!" test -e "$STACK_DIR/bench.ready" || stack_fail "the bench service did not start"
  url=([lighttpd-cgi.anonymous]=${STACK_URL[anonymous]} [lighttpd-cgi.operator]=${STACK_URL[operator]})
  authorization="Basic $(printf '%s:%s' "$STACK_OPERATOR_USER" "$STACK_OPERATOR_PASSWORD" | base64 -w0)"
}

# One process's figures from its stat line: pid, parent, name and CPU time
# in clock ticks, what has ended and was waited for (cutime and cstime)
# included. Fills parent, cost and name.
read_processes() {
  local stat line pid ppid comm utime stime cutime cstime
  parent=() cost=() name=()
  for stat in /proc/[0-9]*/stat; do
    { read -r line <"$stat"; } 2>/dev/null || continue
    pid=${line%% *} comm=${line#*(} comm=${comm%)*} line=${line##*) }
    # After the name: state ppid ... utime stime cutime cstime (fields 14-17).
    read -r _ ppid _ _ _ _ _ _ _ _ _ utime stime cutime cstime _ <<<"$line"
    parent[$pid]=$ppid name[$pid]=$comm cost[$pid]=$((utime + stime + cutime + cstime))
  done
}

# Succeeds when PID is ANCESTOR or runs below it.
below() { # PID ANCESTOR
  local pid=$1
  while [[ -n $pid && $pid != 0 && $pid != "$2" ]]; do pid=${parent[$pid]:-}; done
  [[ $pid == "$2" ]]
}

# What has ended and was waited for is in its parent's cutime and cstime;
# the subshell that counts is left out.
cpu_ticks() {
  local pid ticks=0
  local -A parent=() cost=() name=()
  read_processes
  for pid in "${!parent[@]}"; do
    [[ ${name[$pid]} == wrk || $pid == "$BASHPID" || $pid == "$$" ]] && continue
    if below "$pid" "$$"; then ticks=$((ticks + cost[$pid])); fi
  done
  echo "$ticks"
}

body_file() { # METHOD: the request body, written once
  local file=$STACK_DIR/$1.json
  [[ -e $file ]] || printf '{"apiVersion":"1.3","context":"bench","method":"%s"}' "$1" >"$file"
  echo "$file"
}

check_replies() { # SETUP...
  local method level expected setup got
  for method in "${methods[@]}"; do
    level=${method_level[$method]}
    expected=
    for setup in "$@"; do
      got=$(curl -sS --max-time 10 -H "Authorization: $authorization" \
        -H 'Content-Type: application/json' --data-binary "@$(body_file "$method")" "${url[$setup.$level]}")
      [[ -n $expected ]] || expected=$got
      [[ $got == "$expected" && $got == *'"data"'* ]] ||
        stack_fail "$setup answers $method with '$got', expected '$expected'"
    done
  done
}

run_wrk() { # SETUP METHOD CONNECTIONS SECONDS [COMMAND...]
  local level=${method_level[$2]} threads=$(($3 < 4 ? $3 : 4))
  BENCH_BODY_FILE=$(body_file "$2") BENCH_AUTHORIZATION=$authorization \
    "${@:5}" wrk -t "$threads" -c "$3" -d "$4s" --latency -s "$bench_root/bench/post.lua" \
    "${url[$1.$level]}" | sed -n 's/^BENCH //p'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print NR == 0 ? "n/a" : (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

round_ratio() { # A B COLUMN STRIDE
  local -a a b
  local k
  read -ra a <<<"$1"
  read -ra b <<<"$2"
  # A round whose second figure is 0 (no tick counted) has no ratio.
  for ((k = $3; k < ${#a[@]}; k += $4)); do
    awk -v x="${a[k]}" -v y="${b[k]}" 'BEGIN { if (y != 0) printf "%.4f\n", x / y }'
  done | median
}
