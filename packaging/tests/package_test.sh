#!/bin/bash
# package_test.sh CHECK DEB_PATTERN SOURCE_DIR
# Checks the Debian package made by scripts/package (the newest file matching DEB_PATTERN). CHECK is one of
#   contents   lintian reports no error; control data, file list and conffiles are as installed programs need;
#              the package command refuses the development deployment unless told (with $NOBRIX_BUILD_DIR);
#              the agent links no Qt or X11 (its dialog module does)
#   install    dpkg installs it into a scratch root (its install-time step run against that root): the
#              identity, its name constraints, the key's protection and the policies are as they must be,
#              the agent started from there serves the identity, also to a user who cannot read the key,
#              and keeps none of the key group's rights; an upgrade keeps the identity and restarts a
#              user's running agent with the new program as that user, a removal stops it, a purge removes
#              everything (the key's group only when the package made it)
#   chromium   headless Chromium with only the installed policy files reaches the agent from a public HTTPS
#              bank page of the policy's origins, and is refused from another origin; the self-test agrees
#   firefox    headless Firefox ESR with only the installed policies.json trusts the agent and reaches it
#              from the bank page without a prompt, and holds the calls of a page outside the policy
#   trust      --trust into a home with only Chromium's current store (~/.local/share/pki/nssdb, holding an
#              authority of the user's own) and a Firefox profile under ~/.config/mozilla/firefox makes
#              Chromium without policies trust the agent and still trust the user's own authority, adds
#              it to the Firefox profile and makes no ~/.pki; --untrust takes it away again; once a legacy
#              ~/.pki/nssdb exists, the trust goes there
# Everything that starts an agent or a browser runs in private PID, mount and network namespaces (root
# only; skipped otherwise with code 77), and policy folders are bound over a scratch copy only there.
set -euo pipefail
check=$1 pattern=$2 source=$3
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }

# shellcheck disable=SC2086
deb=$(ls -t $pattern 2>/dev/null | head -n 1 || true)
[ -n "$deb" ] && [ -f "$deb" ] || skip "no package matching $pattern (scripts/package --development makes it)"
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/nobrix-package-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
program=/opt/KELV/Nobrix/KelvNobrixAgent

# dpkg into the scratch root: its own database there, maintainer scripts run outside a chroot with
# DPKG_ROOT naming the root, dependencies not looked at (they are the machine's).
scratch_dpkg() {
  dpkg --root="$root" --force-script-chrootless --force-not-root --force-depends --force-unsafe-io \
    --log=/dev/null "$@"
}
# The browser tests' public bank page must be one of the deployment's origins (development deployments
# made before it was added lack it).
need_test_origin() {
  grep -qx 'https://bank.nobrix.test:8443' "$root/usr/share/kelv-nobrix/origins.txt" ||
    skip "the deployment's origins lack https://bank.nobrix.test:8443 (delete build/deployment for a fresh one)"
}
install_into_root() {
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers" "$root/etc"
  touch "$root/var/lib/dpkg/status"
  # The root's own group database, where the package makes its group: this machine's groups (so that
  # the group's number is free here too), without the package's.
  [ -f "$root/etc/group" ] || grep -v '^kelv-nobrix:' /etc/group >"$root/etc/group"
  scratch_dpkg -i "$deb" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg -i"; }
}

need_namespaces() {
  [ "$(id -u)" -eq 0 ] || skip "needs root for the private namespaces"
  unshare --pid --fork --mount-proc --mount --net true 2>/dev/null || skip "no namespaces here"
}

# in_namespace CMD...: CMD in private PID, mount and network namespaces with only the policies of
# $policies (a folder; empty for none) in Chromium's policy folder.
in_namespace() {
  "$source/testing/browser/with-chromium-policies.sh" "${policies:-}" "$@"
}

