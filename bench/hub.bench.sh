#!/usr/bin/env bash
# orvex-hub, the catalogue service, in three figures on each store (SQLite,
# then PostgreSQL on a throwaway server), each against a baseline of the same run:
# 1. POST /api/v1/recall hits per second (a free record: every hit still
#    counts in the caller's usage) against the hub's own GET /health, with wrk,
#    16 keep-alive connections. Target: at least 0.7; recall p99 within 5x p50.
# 2. `orvex publish --remote` of a 10 000-decision ledger: wall seconds and
#    decisions per second (target: at most 0.5 s on SQLite, 1 s on
#    PostgreSQL), against the same ledger pushed one request at a time on a
#    connection each (bench/push_serial, how the client pushed before) into a
#    store of its own (target: at least 8 times faster); on SQLite also a
#    1 000 000-decision ledger (target: under 60 s).
# 3. Recall latency (p50) with 1 000 000 published decisions against the same
#    with 10 000. Target: at most 1.5.
# 4. (PostgreSQL) two hubs on one database behind one client: one wrk whose
#    two threads each recall from one of the hubs, against one hub alone in
#    the same run.
# Usage: bench/hub.bench.sh <build dir>
# HUB_BENCH_SECONDS (4): length of each wrk run; HUB_BENCH_STORES ("sqlite postgres");
# HUB_BENCH_LARGE_PUSH (1000000): decisions of the large SQLite push, 0 leaves it out.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build=$(cd "${1:-build}" && pwd)
orvex="$build/orvex"
hub="$build/orvex-hub"
gen_ledger="$build/bench/gen_ledger"
push_serial="$build/bench/push_serial"
seconds=${HUB_BENCH_SECONDS:-4}
large_push=${HUB_BENCH_LARGE_PUSH:-1000000}
stores=(${HUB_BENCH_STORES:-sqlite postgres})

for tool in wrk curl jq sqlite3; do
  command -v "$tool" >/dev/null || { echo "hub: $tool not installed, skipped"; exit 0; }
done
[ -x "$hub" ] || { echo "hub: $hub not built, skipped"; exit 0; }

scratch=$(mktemp -d)
hub_pid=""
second_pid=""
pg_pid=""
pg_dir=""
null_pid=""
cleanup() {
  [ -z "$hub_pid" ] || { kill "$hub_pid" 2>/dev/null; wait "$hub_pid" 2>/dev/null || true; }
  [ -z "$second_pid" ] || { kill "$second_pid" 2>/dev/null; wait "$second_pid" 2>/dev/null || true; }
  [ -z "$null_pid" ] || { kill "$null_pid" 2>/dev/null; wait "$null_pid" 2>/dev/null || true; }
  if [ -n "$pg_pid" ]; then
    kill -QUIT "$(head -1 "$pg_dir/data/postmaster.pid" 2>/dev/null)" 2>/dev/null || true
    wait "$pg_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch" "$pg_dir"
}
trap cleanup EXIT
export HOME="$scratch/home" ORVEX_BACKEND=mock
mkdir -p "$HOME"
unset ORVEX_API_KEY ORVEX_HUB_DB

# PostgreSQL from the Debian package, as the postgres user when run as root.
start_postgres() {
  local bin; bin=$(pg_config --bindir)
  local as=(); [ "$(id -u)" -ne 0 ] || as=(runuser -u postgres --)
  pg_dir=$(mktemp -d /tmp/orvex-hub-bench-pg.XXXXXX)
  [ "$(id -u)" -ne 0 ] || chown postgres "$pg_dir"
  "${as[@]}" "$bin/initdb" -D "$pg_dir/data" -U postgres --auth=trust --no-sync >/dev/null
  pg_port=$(free_port)
  "${as[@]}" "$bin/postgres" -D "$pg_dir/data" -p "$pg_port" -k "$pg_dir" -c listen_addresses=127.0.0.1 \
    -c max_connections=100 >"$pg_dir/log" 2>&1 &
  pg_pid=$!
  for _ in $(seq 200); do pg_isready -q -h 127.0.0.1 -p "$pg_port" && return 0; sleep 0.05; done
  echo "hub: postgres did not start"; cat "$pg_dir/log"; exit 1
}

start_hub() {
  "$hub" serve --port 0 --db "$1" >"$scratch/banner" 2>"$scratch/hub.err" &
  hub_pid=$!
  for _ in $(seq 200); do grep -q '^orvex-hub listening on' "$scratch/banner" && break; sleep 0.05; done
  api=$(sed -n 's/^orvex-hub listening on \([^ ]*\) .*/\1/p' "$scratch/banner")
  [ -n "$api" ] || { echo "hub: did not start"; cat "$scratch/banner" "$scratch/hub.err"; exit 1; }
  base=${api%/api}
}

stop_hub() { kill "$hub_pid"; wait "$hub_pid" 2>/dev/null || true; hub_pid=""; }

# wrk's figures of a run on the hub started last: measure SCRIPT PATH.
measure() { wrk_measure "$1" "$base$2"; }

