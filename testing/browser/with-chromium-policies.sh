#!/bin/bash
# with-chromium-policies.sh POLICY_DIR CMD...
# Runs CMD as the first program of private PID, mount and network namespaces (root only) with the
# loopback interface up and /etc/chromium replaced there by a scratch copy whose managed policies are
# the *.json files of POLICY_DIR (an empty string: none at all, also none of the machine's). The
# machine's own /etc/chromium is never touched; everything CMD starts ends with the namespace.
set -euo pipefail
policies=$1
shift
scratch=$(mktemp -d "${TMPDIR:-/tmp}/nobrix-chromium-etc.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
[ -d /etc/chromium ] && cp -a /etc/chromium/. "$scratch/"
rm -rf "$scratch/policies"
mkdir -p "$scratch/policies/managed"
if [ -n "$policies" ]; then
  cp -a "$policies/." "$scratch/policies/managed/"
fi
unshare --pid --fork --mount-proc --mount --net --kill-child bash -c '
  set -e
  ip link set lo up
  mount --bind "$1" /etc/chromium
  shift
  "$@"' namespace "$scratch" "$@"
