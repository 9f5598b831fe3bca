# Sourced by the desktop benchmarks after run_on_x11_and_sway: runs "$work/desktop.sh <report>
# wayland <rounds>" once more as the only client of a headless GNOME Shell (43: our extension for
# windows and window pictures, Mutter's screen casts over PipeWire for screens, Mutter's
# IdleMonitor for idle), printing its report; skipped without
# gnome-shell. As root it runs as `nobody`, with a private XDG_RUNTIME_DIR, session bus and a
# private bus standing in for the system bus. The report adds gnome-shell's own CPU per call.
# shellcheck shell=bash

# $1: the work folder holding desktop.sh and the programs; $2: rounds.
run_on_gnome() {
  local work=$1 rounds=$2
  if ! command -v gnome-shell >/dev/null; then
    echo "== GNOME: skipped (gnome-shell is not installed)"
    return 0
  fi
  echo "== GNOME Shell (headless, Wayland, no GPU)"
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  local bin=${ZELKIN_BIN_DIR:-$root/build/bin}
  mkdir -p "$work/gnome/bin" "$work/gnome/share" "$work/gnome/runtime"
  chmod 700 "$work/gnome/runtime"
  cp "$bin/zelkin-probe" "$work/gnome/bin/"
  cp -r "$bin/../share/zelkin-laptop" "$work/gnome/share/"
  cat > "$work/gnome/system-bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/gnome/system_bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
CONF
  cat > "$work/gnome/session.sh" <<'SESSION'
#!/bin/sh
# In the session bus: the extension installed and on, the shell started, then desktop.sh.
work=$1 rounds=$2
"$work/gnome/bin/zelkin-probe" gnome-extension >/dev/null
# PipeWire and its session manager, as a GNOME session runs them, for Mutter's screen casts.
pipewire >"$work/gnome/pipewire.log" 2>&1 &
media=$!
sleep 1
wireplumber >>"$work/gnome/pipewire.log" 2>&1 &
manager=$!
gnome-shell --headless --wayland --no-x11 --virtual-monitor 1280x800 >"$work/gnome/shell.log" 2>&1 &
shell=$!
for _ in $(seq 180); do
  gdbus call --session --dest org.gnome.Shell --object-path /com/vantorel/zelkin/Shell \
    --method com.vantorel.zelkin.Shell.GetWindows >/dev/null 2>&1 && break
  sleep 0.5
done
ZELKIN_COMPOSITOR=gnome-shell WAYLAND_DISPLAY=wayland-0 "$work/desktop.sh" "$work/gnome.txt" wayland "$rounds"
kill $shell
wait $shell 2>/dev/null
kill $manager $media
SESSION
  chmod 755 "$work/gnome/session.sh"
  local run_as=()
  if [ "$(id -u)" -eq 0 ]; then
    chown -R nobody "$work"
    run_as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  fi
  "${run_as[@]}" dbus-daemon --config-file="$work/gnome/system-bus.conf" --nofork >/dev/null 2>&1 &
  local system_bus=$!
  pids+=("$system_bus")
  sleep 0.5
  timeout 300 "${run_as[@]}" env -u DISPLAY -u WAYLAND_DISPLAY -u SWAYSOCK HOME="$work/gnome" \
    XDG_RUNTIME_DIR="$work/gnome/runtime" XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME \
    DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/gnome/system_bus" \
    dbus-run-session -- "$work/gnome/session.sh" "$work" "$rounds" >/dev/null 2>&1 || true
  kill "$system_bus" 2>/dev/null || true
  if [ -s "$work/gnome.txt" ]; then cat "$work/gnome.txt"; else tail -20 "$work/gnome/shell.log"; fi
}
