#!/usr/bin/env bash
# Throughput of `orvex serve`: cached answers (POST /recall that hits) against
# the cheapest route (GET /health), measured with wrk in the same run, 16
# keep-alive connections each. Usage: bench/serve.bench.sh <build dir>
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
orvex="$build/orvex"
seconds=${SERVE_BENCH_SECONDS:-4}
rounds=${SERVE_BENCH_ROUNDS:-2}

if ! command -v wrk >/dev/null; then
  echo "serve: wrk not installed, skipped"
  exit 0
fi

scratch=$(mktemp -d)
server=""
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

mkdir -p "$scratch/work" "$scratch/home"
cd "$scratch/work"
export HOME="$scratch/home" ORVEX_DIR="$scratch/data" ORVEX_BACKEND=mock
unset ORVEX_SERVE_TOKEN ORVEX_PORT ORVEX_HOST
schema='{"id":"support.route","version":1,"questions":{"queue":{"type":"choice","options":["billing","technical","sales"]}},"redaction":{"drop":["ticket_id"],"mask":["email"]}}'
state='{"ticket_id":"T-1042","email":"ann@example.com","subject":"refund for a double charge","plan":"pro"}'
echo "[$schema]" > orvex.schemas.json
# One cached decision: the recall requests below all hit it.
echo "$state" | "$orvex" decide --schema support.route --state - >/dev/null

# Port 0: the banner tells which port was bound.
"$orvex" serve --port 0 >"$scratch/banner" 2>&1 &
server=$!
for _ in $(seq 100); do
  grep -q '^orvex serving on' "$scratch/banner" && break
  sleep 0.05
done
url=$(sed -n 's/^orvex serving on //p' "$scratch/banner")
[ -n "$url" ] || { echo "serve: server did not start"; cat "$scratch/banner"; exit 1; }

cat >"$scratch/recall_id.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"schema":"support.route","state":$state}'
LUA
cat >"$scratch/recall_inline.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"schema":$schema,"state":$state}'
LUA

if command -v curl >/dev/null; then
  reply=$(curl -s -X POST -H 'Content-Type: application/json' --data "{\"schema\":\"support.route\",\"state\":$state}" "$url/recall")
  case "$reply" in *'"hit":true'*) ;; *) echo "serve: the recall does not hit: $reply"; exit 1 ;; esac
fi

# wrk's requests per second and 99th-percentile latency, as "rate p99".
measure() {
  local out
  out=$(wrk -t2 -c16 -d"${seconds}s" --latency "$@")
  if grep -q 'Non-2xx' <<<"$out"; then echo "serve: non-2xx answers during: $*" >&2; fi
  echo "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out") $(awk '$1 == "99%" {print $2}' <<<"$out")"
}

# Alternate the routes, round after round, so that a busy moment on a shared
# machine falls on each of them alike; rates are averaged over the rounds.
results=""
for round in $(seq "$rounds"); do
  results+="health $(measure "$url/health")"$'\n'
  results+="by_id $(measure -s "$scratch/recall_id.lua" "$url/recall")"$'\n'
  results+="inline $(measure -s "$scratch/recall_inline.lua" "$url/recall")"$'\n'
done

awk -v rounds="$rounds" '
  NF == 3 { rate[$1] += $2; p99[$1] = p99[$1] " " $3 }
  END {
    h = rate["health"] / rounds; i = rate["by_id"] / rounds; n = rate["inline"] / rounds
    printf "serve: GET /health                      %6.0f req/s   p99%s\n", h, p99["health"]
    printf "serve: POST /recall hit, schema by id   %6.0f req/s   p99%s\n", i, p99["by_id"]
    printf "serve: POST /recall hit, inline schema  %6.0f req/s   p99%s\n", n, p99["inline"]
    printf "serve: recall/health ratio              %.2f by id, %.2f inline (target >= 0.50)\n", i / h, n / h
  }' <<<"$results"
