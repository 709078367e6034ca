# Sourced by scripts/run: on a machine without a smart-card service, a private pcscd with a virtual
# reader (vpcd) and the card simulator holding a demonstration card, so the page can list a reader
# and connect at once. The machine's own pcscd, if any, is left alone.
# shellcheck shell=bash

NOBRIX_DEMO_PACKAGES=(pcscd vsmartcard-vpcd)
NOBRIX_DEMO_PORT=35963   # vpcd's usual port (0x8C7B); the reader is "Nobrix Demo Reader 00 00"

# start_demo_card SIMULATOR: starts the daemon and the card, exports PCSCLITE_CSOCK_NAME for the agent
# and arranges for both to stop when the calling script exits.
start_demo_card() {
  local simulator=$1
  if [ -S /run/pcscd/pcscd.comm ]; then
    echo "Using this machine's smart-card service."
    return 0
  fi
  if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
    echo "No smart-card service and no root for a private one: the page will find no reader."
    return 0
  fi
  NOBRIX_DEMO_DIR=$(mktemp -d /tmp/nobrix-demo-XXXXXX)
  mkdir -p "$NOBRIX_DEMO_DIR/run" "$NOBRIX_DEMO_DIR/conf"
  local hex
  hex=$(printf '0x%X' "$NOBRIX_DEMO_PORT")
  cat >"$NOBRIX_DEMO_DIR/conf/reader.conf" <<CONF
FRIENDLYNAME "Nobrix Demo Reader"
DEVICENAME /dev/null:$hex
LIBPATH /usr/lib/pcsc/drivers/serial/libifdvpcd.so
CHANNELID $hex
CONF
  # Its own mount namespace with a private folder over /run/pcscd: the daemon's socket lands there.
  unshare -m sh -c "mount -t tmpfs nobrix-run /run && mkdir -p /run/pcscd && \
    mount --bind '$NOBRIX_DEMO_DIR/run' /run/pcscd && exec pcscd -f -c '$NOBRIX_DEMO_DIR/conf'" \
    >"$NOBRIX_DEMO_DIR/pcscd.log" 2>&1 &
  NOBRIX_DEMO_PCSCD=$!
  trap stop_demo_card EXIT
  local i
  for i in $(seq 100); do
    [ -S "$NOBRIX_DEMO_DIR/run/pcscd.comm" ] && break
    sleep 0.1
  done
  "$simulator" "$NOBRIX_DEMO_PORT" &
  NOBRIX_DEMO_SIMULATOR=$!
  export PCSCLITE_CSOCK_NAME="$NOBRIX_DEMO_DIR/run/pcscd.comm"
  echo "Demonstration card in \"Nobrix Demo Reader 00 00\" (private pcscd, PIN 123456)."
}

stop_demo_card() {
  [ -n "${NOBRIX_DEMO_SIMULATOR:-}" ] && kill "$NOBRIX_DEMO_SIMULATOR" 2>/dev/null
  [ -n "${NOBRIX_DEMO_PCSCD:-}" ] && kill "$NOBRIX_DEMO_PCSCD" 2>/dev/null
  wait 2>/dev/null
  [ -n "${NOBRIX_DEMO_DIR:-}" ] && rm -rf "$NOBRIX_DEMO_DIR"
  return 0
}
