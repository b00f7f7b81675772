# shellcheck shell=bash
# The program behind a real web server, for the demo and the web tests.
#
# Source this file, set the inputs, call stack_start, and make sure
# stack_stop runs on exit (trap stack_stop EXIT). stack_start starts, each in
# the background and recorded by pid:
#   - a private dbus-daemon of type system, socket in the stack's directory;
#   - the stand-in device-information service with a key file;
#   - a log reader on the socket that OV_LOG_SOCKET names for the program;
#   - two instances of the web server STACK_SERVER (default lighttpd; the
#     others are listed in servers.sh; a name ending in -fastcgi runs the
#     program as one FastCGI responder per instance instead of a CGI child
#     per request) on 127.0.0.1, free ports chosen at run time; lighttpd
#     serves, next to the program, the device information page of
#     examples/device-page (device-page.html):
#       anonymous: effective group matches neither "admin" nor "operator";
#       operator:  effective group "operator"; behind lighttpd also behind
#                  basic authentication with a random password made for
#                  this run (STACK_OPERATOR_AUTH is then 1, also for
#                  lighttpd-fastcgi).
#
# Inputs:  STACK_CGI (tessivo.cgi), STACK_SERVICE (tessivo-deviceinfo),
#          STACK_KEY_FILE (the service's key file), optionally STACK_SERVER
#          STACK_LIGHTTPD_MAX_REQUEST_KB (lighttpd's body limit, 1024) and
#          STACK_LIGHTTPD_RESPONDERS (FastCGI responders per lighttpd, 1).
# Outputs: STACK_DIR, STACK_BUS_ADDRESS, STACK_URL[level] (level anonymous
#          or operator), STACK_OPERATOR_USER, STACK_OPERATOR_PASSWORD,
#          STACK_LOG (what the program logged), STACK_PID[name].
#
# Access levels: started as root, each lighttpd drops to the user "nobody"
# and to the group of its level (server.groupname); started as anyone else,
# lighttpd keeps our own group and each instance gets a group database in
# which that group is, or is not, "operator". Both databases are nss_wrapper
# files (LD_PRELOAD for lighttpd, which mod_cgi passes on to its children);
# /etc/group is never touched.

STACK_WEB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/../web" && pwd)
# shellcheck source=process.sh
source "$(dirname "${BASH_SOURCE[0]}")/process.sh"
# shellcheck source=bus.sh
source "$(dirname "${BASH_SOURCE[0]}")/bus.sh"
# shellcheck source=nss.sh
source "$(dirname "${BASH_SOURCE[0]}")/nss.sh"
# shellcheck source=servers.sh
source "$(dirname "${BASH_SOURCE[0]}")/servers.sh"
STACK_SERVER=${STACK_SERVER:-lighttpd}
STACK_LIGHTTPD_MAX_REQUEST_KB=${STACK_LIGHTTPD_MAX_REQUEST_KB:-1024}
STACK_LIGHTTPD_RESPONDERS=${STACK_LIGHTTPD_RESPONDERS:-1}
STACK_OPERATOR_AUTH=0
STACK_NSS_WRAPPER=${STACK_NSS_WRAPPER:-}
STACK_OPERATOR_USER=operator
# Group IDs of the nss_wrapper database; none of them need exist in /etc/group.
STACK_ADMIN_GID=47000 STACK_OPERATOR_GID=47001 STACK_PLAIN_GID=47002
declare -gA STACK_PID=()
STACK_ORDER=()
# Where each level's instance answers, filled by the starters.
declare -gA STACK_URL=()
# As root: the group and the user each level's instance drops to.
declare -gA STACK_GROUP=() STACK_USER=()

stack_fail() {
  echo "stack: $*" >&2
  local log
  for log in "${STACK_DIR:-/nonexistent}"/*.err; do
    [[ -s $log ]] && { echo "--- ${log##*/}" >&2; tail -n 20 "$log" >&2; }
  done
  return 1
}

