#!/usr/bin/env bash
# Builds the Debian packages from a source tree, installs them into a fresh
# Debian root of this machine's release and checks them there:
#   - the files and conffiles are in place, nothing is enabled for the web
#     servers, and no other package's files were changed;
#   - on a system bus started with the installed policy, the installed
#     service (its unit's ExecStart) answers the installed tessivo.cgi, run
#     directly under the groups "operator" and "nogroup";
#   - Debian's lighttpd with the snippet enabled by lighty-enable-mod serves
#     the anonymous level and the device page, and so does it with the
#     FastCGI snippet instead (the program's level), its responders under
#     www-data; the FastCGI socket units and their services are installed,
#     not enabled, and run the program under the level's group; the operator
#     instance (tessivo-operator.conf) serves both at the operator level
#     behind basic authentication, also under /operator/ of Debian's
#     lighttpd with 51-tessivo-operator-proxy.conf enabled; Debian's Apache
#     with the snippet enabled by a2enconf does the same, run as www-data,
#     and as group operator with TESSIVO_OPERATOR defined; with
#     TESSIVO_FASTCGI it serves the anonymous level from the responder of
#     the anonymous socket unit, started as systemd would;
#   - after apt-get purge of both packages the root is as it was before
#     they were installed: files, links, conffiles and the user and group
#     databases.
# Usage: package_test.sh SOURCE_DIR [CACHE_DIR]
# Needs root (debootstrap, chroot, mounts) and the Debian mirror that apt
# uses. The debootstrapped base is cached as a tar in CACHE_DIR (default
# $TMPDIR or /tmp); TESSIVO_PACKAGE_BASE may name a ready minbase tar of
# this release instead. Exits 77 (skipped) when not run as root.
set -euo pipefail

if ((EUID != 0)); then
  echo "SKIP: the packaging test needs root"
  exit 77
fi
# A mount namespace of its own: nothing mounted here outlives the test. Its
# mounts sit below a private bind mount of the work directory, so that none
# propagates back even where / cannot be made private (inside a chroot).
if [[ -z ${TESSIVO_PACKAGE_TEST_NAMESPACE:-} ]]; then
  TESSIVO_PACKAGE_TEST_NAMESPACE=1 exec unshare -m --propagation unchanged bash "$0" "$@"
fi

source_dir=$(cd "${1:?usage: $0 SOURCE_DIR [CACHE_DIR]}" && pwd)
cache_dir=${2:-${TMPDIR:-/tmp}}
suite=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release)
cgi=/usr/lib/cgi-bin/tessivo.cgi

