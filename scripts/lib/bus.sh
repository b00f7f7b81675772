# shellcheck shell=bash
# A private dbus-daemon of type system, for the scripts that need one: the
# web stack (stack.sh) and the benchmark. Source this file.
#
# bus_start DIR  starts the daemon in the background, its configuration,
#                socket and output in DIR (which must exist), waits up to
#                10 s for its address and sets BUS_PID and BUS_ADDRESS.
# bus_stop       ends it by pid and waits for it.
# The configuration is scripts/web/system-bus.conf.in, which the end-to-end
# harness fills as well: open to every local user, since a web server's
# children run unprivileged.

# shellcheck source=process.sh
source "$(dirname "${BASH_SOURCE[0]}")/process.sh"
BUS_CONFIG_TEMPLATE=$(cd "$(dirname "${BASH_SOURCE[0]}")/../web" && pwd)/system-bus.conf.in
BUS_PID=
BUS_ADDRESS=

bus_start() {
  local dir=$1 text
  text=$(<"$BUS_CONFIG_TEMPLATE")
  text=${text//@POLICY@/}
  printf '%s\n' "${text//@SOCKET@/$dir/system_bus_socket}" >"$dir/bus.conf"
  dbus-daemon --config-file="$dir/bus.conf" --nofork --print-address=1 \
    >"$dir/bus.address" 2>"$dir/bus.err" &
  BUS_PID=$!
  if ! process_wait_for "$BUS_PID" test -s "$dir/bus.address"; then
    echo "bus: dbus-daemon did not start" >&2
    cat "$dir/bus.err" >&2
    bus_stop
    return 1
  fi
  # shellcheck disable=SC2034 # for the script that sourced this file
  BUS_ADDRESS=$(head -n 1 "$dir/bus.address")
}

bus_stop() {
  [[ -n $BUS_PID ]] || return 0
  kill -TERM "$BUS_PID" 2>/dev/null || true
  wait "$BUS_PID" 2>/dev/null || true
  BUS_PID=
}
