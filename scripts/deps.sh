#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those missing.
# Sourced by the quick-start scripts; needs root (or sudo) on a fresh machine.
set -euo pipefail

VARNO_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev
  openjdk-17-jdk-headless
  nginx-light python3-pyftpdlib openssl
  iproute2 procps
)

varno_install_deps() {
  local missing=()
  for p in "${VARNO_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
  fi
}
