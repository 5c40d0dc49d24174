#!/usr/bin/env bash
# Runs a command where no Secret Service can be reached, in a throwaway XDG_DATA_HOME.
#   vault_no_keychain.sh no-bus COMMAND...    no session bus at all
#   vault_no_keychain.sh bare-bus COMMAND...  a private session bus that cannot start any
#                                             service, so nothing owns org.freedesktop.secrets
#   vault_no_keychain.sh stalled-bus COMMAND... the same bus, where a peer owns
#                                             org.freedesktop.secrets and never answers
set -uo pipefail
mode=${1:?mode}
shift
tmp=$(mktemp -d "${TMPDIR:-/tmp}/brenzo-nokeychain.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/run" "$tmp/data"
chmod 700 "$tmp/run"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_DATA_HOME="$tmp/data"
unset DISPLAY WAYLAND_DISPLAY  # no X11 autolaunch of a bus either

case "$mode" in
  no-bus)
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-such-bus"
    timeout --kill-after=10 600 "$@"
    ;;
  bare-bus | stalled-bus)
    # No <servicedir>: the bus cannot activate gnome-keyring on demand.
    cat >"$tmp/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$tmp/run</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    unset DBUS_SESSION_BUS_ADDRESS
    if [ "$mode" = bare-bus ]; then
      timeout --kill-after=10 600 dbus-run-session --config-file="$tmp/bus.conf" -- "$@"
    else
      timeout --kill-after=10 600 dbus-run-session --config-file="$tmp/bus.conf" -- \
        "$(dirname "$0")/vault_stalled_peer.sh" "$@"
    fi
    ;;
  *)
    echo "vault_no_keychain.sh: unknown mode $mode" >&2
    exit 2
    ;;
esac