# Fills @NAME@ placeholders of a template from NAME=value arguments.
stack_fill() {
  local template=$1 text pair
  shift
  text=$(<"$template")
  for pair in "$@"; do
    text=${text//@${pair%%=*}@/${pair#*=}}
  done
  printf '%s\n' "$text"
}

stack_remember() {
  STACK_PID[$1]=$2
  STACK_ORDER+=("$1")
}

# Once waited for, a pid may be reused by anyone: drop it from the records.
stack_forget() {
  local name kept=()
  for name in "${STACK_ORDER[@]}"; do
    [[ $name == "$1" ]] || kept+=("$name")
  done
  STACK_ORDER=("${kept[@]}")
  unset "STACK_PID[$1]"
}

stack_find_nss_wrapper() {
  [[ -n $STACK_NSS_WRAPPER ]] && return 0
  STACK_NSS_WRAPPER=$(nss_wrapper_library) && return 0
  stack_fail "libnss_wrapper.so not found (Debian package libnss-wrapper)"
}

stack_start_bus() {
  mkdir -m 0755 "$STACK_DIR/bus"
  bus_start "$STACK_DIR/bus" || stack_fail "the private bus did not start" || return 1
  stack_remember bus "$BUS_PID"
  STACK_BUS_ADDRESS=$BUS_ADDRESS
}

stack_service_ready() {
  grep -qsx ready "$STACK_DIR/service.out"
}

# Ends the stand-in service; the bus then has no owner of its name.
stack_stop_service() {
  [[ -n ${STACK_PID[service]:-} ]] || return 0
  kill -TERM "${STACK_PID[service]}" 2>/dev/null
  wait "${STACK_PID[service]}" 2>/dev/null
  stack_forget service
}

# (Re)starts the stand-in service with a key file.
stack_start_service() {
  local key_file=$1
  stack_stop_service
  "$STACK_SERVICE" --address="$STACK_BUS_ADDRESS" --config="$key_file" \
    >"$STACK_DIR/service.out" 2>"$STACK_DIR/service.err" &
  stack_remember service $!
  process_wait_for "${STACK_PID[service]}" stack_service_ready ||
    stack_fail "the stand-in service did not report ready"
}

# One datagram, one line: socat hands each to its own "cat; echo".
stack_start_log_reader() {
  STACK_LOG=$STACK_DIR/program.log
  : >"$STACK_LOG"
  socat -u "UNIX-RECVFROM:$STACK_DIR/log.socket,perm=0666,fork" SYSTEM:'cat; echo' \
    >>"$STACK_LOG" 2>"$STACK_DIR/log.err" &
  stack_remember log $!
  process_wait_for "${STACK_PID[log]}" test -S "$STACK_DIR/log.socket" ||
    stack_fail "the log reader did not start"
}

# The nss_wrapper files. As root one database serves both instances: the
# group given to the server decides, and for civetweb, which takes a user,
# that user's primary group (hence two more names for nobody's uid, which
# the bus knows). Otherwise our own group is "operator" in the operator
# instance's database and a plain group in the anonymous one.
stack_write_group_databases() {
  local admin=$STACK_ADMIN_GID operator=$STACK_OPERATOR_GID plain=$STACK_PLAIN_GID
  if ((EUID == 0)); then
    nss_write_databases "$STACK_DIR/passwd" "$STACK_DIR/group.anonymous" \
      user:root:0:0 user:nobody:65534:$plain user:tessivo-anonymous:65534:$plain \
      user:tessivo-operator:65534:$operator \
      group:root:0 group:admin:$admin group:operator:$operator group:web:$plain || return 1
    cp "$STACK_DIR/group.anonymous" "$STACK_DIR/group.operator"
    STACK_GROUP=([anonymous]=web [operator]=operator)
    STACK_USER=([anonymous]=nobody [operator]=nobody)
  else
    local gid user
    gid=$(id -g) user=$(id -un 2>/dev/null || echo web)
    ((gid == admin || gid == operator)) && admin=48000 operator=48001
    nss_write_databases "$STACK_DIR/passwd" "$STACK_DIR/group.anonymous" "user:$user:$EUID:$gid" \
      "group:web:$gid" "group:admin:$admin" "group:operator:$operator" &&
      nss_write_databases "$STACK_DIR/passwd" "$STACK_DIR/group.operator" "user:$user:$EUID:$gid" \
        "group:admin:$admin" "group:operator:$gid"
  fi
}

stack_write_user_file() {
  STACK_OPERATOR_PASSWORD=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
  printf '%s:%s\n' "$STACK_OPERATOR_USER" "$STACK_OPERATOR_PASSWORD" >"$STACK_DIR/operator.users"
  # lighttpd reads it after dropping to the operator group.
  if ((EUID == 0)); then
    chgrp "$STACK_OPERATOR_GID" "$STACK_DIR/operator.users"
    chmod 0640 "$STACK_DIR/operator.users"
  else
    chmod 0600 "$STACK_DIR/operator.users"
  fi
}

stack_port_listening() {
  local hex
  printf -v hex '%04X' "$1"
  grep -Eq "^ *[0-9]+: [0-9A-F]+:$hex [0-9A-F]+:[0-9A-F]+ 0A " /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

stack_http_answers() {
  curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$1/"
}

# Writes the instance's configuration and starts lighttpd on a free port,
# trying another port when the one chosen was taken meanwhile.
# Usage: stack_start_lighttpd LEVEL [MODE [PROGRAM]]: MODE cgi (the default)
# runs the program per request, fastcgi as one responder that lighttpd
# starts; PROGRAM (default the stack's tessivo.cgi) is what it runs.
stack_start_lighttpd() {
  local name=$1 mode=${2:-cgi} program=${3:-$STACK_DIR/www/tessivo.cgi} port attempt
  local tag=lighttpd
  [[ $mode == cgi ]] || tag+=-$mode
  [[ -z ${3:-} ]] || tag+=-${program##*/}
  local conf=$STACK_DIR/$tag.$name.conf sockets=$STACK_DIR/$tag.$name.sockets
  # lighttpd starts its responders after dropping to the level's user.
  mkdir -m 0755 "$sockets"
  ((EUID != 0)) || chown nobody "$sockets"
  for ((attempt = 0; attempt < 10; ++attempt)); do
    port=$((20000 + RANDOM % 40000))
    stack_port_listening "$port" && continue
    {
      stack_fill "$STACK_WEB_DIR/lighttpd.conf.in" PORT="$port" \
        MAX_REQUEST_KB="$STACK_LIGHTTPD_MAX_REQUEST_KB" \
        DOCUMENT_ROOT="$STACK_DIR/www" UPLOAD_DIR="$STACK_DIR/uploads"
      stack_fill "$STACK_WEB_DIR/lighttpd-$mode.conf.in" SOCKET="$sockets/responder" PROGRAM="$program" \
        PROCESSES="$STACK_LIGHTTPD_RESPONDERS" \
        NSS_WRAPPER_PASSWD="$STACK_DIR/passwd" NSS_WRAPPER_GROUP="$STACK_DIR/group.$name" \
        BUS_ADDRESS="$STACK_BUS_ADDRESS" LOG_SOCKET="$STACK_DIR/log.socket"
      ((EUID == 0)) && stack_fill "$STACK_WEB_DIR/privileges.conf.in" USER=nobody GROUP="${STACK_GROUP[$name]}"
      [[ $name == operator ]] && stack_fill "$STACK_WEB_DIR/operator-auth.conf.in" \
        USER_FILE="$STACK_DIR/operator.users"
    } >"$conf"
    LD_PRELOAD=$STACK_NSS_WRAPPER NSS_WRAPPER_PASSWD=$STACK_DIR/passwd \
      NSS_WRAPPER_GROUP=$STACK_DIR/group.$name \
      lighttpd -D -f "$conf" 2>"$STACK_DIR/$tag.$name.err" &
    local pid=$!
    if process_wait_for "$pid" stack_http_answers "$port"; then
      stack_remember "$tag.$name" "$pid"
      # shellcheck disable=SC2034 # read by the demo and the web tests
      STACK_URL[$name]=http://127.0.0.1:$port/tessivo.cgi
      return 0
    fi
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  stack_fail "$tag ($name) did not start"
}

# Where the stack's directory goes: TMPDIR, or /tmp where the web servers'
# unprivileged children could not reach into TMPDIR (as root with a private
# TMPDIR, which mktemp -d makes 0700).
stack_parent_dir() {
  local parent=${TMPDIR:-/tmp}
  if ((EUID == 0)) && ! setpriv --reuid=nobody --regid=65534 --clear-groups test -x "$parent"; then
    echo "stack: $parent is closed to the web servers' children; the stack goes to /tmp" >&2
    parent=/tmp
  fi
  echo "$parent"
}

stack_start() {
  local input
  for input in STACK_CGI STACK_SERVICE STACK_KEY_FILE; do
    [[ -n ${!input:-} && -e ${!input} ]] || stack_fail "$input must name an existing file" || return 1
  done
  stack_find_nss_wrapper || return 1
  STACK_DIR=$(mktemp -d "$(stack_parent_dir)/tessivo-stack.XXXXXX") || return 1
  # lighttpd and its children run unprivileged and must reach in here.
  chmod 0755 "$STACK_DIR"
  mkdir -m 0755 "$STACK_DIR/www"
  mkdir -m 1777 "$STACK_DIR/uploads"
  install -m 0755 "$STACK_CGI" "$STACK_DIR/www/tessivo.cgi"
  install -m 0644 "$STACK_WEB_DIR"/../../examples/device-page/device-page.* "$STACK_DIR/www/"
  stack_write_group_databases || return 1
  stack_write_user_file
  stack_start_bus &&
    stack_start_service "$STACK_KEY_FILE" &&
    stack_start_log_reader || return 1
  if [[ $STACK_SERVER == lighttpd || $STACK_SERVER == lighttpd-fastcgi ]]; then
    local mode=cgi
    [[ $STACK_SERVER == lighttpd ]] || mode=fastcgi
    # shellcheck disable=SC2034 # read by the demo and the web tests
    STACK_OPERATOR_AUTH=1
    stack_start_lighttpd anonymous "$mode" && stack_start_lighttpd operator "$mode"
  else
    stack_start_server "$STACK_SERVER" anonymous && stack_start_server "$STACK_SERVER" operator
  fi
}

# Ends the processes of the stack recorded as NAME or NAME.something, by
# pid, and forgets them.
stack_stop_named() {
  local tag=$1 name names=()
  for name in "${STACK_ORDER[@]}"; do
    [[ $name == "$tag" || $name == "$tag".* ]] && names+=("$name")
  done
  for name in "${names[@]}"; do
    kill -TERM "${STACK_PID[$name]}" 2>/dev/null || true
  done
  for name in "${names[@]}"; do
    wait "${STACK_PID[$name]}" 2>/dev/null || true
    stack_forget "$name"
  done
}

# For a test run by CTest: the stack for TESSIVO_CGI and TESSIVO_DEVICEINFO
# answering from KEY_FILE, ended (after CLEANUP, a command) when the script
# exits. Usage: stack_start_for_test KEY_FILE [CLEANUP]
stack_start_for_test() {
  STACK_CGI=${TESSIVO_CGI:?} STACK_SERVICE=${TESSIVO_DEVICEINFO:?} STACK_KEY_FILE=$1
  # shellcheck disable=SC2064 # the cleanup command is fixed now
  trap "${2:+$2; }stack_stop" EXIT
  trap 'exit 130' INT TERM
  stack_start
}

# Ends what stack_start started, newest first, by pid; then removes its files.
# Safe under set -e: a process that has already ended is no failure.
stack_stop() {
  local index name pid tries
  for ((index = ${#STACK_ORDER[@]} - 1; index >= 0; --index)); do
    kill -TERM "${STACK_PID[${STACK_ORDER[index]}]}" 2>/dev/null || true
  done
  for name in "${STACK_ORDER[@]}"; do
    pid=${STACK_PID[$name]}
    for ((tries = 0; tries < 50; ++tries)); do
      process_alive "$pid" || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  STACK_ORDER=()
  STACK_PID=()
  if [[ -n ${STACK_DIR:-} && -d $STACK_DIR ]]; then
    rm -rf "$STACK_DIR"
  fi
  STACK_DIR=
}
