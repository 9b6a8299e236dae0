#!/usr/bin/env bash
# orvex-hub at the size of a busy catalogue: 1 000 000 published decisions and
# 100 000 listings, on each store (SQLite, then PostgreSQL on a throwaway
# server with a streaming replica). The figures docs/catalogue-at-scale.md
# quotes, each against a baseline of the same run where one exists:
# 1. what the tables and their indexes take on disk at that size, and per row;
# 2. recall hits per second and p50/p99 against the hub's own GET /health;
# 3. GET /v1/listings of all 100 000 listings: reply size and time;
# 4. paid recalls per second (each one a charge row) and what a charge row takes;
# 5. (PostgreSQL) two hubs on one database, each under the same load at once,
#    against one hub alone;
# 6. (PostgreSQL) a hub started on the replica, for GET /v1/listings.
# Usage: bench/hub.scale.sh <build dir>
# HUB_SCALE_SECONDS (4): length of each wrk run; HUB_SCALE_STORES ("sqlite postgres");
# HUB_SCALE_DECISIONS (1000000) and HUB_SCALE_LISTINGS (100000) change the size.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build=$(cd "${1:-build}" && pwd)
hub="$build/orvex-hub"
seconds=${HUB_SCALE_SECONDS:-4}
stores=(${HUB_SCALE_STORES:-sqlite postgres})
decisions=${HUB_SCALE_DECISIONS:-1000000}
listings=${HUB_SCALE_LISTINGS:-100000}

for tool in wrk curl jq sqlite3; do
  command -v "$tool" >/dev/null || { echo "hub scale: $tool not installed, skipped"; exit 0; }
done
[ -x "$hub" ] || { echo "hub scale: $hub not built, skipped"; exit 0; }

scratch=$(mktemp -d)
hub_pids=()
pg_pids=()
pg_dir=""
as=()
[ "$(id -u)" -ne 0 ] || as=(runuser -u postgres --)
stop_hubs() {
  local pid
  for pid in "${hub_pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  hub_pids=()
}
cleanup() {
  stop_hubs
  local data
  for data in primary replica; do
    [ -f "$pg_dir/$data/postmaster.pid" ] && kill -QUIT "$(head -1 "$pg_dir/$data/postmaster.pid")" 2>/dev/null || true
  done
  local pid
  for pid in "${pg_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$scratch" "$pg_dir"
}
trap cleanup EXIT
export HOME="$scratch/home"
mkdir -p "$HOME"
unset ORVEX_API_KEY ORVEX_HUB_DB

# A PostgreSQL server of the Debian package on a free port, as the postgres
# user when run as root: start_pg NAME (sets pg_port); a replica is made by
# make_replica from the primary.
start_pg() {
  local name=$1 bin; bin=$(pg_config --bindir)
  pg_port=$(free_port)
  "${as[@]}" "$bin/postgres" -D "$pg_dir/$name" -p "$pg_port" -k "$pg_dir" -c listen_addresses=127.0.0.1 \
    -c max_connections=200 >"$pg_dir/$name.log" 2>&1 &
  pg_pids+=($!)
  for _ in $(seq 400); do pg_isready -q -h 127.0.0.1 -p "$pg_port" && return 0; sleep 0.05; done
  echo "hub scale: postgres ($name) did not start"; cat "$pg_dir/$name.log"; exit 1
}
init_primary() {
  local bin; bin=$(pg_config --bindir)
  pg_dir=$(mktemp -d /tmp/orvex-hub-scale-pg.XXXXXX)
  [ "$(id -u)" -ne 0 ] || chown postgres "$pg_dir"
  "${as[@]}" "$bin/initdb" -D "$pg_dir/primary" -U postgres --auth=trust --no-sync >/dev/null
  printf 'wal_level = replica\nmax_wal_senders = 4\nhot_standby = on\n' | "${as[@]}" tee -a "$pg_dir/primary/postgresql.conf" >/dev/null
  printf 'host replication postgres 127.0.0.1/32 trust\n' | "${as[@]}" tee -a "$pg_dir/primary/pg_hba.conf" >/dev/null
  start_pg primary
  primary_port=$pg_port
}
make_replica() {
  "${as[@]}" pg_basebackup -h 127.0.0.1 -p "$primary_port" -U postgres -D "$pg_dir/replica" -R -X stream -c fast >/dev/null
  start_pg replica
  replica_port=$pg_port
}

