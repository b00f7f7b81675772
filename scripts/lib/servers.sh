# shellcheck shell=bash
# The web servers that tessivo.cgi is tested behind, beside lighttpd: how
# each instance (one per access level) is configured and started. Sourced by
# stack.sh; stack_start_server NAME LEVEL uses it.
#
# Every server but lighttpd needs root here: the instance drops the CGI
# child to the level's group, the way it is done on a device (root keeps
# /etc/group and /etc/passwd untouched: the names come from the stack's
# nss_wrapper files, preloaded into the server and into its children).
#
# SERVERS: every server name that stack_start_server knows.
# shellcheck disable=SC2034 # read by the scripts that source this file
SERVERS=(lighttpd apache-cgi apache-cgid nginx busybox civetweb
  lighttpd-fastcgi apache-fastcgi nginx-fastcgi apache-fcgid caddy-fastcgi h2o-fastcgi)

# Where the program is reached on each server.
declare -gA SERVER_PATH=(
  [lighttpd]=/tessivo.cgi [apache-cgi]=/tessivo.cgi [apache-cgid]=/tessivo.cgi
  [nginx]=/tessivo.cgi [busybox]=/cgi-bin/tessivo.cgi [civetweb]=/tessivo.cgi
  [lighttpd-fastcgi]=/tessivo.cgi [apache-fastcgi]=/tessivo.cgi [nginx-fastcgi]=/tessivo.cgi
  [apache-fcgid]=/tessivo.cgi [caddy-fastcgi]=/tessivo.cgi [h2o-fastcgi]=/tessivo.cgi
  [apache-shared-reuse]=/tessivo.cgi [apache-shared-proxypass]=/tessivo.cgi [nginx-streaming]=/tessivo.cgi
)
# Each level's responder socket, once spawned (the Apache that serves both
# levels passes to them).
declare -gA SERVER_SOCKET=()

# The values each instance's configuration fills in for the program's
# environment, printed as NAME=value lines.
servers_values() {
  local level=$1
  # shellcheck disable=SC2153 # STACK_DIR is set by stack.sh before any start
  printf '%s\n' NSS_WRAPPER="$STACK_NSS_WRAPPER" NSS_WRAPPER_PASSWD="$STACK_DIR/passwd" \
    NSS_WRAPPER_GROUP="$STACK_DIR/group.$level" BUS_ADDRESS="unix:path=$STACK_DIR/bus/system_bus_socket" \
    LOG_SOCKET="$STACK_DIR/log.socket" CGI="$STACK_DIR/www/tessivo.cgi"
}

# The prefix that runs a server with the level's group database preloaded,
# so that the names of its user and group options come from there, printed
# a word a line. env execs the server: the pid of the background job is the
# server's own.
servers_preloaded() {
  local level=$1
  printf '%s\n' env LD_PRELOAD="$STACK_NSS_WRAPPER" NSS_WRAPPER_PASSWD="$STACK_DIR/passwd" \
    NSS_WRAPPER_GROUP="$STACK_DIR/group.$level"
}

# PROGRAM (default the stack's tessivo.cgi) as a FastCGI responder of its
# own on DIR/responder.socket, started by spawn-fcgi under the level's user
# and group, with the stack's environment, and recorded under DIR's name and
# "responder". spawn-fcgi -n execs the program: the pid is the responder's.
# The socket is open to the server's workers, which run as another user.
# Usage: servers_spawn_responder LEVEL DIR [PROGRAM]
servers_spawn_responder() {
  local level=$1 dir=$2 program=${3:-$STACK_DIR/www/tessivo.cgi} preloaded
  mapfile -t preloaded < <(servers_preloaded "$level")
  (umask 0 && exec "${preloaded[@]}" DBUS_SYSTEM_BUS_ADDRESS="$STACK_BUS_ADDRESS" \
    OV_LOG_SOCKET="$STACK_DIR/log.socket" \
    spawn-fcgi -n -s "$dir/responder.socket" -u "${STACK_USER[$level]}" -g "${STACK_GROUP[$level]}" \
    -- "$program") >/dev/null 2>"$dir.responder.err" &
  stack_remember "${dir##*/}.responder" $!
  SERVER_SOCKET[$level]=$dir/responder.socket
  process_wait_for "$!" test -S "$dir/responder.socket"
}

