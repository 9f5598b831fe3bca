# The Windows build: cross-built with mingw-w64 into its own folder, its tests run under Wine on a
# private X server with a window manager. Sourced by scripts/test after common.sh.
# shellcheck shell=bash

WINDOWS_BUILD_DIR="${ZELKIN_WINDOWS_BUILD_DIR:-$ROOT/build-windows}"
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix wine64 libz-mingw-w64-dev nsis dpkg-dev autoconf automake libtool)
# Libraries cross-built for Windows, kept between builds (and between build folders).
WINDOWS_CACHE_DIR="${ZELKIN_WINDOWS_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zelkin/windows}"
# Debian keeps wine64 and wineserver out of PATH.
WINE_DIR=/usr/lib/wine

# The WebView2 SDK (headers and WebView2Loader.dll) from the NuGet package pinned in
# packaging/windows/webview2-sdk.csproj, restored with dotnet into a cache kept between runs.
# Sets WEBVIEW2_SDK_DIR to the package's build/native folder; without dotnet it stays empty and
# the Windows build leaves out only the program with the web view.
WEBVIEW2_CACHE="${ZELKIN_NUGET_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zelkin-laptop/nuget}"
WEBVIEW2_SDK_DIR=""
fetch_webview2_sdk() {
  local project="$ROOT/packaging/windows/webview2-sdk.csproj"
  local version
  version="$(sed -n 's/.*Include="Microsoft.Web.WebView2" Version="\([^"]*\)".*/\1/p' "$project")"
  local native="$WEBVIEW2_CACHE/microsoft.web.webview2/$version/build/native"
  if [ -f "$native/include/WebView2.h" ] && [ -f "$native/x64/WebView2Loader.dll" ]; then
    WEBVIEW2_SDK_DIR="$native"
    return 0
  fi
  if ! command -v dotnet >/dev/null 2>&1; then
    say "dotnet is missing: the WebView2 SDK cannot be fetched, so zelkin-laptop.exe (the Windows program with its web view) is not built; the rest of the Windows build and its tests go on"
    return 0
  fi
  say "Fetching the WebView2 SDK $version (NuGet, into ${WEBVIEW2_CACHE})"
  # The project is restored from a copy inside the cache, so the source tree gets no obj/ folder.
  local work="$WEBVIEW2_CACHE/project"
  mkdir -p "$work" && cp "$project" "$work/" || die "could not prepare $work"
  local framework
  framework="net$(dotnet --version | cut -d. -f1).0"
  if ! DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 dotnet restore "$work/webview2-sdk.csproj" \
    --packages "$WEBVIEW2_CACHE" -p:TargetFramework="$framework" >/dev/null; then
    say "fetching the WebView2 SDK (NuGet package Microsoft.Web.WebView2 $version) failed: zelkin-laptop.exe is not built"
    return 0
  fi
  if [ ! -f "$native/include/WebView2.h" ] || [ ! -f "$native/x64/WebView2Loader.dll" ]; then
    say "the WebView2 SDK package has no include/WebView2.h or x64/WebView2Loader.dll in $native: zelkin-laptop.exe is not built"
    return 0
  fi
  WEBVIEW2_SDK_DIR="$native"
}

# libsodium for mingw (the update signature check), cross-built from Debian's source package of
# the very version this system's libsodium-dev has, into WINDOWS_CACHE_DIR/libsodium-<version>.
# The source comes through apt with a private list of deb-src entries, so the system's own apt
# configuration stays as it is. Sets WINDOWS_SODIUM_DIR.
build_windows_libsodium() {
  local version
  version="$(dpkg-query -W -f='${Version}' libsodium-dev 2>/dev/null)" || die "libsodium-dev is not installed"
  WINDOWS_SODIUM_DIR="$WINDOWS_CACHE_DIR/libsodium-$version"
  [ -f "$WINDOWS_SODIUM_DIR/lib/libsodium.a" ] && return 0
  say "Cross-building libsodium $version for Windows into $WINDOWS_SODIUM_DIR (once)"
  local work
  work="$(mktemp -d /tmp/zelkin-libsodium.XXXXXX)"
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/source"
  local codename
  codename="$(. /etc/os-release && echo "$VERSION_CODENAME")"
  printf 'deb-src http://deb.debian.org/debian %s main\ndeb-src http://deb.debian.org/debian-security %s-security main\n' \
    "$codename" "$codename" > "$work/sources.list"
  local apt_options=(-o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache" -o APT::Sandbox::User="$(id -un)")
  # Debian's package ships no configure script: autoreconf makes it, as Debian's own build does.
  if ! (apt-get "${apt_options[@]}" -q update >/dev/null &&
    cd "$work/source" && apt-get "${apt_options[@]}" -q source "libsodium=$version" >/dev/null &&
    cd libsodium-*/ && autoreconf -fi >/dev/null 2>&1 &&
    ./configure --host=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix --prefix="$work/install" \
      --disable-shared --enable-static --disable-dependency-tracking >/dev/null &&
    make -j2 >/dev/null && make install >/dev/null); then
    rm -rf "$work"
    die "cross-building libsodium $version for Windows failed"
  fi
  mkdir -p "$WINDOWS_CACHE_DIR"
  rm -rf "$WINDOWS_SODIUM_DIR"
  mv "$work/install" "$WINDOWS_SODIUM_DIR"
  rm -rf "$work"
}

build_windows() {
  [ -n "$WEBVIEW2_SDK_DIR" ] || fetch_webview2_sdk
  build_windows_libsodium
  say "Building the Windows programs into ${WINDOWS_BUILD_DIR#"$ROOT"/} (mingw-w64)"
  # An empty folder turns the web-view program off, also in a build folder configured with it before.
  cmake -S "$ROOT" -B "$WINDOWS_BUILD_DIR" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
    -DZELKIN_WEBVIEW2_SDK="$WEBVIEW2_SDK_DIR" -DZELKIN_WINDOWS_SODIUM_DIR="$WINDOWS_SODIUM_DIR" >/dev/null ||
    die "configuring the Windows build failed"
  # Two jobs: the cross build runs beside everything else on small machines.
  cmake --build "$WINDOWS_BUILD_DIR" -j2 || die "the Windows build failed"
}

# Runs the Windows tests under Wine in a fresh prefix on a private X server with openbox. Wine's
# background services are started before ctest and stopped after it: started inside a test they
# would keep ctest's output open. Arguments go to ctest (for example -R zelkin_installer_tests).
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
  cd "$WINDOWS_BUILD_DIR" && ctest --output-on-failure -j2 "$@"
)
