#!/usr/bin/env bash
# Runs a benchmark twice at the same time on this machine, once with the programs of an earlier
# build (its bin folder, which must hold every program the benchmark starts) and once with this
# build, and prints the two outputs side by side: on a loaded machine only figures taken together
# compare. From the repository root, with the backend's environment when the benchmark needs it:
#   bench/lib/side-by-side.sh /tmp/before/build/bin node bench/cost/run.mjs
set -euo pipefail
before_bin=$(cd "$1" && pwd)
shift
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ZELKIN_BIN_DIR="$before_bin" "$@" > "$work/before" 2>&1 &
before=$!
ZELKIN_BIN_DIR="${ZELKIN_BIN_DIR:-$root/build/bin}" "$@" > "$work/after" 2>&1 &
after=$!
status=0
wait "$before" || status=$?
wait "$after" || status=$?
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-90.90s | %s\n' "BEFORE ($before_bin)" "AFTER"
# Line by line, the two runs' lines beside each other (each cut to 90 characters).
paste -d'\n' "$work/before" "$work/after" | awk 'NR % 2 { left = $0; next } { printf "%-90.90s | %s\n", left, $0 }'
exit "$status"