# start_hub URL: one more hub on the store; sets $base (its root URL) and $api.
start_hub() {
  local n=${#hub_pids[@]}
  "$hub" serve --port 0 --db "$1" >"$scratch/banner.$n" 2>"$scratch/hub.err.$n" &
  hub_pids+=($!)
  for _ in $(seq 400); do grep -q '^orvex-hub listening on' "$scratch/banner.$n" && break; sleep 0.05; done
  api=$(sed -n 's/^orvex-hub listening on \([^ ]*\) .*/\1/p' "$scratch/banner.$n")
  [ -n "$api" ] || { hub_failed="$(cat "$scratch/hub.err.$n")"; return 1; }
  base=${api%/api}
}

# sql KIND URL TEXT: runs SQL on the store, rows as "a|b" lines.
sql() {
  if [ "$1" = sqlite ]; then sqlite3 -cmd ".timeout 10000" "${2#sqlite:}" "$3"
  else psql -qAt -v ON_ERROR_STOP=1 "$2" -c "$3"; fi
}

# The bulk rows go straight into the store (a generator, not the API: a
# million PUTs would measure the client): decisions of one publisher, and
# listings of 1 000 publishers with 100 models each.
bulk_rows() {
  local kind=$1 url=$2
  if [ "$kind" = sqlite ]; then
    sql "$kind" "$url" "INSERT OR IGNORE INTO accounts (id) VALUES ('bulk');
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $decisions)
      INSERT OR IGNORE INTO decisions (publisher, fingerprint, model, schema_id, schema_version, answers, confidence) SELECT 'bulk', printf('%064d', i), 'default', 'support.route', 1,
        '{\"queue\":\"sales\"}', 0.9 FROM n;
      WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $listings - 1)
      INSERT OR IGNORE INTO listings (id, publisher, schema_id, model, price_micros)
        SELECT printf('lst-%010d', i), printf('seller-%04d', i % 1000), 'support.route', printf('m%d', i),
        1 + i % 5000 FROM n;"
  else
    sql "$kind" "$url" "INSERT INTO accounts (id) VALUES ('bulk') ON CONFLICT DO NOTHING;
      INSERT INTO decisions (publisher, fingerprint, model, schema_id, schema_version, answers, confidence) SELECT 'bulk', lpad(i::text, 64, '0'), 'default', 'support.route', 1,
        '{\"queue\":\"sales\"}', 0.9 FROM generate_series(1, $decisions) i ON CONFLICT DO NOTHING;
      INSERT INTO listings (id, publisher, schema_id, model, price_micros)
        SELECT 'lst-' || lpad(i::text, 10, '0'), 'seller-' || lpad((i % 1000)::text, 4, '0'), 'support.route',
        'm' || i, 1 + i % 5000 FROM generate_series(0, $listings - 1) i ON CONFLICT DO NOTHING;"
    sql "$kind" "$url" "VACUUM ANALYZE"
  fi
}

# Bytes on disk per table and index: "name bytes rows" lines.
table_sizes() {
  local kind=$1 url=$2
  if [ "$kind" = sqlite ]; then
    sql "$kind" "$url" "SELECT d.name, SUM(d.pgsize), m.type FROM dbstat d JOIN sqlite_master m ON m.name = d.name
      GROUP BY d.name ORDER BY SUM(d.pgsize) DESC" |
      while IFS='|' read -r name bytes type; do
        rows=-
        [ "$type" = table ] && rows=$(sql "$kind" "$url" "SELECT COUNT(*) FROM \"$name\"")
        echo "$name $bytes $rows"
      done
  else
    sql "$kind" "$url" "SELECT c.relname, pg_relation_size(c.oid),
        CASE WHEN c.relkind = 'r' THEN c.reltuples::bigint::text ELSE '-' END
      FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
      WHERE n.nspname = 'public' AND c.relkind IN ('r', 'i') ORDER BY 2 DESC" | tr '|' ' '
  fi
}

