#!/usr/bin/env bash
# Runs a test program against a private Xvfb of its own, so tests can move the pointer and
# read idle time without touching anyone else's display. Usage: device_with_xvfb.sh PROGRAM [ARGS...]
# -noreset: otherwise the server resets whenever its last client leaves (each xprintidle run),
# which restarts the idle count, unlike a desktop where clients stay connected.
set -euo pipefail
dir=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset -auth /dev/null 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 1 100); do
  [ -s "$dir/display" ] && break
  kill -0 $xvfb 2>/dev/null || { cat "$dir/xvfb.log" >&2; exit 1; }
  sleep 0.1
done
[ -s "$dir/display" ] || { echo "[device-test] Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$dir/display")"
"$@"
