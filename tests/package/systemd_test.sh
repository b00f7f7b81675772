#!/usr/bin/env bash
# Every deployment of docs/deployment.md, by the commands the guide gives,
# in fresh Debian 12 and 13 roots booted with systemd as PID 1:
#   - the packages are built in a root of each release and installed there
#     by the guide's command while systemd runs; the stand-in service's unit
#     must come up and stay up;
#   - each shipped service's `systemd-analyze security --offline=true`
#     exposure is within its limit;
#   - lighttpd (CGI, FastCGI), nginx (FastCGI, fcgiwrap) and Apache (CGI,
#     FastCGI), each at both levels, are set up by the guide's blocks
#     (marked "<!-- systemd-test: NAME -->"), in that order, each server in
#     turn alone on port 80; for each: the API at both levels (bytes as the
#     program writes them as a CGI child, the program's 401, the server's 401
#     for no and a wrong password), the page at both levels and where its
#     sign-in link leads, then `systemctl restart` and `reload` of every unit
#     of the deployment and the same checks again;
#   - with lighttpd and Apache, the guide's blocks that add an operator and
#     change that one's password, while the first operator asks again and
#     again: always 200, the user file root:operator 0640 each time;
#   - `apt-get purge` of both packages with every server left configured as
#     the guide says, after which each server's configuration passes its
#     own check, each server starts, and no Apache instance keeps a snippet
#     of ours enabled;
#   - beside all this, in two copies of the root: the previous release's
#     packages (commit 49f27fc, built beside this tree's) deployed by its
#     guide (lighttpd FastCGI and Apache CGI, both levels), the guide's
#     upgrade with dpkg's conffile question answered --force-confold in one
#     and --force-confnew in the other, its downgrade and the upgrade again,
#     a reboot: both levels served, the operator units on their users, no
#     process of ours on a replaced executable; then remove and purge:
#     nothing of ours running or listening, every server starts.
# Usage: systemd_test.sh SOURCE_DIR [CACHE_DIR]
# Needs root, unshare and nsenter (util-linux), debootstrap and the Debian
# mirror that apt uses; the debootstrapped bases are cached as tars in
# CACHE_DIR (default $TMPDIR or /tmp). TESSIVO_SYSTEMD_SUITES names the
# releases (default "bookworm trixie"), run at the same time. Exits 77
# (skipped) when not run as root.
set -euo pipefail

if ((EUID != 0)); then
  echo "SKIP: the systemd test needs root"
  exit 77
fi
# A mount namespace of its own, as for the packaging test.
if [[ -z ${TESSIVO_SYSTEMD_TEST_NAMESPACE:-} ]]; then
  export TESSIVO_SYSTEMD_TEST_NAMESPACE=1
  if mountpoint -q /; then
    exec unshare -m --propagation unchanged bash "$0" "$@"
  fi
  # In a chroot, / is no mount point, and the kernel pivots no root in
  # under it (EINVAL). / bound onto a directory and chrooted into is one.
  export TESSIVO_SYSTEMD_TEST_CHROOTED=1
  top=$(mktemp -d "${TMPDIR:-/tmp}/tessivo-root.XXXXXX")
  status=0
  # shellcheck disable=SC2016 # expanded by the inner shell
  unshare -m --propagation unchanged sh -c \
    'top=$1 && shift && mount --rbind / "$top" && exec chroot "$top" env -C "$PWD" "$@"' \
    sh "$top" bash "$0" "$@" || status=$?
  rmdir "$top"
  exit "$status"
fi

tests_dir=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "${1:?usage: $0 SOURCE_DIR [CACHE_DIR]}" && pwd)
cache_dir=${2:-${TMPDIR:-/tmp}}
read -ra suites <<<"${TESSIVO_SYSTEMD_SUITES:-bookworm trixie}"
guide=$source_dir/docs/deployment.md
# The previous release, from which the upgrade starts: a clone (and
# fresh-debian's copy) keeps it in the history, an export does not.
previous=49f27fc
if ! git -C "$source_dir" cat-file -e "$previous^{commit}" 2>/dev/null; then
  echo "FAIL: the previous release's commit $previous is not in the history of $source_dir: its packages cannot be built, nor the upgrade from them tested"
  exit 1
fi
# shellcheck source=roots.sh
source "$tests_dir/roots.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/tessivo-systemd.XXXXXX")
# shellcheck disable=SC2317 # run by the trap
cleanup() {
  local status=$? file
  # Ending a PID 1 ends its namespace's every process.
  for file in "$work"/*/pid1; do
    if [[ -s $file ]]; then kill -KILL "$(cat "$file")" 2>/dev/null || true; fi
  done
  for file in "$work"/*/cgroup; do
    if [[ -s $file ]]; then cgroup_remove "$(cat "$file")"; fi
  done
  umount -R "$work" 2>/dev/null || umount -l "$work" || true
  rm -rf --one-file-system "$work"
  exit "$status"
}
trap cleanup EXIT

# The cgroup2 directory of this process.
cgroup_own() {
  local mount
  mount=$(awk '{ for (i = 7; i < NF; ++i) if ($i == "-") { if ($(i + 1) == "cgroup2") print $5; break } }' \
    /proc/self/mountinfo | head -n 1)
  if [[ -z $mount ]]; then
    # A machine may have none mounted; mounted here, it is the same
    # hierarchy, and goes with the work directory.
    mount=$work/cgroup2
    mkdir -p "$mount" && mount -t cgroup2 cgroup2 "$mount" || return 1
  fi
  printf '%s%s\n' "$mount" "$(sed -n 's/^0:://p' /proc/self/cgroup)"
}

