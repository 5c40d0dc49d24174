#!/usr/bin/env bash
# Inside a session bus: starts a peer that owns org.freedesktop.secrets and never answers
# (it never reads its connection), then runs the command.
#   vault_stalled_peer.sh COMMAND [ARGS...]
set -uo pipefail
# /usr/bin/python3: the python3 on PATH may be another interpreter without the dbus module.
/usr/bin/python3 -c '
import sys, time, dbus
bus = dbus.SessionBus()
bus.request_name("org.freedesktop.secrets", dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
print("owned", flush=True)
time.sleep(3600)
' >"${XDG_RUNTIME_DIR:?}/stalled-peer.out" &
peer=$!
trap 'kill "$peer" 2>/dev/null' EXIT
for _ in $(seq 1 100); do  # up to 10 s
  grep -q owned "$XDG_RUNTIME_DIR/stalled-peer.out" 2>/dev/null && break
  sleep 0.1
done
if ! grep -q owned "$XDG_RUNTIME_DIR/stalled-peer.out"; then
  echo "[vault_stalled_peer] the stalled peer did not take org.freedesktop.secrets" >&2
  exit 1
fi
"$@"
