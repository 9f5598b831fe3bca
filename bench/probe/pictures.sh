#!/usr/bin/env bash
# Pictures on the same 1280x800 desktop (one window of known colours) under X11 (Xvfb + openbox:
# MIT-SHM capture, XDamage), under a headless sway (screencopy into kept shared memory,
# copy-with-damage) and under a headless KWin (its screenshot service, raw pixels through a pipe;
# no damage, so "unchanged" is a whole picture again), as the program takes them:
# `zelkin-probe-bench screens` (every screen captured and resampled to 640 wide),
# `screens-unchanged` (nothing drawn since the last reply) and `window_top`; on Wayland also the
# compositor's own CPU per screens call (it renders and copies).
# On GNOME (Mutter's screen casts over PipeWire, the extension's PNG when PipeWire is not reachable)
# also a picture after each change of the window, by both paths, with gnome-shell's CPU per picture.
# DESKTOPS="gnome" (any of x11 sway kwin gnome) runs only those.
# Needs: Xvfb openbox dbus sway kwin-wayland gnome-shell pipewire wireplumber, and build/bin/zelkin-probe-bench
# and zelkin-test-pattern.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${ZELKIN_BIN_DIR:-$root/build/bin}
rounds=${ROUNDS:-20}
work=$(mktemp -d)
chmod 755 "$work"
cp "$bin/zelkin-probe-bench" "$bin/zelkin-test-pattern" "$work/"
cat > "$work/desktop.sh" <<'INNER'
#!/bin/sh
# Opens the window, then times the pictures; $1: the report, $2: GDK's backend, $3: rounds.
work=$(dirname "$0")
GDK_BACKEND=$2 "$work/zelkin-test-pattern" Pattern org.example.Pattern 2>/dev/null &
window=$!
sleep 3
{
  # This session's compositor (another session's may run as well): named by the caller (GNOME
  # Shell's), or sway's pid ends its socket's name (it starts this script double-forked); KWin is
  # this script's parent.
  if [ -n "${ZELKIN_COMPOSITOR:-}" ]; then
    compositor=$(pgrep -u "$(id -u)" -x "$ZELKIN_COMPOSITOR" | head -1 || true)
    [ -n "$compositor" ] && before=$(awk '{print $14 + $15}' "/proc/$compositor/stat")
  elif [ -n "${SWAYSOCK:-}" ]; then
    socket=${SWAYSOCK%.sock}
    compositor=${socket##*.}
    before=$(awk '{print $14 + $15}' "/proc/$compositor/stat")
  elif [ "$2" = wayland ]; then
    compositor=$$
    while [ "$compositor" -gt 1 ]; do
      case "$(cat "/proc/$compositor/comm")" in sway|kwin_wayland) break ;; esac
      compositor=$(awk '{print $4}' "/proc/$compositor/stat")
    done
    if [ "$compositor" -gt 1 ]; then before=$(awk '{print $14 + $15}' "/proc/$compositor/stat"); else compositor=""; fi
  fi
  ZELKIN_COMPOSITOR_PID=${compositor:-} "$work/zelkin-probe-bench" screens "$3"
  if [ -n "${compositor:-}" ]; then
    after=$(awk '{print $14 + $15}' "/proc/$compositor/stat")
    awk -v t=$((after - before)) -v n="$3" -v hz="$(getconf CLK_TCK)" -v name="$(cat "/proc/$compositor/comm")" \
      'BEGIN { printf "%s itself: %.2f ms CPU per screens call\n", name, t * 1000 / hz / (n + 1) }'
  fi
  ZELKIN_COMPOSITOR_PID=${compositor:-} "$work/zelkin-probe-bench" screens-unchanged "$3"
  if [ "${ZELKIN_COMPOSITOR:-}" = gnome-shell ]; then
    # Through Mutter's screen casts (above), then through the extension's PNG (PipeWire made
    # unreachable); then a picture after each change of the window by both paths, where gnome-shell's
    # CPU includes drawing the change itself, measured alone first (no picture taken).
    export ZELKIN_COMPOSITOR_PID=$compositor
    echo "  the extension's PNG (PipeWire not reachable):"
    PIPEWIRE_REMOTE=/nonexistent/pipewire-0 "$work/zelkin-probe-bench" screens "$3"
    PIPEWIRE_REMOTE=/nonexistent/pipewire-0 "$work/zelkin-probe-bench" screens-unchanged "$3"
    before=$(awk '{print $14 + $15}' "/proc/$compositor/stat")
    for _ in $(seq "$3"); do kill -USR2 $window; sleep 1.1; done
    after=$(awk '{print $14 + $15}' "/proc/$compositor/stat")
    awk -v t=$((after - before)) -v n="$3" -v hz="$(getconf CLK_TCK)" \
      'BEGIN { printf "  no picture: gnome-shell CPU per change of the window %.2f ms\n", t * 1000 / hz / n }'
    echo "  a picture a little over a second after each change: by the cast, then by the PNG"
    "$work/zelkin-probe-bench" screens-changing "$3" $window
    PIPEWIRE_REMOTE=/nonexistent/pipewire-0 "$work/zelkin-probe-bench" screens-changing "$3" $window
  fi
  "$work/zelkin-probe-bench" window_top "$3" Pattern
} > "$1" 2>&1
kill $window
if [ -n "${SWAYSOCK:-}" ]; then swaymsg exit; fi
INNER
desktops=" ${DESKTOPS:-x11 sway kwin gnome} "
chmod 755 "$work/desktop.sh"
pids=()
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; rm -rf "'"$work"'"' EXIT
source "$root/bench/probe/two_desktops.sh"
case $desktops in *" x11 "*|*" sway "*) run_on_x11_and_sway "$work" "$rounds" 'output HEADLESS-1 mode 1280x800\n' ;; esac
case $desktops in *" kwin "*) run_on_kwin "$work" "$rounds" zelkin-probe-bench ;; esac
source "$root/bench/probe/gnome_desktop.sh"
case $desktops in *" gnome "*) run_on_gnome "$work" "$rounds" ;; esac