# servers_launch_NAME LEVEL PORT DIR [PROGRAM]: starts the instance in the
# background and records its processes with stack_remember: the server under
# DIR's own name, a helper under that name and its own. PROGRAM is the
# responder of the -fastcgi servers (default the stack's tessivo.cgi).
servers_launch_apache() {
  local module=$1 mpm=$2 level=$3 port=$4 dir=$5 program=${6:-} values preloaded handler=cgi
  [[ $module == fastcgi || $module == fcgid ]] && handler=$module
  mapfile -t values < <(servers_values "$level")
  mapfile -t preloaded < <(servers_preloaded "$level")
  mkdir -p "$dir/empty"
  # mod_fcgid's sockets and table, made by Apache's user.
  [[ $module == fcgid ]] && mkdir -p "$dir/fcgid" && chown "${STACK_USER[$level]}" "$dir/fcgid"
  {
    stack_fill "$STACK_WEB_DIR/apache.conf.in" DIR="$dir" PORT="$port" MPM="$mpm" \
      USER="${STACK_USER[$level]}" GROUP="${STACK_GROUP[$level]}"
    stack_fill "$STACK_WEB_DIR/apache-$handler.conf.in" DIR="$dir" CGI_MODULE="$module" \
      SOCKET="$dir/responder.socket" LEVEL="$level" "${values[@]}"
  } >"$dir/apache.conf"
  if [[ $handler == fastcgi ]]; then
    servers_spawn_responder "$level" "$dir" "$program" || return 1
  fi
  # In a session of its own: when it stops, Apache ends its whole process
  # group. setsid does not fork here (a background job leads no group).
  setsid "${preloaded[@]}" apache2 -f "$dir/apache.conf" -DFOREGROUND >/dev/null 2>"$dir.err" &
  stack_remember "${dir##*/}" $!
}
# mod_cgi with the prefork MPM, mod_cgid with the threaded event MPM: as
# Debian enables them; mod_proxy_fcgi and mod_fcgid with the event MPM.
servers_launch_apache-cgi() { servers_launch_apache cgi prefork "$@"; }
servers_launch_apache-cgid() { servers_launch_apache cgid event "$@"; }
servers_launch_apache-fastcgi() { servers_launch_apache fastcgi event "$@"; }
servers_launch_apache-fcgid() { servers_launch_apache fcgid event "$@"; }

# One Apache for both levels, to the responders that apache-fastcgi's two
# instances spawned: /tessivo.cgi anonymous, /operator/tessivo.cgi operator,
# in one of the guide's forms that keep a worker per host name (FORM reuse:
# <Proxy> with enablereuse=on; proxypass: ProxyPass).
servers_launch_apache_shared() {
  local form=$1 port=$3 dir=$4 preloaded
  mapfile -t preloaded < <(servers_preloaded anonymous)
  mkdir -p "$dir/empty"
  {
    stack_fill "$STACK_WEB_DIR/apache.conf.in" DIR="$dir" PORT="$port" MPM=event \
      USER="${STACK_USER[anonymous]}" GROUP="${STACK_GROUP[anonymous]}"
    stack_fill "$STACK_WEB_DIR/apache-fastcgi-shared.conf.in" \
      ANONYMOUS_SOCKET="${SERVER_SOCKET[anonymous]}" OPERATOR_SOCKET="${SERVER_SOCKET[operator]}"
  } >"$dir/apache.conf"
  setsid "${preloaded[@]}" apache2 -f "$dir/apache.conf" -D "${form^^}" -DFOREGROUND >/dev/null 2>"$dir.err" &
  stack_remember "${dir##*/}" $!
}
servers_launch_apache-shared-reuse() { servers_launch_apache_shared reuse "$@"; }
servers_launch_apache-shared-proxypass() { servers_launch_apache_shared proxypass "$@"; }