work=$(mktemp -d "${TMPDIR:-/tmp}/tessivo-package.XXXXXX")
root=$work/root
pids=()
mounts=()
cleanup() {
  local pid index
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for pid in $(processes_in_root); do kill -KILL "$pid" 2>/dev/null || true; done
  for ((index = ${#mounts[@]} - 1; index >= 0; --index)); do
    umount "${mounts[index]}" 2>/dev/null || umount -l "${mounts[index]}" || true
  done
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
mount --bind "$work" "$work" && mounts+=("$work")
mount --make-private "$work"

fail() {
  echo "FAIL: $*" >&2
  local log
  for log in "$work"/*.out "$work"/*.err "$root"/var/log/lighttpd/error.log "$root"/var/log/apache2/error.log; do
    [[ -s $log ]] && { echo "--- ${log#"$work"/}" >&2; tail -n 15 "$log" >&2; }
  done
  exit 1
}
step() {
  printf '=== %s (%ds)\n' "$*" "$SECONDS"
}

in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}

# Waits up to 10 s for a command to succeed while process $1 lives.
wait_for() {
  local pid=$1 tries
  shift
  for ((tries = 0; tries < 100; ++tries)); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Starts a command in the root in the background; chroot execs it, so the
# pid is the command's own.
start_in_root() {
  local name=$1
  shift
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 "$@" \
    >"$work/$name.out" 2>"$work/$name.err" &
  pids+=("$!")
}

# The processes whose root directory is ours: all started by this test.
processes_in_root() {
  local proc
  for proc in /proc/[0-9]*; do
    [[ $(readlink "$proc/root" 2>/dev/null) == "$root" ]] && echo "${proc#/proc/}"
  done
  return 0
}

# Ends the process started last.
stop_last() {
  local pid=${pids[-1]}
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  unset 'pids[-1]'
}

# shellcheck source=roots.sh
source "$(dirname "$0")/roots.sh"

make_root() {
  step "a fresh $suite root"
  roots_make "$suite" "$root" "$cache_dir" "$work/debootstrap.log" || fail "debootstrap failed"
  mount -t proc proc "$root/proc" && mounts+=("$root/proc")
  mount --bind /dev "$root/dev" && mounts+=("$root/dev")
  mount -t tmpfs -o mode=0755 run "$root/run" && mounts+=("$root/run")
  mkdir -m 1777 "$root/run/lock" # /var/lock points there
}

# Everything of the root that installing and purging a package may touch,
# without logs, caches and the package manager's own databases.
snapshot() {
  (
    cd "$root"
    find . \( -path ./proc -o -path ./dev -o -path ./run -o -path ./tmp -o -path ./var/log \
      -o -path ./var/cache -o -path ./var/lib/apt -o -path ./var/lib/dpkg \) -prune \
      -o -printf '%y %m %u:%g %p %l\n' | LC_ALL=C sort |
      # a2enconf makes the directory of its markers once; it is Apache's
      grep -Ev '^d [0-7]+ root:root \./var/lib/apache2/conf/[a-z]+_by_[a-z]+ $'
    md5sum etc/passwd etc/group etc/shadow etc/gshadow
    find var/lib/dpkg/info -name 'tessivo*'
  )
  verify
}

conffiles() {
  in_root dpkg-query -W -f="\${Conffiles}\n" "$1"
}

# What dpkg finds changed in the installed packages' files.
verify() {
  in_root dpkg --verify 2>&1 || true
}

# POSTs a body to the installed program, run as a web server runs it, with
# the effective group $1; prints the reply.
run_cgi() {
  local group=$1 body=$2
  printf '%s' "$body" | chroot --userspec="nobody:$group" "$root" /usr/bin/env -i \
    PATH=/usr/bin:/bin REQUEST_METHOD=POST CONTENT_LENGTH="${#body}" "$cgi"
}

# POSTs a body over HTTP; prints the status line's code, then the body.
post() {
  local url=$1 body=$2
  shift 2
  rm -f "$work/body"
  curl -s --max-time 10 -o "$work/body" -w '%{http_code}\n' "$@" --data-binary "$body" "$url"
  cat "$work/body" 2>/dev/null || true
}

# The reply of post: the status code on the first line.
expect_status() {
  local what=$1 text=$2 status=$3
  [[ ${text%%$'\n'*} == "$status" ]] || fail "$what: expected status $status, got: $text"
}

expect_contains() {
  local what=$1 text=$2 fragment=$3
  [[ $text == *"$fragment"* ]] || fail "$what: expected to contain $fragment, got: $text"
}

port_listening() {
  local hex
  printf -v hex '%04X' "$1"
  grep -Eq "^ *[0-9]+: [0-9A-F]+:$hex [0-9A-F]+:[0-9A-F]+ 0A " /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    port_listening "$port" || break
  done
  echo "$port"
}

# Starts Apache in the root as the group $2 with Debian's configuration,
# listening on a free loopback port instead of ports.conf; further
# arguments go to apache2. Sets $port.
start_apache() {
  local name=$1 group=$2
  shift 2
  port=$(free_port)
  sed "s|^Include ports.conf\$|Listen 127.0.0.1:$port|" "$root/etc/apache2/apache2.conf" >"$root/tmp/$name.conf"
  grep -q "^Listen 127.0.0.1:$port\$" "$root/tmp/$name.conf" || fail "apache2.conf includes no ports.conf"
  # shellcheck disable=SC2016 # expanded by the shell in the root
  start_in_root "$name" sh -c 'group=$1 name=$2 && shift 2 && . /etc/apache2/envvars &&
    export APACHE_RUN_GROUP="$group" && mkdir -p "$APACHE_RUN_DIR/socks" "$APACHE_LOCK_DIR" &&
    exec apache2 -f "/tmp/$name.conf" -DFOREGROUND "$@"' sh "$group" "$name" "$@"
  wait_for "${pids[-1]}" port_listening "$port" ||
    { cat "$work/$name.err" "$root/var/log/apache2/error.log" >&2; fail "apache2 ($name) did not start"; }
}

# A user file line for user operator: crypt(3) with SHA-512, as
# "htpasswd" or "openssl passwd -6" would make it.
user_line() {
  local hash
  # shellcheck disable=SC2016 # perl's own variables
  hash=$(in_root perl -e 'print crypt($ARGV[0], "\$6\$" . $ARGV[1] . "\$")' "$1" "${1:0:16}")
  printf 'operator:%s\n' "$hash"
}

# Checks the operator level at $url: refused without and with a wrong
# password, answered with the right one.
check_operator_level() {
  local reply
  reply=$(post "$url" "$get_serial")
  expect_status "$url without a password" "$reply" 401
  reply=$(post "$url" "$get_serial" -u "operator:wrong$password")
  expect_status "$url with a wrong password" "$reply" 401
  [[ $reply != *"$serial"* ]] || fail "a wrong password got the serial number"
  reply=$(post "$url" "$get_serial" -u "operator:$password")
  expect_status "$url as operator" "$reply" 200
  expect_contains "$url as operator" "$reply" "$serial"
}

# Checks the anonymous level at $url.
check_anonymous_level() {
  local reply
  reply=$(post "$url" "$unrestricted")
  expect_status "$url $unrestricted" "$reply" 200
  expect_contains "$url $unrestricted" "$reply" "$brand"
  reply=$(post "$url" "$get_serial")
  expect_status "$url getProperties (anonymous)" "$reply" 401
  [[ $reply != *"$serial"* ]] || fail "the anonymous level gave away the serial number"
}

# Checks that the device page is served at $page_url (the URL of its
# directory), byte for byte as installed; further arguments go to curl.
# With "refused" first, checks instead that it is refused with 401.
page_files=(device-page.html device-page.js device-page.css)
check_page() {
  local expect=served file status
  [[ ${1:-} == refused ]] && { expect=refused; shift; }
  for file in "${page_files[@]}"; do
    rm -f "$work/page"
    status=$(curl -s --max-time 10 -o "$work/page" -w '%{http_code}' "$@" "$page_url/$file")
    if [[ $expect == refused ]]; then
      [[ $status == 401 ]] || fail "$page_url/$file without a login: expected 401, got $status"
    else
      [[ $status == 200 ]] || fail "$page_url/$file: expected 200, got $status"
      cmp -s "$work/page" "$root/usr/share/tessivo/www/$file" ||
        fail "$page_url/$file is not the installed /usr/share/tessivo/www/$file"
    fi
  done
}

# Starts lighttpd in the root with a copy of config $2 that listens on a
# free loopback port instead; sets $port.
start_lighttpd() {
  local name=$1 config=$2
  port=$(free_port)
  sed -E "s/^server\.port *=.*/server.port = $port/; /^server\.bind *=/d" "$root$config" \
    >"$root/tmp/$name.conf"
  sed -i "1i server.bind = \"127.0.0.1\"" "$root/tmp/$name.conf"
  grep -q "^server.port = $port\$" "$root/tmp/$name.conf" || fail "$config sets no server.port"
  start_in_root "$name" lighttpd -D -f "/tmp/$name.conf"
  wait_for "${pids[-1]}" port_listening "$port" ||
    { cat "$work/$name.err" >&2; fail "lighttpd with $config did not start"; }
}

# The value of a property in the installed sample key file.
key_file_value() {
  sed -n "s/^$1=//p" "$root/etc/tessivo/deviceinfo.conf"
}

step "building the packages"
roots_copy_source "$source_dir" "$work/src"
roots_build_packages "$work/src" "$work/build.log" || fail "dpkg-buildpackage failed"
debs=()
for package in tessivo tessivo-deviceinfo; do
  deb=$(find "$work" -maxdepth 1 -name "${package}_*.deb")
  [[ -n $deb && -f $deb ]] || fail "no ${package}_*.deb was built"
  cp "$deb" "$work/$package.deb"
  debs+=("$work/$package.deb")
done

make_root
# The web server, the system bus and the packages' dependencies first, so
# that installing the packages adds nothing but themselves.
dependencies=$(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Depends; echo ','; done |
  tr ',' '\n' | sed '/|/d; s/(.*)//; s/[[:space:]]//g' | sed '/^$/d' | sort -u)
# shellcheck disable=SC2086 # one package name per word
{ in_root apt-get update -qq && in_root apt-get install -y -qq --no-install-recommends \
  lighttpd apache2 dbus $dependencies && in_root a2enmod -q cgid; } >"$work/apt.log" 2>&1 ||
  { tail -n 20 "$work/apt.log" >&2; fail "installing the dependencies failed"; }
snapshot >"$work/before"
verified=$(verify)

step "installing the packages"
cp "${debs[@]}" "$root/tmp/"
in_root apt-get install -y -qq --no-install-recommends /tmp/tessivo.deb /tmp/tessivo-deviceinfo.deb \
  >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "installing the packages failed"; }
[[ -x $root$cgi ]] || fail "$cgi is not installed"
for conffile in /etc/lighttpd/conf-available/50-tessivo.conf \
  /etc/lighttpd/conf-available/51-tessivo-operator-proxy.conf /etc/lighttpd/tessivo-operator.conf \
  /etc/apache2/conf-available/tessivo.conf /etc/lighttpd/conf-available/50-tessivo-fastcgi.conf \
  /etc/nginx/snippets/tessivo-fastcgi.conf; do
  conffiles tessivo | grep -q "^ $conffile " ||
    fail "$conffile is not a conffile of tessivo"
done
conffiles tessivo-deviceinfo | grep -q '^ /etc/tessivo/deviceinfo.conf ' ||
  fail "/etc/tessivo/deviceinfo.conf is not a conffile of tessivo-deviceinfo"
# The stand-in service alone is enabled, like any daemon.
enabled=$(find "$root/etc/lighttpd/conf-enabled" "$root/etc/systemd/system" -name '*tessivo*' \
  ! -name tessivo-deviceinfo.service -printf '%P\n')
[[ -z $enabled ]] || fail "installing tessivo enabled: $enabled"
[[ -L $root/etc/systemd/system/multi-user.target.wants/tessivo-deviceinfo.service ]] ||
  fail "tessivo-deviceinfo.service is not enabled"
[[ $(verify) == "$verified" ]] || fail "installing changed files of other packages: $(verify)"
# The FastCGI responders: a socket unit and its service per level, each
# running the program with the socket as standard input under the level's
# group; none enabled (the find above).
declare -A level_group=([anonymous]=tessivo-anonymous [operator]=operator)
for level in anonymous operator; do
  for kind in socket service; do
    unit_file=$(in_root dpkg -L tessivo | grep "/tessivo-fastcgi-$level\.$kind\$") ||
      fail "tessivo ships no tessivo-fastcgi-$level.$kind"
  done
  for setting in "ExecStart=$cgi" StandardInput=socket "Group=${level_group[$level]}"; do
    grep -qx "$setting" "$root$unit_file" || fail "$unit_file does not say $setting"
  done
done

step "the installed service on a system bus with the installed policy"
mkdir -p "$root/run/dbus"
start_in_root bus dbus-daemon --system --nofork --nopidfile
wait_for "${pids[-1]}" test -S "$root/run/dbus/system_bus_socket" ||
  { cat "$work/bus.err" >&2; fail "the system bus did not start"; }
unit=$(in_root dpkg -L tessivo-deviceinfo | grep '/tessivo-deviceinfo\.service$') ||
  fail "tessivo-deviceinfo ships no unit"
read -ra exec_start < <(sed -n 's/^ExecStart=//p' "$root$unit")
((${#exec_start[@]} > 0)) || fail "$unit has no ExecStart"
start_in_root service "${exec_start[@]}"
wait_for "${pids[-1]}" grep -qx ready "$work/service.out" ||
  { cat "$work/service.err" >&2; fail "${exec_start[*]} did not take its bus name"; }
brand=$(key_file_value Brand) serial=$(key_file_value SerialNumber)
[[ -n $brand && -n $serial ]] || fail "the installed key file has no Brand or SerialNumber"
get_serial='{"apiVersion": "1.3", "method": "getProperties", "params": {"propertyList": ["SerialNumber"]}}'
unrestricted='{"apiVersion": "1.3", "method": "getAllUnrestrictedProperties"}'
reply=$(run_cgi operator "$get_serial")
expect_contains "$cgi as group operator" "$reply" "$serial"
expect_contains "$cgi as group operator" "$reply" 'Content-Type: application/json'
reply=$(run_cgi nogroup "$get_serial")
expect_contains "$cgi as group nogroup" "$reply" 'Status: 401'
[[ $reply != *"$serial"* ]] || fail "$cgi as group nogroup gave away the serial number"

step "Debian's lighttpd with the snippet enabled (anonymous level)"
in_root lighty-enable-mod tessivo >"$work/enable.log" 2>&1 || { cat "$work/enable.log" >&2; fail "lighty-enable-mod tessivo failed"; }
start_lighttpd lighttpd /etc/lighttpd/lighttpd.conf
url=http://127.0.0.1:$port/tessivo.cgi
check_anonymous_level
page_url=http://127.0.0.1:$port
check_page
stop_last

step "Debian's lighttpd with the FastCGI snippet instead (anonymous level)"
{ in_root lighty-disable-mod tessivo && in_root lighty-enable-mod tessivo-fastcgi; } >"$work/enable.log" 2>&1 ||
  { cat "$work/enable.log" >&2; fail "lighty-enable-mod tessivo-fastcgi failed"; }
# What Debian's lighttpd unit makes before it starts.
install -d -m 0750 "$root/run/lighttpd" && in_root chown www-data:www-data /run/lighttpd
start_lighttpd lighttpd-fastcgi /etc/lighttpd/lighttpd.conf
url=http://127.0.0.1:$port/tessivo.cgi
check_anonymous_level
page_url=http://127.0.0.1:$port
check_page
responders=$(processes_in_root | while read -r pid; do
  [[ $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) == "$cgi " ]] && echo "$pid"; done)
[[ -n $responders ]] || fail "no responder of the FastCGI snippet is running"
for pid in $responders; do
  [[ $(awk '/^Gid:/ { print $3 }' "/proc/$pid/status") == "$(in_root getent group www-data | cut -d: -f3)" ]] ||
    fail "responder $pid does not run under the group www-data"
done
stop_last
{ in_root lighty-disable-mod tessivo-fastcgi && in_root lighty-enable-mod tessivo; } >"$work/enable.log" 2>&1 ||
  { cat "$work/enable.log" >&2; fail "back from tessivo-fastcgi to tessivo failed"; }
rm -rf "$root/run/lighttpd"

step "the operator instance of lighttpd (operator level)"
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
user_file=/etc/lighttpd/tessivo-operator.htpasswd
start_lighttpd operator /etc/lighttpd/tessivo-operator.conf
url=http://127.0.0.1:$port/tessivo.cgi
# As installed, without a user file: nobody gets in.
reply=$(post "$url" "$get_serial" -u "operator:$password")
[[ ${reply%%$'\n'*} == 40[13] || ${reply%%$'\n'*} == 500 ]] ||
  fail "$url without a user file: expected a refusal, got: $reply"
[[ $reply != *"$serial"* ]] || fail "$url without a user file gave away the serial number"
user_line "$password" >"$root$user_file"
in_root chown root:operator "$user_file"
chmod 0640 "$root$user_file"
check_operator_level
page_url=http://127.0.0.1:$port
check_page refused
check_page -u "operator:$password"
operator_port=$port

step "the operator instance under /operator/ of Debian's lighttpd (one host name)"
# The snippet names the operator instance's port, as the administrator
# changes it along with the instance's.
sed -i "s/\"port\" => 8081/\"port\" => $operator_port/" "$root/etc/lighttpd/conf-available/51-tessivo-operator-proxy.conf"
grep -q "\"port\" => $operator_port" "$root/etc/lighttpd/conf-available/51-tessivo-operator-proxy.conf" ||
  fail "51-tessivo-operator-proxy.conf names no port 8081"
in_root lighty-enable-mod tessivo-operator-proxy >"$work/enable.log" 2>&1 ||
  { cat "$work/enable.log" >&2; fail "lighty-enable-mod tessivo-operator-proxy failed"; }
start_lighttpd lighttpd /etc/lighttpd/lighttpd.conf
url=http://127.0.0.1:$port/operator/tessivo.cgi
check_operator_level
page_url=http://127.0.0.1:$port/operator
check_page refused
check_page -u "operator:$password"
# The anonymous level stays where it was.
url=http://127.0.0.1:$port/tessivo.cgi
check_anonymous_level
stop_last
stop_last # the operator instance
rm "$root$user_file" # the administrator's file: purge leaves it alone

step "Apache with the snippet enabled by a2enconf (anonymous level)"
in_root a2enconf -q tessivo >"$work/enable.log" 2>&1 || { cat "$work/enable.log" >&2; fail "a2enconf tessivo failed"; }
start_apache apache2 www-data
url=http://127.0.0.1:$port/tessivo.cgi
check_anonymous_level
page_url=http://127.0.0.1:$port
check_page
stop_last

step "Apache with TESSIVO_FASTCGI to the anonymous socket unit's responder"
# What systemd does for tessivo-fastcgi-anonymous.socket and its service:
# the socket as the unit says, then the service's ExecStart with it as
# standard input, under its User= and Group=.
unit_dir=$(dirname "$(in_root dpkg -L tessivo | grep '/tessivo-fastcgi-anonymous\.socket$')")
socket_path=$(sed -n 's/^ListenStream=//p' "$root$unit_dir/tessivo-fastcgi-anonymous.socket")
socket_group=$(sed -n 's/^SocketGroup=//p' "$root$unit_dir/tessivo-fastcgi-anonymous.socket")
service_user=$(sed -n 's/^User=//p' "$root$unit_dir/tessivo-fastcgi-anonymous.service")
service_group=$(sed -n 's/^Group=//p' "$root$unit_dir/tessivo-fastcgi-anonymous.service")
read -ra exec_start < <(sed -n 's/^ExecStart=//p' "$root$unit_dir/tessivo-fastcgi-anonymous.service")
# The units' users come from systemd-sysusers, which this root (without
# systemd) lacks: a user and group of no level stand in.
in_root getent passwd "$service_user" >/dev/null || service_user=nobody
in_root getent group "$service_group" >/dev/null || service_group=nogroup
mkdir -p "$root${socket_path%/*}"
# shellcheck disable=SC2016 # python's own text
python3 -c 'import os, socket, sys
listener = socket.socket(socket.AF_UNIX)
listener.bind(sys.argv[1])
os.chown(sys.argv[1], 0, int(sys.argv[2]))
os.chmod(sys.argv[1], 0o660)
listener.listen(64)
os.dup2(listener.fileno(), 0)
os.execvp(sys.argv[3], sys.argv[3:])' "$root$socket_path" "$(in_root getent group "$socket_group" | cut -d: -f3)" \
  chroot --userspec="$service_user:$service_group" "$root" /usr/bin/env -i PATH=/usr/bin:/bin "${exec_start[@]}" \
  </dev/null >"$work/responder.out" 2>"$work/responder.err" &
pids+=("$!")
wait_for "${pids[-1]}" test -S "$root$socket_path" || fail "the responder of $socket_path did not start"
start_apache apache2-fastcgi www-data -D TESSIVO_FASTCGI \
  -C "LoadModule proxy_module /usr/lib/apache2/modules/mod_proxy.so" \
  -C "LoadModule proxy_fcgi_module /usr/lib/apache2/modules/mod_proxy_fcgi.so"
url=http://127.0.0.1:$port/tessivo.cgi
check_anonymous_level
stop_last # apache
stop_last # responder
rm -rf "$root${socket_path%/*}"

step "Apache as group operator with TESSIVO_OPERATOR defined (operator level)"
user_file=/etc/apache2/tessivo-operator.htpasswd
user_line "$password" >"$root$user_file"
in_root chown root:operator "$user_file"
chmod 0640 "$root$user_file"
start_apache apache2-operator operator -D TESSIVO_OPERATOR
url=http://127.0.0.1:$port/tessivo.cgi
check_operator_level
page_url=http://127.0.0.1:$port
check_page refused
check_page -u "operator:$password"
stop_last
rm "$root$user_file"

stop_last # service
stop_last # bus
left=$(processes_in_root)
[[ -z $left ]] || fail "still running in the root: $(ps -o pid=,args= -p "${left//$'\n'/,}")"

step "purging the packages"
in_root apt-get purge -y -qq tessivo tessivo-deviceinfo >"$work/purge.log" 2>&1 ||
  { cat "$work/purge.log" >&2; fail "apt-get purge failed"; }
for package in tessivo tessivo-deviceinfo; do
  status=$(in_root dpkg-query -W -f="\${db:Status-Status}" "$package" 2>/dev/null || true)
  [[ -z $status || $status == not-installed ]] || fail "$package is $status after purge"
done
snapshot >"$work/after"
diff "$work/before" "$work/after" >&2 || fail "the purged root differs from the one before installation (< before, > after)"
step "installed, served and purged without a trace"
