#!/usr/bin/env bash
# One computer reading's CPU on the same desktop of 20 native windows (5 programs, 4 windows each)
# under X11 (Xvfb + openbox) and under a headless sway (Wayland: foreign-toplevel, sway IPC, idle
# notifications), as the program reads it once a second: `zelkin-probe-bench computer-kept`, this
# process's CPU per reading, and on sway also the compositor's own CPU per reading (its IPC tree).
# Sway refuses root: as root the sway half runs as `nobody` with a private XDG_RUNTIME_DIR.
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
  [ -n "${SWAYSOCK:-}" ] && sway_pid=$(pgrep -u "$(id -u)" -x sway | head -1) && \
    before=$(awk '{print $14 + $15}' "/proc/$sway_pid/stat")
  "$work/zelkin-probe-bench" computer-kept "$3"
  if [ -n "${sway_pid:-}" ]; then
    after=$(awk '{print $14 + $15}' "/proc/$sway_pid/stat")
    awk -v t=$((after - before)) -v n="$3" -v hz="$(getconf CLK_TCK)" \
      'BEGIN { printf "sway itself: %.2f ms CPU per reading\n", t * 1000 / hz / (n + 1) }'
  fi
} > "$1" 2>&1
kill $windows
# Sway's config splits commands at ";": the session ends from here.
if [ -n "${SWAYSOCK:-}" ]; then swaymsg exit; fi
INNER
chmod 755 "$work/desktop.sh"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

echo "== X11 (Xvfb, openbox)"
number=$((600 + $$ % 300))
Xvfb ":$number" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 & pids+=($!)
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$number" ] && break; sleep 0.1; done
DISPLAY=":$number" openbox --sm-disable >/dev/null 2>&1 & pids+=($!)
sleep 1
env -u WAYLAND_DISPLAY XDG_SESSION_TYPE=x11 DISPLAY=":$number" dbus-run-session -- "$work/desktop.sh" "$work/x11.txt" x11 "$rounds"
cat "$work/x11.txt"

echo "== sway (headless, Wayland)"
mkdir -m 700 "$work/runtime"
printf 'xwayland disable\nexec %s %s wayland %s\n' "$work/desktop.sh" "$work/sway.txt" "$rounds" > "$work/sway.config"
run_as=()
if [ "$(id -u)" -eq 0 ]; then
  chown -R nobody "$work"
  run_as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
timeout 300 "${run_as[@]}" env -u DISPLAY -u WAYLAND_DISPLAY -u SWAYSOCK HOME="$work" XDG_RUNTIME_DIR="$work/runtime" \
  WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman XDG_SESSION_TYPE=wayland \
  dbus-run-session -- sway -c "$work/sway.config" >/dev/null 2>&1 || true
cat "$work/sway.txt"
