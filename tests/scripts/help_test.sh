#!/usr/bin/env bash
# Every script a person runs answers --help (and -h) with its usage and exit
# status 0, and does nothing else: no set-up, no build, no run. A word that
# scripts/setup or scripts/demo does not know is named, with the list of
# what they take, exit status 2, and nothing done either. The scripts run
# with a PATH whose apt-get, dpkg, npm, cmake and the like only record that
# they were called, so one that went on fails here instead of working.
# Usage: tests/scripts/help_test.sh SOURCE_DIR
set -uo pipefail
root=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/tessivo-help.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Only what a usage text needs: bash, sed, and the tools a script uses to
# find its own directory.
mkdir "$work/bin"
for tool in bash sed dirname; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done
for tool in apt-get apt-cache dpkg dpkg-query npm sudo id cmake ctest; do
  # shellcheck disable=SC2016 # the stand-in's own text
  printf '#!%s\necho "$0 $*" >>"%s/calls"\nexit 1\n' "$(command -v bash)" "$work" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
# Succeeds when nothing was called since the last time.
nothing_called() {
  [[ ! -s $work/calls ]] && return 0
  sed 's/^/  | called: /' "$work/calls"
  rm -f "$work/calls"
  return 1
}

timeout=$(command -v timeout)
failed=0
# Runs SCRIPT with ARGUMENTS from the work directory, with only the stand-in
# commands on the PATH; its exit status in $status, its output in
# $work/out and $work/err.
run_script() { # SCRIPT [ARGUMENTS...]
  status=0
  (cd "$work" && PATH=$work/bin "$timeout" 30 "$root/$1" "${@:2}") >"$work/out" 2>"$work/err" || status=$?
}
# Counts a failure, with what the script wrote.
failed_with() { # MESSAGE
  echo "FAIL $1"
  sed 's/^/  | /' "$work/out" "$work/err" | head -n 20
  failed=$((failed + 1))
}
scripts=(scripts/build scripts/cross-package scripts/cross-test scripts/demo scripts/lint scripts/mutate
  scripts/package-test scripts/systemd-test scripts/sanitize scripts/setup scripts/test scripts/valgrind bench/run
  bench/servers bench/against-peer fuzz/run fuzz/capture-seeds .ci/run)
for script in "${scripts[@]}"; do
  for option in --help -h; do
    run_script "$script" "$option"
    if ((status == 0)) && grep -q "^Usage: .*${script##*/}" "$work/out" && [[ ! -s $work/err ]] && nothing_called; then
      echo "ok   $script $option"
    else
      failed_with "$script $option: exit $status"
    fi
  done
done

# shellcheck source=../../scripts/lib/servers.sh
source "$root/scripts/lib/servers.sh"
purposes="build demo test lint package armhf arm64 bench all"
# script|arguments|the word named|what it must list
refusals=(
  "scripts/setup|bogus|bogus|$purposes"
  "scripts/setup|build bogus -- curl|bogus|$purposes"
  "scripts/setup|cross|cross|$purposes"
  "scripts/demo|--bogus|--bogus|${SERVERS[*]}"
  "scripts/demo|--server bogus|bogus|${SERVERS[*]}"
  "scripts/demo|--serve --server|--server|${SERVERS[*]}"
)
for refusal in "${refusals[@]}"; do
  IFS='|' read -r script arguments word listed <<<"$refusal"
  read -ra words <<<"$arguments"
  run_script "$script" "${words[@]}"
  problem=
  ((status == 2)) || problem="exit $status, expected 2"
  grep -q -- "$word" "$work/err" || problem+=" '$word' not named;"
  for name in $listed; do
    grep -Eq -- "(^|[ :])$name( |,|$)" "$work/err" || problem+=" $name not listed;"
  done
  if [[ -z $problem ]] && nothing_called; then
    echo "ok   $script $arguments: refused"
  else
    failed_with "$script $arguments:$problem"
  fi
done
((failed == 0))
