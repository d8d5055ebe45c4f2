#!/bin/sh
# Runs the KeyringTest cases of the settings test binary ($1) against a real
# Secret Service: a private session bus and a gnome-keyring-daemon unlocked
# with a throw-away password, all in a temporary HOME, so the keyring of the
# user running the tests is never touched. Exits 77 (skipped) when the
# keyring daemon cannot run here.
set -u
bin=$1
for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
mkdir -m 700 "$tmp/run"
export HOME="$tmp" XDG_RUNTIME_DIR="$tmp/run" XDG_CONFIG_HOME="$tmp/config" \
       XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL

# The daemon leaves when the private bus goes away at the end.
dbus-run-session -- sh -c '
  if ! why=$(printf %s throwaway | gnome-keyring-daemon --unlock --components=secrets 2>&1 >/dev/null); then
    echo "SKIP: gnome-keyring-daemon cannot run here: ${why:-it gave no reason}"
    exit 77
  fi
  Q7R4_KEYRING_SESSION=1 exec "$1" --gtest_filter="KeyringTest.*"
' sh "$bin"
