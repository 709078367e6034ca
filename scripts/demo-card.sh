# Sourced by scripts/run: unless the machine's smart-card service sees a real reader, a private pcscd
# with a virtual reader (vpcd) and the card simulator holding a demonstration card, so the page can list
# a reader and connect at once. The machine's own pcscd, if any, is left alone; pcscd and the simulator
# run as root, the agent as the desktop user (as_desktop_user).
# shellcheck shell=bash

NOBRIX_DEMO_PACKAGES=(pcscd vsmartcard-vpcd libnss3-tools)
# Not vpcd's usual port (35963), which the machine's own pcscd takes when vsmartcard-vpcd is installed;
# the reader is "Nobrix Demo Reader 00 00".
NOBRIX_DEMO_PORT=35983

# The account the agent and the site run as where nobody is logged in but root (a container, a VM, CI).
NOBRIX_RUN_ACCOUNT=nobrix-run

# resolve_desktop_user: who the agent and the site run as (NOBRIX_RUN_UID), which is also whose browser
# opens the page: the agent answers only its own user's programs. As root: the user who called sudo or
# pkexec, else the user who logged in (su keeps that); with none of these, the unprivileged account
# NOBRIX_RUN_ACCOUNT (made when missing; NOBRIX_RUN_ACCOUNT_MADE says so). Otherwise the current user.
resolve_desktop_user() {
  NOBRIX_RUN_UID=$(id -u)
  NOBRIX_RUN_ACCOUNT_MADE=""
  [ "$NOBRIX_RUN_UID" -eq 0 ] || return 0
  local uid=${SUDO_UID:-${PKEXEC_UID:-}}
  if [ -z "$uid" ] && [ -r /proc/self/loginuid ]; then
    uid=$(cat /proc/self/loginuid)
    [ "$uid" = 4294967295 ] && uid=""
  fi
  if [ -n "$uid" ] && [ "$uid" -ne 0 ] && getent passwd "$uid" >/dev/null; then
    NOBRIX_RUN_UID=$uid
    return 0
  fi
  if ! getent passwd "$NOBRIX_RUN_ACCOUNT" >/dev/null; then
    useradd --system --user-group --create-home --home-dir "/var/lib/$NOBRIX_RUN_ACCOUNT" \
      --shell /usr/sbin/nologin --comment "Nobrix scripts/run" "$NOBRIX_RUN_ACCOUNT"
    NOBRIX_RUN_ACCOUNT_MADE=yes
  fi
  NOBRIX_RUN_UID=$(id -u "$NOBRIX_RUN_ACCOUNT")
  echo "No desktop user here: the agent and the site run as the unprivileged account $NOBRIX_RUN_ACCOUNT" \
    "(uid $NOBRIX_RUN_UID${NOBRIX_RUN_ACCOUNT_MADE:+, made now}), never as root; the agent answers that account's programs only."
}

# root_only: true when the agent runs as NOBRIX_RUN_ACCOUNT because nobody but root is logged in.
root_only() {
  [ "$(id -u)" -eq 0 ] && [ "$(getent passwd "$NOBRIX_RUN_UID" | cut -d: -f1)" = "$NOBRIX_RUN_ACCOUNT" ]
}

# run_as_prefix UID: sets NOBRIX_AS to the command prefix that runs a program as user UID with the
# desktop's display and session variables (empty for the current user). The program replaces the
# prefix's process, so a background start's $! is the program itself; it gets SIGTERM when the calling
# script ends, however it ends.
run_as_prefix() {
  NOBRIX_AS=(setpriv --pdeathsig TERM)
  [ "$1" -eq "$(id -u)" ] && return 0
  local name
  name=$(getent passwd "$1" | cut -d: -f1)
  local keep=() var
  for var in DISPLAY WAYLAND_DISPLAY XAUTHORITY DBUS_SESSION_BUS_ADDRESS LANG LC_ALL PCSCLITE_CSOCK_NAME \
             NOBRIX_FUZZ_SECONDS TERM; do
    [ -n "${!var:-}" ] && keep+=("$var=${!var}")
  done
  [ -d "/run/user/$1" ] && keep+=("XDG_RUNTIME_DIR=/run/user/$1")
  NOBRIX_AS=(setpriv --reuid="$1" --regid="$(id -g "$name")" --init-groups --reset-env --pdeathsig TERM
             env "${keep[@]}")
}

