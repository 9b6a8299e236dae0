#!/usr/bin/env bash
# The shared decision tier against a real redis-server started here (unix
# socket, no persistence), three figures, each against a baseline of the same run:
#   1. `orvex recall` answered from the shared tier (empty local ledger), as a
#      whole process, against `redis-cli GET` of the same key (target <= 2x);
#   2. `orvex serve` POST /recall answered from the shared tier (every request a
#      state this machine never saw) against GET /health, under wrk (target >= 1/3);
#   3. the fleet: N processes with their own data directories decide
#      overlapping streams against a fake model that counts requests; model
#      calls per distinct state with the shared tier (target <= 1.05 for N=8)
#      and without it (about N).
# Usage: bench/shared.bench.sh <build dir>. Sizes: SHARED_BENCH_MACHINES (8),
# SHARED_BENCH_STATES (distinct states, 120), SHARED_BENCH_STREAM (decisions per
# machine, 150), SHARED_BENCH_MODEL_MS (model delay, 20), SHARED_BENCH_SECONDS (wrk, 4);
# SHARED_BENCH_PARTS picks the figures ("recall serve fleet").
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
orvex=$build/orvex
fake_model=$build/bench/fake_model
machines=${SHARED_BENCH_MACHINES:-8}
distinct=${SHARED_BENCH_STATES:-120}
stream=${SHARED_BENCH_STREAM:-150}
model_ms=${SHARED_BENCH_MODEL_MS:-20}
seconds=${SHARED_BENCH_SECONDS:-4}
parts=" ${SHARED_BENCH_PARTS:-recall serve fleet} "

for tool in redis-server redis-cli hyperfine wrk; do
  command -v "$tool" >/dev/null || { echo "shared: $tool is not installed, skipped"; exit 0; }
done
for program in "$orvex" "$fake_model"; do
  [ -x "$program" ] || { echo "shared: $program is not built" >&2; exit 1; }
done

# A short path: unix socket paths must fit in about 100 bytes.
scratch=$(mktemp -d /tmp/orvex-shared-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

socket=$scratch/redis.sock
redis-server --port 0 --unixsocket "$socket" --unixsocketperm 700 --save '' --appendonly no \
  --dir "$scratch" --logfile "$scratch/redis.log" --daemonize no &
pids+=($!)
for _ in $(seq 200); do
  [ "$(redis-cli -s "$socket" PING 2>/dev/null)" = PONG ] && break
  sleep 0.02
done
rcli() { redis-cli -s "$socket" "$@"; }

mkdir -p "$scratch/work" "$scratch/home"
cd "$scratch/work"
export HOME=$scratch/home ORVEX_BACKEND=mock ORVEX_SHARED=unix://$socket
unset ORVEX_SHARED_PREFIX ORVEX_SHARED_TIMEOUT_MS ORVEX_SERVE_TOKEN ORVEX_PORT ORVEX_HOST ORVEX_MODEL
echo '[{"id":"support.route","version":1,"questions":{"queue":{"type":"choice","options":["billing","technical","sales"]}},"redaction":{"drop":["ticket_id"],"mask":["email"]}}]' >orvex.schemas.json
answers='{"queue":{"choice":"billing","confidence":0.9}}'

# --- 1. recall from the shared tier, whole process --------------------------------
if [[ $parts == *" recall "* ]]; then
echo '{"ticket_id":"T-1042","email":"ann@example.com","subject":"refund for a double charge"}' >state.json
fingerprint=$(ORVEX_DIR=$scratch/seed "$orvex" decide --schema support.route --state state.json --json |
  sed 's/.*"fingerprint":"\([0-9a-f]*\)".*/\1/')
key=orvex:decision:$fingerprint
[ -n "$(rcli GET "$key")" ] || { echo "shared: the decision did not reach the shared tier"; exit 1; }
export ORVEX_DIR=$scratch/empty
case "$("$orvex" recall --schema support.route --state state.json)" in
  HIT*) ;; *) echo "shared: recall does not hit the shared tier"; exit 1 ;;
esac
# Every orvex run starts from an empty local ledger, so every run is a shared
# hit. `orvex version` shows what starting the program costs by itself.
hyperfine -N --warmup 5 --runs 100 --prepare "rm -rf $scratch/empty" \
  --export-csv "$scratch/recall.csv" \
  -n orvex "$orvex recall --schema support.route --state state.json" \
  -n redis-cli "redis-cli -s $socket GET $key" \
  -n version "$orvex version" >/dev/null
awk -F, 'NR > 1 { mean[$1] = $2 * 1000 }
  END {
    printf "shared: recall from the shared tier  %6.2f ms   redis-cli GET %6.2f ms   ratio %.2f (target <= 2)\n",
      mean["orvex"], mean["redis-cli"], mean["orvex"] / mean["redis-cli"]
    printf "shared: (orvex version alone %.2f ms: the recall itself adds %.2f ms)\n",
      mean["version"], mean["orvex"] - mean["version"]
  }' "$scratch/recall.csv"
fi

