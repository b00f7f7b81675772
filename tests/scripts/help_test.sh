#!/usr/bin/env bash
# Every script a person runs answers --help (and -h) with its usage and exit
# status 0, and does nothing else: no set-up, no build, no run. The scripts
# run with a PATH that has no apt-get, cmake or ctest, so one that went on
# would fail here instead of working.
# Usage: tests/scripts/help_test.sh SOURCE_DIR
set -uo pipefail
root=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/tessivo-help.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Only what a usage text needs: bash, sed, and the tools a script uses to
# find its own directory.
mkdir "$work/bin"
for tool in bash sed dirname; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done

timeout=$(command -v timeout)
failed=0
scripts=(scripts/build scripts/cross-package scripts/cross-test scripts/demo scripts/lint scripts/package-test scripts/systemd-test
  scripts/sanitize scripts/setup scripts/test scripts/valgrind bench/run fuzz/run .ci/run)
for script in "${scripts[@]}"; do
  for option in --help -h; do
    status=0
    (cd "$work" && PATH=$work/bin "$timeout" 30 "$root/$script" "$option") >"$work/out" 2>"$work/err" || status=$?
    if ((status == 0)) && grep -q "^Usage: .*${script##*/}" "$work/out" && [[ ! -s $work/err ]]; then
      echo "ok   $script $option"
    else
      echo "FAIL $script $option: exit $status"
      sed 's/^/  | /' "$work/out" "$work/err" | head -n 20
      failed=$((failed + 1))
    fi
  done
done
((failed == 0))