# as_desktop_user CMD...: runs CMD as the user the agent runs as.
as_desktop_user() {
  run_as_prefix "$NOBRIX_RUN_UID"
  "${NOBRIX_AS[@]}" "$@"
}

# machine_reader AGENT: true when the machine's own pcscd answers with a reader other than vpcd's
# virtual ones (the agent's self-test lists them).
machine_reader() {
  [ -S /run/pcscd/pcscd.comm ] || return 1
  as_desktop_user "$1" --self-test --english 2>/dev/null | grep '^  reader: ' | grep -qv '^  reader: Virtual PCD'
}

# start_demo_card SIMULATOR AGENT: starts the daemon and the card, exports PCSCLITE_CSOCK_NAME for the
# agent and arranges for both to stop when the calling script exits.
start_demo_card() {
  local simulator=$1 agent=$2
  if machine_reader "$agent"; then
    echo "Using this machine's smart-card service and its reader."
    return 0
  fi
  if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
    echo "No reader, and no root for a private smart-card service with the demonstration card:"
    echo "run sudo scripts/run for it. The page will find no reader."
    return 0
  fi
  NOBRIX_DEMO_DIR=$(mktemp -d /tmp/nobrix-demo-XXXXXX)
  mkdir -p "$NOBRIX_DEMO_DIR/run" "$NOBRIX_DEMO_DIR/conf"
  # The agent, running as the desktop user, reaches the daemon's socket in here.
  chmod 755 "$NOBRIX_DEMO_DIR" "$NOBRIX_DEMO_DIR/run"
  local hex
  hex=$(printf '0x%X' "$NOBRIX_DEMO_PORT")
  cat >"$NOBRIX_DEMO_DIR/conf/reader.conf" <<CONF
FRIENDLYNAME "Nobrix Demo Reader"
DEVICENAME /dev/null:$hex
LIBPATH /usr/lib/pcsc/drivers/serial/libifdvpcd.so
CHANNELID $hex
CONF
  # Its own mount namespace with a private folder over /run/pcscd: the daemon's socket lands there. The
  # system bus is hidden there too, so a pcscd that asks polkit about its clients is told not to.
  local polkit=""
  if pcscd --help 2>&1 | grep -q -e --disable-polkit; then polkit=" --disable-polkit"; fi
  setpriv --pdeathsig TERM unshare -m sh -c "mount -t tmpfs nobrix-run /run && mkdir -p /run/pcscd && \
    mount --bind '$NOBRIX_DEMO_DIR/run' /run/pcscd && exec pcscd -f$polkit -c '$NOBRIX_DEMO_DIR/conf'" \
    >"$NOBRIX_DEMO_DIR/pcscd.log" 2>&1 &
  NOBRIX_DEMO_PCSCD=$!
  local i
  for i in $(seq 100); do
    [ -S "$NOBRIX_DEMO_DIR/run/pcscd.comm" ] && break
    sleep 0.1
  done
  setpriv --pdeathsig TERM "$simulator" "$NOBRIX_DEMO_PORT" &
  NOBRIX_DEMO_SIMULATOR=$!
  export PCSCLITE_CSOCK_NAME="$NOBRIX_DEMO_DIR/run/pcscd.comm"
  echo "Demonstration card in \"Nobrix Demo Reader 00 00\" (private pcscd, PIN 123456)."
}

# stop_processes PID...: SIGTERM to each, then SIGKILL to those still there after five seconds.
stop_processes() {
  local pids=() pid i
  for pid in "$@"; do [ -n "$pid" ] && pids+=("$pid"); done
  [ ${#pids[@]} -gt 0 ] || return 0
  kill "${pids[@]}" 2>/dev/null || true
  for i in $(seq 50); do
    kill -0 "${pids[@]}" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "${pids[@]}" 2>/dev/null || true
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}

stop_demo_card() {
  stop_processes "${NOBRIX_DEMO_SIMULATOR:-}" "${NOBRIX_DEMO_PCSCD:-}"
  [ -n "${NOBRIX_DEMO_DIR:-}" ] && rm -rf "$NOBRIX_DEMO_DIR"
  return 0
}
