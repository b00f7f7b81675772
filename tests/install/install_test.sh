#!/usr/bin/env bash
# Installs a build into a temporary DESTDIR and checks the tree and the
# installed program, run as a web server runs a CGI.
#   install_test.sh default BUILD_DIR
#   install_test.sh standin SOURCE_DIR C_COMPILER CXX_COMPILER
# The second form configures and builds a tree of its own with the stand-in
# service and an absolute CGI directory.
set -euo pipefail

cmake=${CMAKE_COMMAND:-cmake}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Ended by ctest's time-out or ^C: through the EXIT trap all the same.
trap 'exit 130' INT TERM
destdir=$work/dest

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The files below DESTDIR, one per line, sorted.
layout() {
  (cd "$destdir" && find . \( -type f -o -type l \) | sed 's|^\./|/|' | LC_ALL=C sort)
}

expect_layout() {
  local expected
  expected=$(printf '%s\n' "$@" | LC_ALL=C sort)
  [[ $(layout) == "$expected" ]] || {
    diff <(echo "$expected") <(layout) >&2 || true
    fail "installed tree differs (< expected, > installed)"
  }
}

# Runs the CGI with a clean environment and compares its output byte for byte.
expect_cgi() {
  local program=$1 method=$2 body=$3 expected=$4
  local -a environment=(PATH=/usr/bin:/bin REQUEST_METHOD="$method")
  [[ -n $body ]] && environment+=(CONTENT_LENGTH="${#body}")
  printf '%s' "$body" | env -i "${environment[@]}" "$program" >"$work/output" || fail "$program exited with $?"
  printf '%b' "$expected" >"$work/expected"
  cmp -s "$work/expected" "$work/output" || {
    diff <(od -c "$work/expected") <(od -c "$work/output") >&2 || true
    fail "$method $body: reply differs"
  }
}

expect_no_runpath() {
  if command -v readelf >/dev/null; then
    ! readelf -d "$1" | grep -qE 'RPATH|RUNPATH' || fail "$1 carries a run path"
  fi
}

install_into_destdir() {
  DESTDIR=$destdir "$cmake" --install "$1" --prefix /usr >/dev/null
}

check_cgi() {
  local program=$1
  [[ -x $program ]] || fail "$program is not executable"
  expect_no_runpath "$program"
  expect_cgi "$program" POST '{"method":"getSupportedVersions","context":"installed"}' \
    'Content-Type: application/json;charset=utf-8\n\n{"data": {"apiVersions": ["1.3"]}, "context": "installed"}\n'
  expect_cgi "$program" GET '' \
    'Content-Type: application/json;charset=utf-8\n\n{"apiVersion": "1.3", "error": {"code": 2002, "message": "HTTP request type not supported, Only POST supported"}}\n'
}

case ${1:-} in
default)
  install_into_destdir "$2"
  expect_layout /usr/libexec/cgi-bin/tessivo.cgi /usr/share/man/man8/tessivo.cgi.8 \
    /usr/share/tessivo/www/device-page.html /usr/share/tessivo/www/device-page.js /usr/share/tessivo/www/device-page.css
  check_cgi "$destdir/usr/libexec/cgi-bin/tessivo.cgi"
  ;;
standin)
  build=$work/build
  "$cmake" -S "$2" -B "$build" -DCMAKE_C_COMPILER="$3" -DCMAKE_CXX_COMPILER="$4" \
    -DCMAKE_INSTALL_PREFIX=/usr -DTESSIVO_BUILD_TESTS=OFF -DTESSIVO_INSTALL_STANDIN=ON \
    -DTESSIVO_CGI_DIR=/srv/www/cgi-bin >/dev/null
  "$cmake" --build "$build" -j "$(nproc)" >/dev/null
  install_into_destdir "$build"
  expect_layout /srv/www/cgi-bin/tessivo.cgi /usr/share/man/man8/tessivo.cgi.8 \
    /usr/share/tessivo/www/device-page.html /usr/share/tessivo/www/device-page.js /usr/share/tessivo/www/device-page.css \
    /usr/sbin/tessivo-deviceinfo /usr/share/man/man8/tessivo-deviceinfo.8 \
    /usr/share/dbus-1/system.d/com.orvane.Tessivo1.conf \
    /usr/lib/systemd/system/tessivo-deviceinfo.service \
    /etc/tessivo/deviceinfo.conf
  check_cgi "$destdir/srv/www/cgi-bin/tessivo.cgi"
  expect_no_runpath "$destdir/usr/sbin/tessivo-deviceinfo"
  grep -qx 'ExecStart=/usr/sbin/tessivo-deviceinfo' "$destdir/usr/lib/systemd/system/tessivo-deviceinfo.service" ||
    fail "the unit does not start the installed service"
  ;;
*)
  echo "usage: $0 default BUILD_DIR | standin SOURCE_DIR C_COMPILER CXX_COMPILER" >&2
  exit 2
  ;;
esac
echo "installed tree and program are as expected"
