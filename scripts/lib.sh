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
                      qt6-wayland weston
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
