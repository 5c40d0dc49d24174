#!/usr/bin/env bash
# Runs a capture test program on a private session bus, with a private HOME and runtime directory.
# Usage: capture_with_session_bus.sh PROGRAM [ARGS...]
set -euo pipefail
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
chmod 700 "$dir"
export HOME="$dir" XDG_RUNTIME_DIR="$dir"
exec_status=0
dbus-run-session -- "$@" || exec_status=$?
exit $exec_status
