#!/usr/bin/env bash
# The pages, in two figures, on a generated ledger of 1 000 000 decisions
# served with ORVEX_SERVE_UI=1:
# 1. GET /stats/history (read from the index's history: a hit of each of 4
#    schemas in every hour of the last 90 days is added to the ledger) against
#    GET /stats in the same run, with wrk, 4 keep-alive connections, rounds
#    alternated. Target: its rate at least 0.50 of /stats (within 2x its time).
# 2. A whole load of serve's status page, every request it makes (the page,
#    its styles, Chart.js, its script, /stats, /stats/history) on one
#    keep-alive connection with curl, median of PAGES_BENCH_LOADS; and the
#    same for the catalogue's page (the page, its files, GET /api/v1/listings)
#    with a few listings. Target: under 100 ms each.
# Usage: bench/pages.bench.sh <build dir>
# PAGES_BENCH_DECISIONS (1000000), PAGES_BENCH_SECONDS (3), PAGES_BENCH_ROUNDS (2), PAGES_BENCH_LOADS (21).
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
orvex="$build/orvex"
hub_binary="$build/orvex-hub"
gen_ledger="$build/bench/gen_ledger"
decisions=${PAGES_BENCH_DECISIONS:-1000000}
seconds=${PAGES_BENCH_SECONDS:-3}
rounds=${PAGES_BENCH_ROUNDS:-2}
loads=${PAGES_BENCH_LOADS:-21}

for tool in wrk curl; do
  if ! command -v "$tool" >/dev/null; then
    echo "pages: $tool not installed, skipped"
    exit 0
  fi
done
. "$(dirname "$0")/lib.sh"
hub=""
cleanup() {
  stop_pid "$hub"
  serve_cleanup
}
trap cleanup EXIT
serve_scratch
mkdir -p "$ORVEX_DIR"
"$gen_ledger" "$ORVEX_DIR/ledger.log" "$decisions" >/dev/null
# The generated hits are dated long ago: a hit of each schema in every hour
# of the last 90 days fills both windows (a row per hour and schema).
python3 - "$ORVEX_DIR/ledger.log" <<'PY'
import datetime, json, sys
first = {}
with open(sys.argv[1]) as log:
    for line in log:
        if line.startswith('{"t":"put"'):
            record = json.loads(line)["r"]
            first.setdefault(record["schema_id"], record["fingerprint"])
            if len(first) >= 4:
                break
now = datetime.datetime.now(datetime.timezone.utc)
with open(sys.argv[1], "a") as log:
    for back in range(24 * 90):
        at = (now - datetime.timedelta(hours=back)).strftime("%Y-%m-%dT%H:%M:%S.000Z")
        for fingerprint in first.values():
            log.write('{"t":"hit","fpr":"%s","at":"%s"}\n' % (fingerprint, at))
PY
# The index (and its history) is built once, before the server starts.
"$orvex" stats >/dev/null
export ORVEX_SERVE_UI=1
SERVE_START_SECONDS=120 start_server pages

rate() {
  wrk -t1 -c4 -d"${seconds}s" "$1" | awk '/^Requests\/sec:/ {print $2}'
}
stats_total=0
history_total=0
for round in $(seq "$rounds"); do
  stats_total=$(awk -v a="$stats_total" -v b="$(rate "$url/stats")" 'BEGIN {print a + b}')
  history_total=$(awk -v a="$history_total" -v b="$(rate "$url/stats/history")" 'BEGIN {print a + b}')
done
awk -v s="$stats_total" -v h="$history_total" -v r="$rounds" -v n="$decisions" 'BEGIN {
  printf "pages: GET /stats/history at %d decisions %.0f req/s, GET /stats %.0f req/s: ratio %.2f (target: at least 0.50)\n",
         n, h / r, s / r, h / s
}'

# Milliseconds of one whole load: every URL in turn on one connection.
load_ms() {
  curl -s -o /dev/null -o /dev/null -o /dev/null -o /dev/null -o /dev/null -o /dev/null -o /dev/null \
    -w '%{time_total}\n' "$@" | awk '{ total += $1 } END { printf "%.2f\n", total * 1000 }'
}
median_load() {
  for _ in $(seq "$loads"); do load_ms "$@"; done | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
serve_ms=$(median_load "$url/" "$url/ui/base.css" "$url/ui/page.css" "$url/ui/chart.min.js" "$url/ui/page.js" "$url/stats" "$url/stats/history")
echo "pages: serve's status page, a whole load (6 requests) at $decisions decisions: ${serve_ms} ms, median of $loads (target: under 100 ms)"
stop_server

"$hub_binary" serve --port 0 --db "sqlite:$scratch/hub.db" >"$scratch/hub.banner" 2>&1 &
hub=$!
for _ in $(seq 100); do
  grep -q '^orvex-hub listening on' "$scratch/hub.banner" && break
  sleep 0.05
done
hub_api=$(sed -n 's/^orvex-hub listening on \([^ ]*\) .*/\1/p' "$scratch/hub.banner")
[ -n "$hub_api" ] || { echo "pages: orvex-hub did not start"; cat "$scratch/hub.banner"; exit 1; }
hub_url=${hub_api%/api}
key=$(curl -s -X POST -H 'Content-Type: application/json' --data '{}' "$hub_api/v1/keys" | sed -n 's/.*"key":"\([^"]*\)".*/\1/p')
curl -s -X POST -H "Authorization: Bearer $key" -H 'Content-Type: application/json' \
  --data "{\"schema\":$bench_schema}" "$hub_api/v1/schemas" >/dev/null
for model in m1 m2 m3 m4 m5; do
  curl -s -X POST -H "Authorization: Bearer $key" -H 'Content-Type: application/json' \
    --data "{\"schema_id\":\"support.route\",\"model\":\"$model\",\"price_micros\":1500}" "$hub_api/v1/listings" >/dev/null
done
hub_ms=$(median_load "$hub_url/" "$hub_url/ui/base.css" "$hub_url/ui/hub.css" "$hub_url/ui/chart.min.js" "$hub_url/ui/hub.js" "$hub_api/v1/listings")
echo "pages: the catalogue's page, a whole load (5 requests) with 5 listings: ${hub_ms} ms, median of $loads (target: under 100 ms)"