# start_agent LOG [UID]: the installed agent, as this shell's child (as user UID without groups when
# given); waits for its "Listening on" line.
start_agent() {
  local as=() home=$tmp/home documents=$tmp/documents
  if [ -n "${2:-}" ]; then
    as=(setpriv --reuid="$2" --regid="$2" --clear-groups)
    home=$tmp/home-$2 documents=$tmp/documents-$2
    mkdir -p "$home" "$documents"
    chown "$2:$2" "$home" "$documents"
  fi
  HOME=$home XDG_DOCUMENTS_DIR=$documents NOBRIX_PROGRAM_FILES=$root/opt \
    "${as[@]}" "$root$program" >"$1" 2>&1 &
  agent_pid=$!
  local i
  for i in $(seq 300); do
    grep -q '^Listening on https://127.0.0.1:57621/' "$1" && return 0
    kill -0 $agent_pid 2>/dev/null || break
    sleep 0.1
  done
  cat "$1"
  fail "the installed agent did not listen on 57621"
}

mkdir -p "$tmp/home" "$tmp/documents"
case $check in
contents)
  command -v lintian >/dev/null || skip "lintian is not installed"
  lintian --tag-display-limit 0 "$deb" >"$tmp/lintian" 2>&1 || true
  cat "$tmp/lintian"
  ! grep -q '^E: ' "$tmp/lintian" || fail "lintian reports errors"
  depends=$(dpkg-deb -f "$deb" Depends)
  for needed in pcscd libccid libpcsclite1 libqt6widgets6 qt6-wayland libxcb-cursor0 libssl3 fonts-noto-cjk libnss3-tools openssl pkexec passwd; do
    [[ ", $depends," == *", $needed"[\ ,]* ]] || [[ "$depends" == *"$needed"* ]] || fail "Depends lacks $needed: $depends"
  done
  dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|' >"$tmp/files"
  for path in /opt/KELV/Nobrix/KelvNobrixAgent /opt/KELV/Nobrix/libnobrix-dialogs.so /opt/KELV/Nobrix/KelvNobrixMonitor /opt/KELV/Nobrix/KelvServiceRestart \
              /opt/KELV/Nobrix/KelvMonitorRestart /opt/KELV/Nobrix/KelvTerminateService /opt/KELV/Nobrix/nss/ \
              /usr/share/polkit-1/actions/org.nobrix.kelv.tools.policy \
              /etc/xdg/autostart/kelv-nobrix-agent.desktop /etc/xdg/autostart/kelv-nobrix-monitor.desktop \
              /usr/share/applications/kelv-nobrix-agent.desktop \
              /usr/share/applications/kelv-nobrix-service-restart.desktop \
              /usr/share/applications/kelv-nobrix-monitor-restart.desktop \
              /usr/share/applications/kelv-nobrix-terminate-service.desktop \
              /usr/lib/systemd/user/kelv-nobrix-agent.service /usr/share/icons/hicolor/scalable/apps/kelv-nobrix.svg \
              /usr/lib/kelv-nobrix/kelv-nobrix-setup /usr/lib/kelv-nobrix/local-ca.sh \
              /usr/share/kelv-nobrix/origins.txt /usr/share/doc/kelv-nobrix/copyright; do
    grep -qxF "$path" "$tmp/files" || fail "the package lacks $path"
  done
  # The agent itself needs no Qt or X11: its dialog module brings them when the first dialog opens.
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./opt/KELV/Nobrix/KelvNobrixAgent >"$tmp/agent"
  needed=$(objdump -p "$tmp/agent" | awk '$1 == "NEEDED" {print $2}')
  ! grep -q 'Qt\|X11\|xcb' <<<"$needed" || fail "the agent links Qt or X11: $(echo $needed)"
  # Nothing of the identity ships: it is made on each machine.
  ! grep -q '^/var/lib/kelv-nobrix\|\.pem$' "$tmp/files" || fail "the package carries certificates or keys"
  dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles >"$tmp/conffiles"
  diff <(sort "$tmp/conffiles") <(grep '^/etc/.*[^/]$' "$tmp/files" | sort) || fail "conffiles differ from /etc files"
  grep -q 'WantedBy=graphical-session.target' <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/user/kelv-nobrix-agent.service) ||
    fail "the user unit is not bound to the graphical session"
  # The package command refuses a tree with the development deployment unless told (a tree configured
  # with a bank's deployment has nothing to refuse).
  build=${NOBRIX_BUILD_DIR:-}
  if [ -n "$build" ] && [ -f "$build/CMakeCache.txt" ] && ! grep -q '^NOBRIX_DEPLOYMENT_DIR:[A-Z]*=.' "$build/CMakeCache.txt"; then
    if "$source/scripts/package" --build "$build" --output "$tmp/refused" >"$tmp/refusal" 2>&1; then
      fail "scripts/package made a package of the development deployment without --development"
    fi
    grep -q 'development deployment' "$tmp/refusal" || { cat "$tmp/refusal"; fail "the refusal does not say why"; }
    [ -z "$(ls "$tmp/refused" 2>/dev/null)" ] || fail "the refused run left a package"
  fi
  echo "package contents as expected"
  ;;

