#!/usr/bin/env bash
# Runs a command with gnome-keyring as the Secret Service on a private session bus, in a
# throwaway HOME, XDG_RUNTIME_DIR and XDG_DATA_HOME, with the login keyring unlocked.
# DISPLAY is unset so a locked keyring fails at once instead of waiting for a prompt.
#   keyring_session.sh COMMAND [ARGS...]
set -uo pipefail

if [ "${BRENZO_KEYRING_INNER:-}" != 1 ]; then
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/brenzo-keyring.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$tmp/home" "$tmp/run" "$tmp/data"
  chmod 700 "$tmp/run"
  export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_DATA_HOME="$tmp/data"
  export XDG_CONFIG_HOME="$tmp/home/.config" XDG_CACHE_HOME="$tmp/home/.cache"
  unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
  export BRENZO_KEYRING_INNER=1
  timeout --kill-after=10 600 dbus-run-session -- "$0" "$@"
  exit $?
fi

unset BRENZO_KEYRING_INNER
if ! echo -n testpass | gnome-keyring-daemon --unlock --components=secrets >/dev/null; then
  echo "[keyring_session] gnome-keyring-daemon did not start" >&2
  exit 1
fi

bus_call() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "$@" 2>/dev/null
}
owned=0
for _ in $(seq 1 100); do  # up to 10 s
  if bus_call org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q 'boolean true'; then
    owned=1
    break
  fi
  sleep 0.1
done
if [ "$owned" != 1 ]; then
  echo "[keyring_session] org.freedesktop.secrets did not appear on the bus" >&2
  exit 1
fi
keyring_pid=$(bus_call org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets |
  awk '/uint32/ {print $2}')

"$@"
rc=$?
# The daemon we started leaves with the bus anyway; end it first so the temp HOME can go.
if [ -n "$keyring_pid" ]; then kill "$keyring_pid" 2>/dev/null; fi
exit $rc
