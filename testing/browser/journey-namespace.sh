#!/bin/bash
# journey-namespace.sh BUILD_DIR OUT_DIR CMD...
# Runs CMD inside private PID, mount and network namespaces (root only; code 77 otherwise) after
# starting there, from the build tree BUILD_DIR:
#   an X server (Xvfb) with a window manager (openbox)          DISPLAY
#   a private pcscd with a vpcd reader, the card simulator        NOBRIX_SIMULATOR_PID, NOBRIX_CARD_LOG
#     holding the demonstration card, its commands logged
#   the agent, on that display                                    NOBRIX_AGENT_PID, NOBRIX_AGENT_LOG
#   the demo bank on http://127.0.0.1:8080 and                    NOBRIX_BANK_PID, NOBRIX_BANK_LOG
#     https://bank.nobrix.test:8443, when it is built               (empty when it is not)
# and with NOBRIX_OUT=OUT_DIR (pictures and logs go there), NOBRIX_BUILD, NOBRIX_DEPLOYMENT (the
# development deployment), NOBRIX_ANSWERER (the dialog answerer), NOBRIX_BANK_PEER, NOBRIX_SITE_CA (the
# test CA of the site's certificate) and HOME (a fresh folder whose NSS database trusts the site's CA
# and the deployment's CA, so Chromium there trusts both).
# In the namespaces the machine's pcscd, X servers, agents and ports are out of reach and unaffected;
# everything started here ends with the namespace, whichever way CMD ends. With NOBRIX_TRUST=policy
# Chromium trusts the agent's CA only through a managed policy (as the package installs it) that also
# allows the public bank site local-network access; the policy folder is replaced only in the namespace.
set -euo pipefail
build=$(cd "$1" && pwd)
out=$2
shift 2
mkdir -p "$out"
rm -f "$out/timing.txt"  # written again by a run that gets as far as the timing
out=$(cd "$out" && pwd)
skip() { echo "SKIPPED: $*"; exit 77; }

