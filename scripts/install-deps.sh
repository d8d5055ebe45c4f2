#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and running need.
# Does nothing when all of them are present already.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ make pkg-config
  qt6-base-dev qt6-serialport-dev qt6-qpa-plugins
  libsodium-dev libsecret-1-dev libcli11-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev zlib1g-dev
  xvfb xauth xdotool imagemagick dbus-bin gnome-keyring fonts-dejavu-core fonts-dejavu-extra
  # fuzzing
  clang libclang-rt-14-dev
  # packaging
  dpkg-dev file
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