# `orvex publish --remote` of $ORVEX_DIR to $ORVEX_API_URL: sets start and end
# (its wall clock) and pushed (the decisions it says it pushed).
publish_remote() {
  start=$(date +%s.%N)
  "$orvex" publish --remote >"$scratch/publish.out"
  end=$(date +%s.%N)
  pushed=$(awk '/^pushed/ {n += $2} END {print n+0}' "$scratch/publish.out")
}

# Adds `count` published decisions straight into the store (a generator, not
# the API: a million PUTs would measure the client).
bulk_decisions() {
  local kind=$1 url=$2 count=$3
  if [ "$kind" = sqlite ]; then
    sqlite3 "${url#sqlite:}" "PRAGMA busy_timeout=10000; INSERT OR IGNORE INTO accounts (id) VALUES ('bulk');
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $count)
      INSERT OR IGNORE INTO decisions (publisher, fingerprint, model, schema_id, schema_version, answers, confidence) SELECT 'bulk', printf('%064d', i), 'default', 'support.route', 1, '{\"queue\":\"sales\"}', 0.9 FROM n;" >/dev/null
  else
    psql -q "$url" -c "INSERT INTO accounts (id) VALUES ('bulk') ON CONFLICT DO NOTHING;
      INSERT INTO decisions (publisher, fingerprint, model, schema_id, schema_version, answers, confidence) SELECT 'bulk', lpad(i::text, 64, '0'), 'default', 'support.route', 1, '{\"queue\":\"sales\"}', 0.9
      FROM generate_series(1, $count) i ON CONFLICT DO NOTHING; ANALYZE decisions;"
  fi
}

# The client alone: the same push against a catalogue that answers at once
# (bench/null_catalogue), one request at a time and by the command.
client_alone() {
  local null="$build/bench/null_catalogue"
  [ -x "$null" ] || { echo "hub client: $null not built, skipped"; return 0; }
  "$null" >"$scratch/null.port" &
  null_pid=$!
  for _ in $(seq 200); do [ -s "$scratch/null.port" ] && break; sleep 0.05; done
  local url="http://127.0.0.1:$(head -1 "$scratch/null.port")/api"
  mkdir -p "$scratch/client/work" "$scratch/client/publisher"
  (
    cd "$scratch/client/work"
    export ORVEX_DIR="$scratch/client/publisher" ORVEX_API_URL="$url"
    "$gen_ledger" "$ORVEX_DIR/ledger.log" 10000 >/dev/null
    local start end serial
    start=$(date +%s.%N)
    ORVEX_API_KEY=k "$push_serial" "$ORVEX_DIR" >/dev/null
    end=$(date +%s.%N)
    serial=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')
    start=$(date +%s.%N)
    "$orvex" publish --remote >/dev/null
    end=$(date +%s.%N)
    awk -v s="$start" -v e="$end" -v b="$serial" \
      'BEGIN { printf "hub client alone: publish --remote of 10000 decisions to a catalogue that answers at once: %.2f s against %.2f s one request at a time: %.1fx\n", e - s, b, b / (e - s) }'
  )
  kill "$null_pid" 2>/dev/null; wait "$null_pid" 2>/dev/null || true; null_pid=""
}
client_alone

cat >"$scratch/health.lua" <<'LUA'
wrk.method = "GET"
LUA

