#!/usr/bin/env bash
# Prints one computer reading's and one screens call's time under Wine beside the same figures of
# the Linux probe, on one 1920x1080 X screen with openbox and a few windows.
# Needs both builds: build/ (Linux) and build-windows/ (scripts/test makes both), Xvfb, openbox,
# x11-utils (xmessage) and wine64.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
linux_bin=${ZELKIN_BIN_DIR:-$root/build/bin}
windows_build=${ZELKIN_WINDOWS_BUILD_DIR:-$root/build-windows}
rounds=${ROUNDS:-20}
wine=/usr/lib/wine
cmake "$windows_build" >/dev/null && cmake --build "$windows_build" --target zelkin-probe-bench -j2 >/dev/null
cmake --build "$root/build" --target zelkin-probe-bench -j2 >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  WINEPREFIX="$work/prefix" "$wine/wineserver" -k 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  sleep 0.5
  rm -rf "$work"
}
trap cleanup EXIT

number=$((500 + $$ % 400))
export DISPLAY=":$number" WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
Xvfb "$DISPLAY" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 & pids+=($!)
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$number" ] && break; sleep 0.1; done
openbox --sm-disable >/dev/null 2>&1 & pids+=($!)
for i in $(seq 8); do
  xmessage -geometry 300x100+$((i * 40))+$((i * 30)) -title "Window $i" "window $i" >/dev/null 2>&1 & pids+=($!)
done
mkdir -p "$WINEPREFIX"
"$wine/wineserver" -p
"$wine/wine64" wineboot -i >/dev/null 2>&1

echo "== Linux (X11)"
"$linux_bin/zelkin-probe-bench" computer "$rounds"
"$linux_bin/zelkin-probe-bench" screens "$rounds"
echo "== Windows (under Wine)"
"$wine/wine64" "$windows_build/bin/zelkin-probe-bench.exe" computer "$rounds"
"$wine/wine64" "$windows_build/bin/zelkin-probe-bench.exe" screens "$rounds"
