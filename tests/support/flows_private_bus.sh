#!/usr/bin/env bash
# Runs a command on a private session bus of its own, so a test can own well-known names such as
# the desktop portal's without meeting another test doing the same in parallel.
#   flows_private_bus.sh COMMAND [ARGS...]
set -uo pipefail
unset DBUS_SESSION_BUS_ADDRESS
exec timeout --kill-after=10 300 dbus-run-session -- "$@"
