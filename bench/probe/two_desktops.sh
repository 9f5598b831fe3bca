# Sourced by the desktop benchmarks: runs "$work/desktop.sh <report> <GDK backend> <rounds>" once on
# X11 (Xvfb + openbox) and once as the only client of a headless sway, printing each report.
# Sway refuses root: as root the sway half runs as `nobody` with a private XDG_RUNTIME_DIR.
# shellcheck shell=bash

# $1: the work folder holding desktop.sh; $2: rounds; $3: extra lines for sway's config.
run_on_x11_and_sway() {
  local work=$1 rounds=$2 sway_extra=${3:-}
  chmod 755 "$work/desktop.sh"
  pids=()
  trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; rm -rf "'"$work"'"' EXIT

  echo "== X11 (Xvfb, openbox)"
  local number=$((600 + $$ % 300))
  Xvfb ":$number" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 & pids+=($!)
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$number" ] && break; sleep 0.1; done
  DISPLAY=":$number" openbox --sm-disable >/dev/null 2>&1 & pids+=($!)
  sleep 1
  env -u WAYLAND_DISPLAY XDG_SESSION_TYPE=x11 DISPLAY=":$number" dbus-run-session -- "$work/desktop.sh" "$work/x11.txt" x11 "$rounds"
  cat "$work/x11.txt"

  echo "== sway (headless, Wayland, pixman renderer)"
  mkdir -m 700 "$work/runtime"
  printf 'xwayland disable\n%bexec %s %s wayland %s\n' "$sway_extra" "$work/desktop.sh" "$work/sway.txt" "$rounds" > "$work/sway.config"
  local run_as=()
  if [ "$(id -u)" -eq 0 ]; then
    chown -R nobody "$work"
    run_as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  fi
  timeout 300 "${run_as[@]}" env -u DISPLAY -u WAYLAND_DISPLAY -u SWAYSOCK HOME="$work" XDG_RUNTIME_DIR="$work/runtime" \
    WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman XDG_SESSION_TYPE=wayland \
    dbus-run-session -- sway -c "$work/sway.config" >/dev/null 2>&1 || true
  cat "$work/sway.txt"
}

# Runs "$work/desktop.sh <report> wayland <rounds>" as the only client of a headless KWin
# (`kwin_wayland --virtual`, from a plain copy: the installed binary's file capability is refused in
# containers), printing its report. $3: programs of $work that KWin's screenshot service is to
# answer (a desktop entry each, as the installs write). As root it runs as `nobody`.
run_on_kwin() {
  local work=$1 rounds=$2 allowed=${3:-}
  echo "== KWin (kwin_wayland --virtual, Wayland, llvmpipe)"
  mkdir -p -m 700 "$work/kwin-runtime"
  mkdir -p "$work/.local/share/applications"
  for program in $allowed; do
    printf '[Desktop Entry]\nType=Application\nName=%s\nExec=%s\nNoDisplay=true\nX-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2\n' \
      "$program" "$work/$program" > "$work/.local/share/applications/$program.desktop"
  done
  cp /usr/bin/kwin_wayland "$work/kwin_wayland"
  local run_as=()
  if [ "$(id -u)" -eq 0 ]; then
    chown -R nobody "$work"
    run_as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  fi
  timeout 300 "${run_as[@]}" env -u DISPLAY -u WAYLAND_DISPLAY -u SWAYSOCK HOME="$work" XDG_RUNTIME_DIR="$work/kwin-runtime" \
    XDG_SESSION_TYPE=wayland dbus-run-session -- "$work/kwin_wayland" --virtual --width 1280 --height 800 \
    --no-lockscreen --no-global-shortcuts --exit-with-session "$work/desktop.sh $work/kwin.txt wayland $rounds" \
    >/dev/null 2>&1 || true
  cat "$work/kwin.txt"
}
