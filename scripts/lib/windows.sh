# The Windows build: cross-built with mingw-w64 into its own folder, its tests run under Wine on a
# private X server with a window manager. Sourced by scripts/test after common.sh.
# shellcheck shell=bash

WINDOWS_BUILD_DIR="${ZELKIN_WINDOWS_BUILD_DIR:-$ROOT/build-windows}"
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix wine64)
# Debian keeps wine64 and wineserver out of PATH.
WINE_DIR=/usr/lib/wine

build_windows() {
  say "Building the Windows programs into ${WINDOWS_BUILD_DIR#"$ROOT"/} (mingw-w64)"
  cmake -S "$ROOT" -B "$WINDOWS_BUILD_DIR" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" >/dev/null ||
    die "configuring the Windows build failed"
  # Two jobs: the cross build runs beside everything else on small machines.
  cmake --build "$WINDOWS_BUILD_DIR" -j2 || die "the Windows build failed"
}

# Runs the Windows tests under Wine in a fresh prefix on a private X server with openbox. Wine's
# background services are started before ctest and stopped after it: started inside a test they
# would keep ctest's output open.
test_windows() (
  set -u
  local number=$((100 + RANDOM % 800))
  while [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ]; do number=$((number + 1)); done
  local display=":$number"
  local work
  work="$(mktemp -d /tmp/zelkin-wine.XXXXXX)"
  export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY="$display"
  # A 2560×1600 laptop screen: the main window's 520×760 inner size fits on it at 150 % too.
  Xvfb "$display" -screen 0 2560x1600x24 -nolisten tcp >/dev/null 2>&1 &
  local xvfb=$!
  local openbox=""
  cleanup() {
    "$WINE_DIR/wineserver" -k >/dev/null 2>&1
    [ -n "$openbox" ] && kill "$openbox" 2>/dev/null
    kill "$xvfb" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$work"
  }
  trap cleanup EXIT
  local i
  for i in $(seq 1 50); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done
  openbox >/dev/null 2>&1 &
  openbox=$!
  mkdir -p "$WINEPREFIX"
  "$WINE_DIR/wineserver" -p
  "$WINE_DIR/wine64" wineboot -i >/dev/null 2>&1 || { echo "wineboot failed" >&2; exit 1; }
  cd "$WINDOWS_BUILD_DIR" && ctest --output-on-failure -j2
)