# Ends every process in the cgroup DIR and removes it with its children.
# shellcheck disable=SC2317 # run by the trap
cgroup_remove() { # DIR
  local cgroup=$1 tries
  [[ -d $cgroup ]] || return 0
  echo 1 >"$cgroup/cgroup.kill" 2>/dev/null || true
  for ((tries = 0; tries < 100; ++tries)); do
    grep -qx 'populated 0' "$cgroup/cgroup.events" 2>/dev/null && break
    sleep 0.1
  done
  find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true
}
mount --bind "$work" "$work" && mount --make-private "$work"

# shellcheck source=../../scripts/lib/exposure.sh
source "$source_dir/scripts/lib/exposure.sh"

# The shell commands of the guide's block NAME.
block() {
  local text
  text=$(awk -v name="$1" '
    $0 ~ "^ *<!-- systemd-test: " name " -->$" { found = 1; next }
    found && /^ *```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$guide")
  [[ -n $text ]] || { echo "docs/deployment.md has no block <!-- systemd-test: $1 -->" >&2; return 1; }
  printf '%s\n' "$text"
}

# One release, from building its packages to the purge; run in the
# background, its output in $work/SUITE/log.
release() {
  local suite=$1
  local dir=$work/$suite
  local build=$dir/build root=$dir/root
  local password serial brand
  password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')

  # The units of the step under way: a failure shows their state and
  # journal, so that CI's output says why.
  local step_units=()
  fail() {
    local unit
    echo "FAIL ($suite): $*"
    if [[ -s $dir/pid1 ]]; then
      sys systemctl --no-pager --failed || true
      for unit in "${step_units[@]}"; do
        echo "--- $unit"
        sys systemctl --no-pager --full --lines=0 status "$unit" || true
        sys journalctl --no-pager --output=short-precise --lines=40 --unit="$unit" || true
      done
      echo "--- the journal's end"
      sys journalctl --no-pager --output=short-precise --lines=40 || true
    fi
    exit 1
  }
  step() { printf '=== %s: %s (%ds)\n' "$suite" "$*" "$SECONDS"; }
  in_chroot() {
    chroot "$1" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 HOME=/root \
      DEBIAN_FRONTEND=noninteractive "${@:2}"
  }
  # Runs a command in the booted root, in all of its namespaces. Entering
  # a mount namespace sets the root to that namespace's, which is not the
  # booted root where this machine's is a chroot: so PID 1's own (-r, -w).
  sys() {
    nsenter -t "$(cat "$dir/pid1")" -a -r -w /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
      LC_ALL=C.UTF-8 HOME=/root DEBIAN_FRONTEND=noninteractive "$@"
  }
  # Runs the guide's block NAME in the booted root, from /root (where the
  # packages lie) and with PASSWORD (the operator's) on standard input.
  run_block() { # NAME [PASSWORD]
    local name=$1 commands input=${2:-$password}
    commands=$(block "$name") || fail "no block $name"
    step "the guide's $name"
    mapfile -t step_units < <(grep -oE '(systemctl [a-z-]+( --[a-z]+)*|service) [a-z0-9@.-]+' <<<"$commands" |
      awk '{ print $NF }' | sort -u)
    printf '    %s\n' "${commands//$'\n'/$'\n'    }"
    printf '%s\n' "$input" | sys bash -euo pipefail -c "cd /root && $commands" >"$dir/block.log" 2>&1 ||
      { cat "$dir/block.log"; fail "the guide's block $name failed"; }
    # A reload returns once the signal is sent, before the server has read
    # its configuration again: the next step waits until each unit that
    # the block named is active and its server answers.
    local unit
    for unit in "${step_units[@]}"; do
      wait_active "$unit" || fail "$unit is not active after the guide's $name"
      wait_listening "$unit"
    done
  }

  step "building the packages of this tree and of the previous release ($previous) in a fresh $suite root"
  roots_make "$suite" "$build" "$cache_dir" "$dir/debootstrap.log" || fail "debootstrap failed"
  mount -t proc proc "$build/proc"
  mount --bind /dev "$build/dev"
  # Each tree in a directory of its own, where dpkg-buildpackage leaves its
  # packages beside it.
  roots_copy_source "$source_dir" "$build/current/src"
  mkdir -p "$build/previous/src"
  git -C "$source_dir" archive "$previous" | tar -C "$build/previous/src" -xf - ||
    fail "git archive $previous failed"
  { in_chroot "$build" apt-get update -qq &&
    in_chroot "$build" apt-get build-dep -y -qq --no-install-recommends -P nocheck /current/src /previous/src; } \
    >"$dir/build-deps.log" 2>&1 || { tail -n 20 "$dir/build-deps.log"; fail "the build dependencies"; }
  roots_build_packages /current/src "$dir/build.log" in_chroot "$build" || fail "dpkg-buildpackage failed"
  roots_build_packages /previous/src "$dir/build-previous.log" in_chroot "$build" ||
    fail "dpkg-buildpackage of the previous release failed"
  umount "$build/proc" "$build/dev"

  step "a fresh $suite root with systemd, dbus and the web servers"
  roots_make "$suite" "$root" "$cache_dir" "$dir/debootstrap.log" || fail "debootstrap failed"
  # Both releases' packages side by side, where the guide's blocks find
  # them by version.
  local debs=() deb dependencies
  for deb in "$build"/current/tessivo_*.deb "$build"/current/tessivo-deviceinfo_*.deb \
    "$build"/previous/tessivo_*.deb "$build"/previous/tessivo-deviceinfo_*.deb; do
    [[ -f $deb ]] || fail "no package was built"
    debs+=("$root/root/${deb##*/}")
    cp "$deb" "${debs[-1]}"
  done
  rm -rf --one-file-system "$build"
  # The packages' dependencies first: the booted root has no network.
  dependencies=$(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Depends; echo ','; done |
    tr ',' '\n' | sed '/|/d; s/(.*)//; s/[[:space:]]//g' | sed '/^$/d' | sort -u)
  mount -t proc proc "$root/proc"
  mount --bind /dev "$root/dev"
  # shellcheck disable=SC2086 # one package name per word
  { in_chroot "$root" apt-get update -qq &&
    in_chroot "$root" apt-get install -y -qq --no-install-recommends systemd systemd-sysv dbus \
      libnss-systemd lighttpd apache2 nginx fcgiwrap curl openssl $dependencies; } \
    >"$dir/apt.log" 2>&1 || { tail -n 20 "$dir/apt.log"; fail "installing systemd and the servers"; }
  umount "$root/proc" "$root/dev"
  rm "$root/usr/sbin/policy-rc.d"
  # The guide's apt-get lines as a person answers them.
  echo 'APT::Get::Assume-Yes "true";' >"$root/etc/apt/apt.conf.d/90assume-yes"
  echo "tessivo-$suite" >"$root/etc/hostname"

  # The program's own replies, as a CGI child under each level's group
  # (expect_replies).
  declare -A expected
  declare -A requests=(
    [versions]='{"apiVersion":"1.3","method":"getSupportedVersions"}'
    [unrestricted]='{"apiVersion":"1.3","method":"getAllUnrestrictedProperties"}'
    [all]='{"apiVersion":"1.3","method":"getAllProperties"}'
    [serial]='{"apiVersion":"1.3","method":"getProperties","params":{"propertyList":["SerialNumber"]}}'
  )
  expect_replies() {
    local method body
    brand=$(sed -n 's/^Brand=//p' "$root/etc/tessivo/deviceinfo.conf")
    serial=$(sed -n 's/^SerialNumber=//p' "$root/etc/tessivo/deviceinfo.conf")
    [[ -n $brand && -n $serial ]] || fail "the key file has no Brand or SerialNumber"
    for method in versions unrestricted all; do
      body=${requests[$method]}
      expected[$method]=$(printf '%s' "$body" | sys setpriv --reuid=nobody --regid=operator --clear-groups \
        env -i REQUEST_METHOD=POST CONTENT_LENGTH=${#body} /usr/lib/cgi-bin/tessivo.cgi | sed '1,/^\r\{0,1\}$/d')
    done
    [[ ${expected[unrestricted]} == *"\"$brand\""* ]] || fail "the program's reply has no brand: ${expected[unrestricted]}"
    [[ ${expected[all]} == *"\"$serial\""* ]] || fail "the program's reply has no serial number: ${expected[all]}"
  }

  # Boots the root with systemd as PID 1 and waits until it runs.
  boot_root() {
    boot "$root" "$dir" || fail "no cgroup of its own for $suite's systemd"
    wait_running || {
      cat "$dir/boot.log"
      fail "systemd did not come up"
    }
  }

  # The kernel makes no user namespace for a process whose root is not its
  # mount namespace's, as under a chroot: there the units run without one.
  # A drop-in in /run, which a reboot clears: after each boot, before the
  # first request starts a responder.
  chroot_drop_ins() {
    local unit
    [[ -n ${TESSIVO_SYSTEMD_TEST_CHROOTED:-} ]] || return 0
    # Every shipped unit, installed yet or not (the upgrade's restarts).
    for unit in "${!exposure_limit[@]}"; do
      echo "    $unit: PrivateUsers=no, as this machine is a chroot"
      # shellcheck disable=SC2016 # expanded by the booted root's shell
      sys sh -c 'mkdir -p "$1" && printf "[Service]\nPrivateUsers=no\n" >"$1/chroot.conf"' \
        sh "/run/systemd/system/$unit.d"
    done
    sys systemctl daemon-reload
  }

  # POSTs BODY to URL in the root; sets status, headers and reply.
  post() {
    local url=$1 data=$2 raw
    shift 2
    raw=$(sys curl -sS --max-time 20 -D - -H 'Content-Type: application/json' --data-binary "$data" "$@" "$url") ||
      fail "curl $url failed"
    headers=${raw%%$'\r\n\r\n'*}
    reply=${raw#*$'\r\n\r\n'}
    [[ $raw == *$'\r\n\r\n'* ]] || reply=
    status=$(sed -n '1s/^HTTP\/[0-9.]* \([0-9]*\).*/\1/p' <<<"$headers")
  }
  header() { grep -i "^$1:" <<<"$headers" | tr -d '\r' | sed 's/^[^:]*: *//'; }
  expect_reply() { # WHAT STATUS BODY
    [[ $status == "$2" && $reply == "$3" ]] ||
      fail "$1: expected $2 with $3, got $status with ${reply:0:300} (headers: $headers)"
  }
  # The anonymous level at URL: the open methods answered, the program's
  # own 401 (no body, no login asked) for the operator's method.
  check_anonymous() {
    local url=$1
    post "$url" "${requests[versions]}" && expect_reply "$url getSupportedVersions" 200 "${expected[versions]}"
    post "$url" "${requests[unrestricted]}" &&
      expect_reply "$url getAllUnrestrictedProperties" 200 "${expected[unrestricted]}"
    post "$url" "${requests[serial]}"
    expect_reply "$url getProperties (anonymous)" 401 ""
    [[ $(header content-type) == application/json* && -z $(header www-authenticate) ]] ||
      fail "$url getProperties (anonymous): not the program's 401: $headers"
  }
  # The operator level at URL: the server's 401 without and with a wrong
  # password, every property with the right one.
  check_operator() {
    local url=$1
    post "$url" "${requests[all]}"
    [[ $status == 401 && -n $(header www-authenticate) && $reply != *"$serial"* ]] ||
      fail "$url without a password: expected the server's 401, got $status $headers"
    post "$url" "${requests[all]}" -u "operator:wrong$password"
    [[ $status == 401 && -n $(header www-authenticate) && $reply != *"$serial"* ]] ||
      fail "$url with a wrong password: expected the server's 401, got $status $headers"
    post "$url" "${requests[all]}" -u "operator:$password" &&
      expect_reply "$url getAllProperties as operator" 200 "${expected[all]}"
  }
  # The page's three files at the directory URL, as installed; with a
  # login, also refused without it.
  check_page() {
    local url=$1 file got
    shift
    for file in device-page.html device-page.js device-page.css; do
      if (($# > 0)); then
        got=$(sys curl -s -o /dev/null -w '%{http_code}' "$url/$file")
        [[ $got == 401 ]] || fail "$url/$file without a login: expected 401, got $got"
      fi
      sys curl -sS --max-time 20 -o "/root/$file" -w '%{http_code}\n' "$@" "$url/$file" >"$dir/page.status" ||
        fail "curl $url/$file failed"
      if [[ $(cat "$dir/page.status") != 200 ]] || ! cmp -s "$root/root/$file" "$root/usr/share/tessivo/www/$file"; then
        fail "$url/$file: status $(cat "$dir/page.status"), not the installed file"
      fi
    done
  }
  # The guide's block NAME, which adds an operator or changes one's
  # password, run twice for its user: added, then a new password. Meanwhile
  # the set-up's operator asks at URL again and again, and the user file
  # FILE is looked at as often: every answer must be 200, the file
  # root:operator 0640 each time.
  check_password_block() { # NAME URL FILE
    local name=$1 url=$2 file=$3 user first second watcher
    user=$(block "$name" | sed -n 's/^user=\([^ ]*\).*/\1/p')
    [[ -n $user ]] || fail "the guide's $name sets no user"
    first=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
    second=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
    rm -f "$dir/watch.stop"
    # Until told, or until the root is gone (a failure).
    while [[ ! -e $dir/watch.stop ]] && kill -0 "$(cat "$dir/pid1")" 2>/dev/null; do
      sys curl -s -o /dev/null -w '%{http_code}\n' --max-time 20 -u "operator:$password" \
        -H 'Content-Type: application/json' --data-binary "${requests[all]}" "$url" || true
      sys stat -c '%U:%G %a' "$file" || true
    done >"$dir/watch.log" 2>&1 &
    watcher=$!
    run_block "$name" "$first"
    post "$url" "${requests[all]}" -u "$user:$first" && expect_reply "$url as the added $user" 200 "${expected[all]}"
    run_block "$name" "$second"
    post "$url" "${requests[all]}" -u "$user:$second" && expect_reply "$url as $user, changed" 200 "${expected[all]}"
    post "$url" "${requests[all]}" -u "$user:$first"
    [[ $status == 401 ]] || fail "$url as $user with the password before the change: $status"
    touch "$dir/watch.stop"
    wait "$watcher" || true
    grep -q '^200$' "$dir/watch.log" || fail "the operator asked nothing while $name ran"
    ! grep -vx -e 200 -e 'root:operator 640' "$dir/watch.log" ||
      fail "while $name ran, the other operator or the file was not as it must be"
    check_operator "$url"
  }
  # Both levels and the page; the page's sign-in link
  # (data-operator-page, operator/device-page.html beside it) leads to the
  # operator's page under /operator/.
  check_deployment() { # OPERATOR_URL ...
    local url link
    check_anonymous http://127.0.0.1/tessivo.cgi
    check_page http://127.0.0.1
    for url in "$@"; do
      check_operator "$url/tessivo.cgi"
      check_page "$url" -u "operator:$password"
    done
    link=$(sed -n 's/.*data-operator-page="\([^"]*\)".*/\1/p' "$root/usr/share/tessivo/www/device-page.html")
    [[ $link == operator/device-page.html ]] || fail "the page's sign-in link is '$link'"
    check_page http://127.0.0.1/operator -u "operator:$password"
  }
  # systemctl restart, and reload where the unit can, of each unit; then
  # the deployment again.
  cycle_units() { # "OPERATOR_URL ..." UNIT ...
    local urls=$1 unit
    shift
    for unit in "$@" tessivo-deviceinfo.service; do
      if [[ $unit == *.socket ]]; then
        # A socket starts while its service is stopped; the next request
        # starts the service again.
        sys systemctl stop "${unit%.socket}.service" || fail "systemctl stop ${unit%.socket}.service"
      fi
      step_units=("$unit")
      # The guide's blocks and this loop start a server more often than
      # systemd's start limit allows (5 in 10 s), at a pace no person
      # keeps: the test's own restarts begin a new count.
      sys systemctl reset-failed "$unit" || fail "systemctl reset-failed $unit"
      sys systemctl restart "$unit" || fail "systemctl restart $unit"
      wait_listening "$unit"
      if [[ $(sys systemctl show -P CanReload "$unit") == yes ]]; then
        sys systemctl reload "$unit" || fail "systemctl reload $unit"
      fi
    done
    step_units=("$@" tessivo-deviceinfo.service)
    for unit in "$@" tessivo-deviceinfo.service; do
      [[ $unit == *.socket ]] || wait_active "$unit" || fail "$unit is not active after restart and reload"
    done
    # shellcheck disable=SC2086 # one URL per word
    check_deployment $urls
    sys systemctl is-active --quiet "$@" tessivo-deviceinfo.service ||
      fail "not active after the requests: $(sys systemctl is-active "$@" tessivo-deviceinfo.service | tr '\n' ' ')"
    [[ $(sys systemctl show -P NRestarts tessivo-deviceinfo.service) == 0 ]] ||
      fail "tessivo-deviceinfo.service was restarted by systemd"
  }
  # One server alone on port 80, the others stopped and disabled.
  only_server() {
    local server
    for server in lighttpd nginx apache2 tessivo-operator-lighttpd apache2@operator; do
      [[ $server == "$1" ]] && continue
      sys systemctl disable --now --quiet "$server" 2>/dev/null || true
    done
    step_units=("$1")
    # The loser of the race for port 80 at boot may have hit its start
    # limit (a unit not loaded has nothing to reset).
    sys systemctl reset-failed "$1" 2>/dev/null || true
    sys systemctl enable --now --quiet "$1" || fail "systemctl enable --now $1"
    wait_active "$1" || fail "$1 is not active"
    wait_listening "$1"
  }
  # Waits until the web server of unit $1 answers (a signal that comes
  # before lighttpd has set its handlers ends it).
  wait_listening() {
    local port
    case $1 in
      lighttpd* | nginx* | apache2 | apache2.service) port=80 ;;
      tessivo-operator-lighttpd* | apache2@operator*) port=8081 ;;
      *) return 0 ;;
    esac
    wait_port "$port" "$1 does not answer on port $port"
  }

  # Waits until something answers HTTP on PORT of the root; fails with
  # MESSAGE (by default, that nothing does).
  wait_port() {
    local tries
    for ((tries = 0; tries < 100; ++tries)); do
      sys curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$1/" && return 0
      sleep 0.1
    done
    fail "${2:-nothing answers on port $1}"
  }
  # The processes of ours, as "PID USER EXECUTABLE", a replaced executable
  # ending in " (deleted)".
  our_processes() {
    # shellcheck disable=SC2016 # expanded by the booted root's shell
    sys sh -c 'for p in /proc/[0-9]*; do
      exe=$(readlink "$p/exe" 2>/dev/null) || continue
      case $exe in
        /usr/lib/cgi-bin/tessivo.cgi* | /usr/sbin/tessivo-deviceinfo*) echo "${p#/proc/} $(stat -c %U "$p") $exe" ;;
      esac
    done'
  }
  # Waits until no process of ours matches PATTERN (grep -E on
  # our_processes): a reload returns before the server has ended the
  # responders it started.
  wait_no_process() { # PATTERN WHAT
    local tries
    for ((tries = 0; tries < 100; ++tries)); do
      our_processes | grep -Eq "$1" || return 0
      sleep 0.1
    done
    our_processes
    fail "$2"
  }
  # The user that runs the main process of UNIT.
  unit_user() { # UNIT
    local pid
    pid=$(sys systemctl show -P MainPID "$1")
    [[ $pid != 0 ]] || fail "$1 has no main process"
    sys stat -c %U "/proc/$pid"
  }
  # The deployment of the previous release's guide: lighttpd with FastCGI
  # at both levels (the operator instance's cgi.assign replaced by a
  # fastcgi.server block like the snippet's, with a socket of its own), and
  # Apache with CGI at both levels beside it, on ports of their own.
  previous_deployment() {
    step_units=(tessivo-deviceinfo.service lighttpd.service tessivo-operator-lighttpd.service apache2.service
      apache2@operator.service)
    # shellcheck disable=SC2016 # expanded by the booted root's shell
    printf '%s\n' "$password" | sys bash -euo pipefail -c '
      trap "echo \"error: line \$LINENO: \$BASH_COMMAND failed\" >&2" ERR
      # What a reader of the guide does before the next command: waits
      # until the server serves PATH (no 404, no 503 of a backend still
      # starting).
      serving() { # PORT PATH
        local code tries
        for ((tries = 0; tries < 100; ++tries)); do
          code=$(curl -s -o /dev/null -w "%{http_code}" --max-time 2 "http://127.0.0.1:$1$2") || true
          [[ $code == 000 || $code == 404 || $code == 503 ]] || return 0
          sleep 0.1
        done
        echo "error: nothing serves $2 on port $1 (HTTP $code)"
        return 1
      }
      # lighttpd on port 80, Apache beside it: nginx is not used.
      systemctl disable --now nginx apache2
      # At boot the three servers race for port 80: lighttpd, when it
      # loses, hits its start limit, and refuses the restart until then.
      systemctl reset-failed lighttpd
      systemctl restart lighttpd
      serving 80 /
      # The stand-in of 1.3.0 is killed at start on Debian 12 without
      # these calls: the fix that the troubleshooting table gives.
      mkdir -p /etc/systemd/system/tessivo-deviceinfo.service.d
      printf "[Service]\nSystemCallFilter=sched_getattr sched_setattr\n" \
        >/etc/systemd/system/tessivo-deviceinfo.service.d/glib.conf
      cd /root
      apt-get install ./tessivo_1.3.0_*.deb ./tessivo-deviceinfo_1.3.0_*.deb
      lighty-enable-mod tessivo-fastcgi
      service lighttpd force-reload
      serving 80 /tessivo.cgi
      read -r password
      printf "operator:%s\n" "$(printf "%s\n" "$password" | openssl passwd -6 -stdin)" >/etc/lighttpd/tessivo-operator.htpasswd
      chown root:operator /etc/lighttpd/tessivo-operator.htpasswd
      chmod 0640 /etc/lighttpd/tessivo-operator.htpasswd
      sed -i -e "s/\"mod_cgi\" )/\"mod_cgi\", \"mod_fastcgi\" )/" \
        -e "s|^\tcgi.assign = ( \"\" => \"\" )\$|\tfastcgi.server = ( \"/tessivo.cgi\" => ( ( \"socket\" => \"/run/lighttpd/tessivo-operator-fastcgi.socket\", \"bin-path\" => \"/usr/lib/cgi-bin/tessivo.cgi\", \"max-procs\" => 2, \"check-local\" => \"disable\" ) ) )|" \
        /etc/lighttpd/tessivo-operator.conf
      grep -q "^[^#]*fastcgi.server" /etc/lighttpd/tessivo-operator.conf
      systemctl enable --now tessivo-operator-lighttpd
      serving 8081 /tessivo.cgi
      lighty-enable-mod tessivo-operator-proxy
      service lighttpd force-reload
      serving 80 /operator/tessivo.cgi
      echo "Listen 127.0.0.1:8080" >/etc/apache2/ports.conf
      a2enmod cgid
      a2enconf tessivo
      systemctl enable apache2
      systemctl restart apache2
      sh /usr/share/doc/apache2/examples/setup-instance operator
      sed -i "s/^export APACHE_RUN_GROUP=.*/export APACHE_RUN_GROUP=operator/" /etc/apache2-operator/envvars
      echo "export APACHE_ARGUMENTS=\"-D TESSIVO_OPERATOR\"" >>/etc/apache2-operator/envvars
      echo "Listen 127.0.0.1:8082" >/etc/apache2-operator/ports.conf
      APACHE_CONFDIR=/etc/apache2-operator a2enconf tessivo
      printf "%s\n" "$password" | htpasswd -i -c -B /etc/apache2/tessivo-operator.htpasswd operator
      chown root:operator /etc/apache2/tessivo-operator.htpasswd
      chmod 0640 /etc/apache2/tessivo-operator.htpasswd
      systemctl enable --now apache2@operator' >"$dir/previous.log" 2>&1 ||
      { cat "$dir/previous.log"; fail "the previous release's deployment"; }
  }
  # Both levels of both servers, as the previous guide deployed them.
  check_previous_deployment() {
    local port
    for port in 80 8081 8080 8082; do wait_port "$port"; done
    check_anonymous http://127.0.0.1/tessivo.cgi
    check_anonymous http://127.0.0.1:8080/tessivo.cgi
    check_operator http://127.0.0.1:8081/tessivo.cgi
    check_operator http://127.0.0.1/operator/tessivo.cgi
    check_operator http://127.0.0.1:8082/tessivo.cgi
  }
  # Served as after the upgrade: the operator instance and the operator
  # responder on their own users, and no process of ours with a replaced
  # executable.
  check_upgraded() {
    check_previous_deployment
    [[ $(unit_user tessivo-operator-lighttpd.service) == tessivo-operator ]] ||
      fail "tessivo-operator-lighttpd runs as $(unit_user tessivo-operator-lighttpd.service)"
    [[ $(unit_user tessivo-fastcgi-operator.service) == tessivo-operator ]] ||
      fail "the operator's responder runs as $(unit_user tessivo-fastcgi-operator.service)"
    wait_no_process ' \(deleted\)$' "processes of ours run replaced executables"
  }
  # Nothing of ours runs, and nothing listens on our sockets or port 8081;
  # each server starts with what the previous guide enabled.
  check_nothing_left() { # WHEN
    local unit
    wait_no_process . "$1: processes of ours are running"
    ! sys systemctl list-units --no-legend --plain --state=active,activating,reloading 'tessivo*' | grep . ||
      fail "$1: units of ours are active"
    ! sys grep /run/tessivo/ /proc/net/unix || fail "$1: a socket of ours listens"
    # shellcheck disable=SC2016 # awk's fields
    ! sys awk '$4 == "0A" && $2 ~ /:1F91$/' /proc/net/tcp | grep . || fail "$1: port 8081 listens"
    sys lighttpd -tt -f /etc/lighttpd/lighttpd.conf >"$dir/check.log" 2>&1 ||
      { cat "$dir/check.log"; fail "$1: lighttpd -tt"; }
    for unit in lighttpd apache2 apache2@operator; do
      step_units=("$unit")
      sys systemctl restart "$unit" || fail "$1: systemctl restart $unit"
      wait_active "$unit" || fail "$1: $unit is not active"
    done
  }
  # After purge, no Apache instance has a snippet of ours enabled.
  check_no_apache_snippet() {
    ! sys sh -c 'ls /etc/apache2*/conf-enabled' | grep tessivo ||
      fail "after purge an Apache instance keeps a snippet of ours enabled"
  }
  # From the previous release, deployed by its guide, to this one with
  # dpkg's conffile question answered ANSWER (confold, confnew), back by
  # the guide's downgrade and up again; a reboot, then remove and purge.
  upgrade_from_previous() { # ANSWER
    step "booting systemd as PID 1"
    boot_root
    step "the previous release ($previous), deployed by its guide"
    chroot_drop_ins
    previous_deployment
    expect_replies
    check_previous_deployment
    step "the guide's upgrade, dpkg's question answered --force-$1"
    printf 'Dpkg::Options { "--force-%s"; };\n' "$1" >"$root/etc/apt/apt.conf.d/90conffiles"
    run_block upgrade
    # What the packages said of the move, for the log.
    grep '^tessivo:' "$dir/block.log" | sed 's/^/    /' || true
    # The replies of the program now installed.
    expect_replies
    check_upgraded
    step "the guide's downgrade, and the upgrade again"
    run_block downgrade
    expect_replies
    check_previous_deployment
    wait_no_process ' \(deleted\)$' "after the downgrade, processes of ours run replaced executables"
    run_block upgrade
    expect_replies
    check_upgraded
    step "rebooting"
    kill -KILL "$(cat "$dir/pid1")"
    wait "$(cat "$dir/unshare")" || true
    cgroup_remove "$(cat "$dir/cgroup")"
    boot_root
    chroot_drop_ins
    check_upgraded
    step "apt-get remove"
    sys apt-get remove -qq tessivo tessivo-deviceinfo >"$dir/remove.log" 2>&1 || { cat "$dir/remove.log"; fail "apt-get remove"; }
    check_nothing_left "after remove"
    step "apt-get purge"
    sys apt-get purge -qq tessivo tessivo-deviceinfo >"$dir/purge.log" 2>&1 || { cat "$dir/purge.log"; fail "apt-get purge"; }
    check_nothing_left "after purge"
    check_no_apache_snippet
    kill -KILL "$(cat "$dir/pid1")"
    step "done"
  }

  # Every deployment of the guide, from installation to purge.
  current_guide() {
    step "booting systemd as PID 1"
    boot_root
    run_block install
    sys systemctl is-active --quiet tessivo-deviceinfo.service || fail "tessivo-deviceinfo.service is not active"
    expect_replies

    step "exposure of the shipped services"
    local unit
    for unit in "${!exposure_limit[@]}"; do
      exposure_check "/lib/systemd/system/$unit" sys >"$dir/exposure" ||
        { cat "$dir/exposure"; fail "the exposure of $unit"; }
      sed 's/^/    /' "$dir/exposure"
    done
    chroot_drop_ins

    step "lighttpd"
    only_server lighttpd
    run_block lighttpd-cgi-anonymous
    run_block lighttpd-cgi-operator
    check_deployment http://127.0.0.1:8081 http://127.0.0.1/operator
    check_password_block lighttpd-password http://127.0.0.1:8081/tessivo.cgi /etc/lighttpd/tessivo-operator.htpasswd
    cycle_units "http://127.0.0.1:8081 http://127.0.0.1/operator" lighttpd.service tessivo-operator-lighttpd.service
    run_block lighttpd-fastcgi-anonymous
    run_block lighttpd-fastcgi-operator
    check_deployment http://127.0.0.1:8081 http://127.0.0.1/operator
    cycle_units "http://127.0.0.1:8081 http://127.0.0.1/operator" lighttpd.service \
      tessivo-operator-lighttpd.service tessivo-fastcgi-operator.socket tessivo-fastcgi-operator.service

    step "nginx"
    only_server nginx
    run_block nginx-fastcgi-anonymous
    run_block nginx-fastcgi-operator
    check_deployment http://127.0.0.1/operator
    cycle_units http://127.0.0.1/operator nginx.service tessivo-fastcgi-anonymous.socket \
      tessivo-fastcgi-anonymous.service tessivo-fastcgi-operator.socket tessivo-fastcgi-operator.service
    run_block nginx-fcgiwrap-anonymous
    run_block nginx-fcgiwrap-operator
    check_deployment http://127.0.0.1/operator
    cycle_units http://127.0.0.1/operator nginx.service fcgiwrap.socket fcgiwrap.service \
      tessivo-fcgiwrap-operator.socket tessivo-fcgiwrap-operator.service

    step "Apache"
    only_server apache2
    # One web server per device: nginx's drop-in, which gives the operator
    # socket to www-data, goes with nginx.
    step_units=(tessivo-fastcgi-operator.socket tessivo-fastcgi-operator.service apache2.service)
    { sys rm -r /etc/systemd/system/tessivo-fastcgi-operator.socket.d && sys systemctl daemon-reload &&
      sys systemctl stop tessivo-fastcgi-operator.service tessivo-fastcgi-operator.socket; } ||
      fail "removing nginx's drop-in of tessivo-fastcgi-operator.socket"
    # The snippet alone, without a CGI module (Debian's Apache loads none):
    # the program's file is never sent.
    sys a2enconf -q tessivo || fail "a2enconf tessivo"
    sys systemctl reload apache2 || fail "systemctl reload apache2"
    post http://127.0.0.1/tessivo.cgi "${requests[versions]}"
    [[ $status == 404 && $reply != *ELF* ]] || fail "without a CGI module /tessivo.cgi answers $status: ${reply:0:40}"
    run_block apache-cgi-anonymous
    run_block apache-cgi-operator
    check_deployment http://127.0.0.1:8081 http://127.0.0.1/operator
    check_password_block apache-password http://127.0.0.1:8081/tessivo.cgi /etc/apache2/tessivo-operator.htpasswd
    cycle_units "http://127.0.0.1:8081 http://127.0.0.1/operator" apache2.service apache2@operator.service
    run_block apache-fastcgi-anonymous
    run_block apache-fastcgi-operator
    check_deployment http://127.0.0.1:8081 http://127.0.0.1/operator
    cycle_units "http://127.0.0.1:8081 http://127.0.0.1/operator" apache2.service apache2@operator.service \
      tessivo-fastcgi-anonymous.socket tessivo-fastcgi-anonymous.service \
      tessivo-fastcgi-operator.socket tessivo-fastcgi-operator.service

    step "purging both packages, every server configured as the guide says"
    sys systemctl stop apache2 apache2@operator || fail "stopping Apache"
    sys apt-get purge -qq tessivo tessivo-deviceinfo >"$dir/purge.log" 2>&1 || { cat "$dir/purge.log"; fail "apt-get purge"; }
    local check
    for check in "nginx -t -q" "apache2ctl configtest" "env APACHE_CONFDIR=/etc/apache2-operator apache2ctl configtest" \
      "lighttpd -tt -f /etc/lighttpd/lighttpd.conf"; do
      # shellcheck disable=SC2086 # the command's words
      sys $check >"$dir/check.log" 2>&1 || { cat "$dir/check.log"; fail "after purge: $check"; }
    done
    check_no_apache_snippet
    for server in lighttpd nginx apache2 apache2@operator; do
      only_server "$server"
    done
    kill -KILL "$(cat "$dir/pid1")"
    step "done"
  }

  # This tree's guide in this root, and each upgrade in a copy of it, at
  # the same time.
  local answer index status=0 answers=(confold confnew) pids=() logs=()
  for answer in "${answers[@]}"; do
    mkdir "$work/$suite-$answer"
    logs+=("$work/$suite-$answer/log")
    cp -a "$root" "$work/$suite-$answer/root"
    (
      dir=$work/$suite-$answer
      root=$dir/root
      # The scenario's name in its output.
      # shellcheck disable=SC2030
      suite=$suite/$answer
      upgrade_from_previous "$answer"
    ) >"${logs[-1]}" 2>&1 &
    pids+=("$!")
  done
  (current_guide) || status=1
  # A failed scenario's log last, where CI's summary of the stage looks.
  local failed=()
  for index in "${!answers[@]}"; do
    if wait "${pids[index]}"; then cat "${logs[index]}"; else failed+=("${logs[index]}"); fi
  done
  if ((${#failed[@]} > 0)); then
    status=1
    cat "${failed[@]}"
  fi
  return "$status"
}

# Boots the root ROOT with systemd as PID 1 in namespaces of its own:
# loopback only, cgroup2 of its own, a /dev of a few devices. Writes
# DIR/pid1 (PID 1's pid here) and DIR/unshare.
boot() {
  local root=$1 dir=$2 cgroup
  # A cgroup of its own as its namespace's root: each systemd prunes the
  # empty cgroups of its units, and two sharing one tree remove each
  # other's (lighttpd.service's between ExecStartPre and ExecStart: "Failed
  # to spawn executor: No such file or directory", result 'resources').
  cgroup=$(cgroup_own)/${work##*/}.${dir##*/} || return 1
  mkdir "$cgroup" && echo "$cgroup" >"$dir/cgroup" || return 1
  # shellcheck disable=SC2016 # expanded by the inner shell
  sh -c 'echo "$$" >"$1/cgroup.procs" && shift && exec "$@"' sh "$cgroup" \
    unshare --pid --mount --net --uts --ipc --cgroup --fork --propagation private bash -c '
    set -e
    root=$1
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount -t sysfs -o ro sysfs "$root/sys"
    mount -t cgroup2 -o nsdelegate cgroup2 "$root/sys/fs/cgroup"
    mount -t tmpfs -o mode=0755,nosuid dev "$root/dev"
    for device in null zero full random urandom tty; do
      touch "$root/dev/$device"
      mount --bind "/dev/$device" "$root/dev/$device"
    done
    mkdir "$root/dev/pts" "$root/dev/shm"
    mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
    ln -s pts/ptmx "$root/dev/ptmx"
    mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
    touch "$root/dev/console"
    cd "$root"
    mkdir -p .old
    pivot_root . .old
    umount -l /.old
    rmdir /.old
    exec env -i container=tessivo-test /lib/systemd/systemd
  ' boot "$root" </dev/null >"$dir/boot.log" 2>&1 &
  echo "$!" >"$dir/unshare"
  local tries
  for ((tries = 0; tries < 100; ++tries)); do
    read -r pid1 <"/proc/$!/task/$!/children" 2>/dev/null && [[ -n $pid1 ]] && break
    sleep 0.1
  done
  echo "$pid1" >"$dir/pid1"
}

wait_running() {
  local state
  state=$(sys timeout 120 systemctl is-system-running --wait 2>/dev/null) || true
  [[ $state == running || $state == degraded ]] || return 1
  [[ $state == running ]] || sys systemctl --no-pager --failed
}

wait_active() {
  local tries
  for ((tries = 0; tries < 100; ++tries)); do
    sys systemctl is-active --quiet "$1" && return 0
    sleep 0.1
  done
  return 1
}

pids=()
for suite in "${suites[@]}"; do
  mkdir "$work/$suite"
  (release "$suite") >"$work/$suite/log" 2>&1 &
  pids+=("$!")
done
# A failed release's log last, as above.
failed=()
for index in "${!suites[@]}"; do
  if wait "${pids[index]}"; then
    echo "##### ${suites[index]}: passed"
    cat "$work/${suites[index]}/log"
  else
    failed+=("${suites[index]}")
  fi
done
for suite in "${failed[@]}"; do
  echo "##### $suite: FAILED"
  cat "$work/$suite/log"
done
((${#failed[@]} == 0))
