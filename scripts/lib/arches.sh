# shellcheck shell=bash
# The device architectures that the cross scripts build for (cross-test,
# cross-package). Source this file.
#
# arches_from ARCH...  sets ARCHES to the arguments, or to every device
#                      architecture without any; fails (status 2) with a
#                      message on one it does not know
DEVICE_ARCHES=(armhf arm64)

arches_from() {
  local arch
  ARCHES=("$@")
  ((${#ARCHES[@]})) || ARCHES=("${DEVICE_ARCHES[@]}")
  for arch in "${ARCHES[@]}"; do
    if [[ " ${DEVICE_ARCHES[*]} " != *" $arch "* ]]; then
      echo "${0##*/}: unknown architecture $arch (armhf, arm64)" >&2
      return 2
    fi
  done
}
