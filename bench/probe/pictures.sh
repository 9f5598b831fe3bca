#!/usr/bin/env bash
# Pictures on the same 1280x800 desktop (one window of known colours) under X11 (Xvfb + openbox:
# MIT-SHM capture, XDamage) and under a headless sway (screencopy into kept shared memory,
# copy-with-damage), as the program takes them: `zelkin-probe-bench screens` (every screen captured
# and resampled to 640 wide), `screens-unchanged` (nothing drawn since the last reply) and
# `window_top`; on sway also the compositor's own CPU per screens call (it renders and copies).
# Needs: Xvfb openbox dbus sway, and build/bin/zelkin-probe-bench and zelkin-test-pattern.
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
  compositor=${ZELKIN_COMPOSITOR:-sway}
  [ -n "${SWAYSOCK:-}${ZELKIN_COMPOSITOR:-}" ] && sway_pid=$(pgrep -u "$(id -u)" -x "$compositor" | head -1) && \
    before=$(awk '{print $14 + $15}' "/proc/$sway_pid/stat")
  "$work/zelkin-probe-bench" screens "$3"
  if [ -n "${sway_pid:-}" ]; then
    after=$(awk '{print $14 + $15}' "/proc/$sway_pid/stat")
    awk -v t=$((after - before)) -v n="$3" -v hz="$(getconf CLK_TCK)" -v who="$compositor" \
      'BEGIN { printf "%s itself: %.2f ms CPU per screens call\n", who, t * 1000 / hz / (n + 1) }'
  fi
  "$work/zelkin-probe-bench" screens-unchanged "$3"
  "$work/zelkin-probe-bench" window_top "$3" Pattern
} > "$1" 2>&1
kill $window
if [ -n "${SWAYSOCK:-}" ]; then swaymsg exit; fi
INNER
source "$root/bench/probe/two_desktops.sh"
run_on_x11_and_sway "$work" "$rounds" 'output HEADLESS-1 mode 1280x800\n'
source "$root/bench/probe/gnome_desktop.sh"
run_on_gnome "$work" "$rounds"
