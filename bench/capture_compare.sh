#!/usr/bin/env bash
# The whole screenshot pipeline (capture, pixelate when asked, PNG, Base64) as one process, timed
# beside scrot, maim and ImageMagick's import writing a PNG of the same Xvfb screen, at 1920x1080
# and 2560x1440; then beside grim on a headless sway when sway, swaybg and grim are here.
# The screen shows a scene that is half photo-like (ImageMagick's plasma:fractal) and half lines
# of text. Every program runs as a whole process, RUNS times in turn; the median wall time is shown
# with the size of the PNG it made (ours: the PNG inside the Base64 text).
# Goal: our median <= 0.5 x the fastest peer's, at a PNG <= 1.5 x the smallest peer's.
# A benchmark, not a test: no figure fails the run.
# Environment: BENCH_BUILD (build folder holding bench/capture_pipeline, default build-bench),
#              CAPTURE_RUNS (default 15).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BENCH_BUILD:-build-bench}
RUNS=${CAPTURE_RUNS:-15}
PIPELINE=$PWD/$BUILD/bench/capture_pipeline
[ -x "$PIPELINE" ] || { echo "[bench] $PIPELINE is missing: build the capture_pipeline target" >&2; exit 1; }

# The peers are Debian packages, installed here only (the agent does not need them).
missing=()
for p in scrot maim imagemagick; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "installing ${missing[*]} for the comparison"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi
# Debian's ImageMagick 6 by its own path: another `convert` may come first on PATH.
IM_CONVERT=/usr/bin/convert

work=$(mktemp -d)
chmod 755 "$work"
xvfb_pid=""
sway_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  [ -n "$sway_pid" ] && kill "$sway_pid" 2>/dev/null && wait "$sway_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# scene W H -> $work/scene-WxH.png: plasma on the left half, text on the right half.
scene() {
  local w=$1 h=$2 half=$(($1 / 2)) y=16 args=() line
  while IFS= read -r line && [ $y -lt "$h" ]; do
    line=${line//\\/}; line=${line//%/%%}; line=${line#@}  # -annotate would read these as escapes
    args+=(-annotate "+8+$y" "$line")
    y=$((y + 15))
  done < <(cut -c1-$((half / 7 - 2)) /usr/share/common-licenses/GPL-3)
  "$IM_CONVERT" -size "${half}x${h}" -seed 7 plasma:fractal "$work/left.png"
  "$IM_CONVERT" -size "$((w - half))x${h}" xc:white -fill black -font DejaVu-Sans-Mono -pointsize 12 "${args[@]}" \
    "$work/right.png"
  "$IM_CONVERT" "$work/left.png" "$work/right.png" +append +repage -depth 8 "$work/scene-${w}x${h}.png"
}

# bytes of the PNG a program left in FILE (ours leaves Base64: the PNG is what it decodes to)
png_size() {
  if [ "$2" = base64 ]; then
    local n pad=0
    n=$(stat -c %s "$1")
    [ "$(tail -c 2 "$1")" = "==" ] && pad=2 || { [ "$(tail -c 1 "$1")" = "=" ] && pad=1; }
    echo $((n / 4 * 3 - pad))
  else
    stat -c %s "$1"
  fi
}

# timed LABEL FILE KIND CMD... : runs CMD RUNS times, prints the median and the PNG size,
# and leaves them in $median_ms and $size.
timed() {
  local label=$1 file=$2 kind=$3 t0 t1 times=()
  shift 3
  "$@" >/dev/null 2>&1 || { printf '  %-34s failed: %s\n' "$label" "$*"; median_ms=""; size=""; return; }
  for _ in $(seq 1 "$RUNS"); do
    rm -f "$file"
    t0=$EPOCHREALTIME
    "$@" >/dev/null 2>&1
    t1=$EPOCHREALTIME
    times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", (b - a) * 1000 }')")
  done
  median_ms=$(printf '%s\n' "${times[@]}" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
  size=$(png_size "$file" "$kind")
  printf '  %-34s median %8.1f ms   PNG %9d bytes\n' "$label" "$median_ms" "$size"
}

# goal OUR_MS OUR_SIZE "PEER_MS..." "PEER_SIZE..."
goal() {
  local fastest smallest
  fastest=$(printf '%s\n' $3 | sort -g | head -n1)
  smallest=$(printf '%s\n' $4 | sort -g | head -n1)
  [ -n "$1" ] && [ -n "$fastest" ] || { echo "  goal: not measured"; return; }
  awk -v o="$1" -v s="$2" -v f="$fastest" -v m="$smallest" 'BEGIN {
    printf "  goal: time %.1f ms <= %.1f ms (0.5 x fastest peer %.1f ms): %s;  PNG %d <= %d bytes (1.5 x smallest peer %d): %s\n",
      o, f / 2, f, (o <= f / 2) ? "met" : "NOT met", s, m * 1.5, m, (s <= m * 1.5) ? "met" : "NOT met" }'
}