for kind in "${stores[@]}"; do
  if [ "$kind" = sqlite ]; then
    url="sqlite:$scratch/hub-$kind.db"
  else
    command -v pg_config >/dev/null || { echo "hub postgres: pg_config not installed, skipped"; continue; }
    cd /  # the server's user may not enter the scratch directory
    start_postgres
    psql -q "postgresql://postgres@127.0.0.1:$pg_port/postgres" -c "CREATE DATABASE hub_bench"
    url="postgresql://postgres@127.0.0.1:$pg_port/hub_bench"
  fi
  # A publisher with a 10 000-decision ledger.
  mkdir -p "$scratch/$kind/work"
  cd "$scratch/$kind/work"
  export ORVEX_DIR="$scratch/$kind/publisher"
  mkdir -p "$ORVEX_DIR"
  "$gen_ledger" "$ORVEX_DIR/ledger.log" 10000 >/dev/null

  # The baseline: the same ledger one request at a time, into a store of its own.
  if [ "$kind" = sqlite ]; then
    serial_url="sqlite:$scratch/hub-$kind-serial.db"
  else
    psql -q "postgresql://postgres@127.0.0.1:$pg_port/postgres" -c "CREATE DATABASE hub_bench_serial"
    serial_url="postgresql://postgres@127.0.0.1:$pg_port/hub_bench_serial"
  fi
  start_hub "$serial_url"
  serial_key=$(curl -s -X POST -d '{}' "$api/v1/keys" | jq -r .key)
  start=$(date +%s.%N)
  serial_pushed=$(ORVEX_API_URL="$api" ORVEX_API_KEY="$serial_key" "$push_serial" "$ORVEX_DIR")
  end=$(date +%s.%N)
  serial_seconds=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')
  stop_hub

  start_hub "$url"
  export ORVEX_API_URL="$api"
  publish_remote
  target=$([ "$kind" = sqlite ] && echo 0.5 || echo 1)
  awk -v s="$start" -v e="$end" -v n="$pushed" -v k="$kind" -v t="$target" \
    'BEGIN { printf "hub %s: publish --remote of %d decisions: %.2f s (%.0f decisions/s) (target <= %s s)\n", k, n, e - s, n / (e - s), t }'
  awk -v s="$start" -v e="$end" -v b="$serial_seconds" -v n="$serial_pushed" -v k="$kind" \
    'BEGIN { printf "hub %s: publish --remote against one request at a time (%d decisions, %.2f s): %.1fx faster (target >= 8)\n", k, n, b, b / (e - s) }'

  # The buyer recalls one free record of the bulk publisher.
  key=$(curl -s -X POST -d '{}' "$api/v1/keys" | jq -r .key)
  echo '[{"id":"support.route","version":1,"questions":{"queue":{"type":"choice"}}}]' >orvex.schemas.json
  curl -s -X POST -H "authorization: Bearer $key" -d "{\"schema\":$(jq -c '.[0]' orvex.schemas.json)}" \
    "$api/v1/schemas" >/dev/null
  bulk_decisions "$kind" "$url" 10000
  fingerprint=$(printf '%064d' 4242)
  body="{\"fingerprint\":\"$fingerprint\",\"model\":\"default\",\"schema_id\":\"support.route\"}"
  reply=$(curl -s -X POST -H "authorization: Bearer $key" -d "$body" "$api/v1/recall")
  case "$reply" in *'"hit":true'*) ;; *) echo "hub $kind: the recall does not hit: $reply"; exit 1 ;; esac
  wrk_post_script "$scratch/recall.lua" "$key" "$body"
  read -r health_rps _ _ < <(measure "$scratch/health.lua" /health)
  read -r recall_rps p50_small p99_small < <(measure "$scratch/recall.lua" /api/v1/recall)
  awk -v r="$recall_rps" -v h="$health_rps" -v k="$kind" \
    'BEGIN { printf "hub %s: recall hits %.0f/s against /health %.0f/s: %.2f (target >= 0.7)\n", k, r, h, r / h }'
  awk -v a="$p50_small" -v b="$p99_small" -v k="$kind" \
    'BEGIN { printf "hub %s: recall p50 %.2f ms, p99 %.2f ms: p99/p50 %.1f (target <= 5)\n", k, a, b, b / a }'

  bulk_decisions "$kind" "$url" 1000000
  read -r _ p50_large _ < <(measure "$scratch/recall.lua" /api/v1/recall)
  awk -v a="$p50_small" -v b="$p50_large" -v k="$kind" \
    'BEGIN { printf "hub %s: recall p50 with 1 000 000 decisions %.2f ms against 10 000 %.2f ms: %.2f (target <= 1.5)\n", k, b, a, b / a }'

  if [ "$kind" = postgres ]; then
    # A second hub on the same database; one wrk sends from one thread to
    # each hub (wrk's setup gives each thread its address).
    first_base=$base first_api=$api first_pid=$hub_pid
    start_hub "$url"
    second_pid=$hub_pid second_port=${base##*:}
    hub_pid=$first_pid base=$first_base api=$first_api
    first_port=${base##*:}
    { cat "$scratch/recall.lua"; cat <<LUA
local ports = { "$first_port", "$second_port" }
local started = 0
function setup(thread)
  started = started + 1
  thread.addr = wrk.lookup("127.0.0.1", ports[(started - 1) % 2 + 1])[1]
end
LUA
    } >"$scratch/recall-two.lua"
    read -r one_rps _ _ < <(measure "$scratch/recall.lua" /api/v1/recall)
    read -r two_rps two_p50 two_p99 < <(measure "$scratch/recall-two.lua" /api/v1/recall)
    awk -v a="$two_rps" -v b="$one_rps" -v p="$two_p50" -v q="$two_p99" \
      'BEGIN { printf "hub postgres: two hubs on one database behind one client: recall hits %.0f/s (p50 %.2f ms, p99 %.2f ms) against one hub %.0f/s: %.2f (no target: one hub alone is the baseline)\n", a, p, q, b, a / b }'
    kill "$second_pid"; wait "$second_pid" 2>/dev/null || true; second_pid=""
  fi
  stop_hub

  if [ "$kind" = sqlite ] && [ "$large_push" -gt 0 ]; then
    # The large push, into a store of its own.
    export ORVEX_DIR="$scratch/$kind/large"
    mkdir -p "$ORVEX_DIR"
    "$gen_ledger" "$ORVEX_DIR/ledger.log" "$large_push" >/dev/null
    start_hub "sqlite:$scratch/hub-$kind-large.db"
    export ORVEX_API_URL="$api"
    publish_remote
    awk -v s="$start" -v e="$end" -v n="$pushed" -v k="$kind" \
      'BEGIN { printf "hub %s: publish --remote of %d decisions: %.1f s (%.0f decisions/s) (target < 60 s)\n", k, n, e - s, n / (e - s) }'
    stop_hub
    rm -rf "$ORVEX_DIR" "$scratch/hub-$kind-large.db"*
  fi
done
