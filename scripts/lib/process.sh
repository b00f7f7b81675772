# shellcheck shell=bash
# The one wait for the background processes that the shell libraries start
# (bus.sh, stack.sh, servers.sh). Source this file.
#
# process_alive PID            whether PID still runs
# process_wait_for PID CMD...  waits up to 10 s for CMD to succeed while PID
#                              runs; fails when PID ends first or time is up

# A child that has ended stays a zombie until waited for; that is not alive.
process_alive() {
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  stat=${stat##*) }
  [[ ${stat:0:1} != Z ]]
}

process_wait_for() {
  local pid=$1 tries
  shift
  for ((tries = 0; tries < 200; ++tries)); do
    "$@" && return 0
    process_alive "$pid" || return 1
    sleep 0.05
  done
  return 1
}
