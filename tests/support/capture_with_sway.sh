#!/usr/bin/env bash
# Runs a capture test program against a private headless sway (a wlroots compositor) with two
# outputs of known background colours, and its Xwayland server.
# sway refuses to run as root, so it runs as nobody in a runtime directory of its own; the test
# program stays as it is and reaches the sockets as their owner's peer.
# Exports WAYLAND_DISPLAY, XDG_RUNTIME_DIR and, when Xwayland came up, CAPTURE_SWAY_X_DISPLAY.
# Usage: capture_with_sway.sh PROGRAM [ARGS...]
set -euo pipefail
command -v sway >/dev/null || { echo "[capture-test] sway is not installed" >&2; exit 1; }
dir=$(mktemp -d)
chmod 700 "$dir"
cat >"$dir/config" <<CONF
output HEADLESS-1 resolution 1280x720 position 0 0 bg #ff8000 solid_color
output HEADLESS-2 resolution 800x600 position 1280 0 bg #0040c0 solid_color
xwayland enable
exec sh -c 'xhost +si:localuser:$(id -un) >/dev/null 2>&1; echo "\$DISPLAY" > "\$XDG_RUNTIME_DIR/x-display"'
CONF
chown -R 65534:65534 "$dir"
setpriv --reuid=65534 --regid=65534 --clear-groups \
  env -i PATH=/usr/bin:/bin HOME="$dir" XDG_RUNTIME_DIR="$dir" WLR_BACKENDS=headless WLR_HEADLESS_OUTPUTS=2 \
  WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman sway -c "$dir/config" >"$dir/sway.log" 2>&1 &
sway_pid=$!
trap 'kill $sway_pid 2>/dev/null; wait $sway_pid 2>/dev/null; rm -rf "$dir"' EXIT
socket=""
for _ in $(seq 1 100); do
  socket=$(cd "$dir" && ls wayland-* 2>/dev/null | grep -v lock | head -n1 || true)
  [ -n "$socket" ] && [ -s "$dir/x-display" ] && break
  kill -0 $sway_pid 2>/dev/null || { cat "$dir/sway.log" >&2; exit 1; }
  sleep 0.1
done
[ -n "$socket" ] || { echo "[capture-test] sway did not start" >&2; cat "$dir/sway.log" >&2; exit 1; }
export XDG_RUNTIME_DIR="$dir" WAYLAND_DISPLAY="$socket"
if [ -s "$dir/x-display" ]; then export CAPTURE_SWAY_X_DISPLAY=$(cat "$dir/x-display"); fi
"$@"