# nginx through fcgiwrap (cgi) or to the program's own responder (fastcgi),
# or passing each body on as it comes (streaming, fastcgi_request_buffering
# off) to the anonymous responder that nginx-fastcgi spawned.
servers_launch_nginx_as() {
  local mode=$1 level=$2 port=$3 dir=$4 program=${5:-} values socket params=
  mapfile -t values < <(servers_values "$level")
  mkdir -p "$dir"/{body,fastcgi,proxy,uwsgi,scgi,fcgiwrap}
  chown nobody "$dir"/{body,fastcgi,proxy,uwsgi,scgi,fcgiwrap}
  if [[ $mode == cgi ]]; then
    socket=$dir/fcgiwrap/socket
    # fcgiwrap gives its children these parameters as their environment.
    params=$(printf '      fastcgi_param %s "%s";\n' LD_PRELOAD "$STACK_NSS_WRAPPER" \
      NSS_WRAPPER_PASSWD "$STACK_DIR/passwd" NSS_WRAPPER_GROUP "$STACK_DIR/group.$level" \
      DBUS_SYSTEM_BUS_ADDRESS "$STACK_BUS_ADDRESS" OV_LOG_SOCKET "$STACK_DIR/log.socket")
  elif [[ $mode == streaming ]]; then
    socket=${SERVER_SOCKET[anonymous]}
    params='      fastcgi_request_buffering off;'
  else
    socket=$dir/responder.socket
  fi
  stack_fill "$STACK_WEB_DIR/nginx.conf.in" DIR="$dir" PORT="$port" USER_LINE="user nobody nogroup;" \
    SOCKET="$socket" CHILD_PARAMS="$params" "${values[@]}" >"$dir/nginx.conf"
  if [[ $mode == cgi ]]; then
    # fcgiwrap runs the children: it is the one dropped to the level's group.
    # Its socket must be open to nginx's workers. One process (no -c): the
    # workers of -c outlive their parent when it is ended.
    (umask 0 && exec setpriv --reuid=nobody --regid="$(servers_gid "${STACK_GROUP[$level]}")" --clear-groups \
      fcgiwrap -s "unix:$socket") >/dev/null 2>"$dir.fcgiwrap.err" &
    stack_remember "${dir##*/}.fcgiwrap" $!
    process_wait_for "$!" test -S "$socket" || return 1
  elif [[ $mode == fastcgi ]]; then
    servers_spawn_responder "$level" "$dir" "$program" || return 1
  fi
  nginx -p "$dir" -c "$dir/nginx.conf" >/dev/null 2>"$dir.err" &
  stack_remember "${dir##*/}" $!
}
servers_launch_nginx() { servers_launch_nginx_as cgi "$@"; }
servers_launch_nginx-fastcgi() { servers_launch_nginx_as fastcgi "$@"; }
servers_launch_nginx-streaming() { servers_launch_nginx_as streaming "$@"; }

# caddy and h2o, each to the program's own responder, as nginx is. caddy
# starts no programs and keeps to the user it is started as: nobody, with
# its state in DIR. h2o drops from root to its "user".
servers_launch_caddy-fastcgi() {
  local level=$1 port=$2 dir=$3 program=${4:-}
  mkdir -p "$dir/home"
  chown nobody "$dir/home"
  stack_fill "$STACK_WEB_DIR/Caddyfile.in" PORT="$port" SOCKET="$dir/responder.socket" >"$dir/Caddyfile"
  servers_spawn_responder "$level" "$dir" "$program" || return 1
  (cd "$dir/home" && exec env HOME="$dir/home" XDG_DATA_HOME="$dir/home" XDG_CONFIG_HOME="$dir/home" \
    setpriv --reuid=nobody --regid=65534 --clear-groups \
    caddy run --adapter caddyfile --config "$dir/Caddyfile") >/dev/null 2>"$dir.err" &
  stack_remember "${dir##*/}" $!
}
servers_launch_h2o-fastcgi() {
  local level=$1 port=$2 dir=$3 program=${4:-}
  stack_fill "$STACK_WEB_DIR/h2o.conf.in" DIR="$dir" PORT="$port" SOCKET="$dir/responder.socket" >"$dir/h2o.conf"
  servers_spawn_responder "$level" "$dir" "$program" || return 1
  h2o -c "$dir/h2o.conf" >/dev/null 2>"$dir.err" &
  stack_remember "${dir##*/}" $!
}

