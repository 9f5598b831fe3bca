# Shared by scripts/run and scripts/test: installing what is missing and building.
# shellcheck shell=bash

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD_DIR="${ZELKIN_BUILD_DIR:-$ROOT/build}"

say() { printf '\033[1m==> %s\033[0m\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

# Debian packages: what building needs, what running needs, and what the tests drive.
BUILD_PACKAGES=(
  build-essential cmake pkg-config git ca-certificates curl
  libgtest-dev libgmock-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev libglib2.0-dev-bin
  libx11-dev libxi-dev libxss-dev libxrandr-dev libxext-dev libxcomposite-dev libxdamage-dev libxfixes-dev libatspi2.0-dev
  nlohmann-json3-dev libsoup-3.0-dev libpq-dev libsodium-dev libcurl4-openssl-dev
  libdbusmenu-glib-dev libpng-dev libarchive-dev libicu-dev libdeflate-dev locales
  libwayland-dev libwayland-bin wayland-protocols plasma-wayland-protocols libpipewire-0.3-dev
)
RUN_PACKAGES=(postgresql dbus dbus-x11 at-spi2-core xvfb xauth openbox)
TEST_PACKAGES=(libglib2.0-bin imagemagick xdotool x11-utils x11-xserver-utils wmctrl zbar-tools chromium python3-pil wrk postgresql-contrib minisign openssl python3 strace sway wtype kwin-wayland gnome-shell pipewire wireplumber)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"
  elif command -v sudo >/dev/null 2>&1; then sudo "$@"
  else die "installing packages needs root: run as root or install sudo (missing: ${MISSING[*]})"
  fi
}

install_packages() {
  MISSING=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || MISSING+=("$pkg")
  done
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    MISSING+=(nodejs npm)
  fi
  [ ${#MISSING[@]} -eq 0 ] && return 0
  say "Installing Debian packages: ${MISSING[*]}"
  as_root apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${MISSING[@]}"
}

install_npm() {
  cd "$ROOT" || exit 1
  # npm keeps its own copy of the lock file; a newer package-lock.json means the tree is stale.
  if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    say "Installing npm packages (npm ci)"
    npm ci --no-audit --no-fund || die "npm ci failed"
  fi
}

# The host's unit tests, built apart under AddressSanitizer and UndefinedBehaviorSanitizer: only
# those targets, so that the page, backend and program are not built twice.
SANITIZE_DIR="${ZELKIN_SANITIZE_BUILD_DIR:-$ROOT/build-sanitize}"
HOST_UNIT_TESTS=(host_tests zelkin_probe_tests zelkin_probe_linux_tests zelkin_probe_capture_tests zelkin_tray_test zelkin_diagnostics_test)
build_sanitized_unit_tests() {
  say "Building the host's unit tests with sanitizers into ${SANITIZE_DIR#"$ROOT"/}"
  cmake -S "$ROOT" -B "$SANITIZE_DIR" -DZELKIN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null ||
    die "configuring the sanitizer build failed"
  cmake --build "$SANITIZE_DIR" -j"$(nproc)" --target "${HOST_UNIT_TESTS[@]}" || die "the sanitizer build failed"
}

build_all() {
  say "Building into ${BUILD_DIR#"$ROOT"/}"
  cmake -S "$ROOT" -B "$BUILD_DIR" -DZELKIN_TEST_HOOKS=ON >/dev/null || die "configuring the build failed"
  cmake --build "$BUILD_DIR" -j"$(nproc)" || die "the build failed"
}

# Starts the local backend on a data folder unless one already answers; sets BACKEND_PID.
backend_answers() { curl -s -o /dev/null -m 2 "http://127.0.0.1:54321/rest/v1/" ; }

# With no folder given the backend uses its own default data folder.
start_backend() {
  local data="${1:-}"
  BACKEND_PID=""
  if backend_answers; then
    say "A backend already answers on 127.0.0.1:54321; using it"
    return 0
  fi
  say "Starting the local backend${data:+ (data in $data)}"
  "$BUILD_DIR/bin/zelkin-backend" ${data:+--data "$data"} &
  BACKEND_PID=$!
  local i
  for i in $(seq 1 300); do
    backend_answers && return 0
    kill -0 "$BACKEND_PID" 2>/dev/null || die "the local backend did not start (see its message above)"
    sleep 0.2
  done
  die "the local backend did not answer on 127.0.0.1:54321 within 60 s"
}

stop_backend() {
  if [ -n "${BACKEND_PID:-}" ] && kill -0 "$BACKEND_PID" 2>/dev/null; then
    kill -TERM "$BACKEND_PID" 2>/dev/null
    wait "$BACKEND_PID" 2>/dev/null
  fi
  BACKEND_PID=""
}
