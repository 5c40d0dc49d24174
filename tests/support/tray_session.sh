#!/usr/bin/env bash
# Runs a tray test on a private session bus, with a StatusNotifierItem host
# (status-notifier-watcher) when the first argument is "host", without one for "none".
# Needs an X display; starts its own when none is set.
set -uo pipefail
mode=$1
shift
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24 -noreset" "$0" "$mode" "$@"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_CACHE_HOME=$work/cache XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
mkdir -p "$HOME" "$XDG_CACHE_HOME"
export TRAY_HOST=$mode NO_AT_BRIDGE=1

dbus-run-session -- bash -c '
  watcher=
  if [ "$TRAY_HOST" = host ]; then
    status-notifier-watcher >/dev/null 2>&1 &
    watcher=$!
    for _ in $(seq 200); do
      gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher 2>/dev/null | grep -q true && break
      sleep 0.1
    done
  fi
  "$@"
  rc=$?
  [ -n "$watcher" ] && kill "$watcher" 2>/dev/null && wait "$watcher" 2>/dev/null
  exit $rc' bash "$@"
