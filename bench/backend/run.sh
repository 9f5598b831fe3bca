#!/usr/bin/env bash
# Throughput of screen_link_report: inside PostgreSQL (pgbench, beside a bare
# "select 1" on the same cluster) and through the HTTP surface (wrk, bounded
# load on loopback), then a laptop's reports (4 connections) while another
# loopback address floods the backend (flood.py). Prints figures only.
#
# Usage: bench/backend/run.sh [seconds]   (ZELKIN_BACKEND=path/to/zelkin-backend, BENCH_PORT=54390,
#        ZELKIN_BACKEND_BEFORE=path/to/an/older/zelkin-backend to measure it too, on the same data)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
backend=${ZELKIN_BACKEND:-$root/build/bin/zelkin-backend}
port=${BENCH_PORT:-54390}
seconds=${1:-10}
for tool in pgbench wrk python3 curl; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (Debian: postgresql-client for pgbench, wrk, python3, curl)" >&2; exit 1; }
done
[ -x "$backend" ] || { echo "bench: $backend not built" >&2; exit 1; }

data=$(mktemp -d /tmp/zelkin-bench-XXXXXX)
work=$(mktemp -d /tmp/zelkin-bench-work-XXXXXX)
backend_pid=
start() {
  : >"$work/backend.log"
  "$1" --data "$data" --port "$port" >"$work/backend.log" 2>&1 &
  backend_pid=$!
  for _ in $(seq 600); do
    grep -q serving "$work/backend.log" && return 0
    kill -0 "$backend_pid" 2>/dev/null || { cat "$work/backend.log" >&2; exit 1; }
    sleep 0.05
  done
}
stop() {
  [ -n "$backend_pid" ] || return 0
  kill -TERM "$backend_pid" 2>/dev/null || true
  wait "$backend_pid" 2>/dev/null || true
  backend_pid=
}
cleanup() {
  stop
  rm -rf "$data" "$work"
}
trap cleanup EXIT
start "$backend"
eval "$("$backend" env --data "$data" --port "$port")"

# Reports of several links, as many laptops would send: each report updates its own link's row.
links=${BENCH_LINKS:-32}
echo "select 1;" >"$work/select1.sql"
echo "local bodies = {" >"$work/report.lua"
pgbench_scripts=()
for n in $(seq "$links"); do
  link=$(curl -sf "$SUPABASE_URL/rest/v1/rpc/screen_link_create" -H "apikey: $SUPABASE_PUBLISHABLE_KEY" \
    -H "Authorization: Bearer $SUPABASE_PUBLISHABLE_KEY" -H 'Content-Type: application/json' \
    -d '{"p_device":"Bench laptop","p_program":"app","p_version":"0.1.1"}')
  read -r id secret < <(python3 -c 'import json,sys; l=json.loads(sys.argv[1]); print(l["id"], l["secret"])' "$link")
  body=$(python3 -c 'import json,sys; print(json.dumps({"p_id":sys.argv[1],"p_secret":sys.argv[2],"p_state":"ok","p_reason":None,"p_screens":1,"p_zelk_in_id":None,"p_distractions":0,"p_reasons":[],"p_snapshots":0,"p_fingerprint":None,"p_changed_ago":3,"p_typing_ago":None,"p_keys":True,"p_open":[],"p_shadow":None}))' "$id" "$secret")
  echo "  [[$body]]," >>"$work/report.lua"
  cat >"$work/report$n.sql" <<SQL
begin;
set local role anon;
select set_config('request.jwt.claims', '{"role":"anon"}', true);
select to_json(public.screen_link_report(p_id := '$id', p_secret := '$secret', p_state := 'ok', p_screens := 1, p_changed_ago := 3, p_keys := true, p_reasons := '[]', p_open := '[]'));
commit;
SQL
  pgbench_scripts+=(-f "$work/report$n.sql")
done
cat >>"$work/report.lua" <<LUA
}
local n = 0
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["apikey"] = "$SUPABASE_PUBLISHABLE_KEY"
wrk.headers["Authorization"] = "Bearer $SUPABASE_PUBLISHABLE_KEY"
request = function()
  n = n % #bodies + 1
  return wrk.format(nil, nil, nil, bodies[n])
end
LUA

export PGHOST="$data/run" PGPORT=54329 PGUSER=postgres PGDATABASE=postgres
tps() { sed -n 's/^tps = \([0-9.]*\).*/\1/p' | head -1; }
echo "== PostgreSQL, 4 clients, ${seconds}s (pgbench) =="
printf '%-44s %10s tx/s\n' "select 1" "$(pgbench -n -c 4 -j 2 -T "$seconds" -f "$work/select1.sql" 2>/dev/null | tps)"
printf '%-44s %10s tx/s\n' "screen_link_report ($links links, as anon)" "$(pgbench -n -c 4 -j 2 -T "$seconds" "${pgbench_scripts[@]}" 2>/dev/null | tps)"

# The backend's own CPU time per report (its threads, not PostgreSQL's) barely moves with what
# else the machine runs, unlike reports/s on a shared machine.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$backend_pid/stat"; }
ticks_per_second=$(getconf CLK_TCK)
reports() {  # connections, label
  local before after out rps p50 p99 bad requests cpu
  before=$(cpu_ticks)
  out=$(wrk -t2 -c"$1" -d"${seconds}s" --latency -s "$work/report.lua" "$SUPABASE_URL/rest/v1/rpc/screen_link_report")
  after=$(cpu_ticks)
  rps=$(echo "$out" | sed -n 's/^Requests\/sec: *\([0-9.]*\)/\1/p')
  p50=$(echo "$out" | awk '$1=="50%"{print $2}')
  p99=$(echo "$out" | awk '$1=="99%"{print $2}')
  bad=$(echo "$out" | sed -n 's/.*Non-2xx or 3xx responses: *\([0-9]*\)/\1/p')
  requests=$(echo "$out" | sed -n 's/^ *\([0-9]*\) requests in.*/\1/p')
  cpu=$(( (after - before) * 1000000 / ticks_per_second / (${requests:-0} > 0 ? requests : 1) ))
  printf '%-34s %10s reports/s   p50 %-8s p99 %-8s non-2xx %-4s backend CPU %s µs/report\n' \
    "$2" "$rps" "$p50" "$p99" "${bad:-0}" "$cpu"
}
http_figures() {  # label
  echo "== $1: HTTP POST /rest/v1/rpc/screen_link_report on loopback, ${seconds}s (wrk) =="
  for conns in 4 16 64; do reports "$conns" "$conns connections"; done
  echo "== $1: 4 connections of reports while 127.0.0.2 floods, ${seconds}s =="
  for flood in "password 64" "report 16" "broadcast 16"; do
    set -- $flood
    python3 "$root/bench/backend/flood.py" "$1" "$SUPABASE_URL" "$SUPABASE_PUBLISHABLE_KEY" "$2" "$((seconds + 1))" >"$work/flood.out" 2>&1 &
    local flooder=$!
    sleep 1
    reports 4 "flood: $2 x $1"
    wait "$flooder" || true
    echo "    (the flood's answers: $(cat "$work/flood.out"))"
  done
}
if [ -n "${ZELKIN_BACKEND_BEFORE:-}" ]; then
  stop
  start "$ZELKIN_BACKEND_BEFORE"
  http_figures "before ($ZELKIN_BACKEND_BEFORE)"
  stop
  start "$backend"
fi
http_figures "now"
echo "(machine: $(nproc) cores, shared)"
