#!/bin/bash
# release-repo-check.sh install|upgrade REPO VERSION PACKAGE_VERSION: the steps of scripts/test-release-repo
# inside a release's system (as its root). REPO is the repository's folder there, VERSION the program's
# version expected, PACKAGE_VERSION the package's.
#   install  adds the repository as docs/admin.md says (its keyring package), installs kelv-nobrix from it
#            with signatures checked, and notes the identity
#   upgrade  (in private PID, mount and network namespaces) starts the agent as a desktop user, takes the
#            newer version with `apt upgrade` and checks that the agent was replaced by the new program,
#            the identity kept; then that a tampered Release is refused, and that purge leaves nothing
set -euo pipefail
step=$1 repo=$2 version=$3 package_version=$4
export DEBIAN_FRONTEND=noninteractive
fail() { echo "FAILED: $*" >&2; exit 1; }
user=alice
agent=/opt/KELV/Nobrix/KelvNobrixAgent
release=$(. /etc/os-release && echo "$VERSION_CODENAME")

installed() { dpkg-query -W -f='${Status} ${Version}' "$1" 2>/dev/null | sed -n 's/^install ok installed //p'; }

case $step in
install)
  # A system used before: nothing of an earlier run.
  apt-get purge -y -qq kelv-nobrix kelv-nobrix-archive-keyring >/dev/null 2>&1 || true
  rm -f /etc/apt/sources.list.d/kelv-nobrix.sources
  apt-get update -qq
  # What the guide's set-up line and this test use: curl; ip for the namespace's loopback, pgrep.
  apt-get install -y -qq curl iproute2 procps >/dev/null
  id "$user" >/dev/null 2>&1 || useradd -m -s /bin/bash "$user"

  # docs/admin.md, "Adding the repository on each machine":
  cd /tmp
  curl -fsSLO "file://$repo/kelv-nobrix-archive-keyring.deb" && apt-get install -y -qq ./kelv-nobrix-archive-keyring.deb
  echo "-- /etc/apt/sources.list.d/kelv-nobrix.sources:"
  cat /etc/apt/sources.list.d/kelv-nobrix.sources
  grep -qx "Suites: $release" /etc/apt/sources.list.d/kelv-nobrix.sources || fail "the sources entry is not for $release"
  grep -qx "Signed-By: /usr/share/keyrings/kelv-nobrix-archive-keyring.gpg" /etc/apt/sources.list.d/kelv-nobrix.sources ||
    fail "the sources entry does not name its key"
  ! grep -rqi 'trusted' /etc/apt/sources.list /etc/apt/sources.list.d/ /etc/apt/apt.conf.d/ ||
    fail "an apt source or setting turns signature checks off"
  apt-get update 2>&1 | grep -F "$repo" || fail "apt update did not read the repository"
  apt-get install -y -qq kelv-nobrix >/tmp/install.log 2>&1 || { cat /tmp/install.log; fail "apt install kelv-nobrix"; }
  grep -E "kelv-nobrix-setup|Setting up kelv-nobrix" /tmp/install.log || true
  [ "$(installed kelv-nobrix)" = "$package_version" ] || fail "installed $(installed kelv-nobrix), not $package_version"
  apt-cache policy kelv-nobrix | sed -n '1,/Version table/p'
  apt-cache policy kelv-nobrix | grep -q "file:$repo $release/main" || fail "kelv-nobrix did not come from the repository"
  for f in ca.pem agent_certificate.pem agent_key.pem; do [ -s "/var/lib/kelv-nobrix/$f" ] || fail "no identity file $f"; done
  sha256sum /var/lib/kelv-nobrix/*.pem >/root/nobrix-identity.sha256
  echo "installed kelv-nobrix $package_version from the repository, signature checked"
  ;;

upgrade)
  ip link set lo up
  # The Debian mirror is out of reach in this network namespace: only the repository's list is read.
  mount --bind /dev/null /etc/apt/sources.list
  home=$(getent passwd "$user" | cut -d: -f6)
  uid=$(id -u "$user")
  # The desktop user's agent, with its diagnostic log switched on, started as a session's autostart
  # would (detached, the user's environment).
  mkdir -p "$home/Documents"
  printf '"Debug"="Yes"\r\n' >"$home/Documents/QoxInfo.ini"
  rm -f "$home"/Documents/Qox*s.log
  chown -R "$user:" "$home/Documents"
  as_user() { setpriv --reuid="$uid" --regid="$(id -g "$user")" --init-groups env -i HOME="$home" USER="$user" \
                XDG_DOCUMENTS_DIR="$home/Documents" PATH=/usr/bin:/bin LANG=C.UTF-8 "$@"; }
  ask() { as_user curl -sS --max-time 3 --cacert /var/lib/kelv-nobrix/ca.pem -A Mozilla/5.0 \
            "https://127.0.0.1:57621/x?a0=o&a1=get&a2=GetAPIVersion" 2>/dev/null; }
  waits_for_answer() {
    local i
    for i in $(seq 100); do [ "$(ask)" = 1.0.0.7 ] && return 0; sleep 0.1; done
    return 1
  }
  (cd "$home" && as_user setsid -f "$agent" </dev/null >/dev/null 2>&1)
  waits_for_answer || fail "the installed agent does not answer"
  old=$(pgrep -u "$uid" -x KelvNobrixAgent)
  echo "agent of $user: pid $old, $(readlink /proc/$old/exe); the log's first line:"
  head -n 1 "$home"/Documents/Qox*s.log

  apt-get update 2>&1 | grep -F "$repo"
  # A page's view during the upgrade: the agent asked over and over; the longest time without an answer.
  rm -f /tmp/upgrade.done
  (while [ ! -e /tmp/upgrade.done ]; do
     if [ "$(ask)" = 1.0.0.7 ]; then echo "$(date +%s%N) up"; else echo "$(date +%s%N) down"; fi
   done >/tmp/answers) &
  poller=$!
  apt-get upgrade -y >/tmp/upgrade.log 2>&1 || { cat /tmp/upgrade.log; fail "apt upgrade"; }
  waits_for_answer || true
  touch /tmp/upgrade.done
  wait $poller
  awk '$2 == "up" { if (down) { gap = ($1 - last) / 1e6; if (gap > worst) worst = gap; down = 0 } last = $1 }
       $2 == "down" { down = 1 }
       END { printf "during the upgrade: %d answers asked for, longest time without an agent answering: %d ms\n", NR, worst }' /tmp/answers
  grep -E "^Unpacking|^Setting up|kelv-nobrix-setup" /tmp/upgrade.log
  [ "$(installed kelv-nobrix)" = "$package_version" ] || fail "after apt upgrade: $(installed kelv-nobrix), not $package_version"
  sha256sum -c --quiet /root/nobrix-identity.sha256 || fail "the upgrade changed the identity"
  echo "the identity is kept"
  waits_for_answer || fail "no agent answers after the upgrade"
  new=$(pgrep -u "$uid" -x KelvNobrixAgent || true)
  [ -n "$new" ] && [ "$new" != "$old" ] || fail "the agent was not replaced (pids: ${new:-none})"
  [ "$(wc -w <<<"$new")" = 1 ] || fail "more than one agent runs: $new"
  [ "$(readlink /proc/$new/exe)" = "$agent" ] || fail "the agent runs $(readlink /proc/$new/exe)"
  echo "agent of $user: pid $new, $(readlink /proc/$new/exe); the log's last start:"
  grep -a "Data=KelvNobrixAgent " "$home"/Documents/Qox*s.log
  grep -aq "Data=KelvNobrixAgent $version, pid $new" "$home"/Documents/Qox*s.log ||
    fail "the running agent's log does not name version $version"
  as_user "$agent" --self-test --english >/tmp/self-test || true
  head -n 2 /tmp/self-test
  grep -q "^KelvNobrixAgent $version self-test" /tmp/self-test || fail "the self-test does not name version $version"
  grep -q "^agent: answers at https://127.0.0.1:57621/ (pid $new) with this machine's identity" /tmp/self-test ||
    fail "the self-test does not see the new agent answer"

  # A Release changed after signing: apt refuses the repository and keeps what it had.
  cp -a "$repo/dists/$release" /tmp/dist-kept
  sed -i 's/^Label: Nobrix$/Label: Nobrix-changed/' "$repo/dists/$release/Release" "$repo/dists/$release/InRelease"
  if apt-get update >/tmp/tampered.log 2>&1 && ! grep -q "^[WE]:" /tmp/tampered.log; then
    cat /tmp/tampered.log; fail "apt accepted a tampered Release"
  fi
  grep -E "^[WE]:|BADSIG|signatures were invalid" /tmp/tampered.log | head -n 4
  # gpgv (bookworm) and sqv (trixie) word it differently.
  grep -qE "BADSIG|signatures were invalid|signature verification failed|has been manipulated" /tmp/tampered.log ||
    fail "apt refused the tampered Release for another reason"
  grep -qx "Label: Nobrix" /var/lib/apt/lists/*kelv-nobrix-repo*_InRelease || fail "apt took the tampered Release"
  echo "the tampered Release is refused; apt keeps the index it had"
  rm -rf "$repo/dists/$release"
  mv /tmp/dist-kept "$repo/dists/$release"

  # Purge: the agent is stopped, and nothing of the package is left.
  dpkg -L kelv-nobrix | sort >/tmp/package-list
  # Removal (as the guide has it): the agent is stopped, the policies go, the identity stays.
  apt-get remove -y kelv-nobrix >/tmp/remove.log 2>&1 || { cat /tmp/remove.log; fail "apt remove"; }
  grep -E "kelv-nobrix-setup|^Removing" /tmp/remove.log || true
  ! pgrep -x KelvNobrixAgent >/dev/null || fail "an agent still runs after the removal"
  [ ! -e /etc/chromium/policies/managed/kelv-nobrix.json ] || fail "the policies are left after the removal"
  [ -s /var/lib/kelv-nobrix/ca.pem ] || fail "the removal took the identity"
  apt-get purge -y kelv-nobrix >/tmp/purge.log 2>&1 || { cat /tmp/purge.log; fail "apt purge"; }
  grep -E "kelv-nobrix-setup|Purging" /tmp/purge.log || true
  left=()
  while read -r path; do
    [ -e "$path" ] && [ ! -d "$path" ] && left+=("$path")
  done </tmp/package-list
  for path in /var/lib/kelv-nobrix /opt/KELV /etc/chromium/policies/managed/kelv-nobrix.json \
              /etc/opt/chrome/policies/managed/kelv-nobrix.json /etc/firefox/policies/policies.json \
              /etc/xdg/autostart/kelv-nobrix-agent.desktop /etc/xdg/autostart/kelv-nobrix-monitor.desktop \
              /usr/lib/kelv-nobrix /usr/share/kelv-nobrix; do
    [ -e "$path" ] && left+=("$path")
  done
  [ ${#left[@]} -eq 0 ] || fail "left after purge: ${left[*]}"
  ! getent group kelv-nobrix >/dev/null || fail "the group kelv-nobrix is left after purge"
  [ -z "$(dpkg-statoverride --list | grep -F /opt/KELV)" ] || fail "a statoverride entry is left"
  [ -z "$(installed kelv-nobrix)" ] && ! dpkg-query -W kelv-nobrix >/dev/null 2>&1 || fail "dpkg still knows kelv-nobrix"
  echo "remove stopped the agent; purge left nothing of the package"
  apt-get purge -y -qq kelv-nobrix-archive-keyring >/dev/null
  [ ! -e /etc/apt/sources.list.d/kelv-nobrix.sources ] || fail "the keyring package left its sources entry"
  ;;
*)
  fail "unknown step $step"
  ;;
esac