print_sizes() {
  local kind=$1 name bytes rows
  while read -r name bytes rows; do
    if [ "$rows" = "-" ]; then
      awk -v k="$kind" -v n="$name" -v b="$bytes" 'BEGIN { printf "hub scale %s: index %-30s %8.1f MB\n", k, n, b / 1e6 }'
    elif [ "${rows:-0}" -ge 100 ]; then
      awk -v k="$kind" -v n="$name" -v b="$bytes" -v r="$rows" \
        'BEGIN { printf "hub scale %s: table %-30s %8.1f MB %9d rows %5.0f bytes/row\n", k, n, b / 1e6, r, b / r }'
    else
      awk -v k="$kind" -v n="$name" -v b="$bytes" -v r="$rows" \
        'BEGIN { printf "hub scale %s: table %-30s %8.1f MB %9d rows\n", k, n, b / 1e6, r }'
    fi
  done
}

# Seconds (median of 5) and bytes of one GET of every listing.
time_listings() {
  local times=() i
  for i in 1 2 3 4 5; do
    times+=("$(curl -s -o "$scratch/listings.json" -w '%{time_total}' "$1/v1/listings")")
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n 3p
}

for kind in "${stores[@]}"; do
  if [ "$kind" = sqlite ]; then
    url="sqlite:$scratch/hub.db"
  else
    command -v pg_config >/dev/null || { echo "hub scale postgres: pg_config not installed, skipped"; continue; }
    cd /  # the server's user may not enter the scratch directory
    init_primary
    psql -q "postgresql://postgres@127.0.0.1:$primary_port/postgres" -c "CREATE DATABASE hub_scale"
    url="postgresql://postgres@127.0.0.1:$primary_port/hub_scale"
  fi
  start_hub "$url" || { echo "hub scale $kind: the hub did not start: $hub_failed"; exit 1; }
  key=$(curl -s -X POST -d '{}' "$api/v1/keys" | jq -r .key)
  buyer=$(curl -s -X POST -d '{}' "$api/v1/keys" | jq -r .key)
  schema='{"id":"support.route","version":1,"questions":{"queue":{"type":"choice"}}}'
  curl -s -X POST -H "authorization: Bearer $key" -d "{\"schema\":$schema}" "$api/v1/schemas" >/dev/null
  start=$(date +%s.%N)
  bulk_rows "$kind" "$url"
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" -v k="$kind" -v d="$decisions" -v l="$listings" \
    'BEGIN { printf "hub scale %s: %d decisions and %d listings written in bulk in %.1f s\n", k, d, l, e - s }'

  # Recall of one free record among the million.
  fingerprint=$(printf '%064d' $((decisions / 2 + 1)))
  body="{\"fingerprint\":\"$fingerprint\",\"model\":\"default\",\"schema_id\":\"support.route\"}"
  reply=$(curl -s -X POST -H "authorization: Bearer $buyer" -d "$body" "$api/v1/recall")
  case "$reply" in *'"hit":true'*) ;; *) echo "hub scale $kind: the recall does not hit: $reply"; exit 1 ;; esac
  printf 'wrk.method = "GET"\n' >"$scratch/health.lua"
  wrk_post_script "$scratch/recall.lua" "$buyer" "$body"
  read -r health_rps _ _ < <(wrk_measure "$scratch/health.lua" "$base/health")
  read -r recall_rps p50 p99 < <(wrk_measure "$scratch/recall.lua" "$api/v1/recall")
  awk -v r="$recall_rps" -v h="$health_rps" -v a="$p50" -v b="$p99" -v k="$kind" -v d="$decisions" \
    'BEGIN { printf "hub scale %s: recall hits among %d decisions %.0f/s against /health %.0f/s: %.2f; p50 %.2f ms, p99 %.2f ms\n", k, d, r, h, r / h, a, b }'

  # Every listing in one reply.
  listing_seconds=$(time_listings "$api")
  listing_bytes=$(wc -c <"$scratch/listings.json")
  listed=$(jq '.listings | length' "$scratch/listings.json")
  awk -v t="$listing_seconds" -v b="$listing_bytes" -v n="$listed" -v k="$kind" \
    'BEGIN { printf "hub scale %s: GET /v1/listings of %d listings: %.1f MB in %.0f ms (median of 5)\n", k, n, b / 1e6, t * 1000 }'

  # Paid recalls: a listing of the bulk publisher's model, a wallet to spend.
  publisher_account=$(curl -s -H "authorization: Bearer $key" "$api/v1/wallet" | jq -r .account)
  sql "$kind" "$url" "UPDATE decisions SET publisher = '$publisher_account' WHERE publisher = 'bulk' AND fingerprint = '$fingerprint'" >/dev/null
  listing=$(curl -s -X POST -H "authorization: Bearer $key" -d '{"model":"default","schema_id":"support.route","price_micros":1}' \
    "$api/v1/listings" | jq -r .listing.id)
  curl -s -X POST -H "authorization: Bearer $buyer" -d '{"micros":1000000000000}' "$api/v1/wallet/deposit" >/dev/null
  paid_body="{\"fingerprint\":\"$fingerprint\",\"model\":\"default\",\"schema_id\":\"support.route\",\"listing_id\":\"$listing\"}"
  reply=$(curl -s -X POST -H "authorization: Bearer $buyer" -d "$paid_body" "$api/v1/recall")
  case "$reply" in *'"charged_micros":1'*) ;; *) echo "hub scale $kind: the paid recall is not charged: $reply"; exit 1 ;; esac
  wrk_post_script "$scratch/paid.lua" "$buyer" "$paid_body"
  charges_before=$(sql "$kind" "$url" "SELECT COUNT(*) FROM charges")
  read -r paid_rps paid_p50 paid_p99 < <(wrk_measure "$scratch/paid.lua" "$api/v1/recall")
  charges_after=$(sql "$kind" "$url" "SELECT COUNT(*) FROM charges")
  [ "$kind" = postgres ] && sql "$kind" "$url" "VACUUM ANALYZE charges" >/dev/null
  awk -v r="$paid_rps" -v a="$paid_p50" -v b="$paid_p99" -v k="$kind" -v n="$((charges_after - charges_before))" \
    'BEGIN { printf "hub scale %s: paid recalls %.0f/s (%d charge rows), p50 %.2f ms, p99 %.2f ms\n", k, r, n, a, b }'
  table_sizes "$kind" "$url" | print_sizes "$kind"

  if [ "$kind" = postgres ]; then
    # Two hubs on the one database, each under the load one hub had alone.
    start_hub "$url" || { echo "hub scale postgres: a second hub did not start: $hub_failed"; exit 1; }
    second_api=$api
    first_api=$(sed -n 's/^orvex-hub listening on \([^ ]*\) .*/\1/p' "$scratch/banner.0")
    wrk_measure "$scratch/recall.lua" "$first_api/v1/recall" >"$scratch/two.0" &
    first_load=$!
    wrk_measure "$scratch/recall.lua" "$second_api/v1/recall" >"$scratch/two.1" &
    wait "$first_load" $!
    read -r one_rps _ _ <"$scratch/two.0"
    read -r two_rps _ _ <"$scratch/two.1"
    awk -v a="$one_rps" -v b="$two_rps" -v r="$recall_rps" \
      'BEGIN { printf "hub scale postgres: two hubs on one database, recall hits %.0f/s + %.0f/s = %.0f/s against one hub %.0f/s: %.2f\n", a, b, a + b, r, (a + b) / r }'

    # A hub on the replica, for the listings' read traffic.
    make_replica
    replica_url="postgresql://postgres@127.0.0.1:$replica_port/hub_scale"
    for _ in $(seq 100); do
      [ "$(sql postgres "$replica_url" "SELECT COUNT(*) FROM listings" 2>/dev/null)" = "$listings" ] && break
      sleep 0.1
    done
    if start_hub "$replica_url"; then
      replica_seconds=$(time_listings "$api")
      awk -v t="$replica_seconds" -v p="$listing_seconds" \
        'BEGIN { printf "hub scale postgres: GET /v1/listings from a hub on the replica %.0f ms against the primary %.0f ms\n", t * 1000, p * 1000 }'
    else
      echo "hub scale postgres: a hub on the replica does not start: $(tr '\n' ' ' <<<"$hub_failed")"
    fi
  fi
  stop_hubs
done
