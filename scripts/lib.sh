# Shared by scripts/test and scripts/run: installing Debian packages and building.
# shellcheck shell=bash

# Debian packages the builds and tests need. Later subsystems add theirs here.
NOBRIX_BUILD_PACKAGES=(build-essential cmake ninja-build ccache pkg-config git
                       libssl-dev uuid-dev openssl libgtest-dev libgmock-dev
                       qt6-base-dev libgl-dev fonts-noto-cjk libx11-dev
                       libcpp-httplib-dev nlohmann-json3-dev)
# What scripts/package needs beyond the build: the tools that make and check the Debian package.
NOBRIX_PACKAGE_PACKAGES=(dpkg-dev lintian)
NOBRIX_TEST_PACKAGES=(clang libclang-rt-dev nlohmann-json3-dev python3
                      xvfb xauth trayer libxtst-dev openbox iproute2
                      qt6-wayland libxcb-cursor0 weston sway gnome-shell kwin-wayland xwayland dbus-daemon dbus-bin
                      pcscd vsmartcard-vpcd
                      "${NOBRIX_PACKAGE_PACKAGES[@]}" chromium firefox-esr libnss3-tools nodejs curl)
# The serving benchmark's reference server (build/normal/bench/nobrix-bench-serving) and the crypto
# benchmark's instruction counts (bench/crypto/instruction-ratios).
NOBRIX_BENCH_PACKAGES=(nginx valgrind)

# ensure_packages PKG...: installs the packages that are missing, non-interactively; quick when none is.
ensure_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
}

# ensure_node_modules DIR: installs the npm packages of DIR's package-lock.json into DIR/node_modules
# (npm ci), and npm itself from Debian when there is none; quick when they are in place.
ensure_node_modules() {
  local dir=$1
  command -v npm >/dev/null || ensure_packages npm
  if [ ! -f "$dir/node_modules/.package-lock.json" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error </dev/null)
  fi
}

# configure_tree DIR [cmake args...]: configures DIR with Ninja once.
configure_tree() {
  local dir=$1
  shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja "$@"
  fi
}

# build_tree DIR [cmake args...]: configures DIR with Ninja once, then builds it.
build_tree() {
  configure_tree "$@"
  cmake --build "$1"
}

# The checkout's owner owns what the commands make in it. Run as root (sudo, su) in a checkout that a
# user owns, the builds, the deployment and the node modules are made as that user (as_owner), and
# whatever root's own steps leave in the checkout (test output) goes back to the user on exit
# (hand_back_checkout), so the user's next run can write everything. Run as that user after an earlier
# root run that left files of root's, claim_checkout takes them back (sudo chown) first.
NOBRIX_OWNER_UID=$(stat -c %u .)
NOBRIX_OWNER_GID=$(stat -c %g .)

# as_owner CMD...: CMD as the checkout's owner, with the owner's home (and so its ccache and npm cache).
as_owner() {
  local entry
  if [ "$(id -u)" -ne 0 ] || [ "$NOBRIX_OWNER_UID" -eq 0 ] || ! entry=$(getent passwd "$NOBRIX_OWNER_UID"); then
    "$@"
    return
  fi
  local name home
  name=$(cut -d: -f1 <<<"$entry")
  home=$(cut -d: -f6 <<<"$entry")
  setpriv --reuid="$NOBRIX_OWNER_UID" --regid="$NOBRIX_OWNER_GID" --init-groups \
    env -u SUDO_UID -u SUDO_GID -u SUDO_USER -u SUDO_COMMAND -u PKEXEC_UID -u XDG_RUNTIME_DIR \
    HOME="$home" USER="$name" LOGNAME="$name" "$@"
}

# as_owner_with_lib 'COMMANDS': COMMANDS in bash as the owner, with this file's functions.
as_owner_with_lib() {
  as_owner bash -c "set -euo pipefail; source scripts/lib.sh; $1"
}

hand_back_checkout() {
  [ "$(id -u)" -eq 0 ] && [ "$NOBRIX_OWNER_UID" -ne 0 ] || return 0
  find . -xdev -user 0 -exec chown -h "$NOBRIX_OWNER_UID:$NOBRIX_OWNER_GID" {} + 2>/dev/null || true
}

claim_checkout() {
  [ "$(id -u)" -ne 0 ] || return 0
  local foreign
  foreign=$(find . -xdev ! -user "$(id -u)" -print -quit 2>/dev/null)
  [ -n "$foreign" ] || return 0
  echo "The checkout holds files of another user ($foreign, from an earlier run as root); taking them back with sudo chown."
  sudo chown -R -h "$(id -u):$(id -g)" . || {
    echo "Could not take them back: run  sudo chown -R $(id -un): $PWD" >&2
    exit 1
  }
}
