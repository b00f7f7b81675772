# shellcheck shell=bash
# The exposure that `systemd-analyze security --offline=true` may find in
# each shipped service at most, read by scripts/lint (the units of the
# tree) and by the systemd test (the installed units, on each release).
# shellcheck disable=SC2034 # used by the scripts that source this
declare -A exposure_limit=(
  [tessivo-fastcgi-anonymous.service]=1.5
  [tessivo-fastcgi-operator.service]=1.5
  [tessivo-deviceinfo.service]=2.0
  [tessivo-operator-lighttpd.service]=3.0
)

# Checks the unit file FILE (named as its unit) against its limit, with
# COMMAND... running systemd-analyze (empty: here); prints the figure.
exposure_check() { # FILE [COMMAND ...]
  local file=$1 unit score limit
  shift
  unit=${file##*/}
  limit=${exposure_limit[$unit]:?no exposure limit for $unit}
  score=$("$@" systemd-analyze security --offline=true --no-pager "$file" 2>&1 |
    sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
  if [[ -z $score ]]; then
    echo "$unit: systemd-analyze gave no exposure"
    return 1
  fi
  if awk -v score="$score" -v limit="$limit" 'BEGIN { exit !(score <= limit) }'; then
    echo "$unit: $score (at most $limit)"
  else
    echo "$unit: $score, over its limit $limit"
    return 1
  fi
}