# --- 2. serve: /recall from the shared tier against /health ----------------------
if [[ $parts == *" serve "* ]]; then
# Enough distinct states that no request of the run repeats one: two wrk
# threads, each walking its own range, all seeded into the shared tier.
per_thread=${SHARED_BENCH_SEEDED:-150000}
seq 0 $((2 * per_thread - 1)) |
  awk -v a="$answers" '{ printf "{\"state\":{\"subject\":\"ticket n%d\"},\"answers\":%s}\n", $1, a }' >cases.jsonl
ORVEX_DIR=$scratch/seeder "$orvex" publish --schema support.route --cases cases.jsonl >/dev/null
ORVEX_DIR=$scratch/seeder "$orvex" publish --shared >/dev/null

ORVEX_DIR=$scratch/server "$orvex" serve --port 0 >"$scratch/banner" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  grep -q '^orvex serving on' "$scratch/banner" && break
  sleep 0.05
done
url=$(sed -n 's/^orvex serving on //p' "$scratch/banner")
[ -n "$url" ] || { echo "shared: server did not start"; cat "$scratch/banner"; exit 1; }

cat >"$scratch/recall.lua" <<LUA
local next_base = 0
function setup(thread)
  thread:set("base", next_base)
  next_base = next_base + $per_thread
end
local n = 0
function request()
  local body = '{"schema":"support.route","state":{"subject":"ticket n' .. (base + n) .. '"}}'
  n = n + 1
  return wrk.format("POST", "/recall", {["Content-Type"] = "application/json"}, body)
end
LUA
rate() { awk '/^Requests\/sec:/ {print $2}' <<<"$1"; }
requests() { awk '/requests in/ {print $1}' <<<"$1"; }
health_out=$(wrk -t2 -c16 -d"${seconds}s" "$url/health")
recall_out=$(wrk -t2 -c16 -d"${seconds}s" -s "$scratch/recall.lua" "$url/recall")
taken=$(ORVEX_DIR=$scratch/server "$orvex" stats | sed -n 's/.*·  \([0-9]*\) shared hit.*/\1/p')
awk -v h="$(rate "$health_out")" -v r="$(rate "$recall_out")" -v n="$(requests "$recall_out")" -v t="$taken" 'BEGIN {
  printf "shared: serve GET /health %8.0f req/s   POST /recall from the shared tier %8.0f req/s   ratio %.2f (target >= 0.33)\n", h, r, r / h
  printf "shared: serve recalls answered from the shared tier: %d of %d requests\n", t, n
}'
keys=$(rcli DBSIZE)
awk -v m="$(rcli INFO memory | sed -n 's/^used_memory:\([0-9]*\).*/\1/p')" -v k="$keys" \
  'BEGIN { printf "shared: server memory %.0f MB for %d keys: %.0f bytes per decision\n", m / 1e6, k, m / k }'
fi

# --- 3. the fleet ----------------------------------------------------------------
[[ $parts == *" fleet "* ]] || exit 0
"$fake_model" "$model_ms" >"$scratch/model.port" &
pids+=($!)
for _ in $(seq 100); do [ -s "$scratch/model.port" ] && break; sleep 0.02; done
port=$(head -1 "$scratch/model.port")
model_calls() {
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET /count HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
  tail -n 1 <&3
  exec 3<&-
}
mkdir -p "$scratch/states"
for i in $(seq "$distinct"); do echo "{\"subject\":\"fleet case $i\"}" >"$scratch/states/$i.json"; done
# Machine m decides a stream of `stream` states drawn from the same `distinct`
# ones, in its own random order (the same streams in both runs).
for m in $(seq "$machines"); do
  awk -v seed="$m" -v d="$distinct" -v s="$stream" 'BEGIN { srand(seed); for (i = 0; i < s; i++) print int(rand() * d) + 1 }' \
    >"$scratch/stream.$m"
done
used=$(cat "$scratch"/stream.* | sort -u | wc -l)

fleet() {  # <tag> <label>: runs every machine at once, prints model calls per distinct state
  local before after start
  before=$(model_calls)
  start=$(date +%s%N)
  local running=()
  for m in $(seq "$machines"); do
    (
      export ORVEX_DIR=$scratch/fleet-$1-$m
      while read -r i; do
        "$orvex" decide --schema support.route --state "$scratch/states/$i.json" >/dev/null 2>>"$scratch/fleet.err"
      done <"$scratch/stream.$m"
    ) &
    running+=($!)
  done
  wait "${running[@]}"  # the machines only: redis-server and the model run on
  after=$(model_calls)
  awk -v calls=$((after - before)) -v d="$used" -v label="$2" -v ms=$((($(date +%s%N) - start) / 1000000)) 'BEGIN {
    printf "shared: fleet of %s %-20s model calls %5d for %d distinct states: %.3f per state  (%.1f s)\n",
      ENVIRON["machines"], label, calls, d, calls / d, ms / 1000
  }'
}
export machines
export ORVEX_BACKEND=local ORVEX_LOCAL_URL=http://127.0.0.1:$port/v1/decide
rcli FLUSHALL >/dev/null
(unset ORVEX_SHARED; fleet alone "without shared tier")
fleet shared "with shared tier"
echo "shared: (fleet: $machines machines x $stream decisions over $distinct states, model delay ${model_ms} ms)"
