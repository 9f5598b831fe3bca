#!/usr/bin/env bash
# One computer reading's CPU on the same desktop of 20 native windows (5 programs, 4 windows each)
# under X11 (Xvfb + openbox) and under a headless sway (Wayland: foreign-toplevel, sway IPC, idle
# notifications), as the program reads it once a second: `zelkin-probe-bench computer-kept`, this
# process's CPU per reading, and on sway also the compositor's own CPU per reading (its IPC tree).
# Needs: Xvfb openbox dbus sway, and build/bin/zelkin-probe-bench and zelkin-test-window.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${ZELKIN_BIN_DIR:-$root/build/bin}
rounds=${ROUNDS:-30}
work=$(mktemp -d)
chmod 755 "$work"
cp "$bin/zelkin-probe-bench" "$bin/zelkin-probe" "$bin/zelkin-test-window" "$work/"
for program in alpha beta gamma delta epsilon; do cp "$bin/zelkin-test-window" "$work/$program"; done
cat > "$work/desktop.sh" <<'INNER'
#!/bin/sh
# Opens the 20 windows, waits for them, then times the readings; $1: the report, $2: the backend.
work=$(dirname "$0")
for program in alpha beta gamma delta epsilon; do
  for i in 1 2 3 4; do
    GDK_BACKEND=$2 "$work/$program" "$program window $i" "org.example.$program" 2>/dev/null &
    windows="${windows:-} $!"
  done
done
# Until the last window is listed (at most a minute).
for _ in $(seq 120); do
  "$work/zelkin-probe" computer 2>/dev/null | grep -q "epsilon window 4" && break
  sleep 0.5
done
{
  compositor=${ZELKIN_COMPOSITOR:-sway}
  [ -n "${SWAYSOCK:-}${ZELKIN_COMPOSITOR:-}" ] && sway_pid=$(pgrep -u "$(id -u)" -x "$compositor" | head -1) && \
    before=$(awk '{print $14 + $15}' "/proc/$sway_pid/stat")
  "$work/zelkin-probe-bench" computer-kept "$3"
  if [ -n "${sway_pid:-}" ]; then
    after=$(awk '{print $14 + $15}' "/proc/$sway_pid/stat")
    awk -v t=$((after - before)) -v n="$3" -v hz="$(getconf CLK_TCK)" -v who="$compositor" \
      'BEGIN { printf "%s itself: %.2f ms CPU per reading\n", who, t * 1000 / hz / (n + 1) }'
  fi
} > "$1" 2>&1
kill $windows
# Sway's config splits commands at ";": the session ends from here.
if [ -n "${SWAYSOCK:-}" ]; then swaymsg exit; fi
INNER
source "$root/bench/probe/two_desktops.sh"
run_on_x11_and_sway "$work" "$rounds"
source "$root/bench/probe/gnome_desktop.sh"
run_on_gnome "$work" "$rounds"
