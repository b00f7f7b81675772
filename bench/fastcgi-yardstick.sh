# shellcheck shell=bash
# The persistent yardstick, bench/yardstick.c as a libfcgi responder, for
# bench/run and bench/servers. Source this file.
#
# fastcgi_yardstick_build ROOT OUTPUT  builds it from ROOT's bench/yardstick.c
#
# Built here, since the project's build does not use libfcgi, with what the
# bench build gives its own programs (Release, the definitions of
# CMakeLists.txt, the hardening of cmake/hardening.cmake), so that it stays a
# fair floor.
fastcgi_yardstick_build() {
  local root=$1 output=$2 flags libraries
  flags=(-O3 -DNDEBUG -Wall -Wextra -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64
    -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3 -fstack-protector-strong -fstack-clash-protection)
  [[ $(uname -m) == x86_64 ]] && flags+=(-fcf-protection)
  read -ra libraries < <(pkg-config --cflags --libs gio-2.0 jansson fcgi)
  mkdir -p "$(dirname "$output")"
  cc "${flags[@]}" -DYARDSTICK_FASTCGI "$root/bench/yardstick.c" -o "$output" \
    -Wl,-z,relro,-z,now "${libraries[@]}"
}
