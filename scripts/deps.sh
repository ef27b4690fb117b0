# shellcheck shell=bash
# Installs the Debian packages the project needs, only those missing.
# Sourced by the quick-start scripts; needs root (or sudo) on a fresh machine.
set -euo pipefail

VARNO_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev
  openjdk-17-jdk-headless
  nginx-light python3-pyftpdlib openssl
  iproute2 procps nftables
  vde-switch vde-wirefilter tcpdump iputils-ping
  shellcheck clang-tidy pyflakes3
  clang
  help2man
)

# Cross build for 32-bit ARM Linux (scripts/arm-test.sh): the cross compiler,
# the emulator, and the armhf builds of the libraries through Debian multiarch.
VARNO_ARM_PACKAGES=(
  g++-arm-linux-gnueabihf qemu-user
  libstdc++6:armhf libgtest-dev:armhf libgmock-dev:armhf
  libcurl4-openssl-dev:armhf libssl-dev:armhf zlib1g-dev:armhf
)

# The libFuzzer targets (scripts/fuzz.sh): clang, already in VARNO_PACKAGES for
# the clang-tsa preset.
VARNO_FUZZ_PACKAGES=(clang)

# Only for the benchmarks (bench/run): the tools they compare with (iperf is iperf 2,
# the multi-threaded peer for N streams), and /usr/bin/time.
VARNO_BENCH_PACKAGES=(curl iperf3 iperf time iputils-ping)

# varno_install_deps [PACKAGE...]: the given packages, by default VARNO_PACKAGES.
varno_install_deps() {
  local wanted=("$@")
  [ ${#wanted[@]} -eq 0 ] && wanted=("${VARNO_PACKAGES[@]}")
  local missing=()
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    # Another install on the machine (a second checkout's tests, the
    # system's own updates) holds apt's locks for a while: wait for them.
    local wait=(-o DPkg::Lock::Timeout=900)
    $sudo apt-get "${wait[@]}" update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get "${wait[@]}" install -y -qq "${missing[@]}"
  fi
}

# varno_install_arm_deps: the armhf architecture in dpkg and VARNO_ARM_PACKAGES.
varno_install_arm_deps() {
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    echo "Adding the armhf architecture"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo dpkg --add-architecture armhf
  fi
  varno_install_deps "${VARNO_ARM_PACKAGES[@]}"
}
