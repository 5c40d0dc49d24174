#!/bin/bash
# Runs a test program as the session of a headless KWin (native Wayland plus XWayland)
# on a private session bus, with a private runtime directory and home.
# Usage: kwin_session.sh PROGRAM [ARGS...]
# Without kwin_wayland the program still runs, told why, so it can skip.
set -u

if [ -z "${TRACKER_KWIN_INSIDE_BUS:-}" ]; then
  if [ ! -x /usr/bin/kwin_wayland ]; then
    TRACKER_KWIN_UNAVAILABLE="kwin_wayland is not installed" exec "$@"
  fi
  export TRACKER_KWIN_INSIDE_BUS=1
  exec timeout -k 5 240 dbus-run-session -- "$0" "$@"
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/brenzo-kwin-XXXXXX") || exit 1
kwin_pid=""
cleanup() {
  [ -n "$kwin_pid" ] && kill "$kwin_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir -m 700 "$dir/runtime" "$dir/home" "$dir/tmp"
export XDG_RUNTIME_DIR="$dir/runtime" HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" TMPDIR="$dir/tmp"
unset DISPLAY WAYLAND_DISPLAY KDE_SESSION_VERSION HYPRLAND_INSTANCE_SIGNATURE
# The installed binary carries a file capability this kind of container refuses to exec; a copy has none.
cp /usr/bin/kwin_wayland "$dir/kwin_wayland"

# KWin starts the session once Wayland and Xwayland are up, with WAYLAND_DISPLAY and DISPLAY set.
{
  echo '#!/bin/sh'
  printf '%q ' "$@"
  printf '> %q 2>&1\n' "$dir/output"
  printf 'echo $? > %q\n' "$dir/status"
} > "$dir/session.sh"
chmod +x "$dir/session.sh"

"$dir/kwin_wayland" --virtual --no-lockscreen --no-global-shortcuts --no-kactivities \
  --socket "wayland-brenzo-$$" --xwayland --exit-with-session "$dir/session.sh" > "$dir/kwin.log" 2>&1 &
kwin_pid=$!
wait "$kwin_pid"
kwin_pid=""

[ -f "$dir/output" ] && cat "$dir/output"
if [ ! -f "$dir/status" ]; then
  echo "[tracker-test] KWin ended without running the session; its log:" >&2
  tail -n 30 "$dir/kwin.log" >&2
  exit 1
fi
exit "$(cat "$dir/status")"