servers_launch_busybox() {
  local level=$1 port=$2 dir=$3
  # busybox httpd runs what is in cgi-bin/ under its home directory and
  # passes its own environment on to the children.
  mkdir -p "$dir/home/cgi-bin"
  ln -s "$STACK_DIR/www/tessivo.cgi" "$dir/home/cgi-bin/tessivo.cgi"
  : >"$dir/httpd.conf"
  env -i PATH=/usr/bin:/bin LD_PRELOAD="$STACK_NSS_WRAPPER" NSS_WRAPPER_PASSWD="$STACK_DIR/passwd" \
    NSS_WRAPPER_GROUP="$STACK_DIR/group.$level" DBUS_SYSTEM_BUS_ADDRESS="$STACK_BUS_ADDRESS" \
    OV_LOG_SOCKET="$STACK_DIR/log.socket" \
    busybox httpd -f -p "127.0.0.1:$port" -h "$dir/home" -c "$dir/httpd.conf" \
    -u "nobody:${STACK_GROUP[$level]}" >/dev/null 2>"$dir.err" &
  stack_remember "${dir##*/}" $!
}

servers_launch_civetweb() {
  local level=$1 port=$2 dir=$3 pair values preloaded environment=()
  mapfile -t values < <(servers_values "$level")
  mapfile -t preloaded < <(servers_preloaded "$level")
  mkdir -p "$dir/root"
  ln -s "$STACK_DIR/www/tessivo.cgi" "$dir/root/tessivo.cgi"
  # civetweb gives its children a fresh environment: the CGI variables and
  # cgi_environment, a comma-separated list (hence a bus address without
  # its guid).
  for pair in "${values[@]}"; do
    case ${pair%%=*} in
      NSS_WRAPPER) environment+=("LD_PRELOAD=${pair#*=}") ;;
      NSS_WRAPPER_*) environment+=("$pair") ;;
      BUS_ADDRESS) environment+=("DBUS_SYSTEM_BUS_ADDRESS=${pair#*=}") ;;
      LOG_SOCKET) environment+=("OV_LOG_SOCKET=${pair#*=}") ;;
    esac
  done
  local IFS=,
  # run_as_user takes the user's primary group: one user per level.
  "${preloaded[@]}" civetweb -listening_ports "127.0.0.1:$port" -document_root "$dir/root" \
    -cgi_pattern '**.cgi$' -run_as_user "tessivo-$level" -cgi_environment "${environment[*]}" \
    -error_log_file "$dir/error.log" -enable_directory_listing no >/dev/null 2>"$dir.err" &
  stack_remember "${dir##*/}" $!
}

# A group's ID in the stack's group database.
servers_gid() {
  local name=$1 line
  while IFS= read -r line; do
    [[ ${line%%:*} == "$name" ]] && { line=${line#*:*:}; echo "${line%%:*}"; return 0; }
  done <"$STACK_DIR/group.anonymous"
  return 1
}

# Starts one instance of a server other than lighttpd on a free port,
# trying another port when the one chosen was taken meanwhile.
# Usage: stack_start_server NAME LEVEL [PROGRAM]: PROGRAM is the responder of
# a -fastcgi server (default the stack's tessivo.cgi); an instance with a
# program of its own is recorded under a name of its own.
stack_start_server() {
  local name=$1 level=$2 program=${3:-} port attempt tag
  ((EUID == 0)) || stack_fail "$name needs root here: it drops its CGI children to a group" || return 1
  [[ -n ${SERVER_PATH[$name]:-} ]] || stack_fail "unknown server $name" || return 1
  for ((attempt = 0; attempt < 10; ++attempt)); do
    port=$((20000 + RANDOM % 40000))
    stack_port_listening "$port" && continue
    tag=$name${program:+-${program##*/}}.$level.$attempt
    mkdir -m 0755 "$STACK_DIR/$tag"
    "servers_launch_$name" "$level" "$port" "$STACK_DIR/$tag" ${program:+"$program"} || true
    if [[ -n ${STACK_PID[$tag]:-} ]] && process_wait_for "${STACK_PID[$tag]}" stack_port_listening "$port"; then
      STACK_URL["$level"]=http://127.0.0.1:$port${SERVER_PATH[$name]}
      return 0
    fi
    stack_stop_named "$tag"
  done
  stack_fail "$name ($level) did not start"
}
