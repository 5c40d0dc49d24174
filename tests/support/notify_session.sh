#!/usr/bin/env bash
# Runs a test on a private session bus that holds python-dbusmock's notification daemon.
# The daemon's call log is at $NOTIFY_LOG; a private HOME and XDG folders keep the test's
# desktop settings (default applications) away from everyone else's.
set -uo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
export NOTIFY_LOG=$work/notify.log
export NOTIFY_WORK=$work

dbus-run-session -- bash -c '
  /usr/bin/python3 -m dbusmock --session --template notification_daemon -l "$NOTIFY_LOG" >/dev/null 2>&1 &
  mock=$!
  for _ in $(seq 200); do
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.Notifications 2>/dev/null | grep -q true && break
    sleep 0.1
  done
  "$@"
  rc=$?
  kill "$mock" 2>/dev/null
  wait "$mock" 2>/dev/null
  exit $rc' bash "$@"