if [ -z "${NOBRIX_IN_JOURNEY_NAMESPACE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || skip "needs root for the private namespaces"
  unshare --pid --fork --mount-proc --mount --net true 2>/dev/null || skip "no namespaces here"
  for program in Xvfb openbox pcscd curl certutil; do
    command -v "$program" >/dev/null || skip "$program is not installed"
  done
  [ -f /usr/lib/pcsc/drivers/serial/libifdvpcd.so ] || skip "vsmartcard-vpcd is not installed"
  export NOBRIX_IN_JOURNEY_NAMESPACE=1
  exec unshare --pid --fork --mount-proc --mount --net --kill-child "$0" "$build" "$out" "$@"
fi

# From here on: the first process of the namespaces.
source=$(cd "$(dirname "$0")/../.." && pwd)
export NOBRIX_OUT=$out NOBRIX_BUILD=$build NOBRIX_DEPLOYMENT=$source/build/deployment
export NOBRIX_ANSWERER=$build/testing/browser/nobrix-dialog-answerer
export NOBRIX_BANK_PEER=$build/testing/nobrix-bank-peer
agent=$build/agent/server/KelvNobrixAgent
for program in "$agent" "$NOBRIX_ANSWERER" "$NOBRIX_BANK_PEER" "$build/testing/nobrix-card-simulator"; do
  [ -x "$program" ] || skip "$program is not built"
done
[ -f "$NOBRIX_DEPLOYMENT/bank/ca.pem" ] || skip "no development deployment in $NOBRIX_DEPLOYMENT"

# A private /tmp: X's sockets and lock files, profiles and scratch files go there and vanish with it.
# Whatever this run needs from the machine's /tmp (the checkout, the build tree, OUT_DIR) is bound back
# at its own path, reached through a descriptor still open on the machine's /tmp.
needed=()
for path in "$source" "$build" "$out"; do
  path=$(cd "$path" && pwd -P)
  case $path/ in /tmp/?*) top=${path#/tmp/} && needed+=("${top%%/*}") ;; esac
done
exec {machine_tmp}</tmp
mount -t tmpfs nobrix-tmp /tmp
for top in "${needed[@]}"; do
  if [ ! -e "/tmp/$top" ]; then
    mkdir "/tmp/$top"
    mount --no-canonicalize --bind "/proc/$$/fd/$machine_tmp/$top" "/tmp/$top"
  fi
done
exec {machine_tmp}<&-
scratch=$(mktemp -d /tmp/nobrix-journey.XXXXXX)
ip link set lo up

# Waits up to 30 s for a condition (a shell command).
wait_for() {
  local i
  for i in $(seq 300); do
    eval "$1" && return 0
    sleep 0.1
  done
  echo "gave up waiting for: $2" >&2
  return 1
}

# X: the display's socket and lock are in the private /tmp, so no display of the machine is touched.
mkdir -m 1777 /tmp/.X11-unix
Xvfb :7 -screen 0 1280x1024x24 -nolisten tcp -noreset >"$out/xvfb.log" 2>&1 &
export DISPLAY=:7 QT_QPA_PLATFORM=xcb
wait_for '[ -S /tmp/.X11-unix/X7 ]' "Xvfb"
openbox --sm-disable >"$out/openbox.log" 2>&1 &

# pcscd with one vpcd reader; its socket in a private folder over /run/pcscd.
mkdir -p "$scratch/pcscd" "$scratch/conf"
mount --bind "$scratch/pcscd" /run/pcscd 2>/dev/null || { mkdir -p /run/pcscd && mount --bind "$scratch/pcscd" /run/pcscd; }
cat >"$scratch/conf/reader.conf" <<'CONF'
FRIENDLYNAME "Nobrix Demo Reader"
DEVICENAME /dev/null:0x8C8F
LIBPATH /usr/lib/pcsc/drivers/serial/libifdvpcd.so
CHANNELID 0x8C8F
CONF
# A pcscd that asks polkit about its clients is told not to: this namespace has no session of its own.
polkit=()
if pcscd --help 2>&1 | grep -q -e --disable-polkit; then polkit=(--disable-polkit); fi
pcscd -f "${polkit[@]}" -c "$scratch/conf" >"$out/pcscd.log" 2>&1 &
wait_for '[ -S /run/pcscd/pcscd.comm ]' "pcscd"
export NOBRIX_CARD_LOG=$out/card.log
: >"$NOBRIX_CARD_LOG"
"$build/testing/nobrix-card-simulator" 35983 --log "$NOBRIX_CARD_LOG" >"$out/simulator.log" 2>&1 &
export NOBRIX_SIMULATOR_PID=$!

# A home of this run whose NSS database trusts the test CA of the bank site's certificate (for
# bank.nobrix.test and other.nobrix.test), and the agent's CA unless a managed policy is to give that trust.
export HOME=$scratch/home XDG_RUNTIME_DIR=$scratch/runtime XDG_CONFIG_HOME=$scratch/home/.config
mkdir -p "$HOME/.pki/nssdb" "$HOME/Documents" "$XDG_RUNTIME_DIR" "$scratch/site"
chmod 700 "$XDG_RUNTIME_DIR"
certutil -N -d "sql:$HOME/.pki/nssdb" --empty-password
site=$scratch/site
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$site/ca_key.pem" -out "$site/ca.pem" -days 2 \
  -subj "/CN=Nobrix test site CA" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$site/key.pem" -out "$site/site.csr" -subj /CN=bank.nobrix.test 2>/dev/null
openssl x509 -req -in "$site/site.csr" -CA "$site/ca.pem" -CAkey "$site/ca_key.pem" -set_serial 1 -days 2 \
  -extfile <(printf 'subjectAltName=DNS:bank.nobrix.test,DNS:other.nobrix.test\nextendedKeyUsage=serverAuth\n') -out "$site/cert.pem" 2>/dev/null
export NOBRIX_SITE_CA=$site/ca.pem
certutil -A -d "sql:$HOME/.pki/nssdb" -t C,, -n "Nobrix test site CA" -i "$site/ca.pem"
if [ "${NOBRIX_TRUST:-nss}" = policy ]; then
  # As the package installs it: the agent's CA and the bank's public origin, by managed policy only.
  mkdir -p "$scratch/etc-chromium"
  [ -d /etc/chromium ] && cp -a /etc/chromium/. "$scratch/etc-chromium/"
  rm -rf "$scratch/etc-chromium/policies"
  mkdir -p "$scratch/etc-chromium/policies/managed"
  ca_der=$(openssl x509 -in "$NOBRIX_DEPLOYMENT/bank/ca.pem" -outform DER | base64 -w0)
  printf '{"CACertificates": ["%s"], "LocalNetworkAccessAllowedForUrls": ["https://bank.nobrix.test:8443"]}\n' \
    "$ca_der" >"$scratch/etc-chromium/policies/managed/kelv-nobrix.json"
  mount --bind "$scratch/etc-chromium" /etc/chromium
else
  certutil -A -d "sql:$HOME/.pki/nssdb" -t C,, -n "Nobrix development CA" -i "$NOBRIX_DEPLOYMENT/bank/ca.pem"
fi

export NOBRIX_AGENT_LOG=$out/agent.log
XDG_DOCUMENTS_DIR=$HOME/Documents "$agent" >"$NOBRIX_AGENT_LOG" 2>&1 &
export NOBRIX_AGENT_PID=$!
wait_for "grep -q '^Listening on https://127.0.0.1:57621/' '$NOBRIX_AGENT_LOG'" "the agent" || {
  cat "$NOBRIX_AGENT_LOG"
  exit 1
}

# The demo bank, when it is built: HTTP on 127.0.0.1:8080, HTTPS for bank.nobrix.test on 8443.
export NOBRIX_BANK_PID="" NOBRIX_BANK_LOG=$out/bank.log
bank=$build/web/bank/nobrix-demo-bank
if [ -x "$bank" ]; then
  "$bank" --test --https-port 8443 --cert "$site/cert.pem" --key "$site/key.pem" >"$NOBRIX_BANK_LOG" 2>&1 &
  NOBRIX_BANK_PID=$!
  wait_for "curl -s -o /dev/null http://127.0.0.1:8080/" "the demo bank" || {
    cat "$NOBRIX_BANK_LOG"
    exit 1
  }
fi

status=0
"$@" || status=$?
exit $status
