#!/usr/bin/env bash
# Runs the end-to-end tests on a private session bus with gnome-keyring as the Secret Service
# (unlocked first, so nothing ever waits on a prompt), keeping the caller's X display.
#   e2e_session.sh COMMAND [ARGS...]
set -uo pipefail

if [ "${BRENZO_E2E_INNER:-}" != 1 ]; then
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/brenzo-e2e.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$tmp/home" "$tmp/run" "$tmp/data"
  chmod 700 "$tmp/run"
  export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_DATA_HOME="$tmp/data"
  unset DBUS_SESSION_BUS_ADDRESS
  export BRENZO_E2E_INNER=1
  dbus-run-session -- "$0" "$@"
  exit $?
fi

unset BRENZO_E2E_INNER
eval "$(echo -n testpass | gnome-keyring-daemon --unlock --components=secrets)" || {
  echo "[e2e_session] gnome-keyring-daemon did not start" >&2
  exit 1
}
for _ in $(seq 1 100); do  # up to 10 s for the service to own its name
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && break
  sleep 0.1
done
"$@"
