# shellcheck shell=bash
# The one writer of the nss_wrapper user and group databases, for the web
# stack (stack.sh), the benchmark and the end-to-end harness (which runs
# this file with bash). Source it, or run it with the same arguments.
#
# nss_write_databases PASSWD GROUP ENTRY...
#   writes both files (0644, readable by the unprivileged web server and its
#   children); an ENTRY is
#     user:NAME:UID:GID    a line of PASSWD (home /nonexistent, shell /bin/sh)
#     group:NAME:GID[:MEMBERS]  a line of GROUP (MEMBERS comma-separated)
# nss_wrapper_library
#   prints the path of this machine's own libnss_wrapper.so; fails when
#   there is none
nss_write_databases() {
  local passwd=$1 group=$2 entry fields users=() groups=()
  shift 2
  for entry in "$@"; do
    IFS=: read -r -a fields <<<"$entry"
    case ${fields[0]}:${#fields[@]} in
      user:4) users+=("${fields[1]}:x:${fields[2]}:${fields[3]}:${fields[1]}:/nonexistent:/bin/sh") ;;
      group:3 | group:4) groups+=("${fields[1]}:x:${fields[2]}:${fields[3]:-}") ;;
      *)
        echo "nss: not an entry: $entry" >&2
        return 1
        ;;
    esac
  done
  # An empty list is an empty file, not one blank line.
  { ((${#users[@]} == 0)) || printf '%s\n' "${users[@]}"; } >"$passwd" &&
    { ((${#groups[@]} == 0)) || printf '%s\n' "${groups[@]}"; } >"$group" &&
    chmod 0644 "$passwd" "$group"
}

# With foreign architectures installed there are several: the one the
# loader preloads into a program of ours without a word is ours.
nss_wrapper_library() {
  local candidate
  for candidate in /usr/lib/*/libnss_wrapper.so /usr/lib/libnss_wrapper.so; do
    [[ -e $candidate && -z $(LD_PRELOAD=$candidate /bin/true 2>&1) ]] && { echo "$candidate"; return 0; }
  done
  return 1
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  nss_write_databases "$@"
fi
