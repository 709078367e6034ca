#!/bin/bash
# run_test.sh SOURCE_DIR: the run command on a machine where nobody but root is logged in, as CI and
# containers are. In private PID, mount and network namespaces, with /etc and /var overlaid (so that the
# account scripts/run makes, and its home, stay in here):
#   - scripts/run says it runs the agent and the site as an unprivileged account, and they do;
#   - headless Chromium run by that account with a fresh profile in the account's HOME, no CA added by
#     hand, shows the demonstration reader and the card number on the page, and no legacy ~/.pki was made;
#   - SIGTERM, SIGHUP and SIGINT to scripts/run each leave no agent, site, card or pcscd;
#   - scripts/run --untrust takes the CA out of the store again.
set -euo pipefail
source=$1
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }
[ "$(id -u)" -eq 0 ] || skip "needs root (private namespaces, the demonstration card)"
unshare --pid --fork --mount-proc --mount --net true 2>/dev/null || skip "no namespaces here"
[ -x /usr/bin/chromium ] || skip "Debian's chromium is not installed"
[ -d "$source/testing/browser/node_modules/playwright-core" ] || skip "playwright-core is not installed (scripts/test installs it)"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/nobrix-run-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
mkdir -p "$tmp/overlay/etc" "$tmp/overlay/etc-work" "$tmp/overlay/var" "$tmp/overlay/var-work"
# The page script and the browser's driver where the account can read them (a checkout may not be).
mkdir -p "$tmp/page/scripts/tests" "$tmp/page/testing/browser"
cp "$(dirname "$0")/run_page.js" "$tmp/page/scripts/tests/"
cp -r "$source/testing/browser/chromium.js" "$source/testing/browser/node_modules" "$tmp/page/testing/browser/"
chmod -R a+rX "$tmp/page"
export source tmp
export -f fail

unshare --pid --fork --mount-proc --mount --net --kill-child bash -c '
  set -euo pipefail
  ip link set lo up
  mount -t overlay nobrix-etc -o "lowerdir=/etc,upperdir=$tmp/overlay/etc,workdir=$tmp/overlay/etc-work" /etc
  mount -t overlay nobrix-var -o "lowerdir=/var,upperdir=$tmp/overlay/var,workdir=$tmp/overlay/var-work" /var
  # Nobody logged in: no caller through sudo or pkexec, and no login user (where the kernel lets it go).
  unset SUDO_UID SUDO_GID SUDO_USER PKEXEC_UID DISPLAY WAYLAND_DISPLAY
  echo 4294967295 >/proc/self/loginuid 2>/dev/null || true
  [ "$(cat /proc/self/loginuid)" = 4294967295 ] || { echo "SKIPPED: this shell keeps a login user"; exit 77; }
  processes() { ps -eo user:16,pid,comm | grep -E "KelvNobrixAgent|nobrix-demo-ban|nobrix-card-sim|pcscd" || true; }

  # start_run LOG: scripts/run in the background until it prints the address; its pid in run.
  start_run() {
    # A background start would ignore SIGINT (as a shell does for its background commands), unlike a
    # terminal'"'"'s foreground command, which Ctrl-C reaches.
    env --default-signal=INT "$source/scripts/run" >"$1" 2>&1 &
    run=$!
    for i in $(seq 1500); do
      grep -q "Open http://127.0.0.1:8080/" "$1" && return 0
      kill -0 $run 2>/dev/null || break
      sleep 0.2
    done
    cat "$1"
    fail "scripts/run did not print the address"
  }
  # stop_run SIGNAL LOG: the signal to scripts/run; it ends, and with it everything it started.
  stop_run() {
    kill -"$1" $run
    local code=0
    wait $run || code=$?
    [ $code -ne 0 ] || fail "scripts/run ended with 0 on SIG$1"
    sleep 0.3
    left=$(processes)
    [ -z "$left" ] || { cat "$2"; echo "$left"; fail "SIG$1 to scripts/run left: $left"; }
    echo "SIG$1: scripts/run ended ($code), nothing left"
  }

  start_run "$tmp/run.log"
  grep -v "^\[\|^-- " "$tmp/run.log"
  grep -q "^No desktop user here: the agent and the site run as the unprivileged account nobrix-run" "$tmp/run.log" ||
    fail "scripts/run did not say which account it runs as"
  grep -q "^Trusted the development CA for nobrix-run in Chromium / Chrome" "$tmp/run.log" || fail "scripts/run did not say it trusted the CA"
  grep -q "Open http://127.0.0.1:8080/ in a browser run as nobrix-run" "$tmp/run.log" || fail "scripts/run did not say whose browser opens the page"
  processes
  for name in KelvNobrixAgent nobrix-demo-ban; do
    users=$(ps -C "$name" -o user:32= | sort -u)
    [ "$users" = nobrix-run ] || fail "$name runs as ${users:-nobody}, not as nobrix-run"
  done
  home=$(getent passwd nobrix-run | cut -d: -f6)
  setpriv --reuid=nobrix-run --regid=nobrix-run --init-groups --reset-env node "$tmp/page/scripts/tests/run_page.js"
  [ ! -e "$home/.pki" ] || fail "a legacy ~/.pki was made"
  stop_run TERM "$tmp/run.log"

  for signal in HUP INT; do
    start_run "$tmp/run-$signal.log"
    stop_run $signal "$tmp/run-$signal.log"
  done

  "$source/scripts/run" --untrust >"$tmp/untrust.log" 2>&1 || { cat "$tmp/untrust.log"; fail "scripts/run --untrust"; }
  grep "^Chromium / Chrome: removed from $home/.local/share/pki/nssdb" "$tmp/untrust.log" || { cat "$tmp/untrust.log"; fail "--untrust did not remove the CA"; }
  left=$(processes)
  [ -z "$left" ] || fail "scripts/run --untrust left: $left"
'
