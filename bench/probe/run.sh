#!/usr/bin/env bash
# Prints the probe's benchmark figures:
#   1. the resampler against Pillow's bilinear resize of the same 2560x1440 picture;
#   2. one computer reading on a desktop of ~20 windows, two of them Chromium (wall and CPU);
#   3. one screens call on a 2560x1440 screen (wall and CPU): every screen captured, and the page's
#      call when nothing was drawn since its last reply;
#   4. the input listener's CPU at rest and while xdotool types 50 keys a second.
# It starts its own Xvfb, D-Bus session, AT-SPI bus, openbox and Chromium, and stops them again.
# Needs: Xvfb openbox dbus-daemon at-spi2-core chromium xdotool x11-utils python3-pil.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${ZELKIN_BIN_DIR:-$root/build/bin}
rounds=${ROUNDS:-30}
python=/usr/bin/python3
[ -x "$python" ] || python=python3
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  sleep 1
  rm -rf "$work"
}
trap cleanup EXIT

echo "== resampler"
head -c $((2560 * 1440 * 4)) /dev/urandom > "$work/picture.rgba"
ours=$("$bin/zelkin-probe-bench-resample" "$rounds" "$work/picture.rgba")
pillow=$("$python" "$root/bench/probe/resample_pillow.py" "$work/picture.rgba" "$rounds")
echo "$ours"
echo "$pillow"
# CPU times of the first line of each: what the program uses here, on the same RGBA picture.
ours_ms=$(sed -nE '1s/.*median CPU ([0-9.]+) ms.*/\1/p' <<<"$ours")
pillow_ms=$(sed -nE '1s/.*median CPU ([0-9.]+) ms.*/\1/p' <<<"$pillow")
awk -v a="$pillow_ms" -v b="$ours_ms" 'BEGIN { printf "ratio: ours is %.1fx faster than Pillow\n", a / b }'

echo "== desktop"
number=$((500 + $$ % 400))
export DISPLAY=":$number"
Xvfb "$DISPLAY" -screen 0 2560x1440x24 -nolisten tcp +extension RANDR >/dev/null 2>&1 & pids+=($!)
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$number" ] && break; sleep 0.1; done
eval "$(dbus-daemon --session --fork --print-address=1 --print-pid=1 | {
  read -r address; read -r pid; echo "export DBUS_SESSION_BUS_ADDRESS='$address'; bus_pid=$pid"; })"
pids+=("$bus_pid")
openbox --sm-disable >/dev/null 2>&1 & pids+=($!)
/usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 & pids+=($!)
wait_for() {  # wait_for SECONDS COMMAND...: until the command succeeds
  local limit=$(( $1 * 10 )); shift
  for _ in $(seq "$limit"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "gave up waiting for: $*" >&2
  return 1
}
wait_for 20 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'
mkdir -p "$work/www"
for i in 1 2; do echo "<title>Bench Page $i</title><h1>page $i</h1>" > "$work/www/p$i.html"; done
(cd "$work/www" && exec "$python" -m http.server 0 --bind 127.0.0.1 > "$work/http.log" 2>&1) & pids+=($!)
for _ in $(seq 50); do grep -q "port" "$work/http.log" 2>/dev/null && break; sleep 0.1; done
port=$(sed -nE 's/.*port ([0-9]+).*/\1/p' "$work/http.log" | head -1)
ACCESSIBILITY_ENABLED=1 chromium --no-sandbox --force-renderer-accessibility --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync --password-store=basic \
  --user-data-dir="$work/chromium" "http://127.0.0.1:$port/p1.html" >/dev/null 2>&1 & pids+=($!)
wait_for 60 xdotool search --name "^Bench Page 1 - Chromium$"
ACCESSIBILITY_ENABLED=1 chromium --no-sandbox --user-data-dir="$work/chromium" --new-window \
  "http://127.0.0.1:$port/p2.html" >/dev/null 2>&1 || true
wait_for 60 xdotool search --name "^Bench Page 2 - Chromium$"
for i in $(seq 18); do
  xmessage -geometry 300x100+$((i * 40))+$((i * 30)) -title "Window $i" "window $i" >/dev/null 2>&1 & pids+=($!)
done
wait_for 30 sh -c '[ "$(xdotool search --name "^Window [0-9]+$" | wc -l)" -ge 18 ]'
# The browser's accessibility tree fills in after its first paint.
wait_for 30 sh -c '"$0" computer | grep -q "Bench Page 2 - Chromium\",\"url\":\"1"' "$bin/zelkin-probe"
windows=$("$bin/zelkin-probe" computer | "$python" -c 'import json,sys; d=json.load(sys.stdin); w=d["windows"]; print(len(w), "windows,", sum(1 for x in w if x["url"]), "with an address")')
echo "$windows"

echo "== computer"
"$bin/zelkin-probe-bench" computer "$rounds"
"$bin/zelkin-probe-bench" computer-parts "$rounds"
echo "== screens"
"$bin/zelkin-probe-bench" screens "$rounds"
"$bin/zelkin-probe-bench" screens-unchanged "$rounds"

echo "== input listener"
"$bin/zelkin-probe-bench" listener 10 | sed 's/^/at rest: /'
"$bin/zelkin-probe-bench" listener 10 > "$work/typing.txt" &
bench=$!
sleep 0.5
# 50 keys a second for the whole period, into the front window.
xdotool type --delay 20 "$(head -c 600 /dev/zero | tr '\0' 'x')" || true
wait "$bench"
sed 's/^/typing 50 keys\/s: /' "$work/typing.txt"
