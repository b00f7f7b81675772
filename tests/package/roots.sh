# shellcheck shell=bash
# Fresh Debian roots and the packages built from the source tree, shared by
# the packaging test (package_test.sh) and the systemd test
# (systemd_test.sh). Needs root.

# The Debian mirror that this machine's apt uses.
roots_mirror() {
  local sources=/etc/apt/sources.list.d/debian.sources
  if [[ -r $sources ]]; then
    awk '/^URIs:/ { print $2; exit }' "$sources"
  else
    awk '$1 == "deb" { print $2; exit }' /etc/apt/sources.list
  fi
}

# The release of this machine.
roots_host_suite() {
  sed -n 's/^VERSION_CODENAME=//p' /etc/os-release
}

# Unpacks a minimal root of release SUITE into DIR, debootstrapped once and
# cached as a tar in CACHE_DIR, with this machine's archive for that
# release and a policy that lets maintainer scripts start no services.
# LOG receives debootstrap's output. TESSIVO_PACKAGE_BASE may name a ready
# minbase tar of this machine's release.
roots_make() { # SUITE DIR CACHE_DIR LOG
  local suite=$1 dir=$2 cache_dir=$3 log=$4 base host
  host=$(roots_host_suite)
  base=$cache_dir/tessivo-package-$suite.tar
  [[ $suite == "$host" && -n ${TESSIVO_PACKAGE_BASE:-} ]] && base=$TESSIVO_PACKAGE_BASE
  if [[ ! -s $base ]]; then
    echo "debootstrap $suite (cached in $base)"
    rm -rf --one-file-system "$dir.base"
    debootstrap --variant=minbase "$suite" "$dir.base" "$(roots_mirror)" >"$log" 2>&1 ||
      { tail -n 20 "$log" >&2; return 1; }
    tar -C "$dir.base" -cf "$base.$$" . && mv "$base.$$" "$base"
    rm -rf --one-file-system "$dir.base"
  fi
  mkdir "$dir" && tar -C "$dir" -xf "$base" || return 1
  # The same archive as this machine, so that the packages' dependencies
  # are met as they were at build time; for another release its suites.
  if [[ -r /etc/apt/sources.list.d/debian.sources ]]; then
    sed "s/\b$host\b/$suite/g" /etc/apt/sources.list.d/debian.sources \
      >"$dir/etc/apt/sources.list.d/debian.sources"
    rm -f "$dir/etc/apt/sources.list"
  fi
  cp /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
  roots_forbid_starts "$dir"
}

# Maintainer scripts start no services in the root DIR (policy-rc.d).
roots_forbid_starts() { # DIR
  printf '#!/bin/sh\nexit 101\n' >"$1/usr/sbin/policy-rc.d"
  chmod 0755 "$1/usr/sbin/policy-rc.d"
}

# Copies the tracked and new files of the source tree SOURCE, without build
# trees, into DEST.
roots_copy_source() { # SOURCE DEST
  local source_dir=$1 dest=$2 file
  mkdir -p "$dest"
  if git -C "$source_dir" rev-parse --show-toplevel >/dev/null 2>&1; then
    git -C "$source_dir" ls-files -co --exclude-standard -z | while IFS= read -r -d '' file; do
      if [[ -e $source_dir/$file ]]; then printf '%s\0' "$file"; fi
    done | (cd "$source_dir" && xargs -0 cp -a --parents -t "$dest")
  else
    tar -C "$source_dir" --exclude='./build*' --exclude='./obj-*' -cf - . | tar -C "$dest" -xf -
  fi
}

# Builds both packages without their tests in the source tree DIR, which
# dpkg-buildpackage leaves in DIR/..; LOG receives its output.
roots_build_packages() { # DIR LOG [COMMAND PREFIX ...]
  local dir=$1 log=$2
  shift 2
  # shellcheck disable=SC2016 # expanded by sh
  "$@" env DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}" DEB_BUILD_PROFILES=nocheck sh -c 'cd "$1" && dpkg-buildpackage -us -uc -b' \
    sh "$dir" >"$log" 2>&1 || { tail -n 40 "$log" >&2; return 1; }
}
