#!/usr/bin/env bash
# Runs a test program against a private Xvfb of its own with the screen it asks for, so tests
# can draw, move the pointer and read idle time without touching anyone else's display.
# Usage: private_xvfb.sh WxHxDEPTH PROGRAM [ARGS...]
# -noreset: otherwise the server resets whenever its last client leaves (each xrandr or
# xprintidle run), dropping RandR monitors and restarting the idle count.
set -euo pipefail
screen=$1; shift
dir=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset -auth /dev/null 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 1 100); do
  [ -s "$dir/display" ] && break
  kill -0 $xvfb 2>/dev/null || { cat "$dir/xvfb.log" >&2; exit 1; }
  sleep 0.1
done
[ -s "$dir/display" ] || { echo "[private-xvfb] Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$dir/display")"
# The session rule must see an X11 session, whatever the developer's desktop is.
unset WAYLAND_DISPLAY XDG_SESSION_TYPE
"$@"
