#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and running need.
# Does nothing when all of them are present already.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ make pkg-config
  qt6-base-dev qt6-serialport-dev qt6-qpa-plugins
  libsodium-dev libsecret-1-dev libcli11-dev
  # the ledger: SQLite and PostgreSQL's client library
  libsqlite3-dev libpq-dev
  # tests and benchmarks (postgresql: the server the ledger tests start)
  libgtest-dev libgmock-dev libssl-dev zlib1g-dev postgresql
  xvfb xauth xdotool imagemagick dbus-bin gnome-keyring fonts-dejavu-core fonts-dejavu-extra
  python3
  # fuzzing
  clang libclang-rt-14-dev
  # format and static analysis (make lint)
  clang-format clang-tidy
  # packaging and its checks (make package-check)
  dpkg-dev file appstream desktop-file-utils lintian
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
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps: these packages are missing and sudo is not installed." >&2
    echo "  As root (su -), run:  apt-get install ${missing[*]}" >&2
    echo "  or run $0 as root, then run make again as yourself." >&2
    exit 1
  fi
  sudo="sudo"
fi
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