install)
  [ "$(id -u)" -eq 0 ] || skip "needs root for dpkg into a scratch root"
  install_into_root
  identity=$root/var/lib/kelv-nobrix
  for f in ca.pem agent_certificate.pem agent_key.pem; do [ -s "$identity/$f" ] || fail "no $f after install"; done
  # The key is root's and the key group's only; the agent is set-group-ID to that group (the package made
  # it in the root's group database); the certificates are everyone's.
  check_modes() {
    gid=$(awk -F: '$1 == "kelv-nobrix" { print $3 }' "$root/etc/group")
    [ -n "$gid" ] || fail "no group kelv-nobrix in the root's group database"
    local path expected
    for path in "var/lib/kelv-nobrix/agent_key.pem:640 0 $gid" "${program#/}:2755 0 $gid" \
                "var/lib/kelv-nobrix/ca.pem:644 0 0" "var/lib/kelv-nobrix/agent_certificate.pem:644 0 0"; do
      expected=${path#*:}
      path=${path%%:*}
      [ "$(stat -c '%a %u %g' "$root/$path")" = "$expected" ] ||
        fail "/$path is $(stat -c '%a %u %g' "$root/$path"), not $expected (mode, owner, group) $1"
    done
  }
  check_modes "after install"

  # The only private key anywhere in the root is the agent's.
  keys=$(grep -rl 'PRIVATE KEY' "$root" --exclude-dir=dpkg || true)
  [ "$keys" = "$identity/agent_key.pem" ] || fail "private keys after install: $keys"
  openssl verify -CAfile "$identity/ca.pem" -verify_ip 127.0.0.1 "$identity/agent_certificate.pem" >/dev/null ||
    fail "the agent's certificate does not verify for 127.0.0.1"
  openssl verify -CAfile "$identity/ca.pem" -verify_hostname localhost "$identity/agent_certificate.pem" >/dev/null ||
    fail "the agent's certificate does not verify for localhost"

  # Name constraints: the installed authority, re-signed with a key of this test (its own is gone), signs
  # certificates for other names; verification refuses every one of them and accepts localhost.
  openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$tmp/test_key.pem"
  openssl x509 -in "$identity/ca.pem" -key "$tmp/test_key.pem" -out "$tmp/test_ca.pem" 2>/dev/null ||
    openssl x509 -in "$identity/ca.pem" -signkey "$tmp/test_key.pem" -out "$tmp/test_ca.pem"
  openssl x509 -in "$tmp/test_ca.pem" -noout -ext nameConstraints | grep -q 'DNS:localhost' ||
    fail "the re-signed authority lost its name constraints"
  for san in "DNS:localhost" "DNS:bank.example" "IP:10.0.0.1" "DNS:localhost.bank.example" "IP:127.0.0.2"; do
    openssl req -new -key "$tmp/test_key.pem" -subj "/CN=${san#*:}" 2>/dev/null |
      openssl x509 -req -CA "$tmp/test_ca.pem" -CAkey "$tmp/test_key.pem" -set_serial 7 -days 1 \
        -extfile <(printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$san") -out "$tmp/leaf.pem" 2>/dev/null
    if openssl verify -CAfile "$tmp/test_ca.pem" "$tmp/leaf.pem" >"$tmp/verify" 2>&1; then
      [ "$san" = "DNS:localhost" ] || fail "a certificate for $san verified under the authority"
    else
      [ "$san" != "DNS:localhost" ] || { cat "$tmp/verify"; fail "the control certificate for localhost did not verify"; }
      grep -q 'subtree' "$tmp/verify" || { cat "$tmp/verify"; fail "$san refused for another reason"; }
    fi
  done

  # The policies name this authority and the deployment's origins.
  ca_der=$(openssl x509 -in "$identity/ca.pem" -outform DER | base64 -w0)
  for policy in "$root/etc/chromium/policies/managed/kelv-nobrix.json" "$root/etc/opt/chrome/policies/managed/kelv-nobrix.json"; do
    python3 - "$policy" "$ca_der" "$root/usr/share/kelv-nobrix/origins.txt" <<'PY' || fail "policy $policy"
import json, sys
policy = json.load(open(sys.argv[1]))
origins = [l.strip() for l in open(sys.argv[3]) if l.strip()]
assert policy["CACertificates"] == [sys.argv[2]], "CACertificates"
assert policy["LocalNetworkAccessAllowedForUrls"] == origins, policy["LocalNetworkAccessAllowedForUrls"]
PY
  done
  # Firefox's SkipDomains also matches the address called: it names the bank's hosts and never a loopback
  # one, which would exempt every page's calls to the agent.
  python3 - "$root/etc/firefox/policies/policies.json" "$root/usr/share/kelv-nobrix/origins.txt" <<'PY' || fail "Firefox policy"
import json, re, sys
policies = json.load(open(sys.argv[1]))["policies"]
hosts = []
for line in open(sys.argv[2]):
    host = re.sub(r"^[a-z]+://", "", line.strip()).split(":")[0]
    loopback = host == "localhost" or host.endswith(".localhost") or re.fullmatch(r"127(\.\d+){3}", host)
    if host and not loopback and host not in hosts:
        hosts.append(host)
assert policies["Certificates"]["Install"] == ["/var/lib/kelv-nobrix/ca.pem"]
assert policies["LocalNetworkAccess"]["SkipDomains"] == hosts, (policies["LocalNetworkAccess"]["SkipDomains"], hosts)
PY

  # The agent started from the root serves the identity, run by root and by a user without any group
  # (who cannot read the key, but the agent can). After start-up the agent holds none of the key
  # group's rights (real, effective, saved and file-system group are the user's, no supplementary
  # groups), and it stays undumpable, so the user's other programs cannot read the key from its memory
  # (its /proc files stay root's).
  if unshare --pid --fork --mount-proc --net true 2>/dev/null; then
    chmod 755 "$tmp"
    user=65534
    ! setpriv --reuid=$user --regid=$user --clear-groups cat "$identity/agent_key.pem" >/dev/null 2>&1 ||
      fail "a user without the group can read the agent's key"
    export -f start_agent fail
    export root program tmp
    for as in "" $user; do
      unshare --pid --fork --mount-proc --net --kill-child bash -c '
        set -e
        ip link set lo up
        unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
        start_agent "$tmp/agent.log" "$1"
        # The agent serves only programs of its own user: the clients run as that user.
        client=()
        if [ -n "$1" ]; then client=(setpriv --reuid="$1" --regid="$1" --clear-groups); fi
        "${client[@]}" curl -sS --cacert "$root/var/lib/kelv-nobrix/ca.pem" -A Mozilla/5.0 \
          "https://127.0.0.1:57621/x?a0=o&a1=set&a2=x" >"$tmp/reply" || fail "curl with the installed authority"
        "${client[@]}" openssl s_client -connect 127.0.0.1:57621 -servername localhost </dev/null 2>/dev/null |
          openssl x509 -noout -fingerprint -sha256 >"$tmp/served"
        openssl x509 -in "$root/var/lib/kelv-nobrix/agent_certificate.pem" -noout -fingerprint -sha256 >"$tmp/installed"
        cmp -s "$tmp/served" "$tmp/installed" || { cat "$tmp/agent.log"; fail "the agent does not serve the installed certificate"; }
        if [ -n "$1" ]; then
          ! curl -sS --max-time 5 --cacert "$root/var/lib/kelv-nobrix/ca.pem" -A Mozilla/5.0 \
            "https://127.0.0.1:57621/x?a0=o&a1=set&a2=x" >/dev/null 2>&1 || fail "the agent served another user (root)"
          groups=$(sed -n "s/^Gid:[[:space:]]*//p; s/^Groups:[[:space:]]*/groups /p" /proc/$agent_pid/status | xargs)
          [ "$groups" = "$1 $1 $1 $1 groups" ] || fail "the running agent holds groups: $groups"
          [ "$(stat -c %u /proc/$agent_pid/environ)" = 0 ] || fail "the agent run by a user is dumpable"
          # The user'"'"'s self-test finds that agent though its /proc files are closed to the user.
          HOME=$tmp/home-$1 NOBRIX_PROGRAM_FILES=$root/opt "${client[@]}" "$root$program" --self-test --english >"$tmp/self-test" || true
          grep -q "^agent: answers at https://127.0.0.1:57621/ (pid $agent_pid) with this machine'"'"'s identity" "$tmp/self-test" ||
            { cat "$tmp/self-test"; fail "the user'"'"'s self-test does not find the agent"; }
          # The set-group-ID start leaves the agent in the C library'"'"'s secure mode; its first dialog still
          # opens the dialog module from its own folder, with Qt (without a display the dialog ends as
          # cancelled, 5123).
          reply=$("${client[@]}" curl -sS --cacert "$root/var/lib/kelv-nobrix/ca.pem" -H "Origin: http://127.0.0.1:8080" \
            -A "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0.0.0 Safari/537.36" \
            "https://127.0.0.1:57621/x?a0=o&a1=mth&a2=TransferComm&a3=%3CTitle%3Ex%3C%2FTitle%3E&a4=$(printf "A%.0s" {1..64})&a5=$(printf "B%.0s" {1..512})")
          [ "$reply" = 5123 ] || fail "the transfer dialog without a display answered $reply"
          grep -q " $root/opt/KELV/Nobrix/libnobrix-dialogs.so\$" /proc/$agent_pid/maps ||
            fail "the agent did not open the dialog module from its own folder"
          grep -q "libQt6Widgets" /proc/$agent_pid/maps || fail "the dialog module did not bring Qt"
        fi
      ' namespace "$as" || exit 1
      echo "the installed agent serves this machine's identity${as:+ (run by user $as)}"
    done
  fi

  # An upgrade (the same package again) keeps the identity. It restarts the agent that a user runs (in
  # private namespaces with dpkg, so the restarted agent stays there): the new program, as that user, with
  # that agent's environment, serving; the old one is gone. The removal then stops it.
  sums=$(sha256sum "$identity"/*.pem)
  if unshare --pid --fork --mount-proc --net true 2>/dev/null; then
    export -f scratch_dpkg
    export deb
    unshare --pid --fork --mount-proc --net --kill-child bash -c '
      set -e
      ip link set lo up
      unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
      user=65534
      start_agent "$tmp/agent.log" $user
      old=$agent_pid
      # The user'"'"'s tray monitor, on Qt'"'"'s offscreen platform (no display here). Its platform probe is a
      # forked child of the same command line for a moment, so the oldest such process is the monitor.
      HOME=$tmp/home-$user NOBRIX_PROGRAM_FILES=$root/opt QT_QPA_PLATFORM=offscreen \
        setpriv --reuid=$user --regid=$user --clear-groups setsid -f "$root/opt/KELV/Nobrix/KelvNobrixMonitor" </dev/null >/dev/null 2>&1
      for i in $(seq 100); do monitor=$(pgrep -oxf "$root/opt/KELV/Nobrix/KelvNobrixMonitor" || true); [ -n "$monitor" ] && break; sleep 0.1; done
      [ -n "$monitor" ] || fail "the tray monitor did not start"
      scratch_dpkg -i "$deb" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "upgrade"; }
      grep -q "^kelv-nobrix-setup: restarted the agent of nobody$" "$tmp/dpkg.log" || { cat "$tmp/dpkg.log"; fail "the upgrade did not restart the agent"; }
      grep -q "^kelv-nobrix-setup: restarted the tray monitor of nobody$" "$tmp/dpkg.log" || { cat "$tmp/dpkg.log"; fail "the upgrade did not restart the monitor"; }
      new_monitor=$(pgrep -oxf "$root/opt/KELV/Nobrix/KelvNobrixMonitor" || true)
      [ -n "$new_monitor" ] && [ "$new_monitor" != "$monitor" ] || fail "the tray monitor was not replaced (${new_monitor:-none})"
      [ "$(readlink /proc/$new_monitor/exe)" = "$root/opt/KELV/Nobrix/KelvNobrixMonitor" ] || fail "the monitor runs $(readlink /proc/$new_monitor/exe)"
      tr "\0" "\n" </proc/$new_monitor/environ | grep -qx "QT_QPA_PLATFORM=offscreen" || fail "the restarted monitor lacks its environment"
      ! kill -0 $old 2>/dev/null || [ "$(sed -n "s/^State:[[:space:]]*//p" /proc/$old/status)" = "Z (zombie)" ] ||
        fail "the old agent still runs after the upgrade"
      new=""
      for pid in $(pgrep -x KelvNobrixAgent); do [ "$pid" != "$old" ] && new=$pid; done
      [ -n "$new" ] || { cat "$tmp/dpkg.log"; fail "no agent runs after the upgrade"; }
      [ "$(readlink /proc/$new/exe)" = "$root$program" ] || fail "the restarted agent runs $(readlink /proc/$new/exe)"
      [ "$(awk "/^Uid:/ { print \$2 }" /proc/$new/status)" = $user ] || fail "the restarted agent is not the user'"'"'s"
      tr "\0" "\n" </proc/$new/environ | grep -qx "HOME=$tmp/home-$user" || fail "the restarted agent lacks the user'"'"'s environment"
      for i in $(seq 100); do
        setpriv --reuid=$user --regid=$user --clear-groups curl -sS --max-time 2 --cacert "$root/var/lib/kelv-nobrix/ca.pem" \
          -A Mozilla/5.0 "https://127.0.0.1:57621/x?a0=o&a1=set&a2=x" >/dev/null 2>&1 && break
        sleep 0.1
      done
      [ $i -lt 100 ] || fail "the restarted agent does not answer"
      scratch_dpkg -r kelv-nobrix >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "remove"; }
      ! kill -0 $new 2>/dev/null || fail "the agent still runs after the removal"
      ! kill -0 $new_monitor 2>/dev/null || [ "$(sed -n "s/^State:[[:space:]]*//p" /proc/$new_monitor/status)" = "Z (zombie)" ] ||
        fail "the tray monitor still runs after the removal"
      echo "the upgrade restarted the user'"'"'s agent and tray monitor with the new programs; the removal stopped them"
    ' || exit 1
    [ "$(sha256sum "$identity"/*.pem)" = "$sums" ] || fail "the upgrade changed the identity"
    install_into_root
  fi
  scratch_dpkg -i "$deb" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "upgrade"; }
  [ "$(sha256sum "$identity"/*.pem)" = "$sums" ] || fail "the upgrade changed the identity"
  check_modes "after the upgrade"
  # Removal takes the policies; purge the identity, the agent's set-group-ID entry, the key's group and
  # the autostart entries too.
  scratch_dpkg -r kelv-nobrix >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "remove"; }
  for gone in etc/chromium/policies/managed/kelv-nobrix.json etc/opt/chrome/policies/managed/kelv-nobrix.json \
              etc/firefox/policies/policies.json opt/KELV/Nobrix/KelvNobrixAgent; do
    [ ! -e "$root/$gone" ] || fail "$gone is left after removal"
  done
  scratch_dpkg -P kelv-nobrix >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "purge"; }
  left=$(cd "$root" && find . -path ./var/lib/dpkg -prune -o ! -type d ! -path ./etc/group ! -path ./etc/group- -print)
  [ -z "$left" ] || fail "left after purge: $left"
  ! grep -q '^kelv-nobrix:' "$root/etc/group" || fail "the package's group is left after purge"
  [ ! -s "$root/var/lib/dpkg/statoverride" ] || fail "statoverride entries left after purge: $(cat "$root/var/lib/dpkg/statoverride")"

  # A group of that name that was there before stays after the purge, and the package uses it. A Firefox
  # policies.json of the administrator's stays as it is; the package's part waits beside the identity,
  # and the administrator's guide's merge command joins the two.
  groupadd --system --prefix "$root" kelv-nobrix
  mkdir -p "$root/etc/firefox/policies"
  theirs='{"policies": {"DisableTelemetry": true, "Certificates": {"Install": ["/etc/bank/root.pem"]}}}'
  printf '%s\n' "$theirs" >"$root/etc/firefox/policies/policies.json"
  install_into_root
  check_modes "with a group made before the package"
  [ "$(cat "$root/etc/firefox/policies/policies.json")" = "$theirs" ] || fail "the installation changed another's policies.json"
  merge=$root/var/lib/kelv-nobrix/firefox-policies-to-merge.json
  [ -s "$merge" ] || fail "no $merge beside another's policies.json"
  if command -v jq >/dev/null; then
    command=$(sed -n '/^# jq -s /{s/^# //;p}' "$source/docs/admin.md")
    [ -n "$command" ] || fail "docs/admin.md has no jq merge command"
    command=${command//"/etc/firefox/"/"$root/etc/firefox/"}
    command=${command//"/var/lib/kelv-nobrix/"/"$root/var/lib/kelv-nobrix/"}
    command=${command//"/tmp/policies.json"/"$tmp/policies.json"}
    bash -c "$command" || fail "the guide's merge command failed"
    python3 - "$root/etc/firefox/policies/policies.json" <<'PY' || fail "the merged policies.json"
import json, sys
policies = json.load(open(sys.argv[1]))["policies"]
assert policies["DisableTelemetry"] is True
assert policies["Certificates"]["Install"] == ["/etc/bank/root.pem", "/var/lib/kelv-nobrix/ca.pem"], policies
assert "SkipDomains" in policies["LocalNetworkAccess"], policies
PY
  fi
  scratch_dpkg -P kelv-nobrix >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "purge"; }
  grep -q '^kelv-nobrix:' "$root/etc/group" || fail "the purge removed a group the package did not make"
  echo "install, upgrade, removal and purge as expected"
  ;;

chromium|trust)
  need_namespaces
  [ -x /usr/bin/chromium ] || skip "Debian's chromium is not installed"
  [ -d "$source/testing/browser/node_modules/playwright-core" ] || skip "playwright-core is not installed (scripts/test installs it)"
  install_into_root
  export -f start_agent fail
  export root program tmp source here
  if [ "$check" = chromium ]; then
    need_test_origin
    policies=$root/etc/chromium/policies/managed
    in_namespace bash -c '
      set -e
      start_agent "$tmp/agent.log"
      node "$here/reach_agent.js" policies "$root/usr/share/kelv-nobrix/origins.txt"
      HOME=$tmp/home NOBRIX_PROGRAM_FILES=$root/opt "$root$program" --self-test --english >"$tmp/self-test" || true
      cat "$tmp/self-test"
      grep -q "^Chromium (/usr/bin/chromium): authority trusted by policy: yes; bank origins allowed: yes" "$tmp/self-test" ||
        fail "the self-test does not see the policies"
      grep -q "^key: readable by root and group [^ ]* only" "$tmp/self-test" ||
        fail "the self-test does not see the key protected"
      grep -q "^agent: answers at https://127.0.0.1:[0-9]*/ (pid [0-9]*) with this machine'"'"'s identity" "$tmp/self-test" ||
        fail "the self-test does not see the running agent answer with the identity"
    '
  else
    policies=""
    in_namespace bash -c '
      set -e
      export HOME=$tmp/home NOBRIX_PROGRAM_FILES=$root/opt
      # The user has Chromium'"'"'s current store only, with an authority of their own for a page of theirs,
      # and a Firefox profile in the XDG place of Firefox 147 and later.
      store=$HOME/.local/share/pki/nssdb
      profile=$HOME/.config/mozilla/firefox/t.default-release
      mkdir -p "$profile"
      certutil -N -d "sql:$profile" --empty-password
      node "$here/reach_agent.js" user-ca "$store" "$tmp/user-page"
      start_agent "$tmp/agent.log"
      node "$here/reach_agent.js" untrusted "$tmp/user-page"
      "$root$program" --trust | tee "$tmp/trust"
      grep -qx "Chromium / Chrome: trusted in $store" "$tmp/trust" || fail "--trust did not report Chromium'"'"'s store"
      grep -qx "Firefox: trusted in $profile" "$tmp/trust" || fail "--trust did not report the Firefox profile"
      [ ! -e "$HOME/.pki" ] || fail "--trust made the legacy store ~/.pki"
      certutil -L -d "sql:$profile" | grep -q "^Nobrix Local CA" || fail "the Firefox profile lacks the authority"
      "$root$program" --self-test --english >"$tmp/self-test" || true
      grep -x "Chromium / Chrome: trusted in $store" "$tmp/self-test" || fail "the self-test does not see the trust"
      grep -q "^Chromium (/usr/bin/chromium): .*; authority in its own store: yes$" "$tmp/self-test" ||
        fail "the self-test does not count the store'"'"'s trust for Chromium"
      node "$here/reach_agent.js" trusted "$tmp/user-page"
      [ ! -e "$HOME/.pki" ] || fail "Chromium made the legacy store ~/.pki"
      "$root$program" --untrust
      for db in "$store" "$profile"; do
        ! certutil -L -d "sql:$db" | grep -q "Nobrix Local CA" || fail "--untrust left the authority in $db"
      done
      node "$here/reach_agent.js" untrusted "$tmp/user-page"
      # Once a legacy store exists, Chromium reads it and --trust writes there.
      mkdir -p "$HOME/.pki/nssdb"
      certutil -N -d "sql:$HOME/.pki/nssdb" --empty-password
      "$root$program" --trust | grep -qx "Chromium / Chrome: trusted in $HOME/.pki/nssdb" ||
        fail "--trust did not use the legacy store"
      node "$here/reach_agent.js" trusted
      "$root$program" --untrust
      node "$here/reach_agent.js" untrusted
    '
  fi
  ;;
firefox)
  need_namespaces
  command -v firefox-esr >/dev/null || skip "Debian's firefox-esr is not installed"
  install_into_root
  need_test_origin
  export -f start_agent fail
  export root program tmp here
  # Overlays on /etc and /var/lib, seen only in the namespace, hold the installed policies.json and the
  # identity at the paths the policy names.
  mkdir -p "$tmp/overlay/etc" "$tmp/overlay/etc-work" "$tmp/overlay/var" "$tmp/overlay/var-work"
  unshare --pid --fork --mount-proc --mount --net --kill-child bash -c '
    set -e
    ip link set lo up
    mount -t overlay nobrix-etc -o "lowerdir=/etc,upperdir=$tmp/overlay/etc,workdir=$tmp/overlay/etc-work" /etc
    mount -t overlay nobrix-var -o "lowerdir=/var/lib,upperdir=$tmp/overlay/var,workdir=$tmp/overlay/var-work" /var/lib
    rm -rf /etc/firefox /var/lib/kelv-nobrix
    cp -a "$root/etc/firefox" /etc/firefox
    cp -a "$root/var/lib/kelv-nobrix" /var/lib/kelv-nobrix
    start_agent "$tmp/agent.log"
    node "$here/reach_agent.js" firefox
  '
  ;;
*)
  fail "unknown check $check"
  ;;
esac
