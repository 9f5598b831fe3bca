#!/usr/bin/env bash
# Prepares the installer and updater tests under Wine with the Linux tools they need, then runs
# them: installers made by makensis with a stand-in program and with the program itself, minisign
# keys and signatures, a certificate for "localhost" that only the test trusts, and an HTTPS server
# serving the updates.
#   installer_test.sh WINE64 MAKENSIS INSTALLER_NSI STANDIN_EXE PROBE_EXE TEST_EXE MINISIGN OPENSSL PYTHON HTTPS_SERVER
#                     PROGRAM_EXE VERSION [REAL_PROGRAM_EXE]
# PROGRAM_EXE is the program on a fake browser (zelkin-laptop-test.exe), updated as a user's would be;
# REAL_PROGRAM_EXE is zelkin-laptop.exe (WebView2Loader.dll beside it), installed as VERSION.
set -euo pipefail
wine=$1 makensis=$2 nsi=$3 standin=$4 probe=$5 test_exe=$6 minisign=$7 openssl=$8 python=$9 server=${10} program=${11}
version=${12} real_program=${13:-}

work="$(mktemp -d /tmp/zelkin-installer-test.XXXXXX)"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www" "$work/sig" "$work/downloads"
# The runtime's loader is not needed to install; a stand-in file takes its place.
printf 'not the WebView2 loader\n' > "$work/WebView2Loader.dll"

installer() { # VERSION OUTFILE [PROGRAM LOADER]
  "$makensis" -V1 -DVERSION="$1" -DOUTFILE="$2" -DPROGRAM="${3:-$standin}" -DLOADER="${4:-$work/WebView2Loader.dll}" \
    -DPROBE="$probe" "$nsi" >/dev/null
}
installer 0.1.1 "$work/setup-0.1.1.exe"
if [ -n "$real_program" ]; then
  installer "$version" "$work/setup-program.exe" "$real_program" "$(dirname "$real_program")/WebView2Loader.dll"
  export ZELKIN_TEST_REAL_PROGRAM="Z:$real_program"
fi
new=zelkin-laptop-0.1.2-windows-x86_64-setup.exe
old=zelkin-laptop-0.1.0-windows-x86_64-setup.exe
installer 0.1.2 "$work/www/$new"
installer 0.1.0 "$work/www/$old"

"$minisign" -G -W -p "$work/maker.pub" -s "$work/maker.key" >/dev/null
"$minisign" -G -W -p "$work/other.pub" -s "$work/other.key" >/dev/null
sign() { # KEY FILE COMMENT SIGNATURE
  "$minisign" -S -s "$work/$1.key" -m "$work/www/$2" -x "$work/sig/$4" -t "$3" >/dev/null
}
sign maker "$new" "zelkin-laptop 0.1.2 $new" good-0.1.2.minisig
sign other "$new" "zelkin-laptop 0.1.2 $new" other-key-0.1.2.minisig
sign maker "$new" "zelkin-laptop 0.1.2 zelkin-laptop-0.1.2-windows-x86_64.zip" other-file-0.1.2.minisig
sign maker "$old" "zelkin-laptop 0.1.0 $old" good-0.1.0.minisig

# Wine's certificate name check reads DNS names only, so the certificate names "localhost".
"$openssl" req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/tls.key" \
  -out "$work/tls.crt" -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null

mkfifo "$work/server-input"
"$python" "$server" "$work/www" "$work/tls.crt" "$work/tls.key" < "$work/server-input" > "$work/port" &
server_pid=$!
exec 3> "$work/server-input"  # the server ends when this closes
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { echo "the test HTTPS server did not start" >&2; exit 1; }

ZELKIN_TEST_FILES="Z:$work" ZELKIN_TEST_PORT="$(cat "$work/port")" ZELKIN_TEST_PROGRAM="Z:$program" "$wine" "$test_exe"