echo "$(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load $(cut -d' ' -f1-3 /proc/loadavg); $RUNS runs each"

for geometry in 1920x1080 2560x1440; do
  w=${geometry%x*}; h=${geometry#*x}
  echo
  echo "---- Xvfb ${geometry}x24, half plasma:fractal, half text"
  scene "$w" "$h"
  : >"$work/display"
  Xvfb -displayfd 3 -screen 0 "${geometry}x24" -noreset -nolisten tcp 3>"$work/display" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 1 150); do grep -q . "$work/display" && break; sleep 0.1; done
  grep -q . "$work/display" || { echo "[bench] Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$work/display")"
  unset WAYLAND_DISPLAY
  export XDG_SESSION_TYPE=x11
  # display sets the root background and exits; its status is 1 even when it did so.
  display -window root "$work/scene-${w}x${h}.png" >/dev/null 2>&1 || true
  o=$work/out
  timed "capture_pipeline (ours)" "$o.b64" base64 "$PIPELINE" "$o.b64"; our_ms=$median_ms; our_size=$size
  timed "capture_pipeline --blur (ours)" "$o.b64" base64 "$PIPELINE" --blur "$o.b64"
  peer_ms=""; peer_size=""
  timed "scrot" "$o.png" png scrot -o "$o.png"; peer_ms+=" $median_ms"; peer_size+=" $size"
  timed "maim" "$o.png" png maim "$o.png"; peer_ms+=" $median_ms"; peer_size+=" $size"
  timed "import -window root" "$o.png" png import -window root "$o.png"; peer_ms+=" $median_ms"; peer_size+=" $size"
  goal "$our_ms" "$our_size" "$peer_ms" "$peer_size"
  kill "$xvfb_pid"; wait "$xvfb_pid" 2>/dev/null || true; xvfb_pid=""
done

echo
if ! command -v sway >/dev/null || ! command -v swaybg >/dev/null || ! command -v grim >/dev/null; then
  echo "---- sway: not measured (sway, swaybg and grim are needed)"
  exit 0
fi
if [ "$(id -u)" -ne 0 ] && ! command -v setpriv >/dev/null; then
  echo "---- sway: not measured (setpriv needed)"
  exit 0
fi
geometry=1920x1080
echo "---- headless sway ${geometry}, the same scene as its background, with grim"
# sway refuses to run as root: it runs as nobody in a runtime directory of its own.
sdir=$work/sway
mkdir -p "$sdir"
chmod 700 "$sdir"
cp "$work/scene-$geometry.png" "$sdir/scene.png"
cat >"$sdir/config" <<CONF
output HEADLESS-1 resolution $geometry position 0 0 bg $sdir/scene.png fill
xwayland enable
exec sh -c 'xhost +si:localuser:root >/dev/null 2>&1; echo "\$DISPLAY" > "\$XDG_RUNTIME_DIR/x-display"'
CONF
chown -R 65534:65534 "$sdir"
setpriv --reuid=65534 --regid=65534 --clear-groups \
  env -i PATH=/usr/bin:/bin HOME="$sdir" XDG_RUNTIME_DIR="$sdir" WLR_BACKENDS=headless WLR_HEADLESS_OUTPUTS=1 \
  WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman sway -c "$sdir/config" >"$work/sway.log" 2>&1 &
sway_pid=$!
socket=""
for _ in $(seq 1 100); do
  socket=$(cd "$sdir" && ls wayland-* 2>/dev/null | grep -v lock | head -n1 || true)
  [ -n "$socket" ] && [ -s "$sdir/x-display" ] && break
  kill -0 "$sway_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$socket" ] || [ ! -s "$sdir/x-display" ]; then
  echo "  sway did not start: not measured"; tail -n 5 "$work/sway.log"; exit 0
fi
sleep 1  # swaybg draws the background after the output appears
export XDG_RUNTIME_DIR=$sdir WAYLAND_DISPLAY=$socket DISPLAY=$(cat "$sdir/x-display")
unset XDG_SESSION_TYPE DBUS_SESSION_BUS_ADDRESS
o=$work/out
timed "capture_pipeline (ours, screencopy)" "$o.b64" base64 "$PIPELINE" "$o.b64"; our_ms=$median_ms; our_size=$size
timed "grim" "$o.png" png grim "$o.png"
goal "$our_ms" "$our_size" "$median_ms" "$size"
