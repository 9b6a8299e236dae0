#!/usr/bin/env bash
# `orvex serve` in front of a slow model, four figures, each against a
# baseline or a count of the same run:
# 1. 64 concurrent POST /decide of distinct states against a model that takes
#    1 s per call: wall time of the last reply (target <= 1.5 s; one call at a
#    time would take 64 s).
# 2. 64 concurrent POST /decide of one state: model calls (target exactly 1).
# 3. A POST /recall hit under wrk (16 connections) while 64 misses wait for a
#    model that takes longer than the run, against the same with none in
#    flight: p99 with ÷ p99 without (target <= 2).
# 4. A hit of POST /v1/decide (the model's own protocol) against a hit of
#    POST /recall, under wrk in the same run (target >= 0.8).
# Usage: bench/serve_calls.bench.sh <build dir>; SERVE_CALLS_SECONDS (wrk, 4).
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
orvex=$build/orvex
fake_model=$build/bench/fake_model
seconds=${SERVE_CALLS_SECONDS:-4}
for tool in curl wrk; do
  command -v "$tool" >/dev/null || { echo "serve_calls: $tool is not installed, skipped"; exit 0; }
done
[ -x "$fake_model" ] || { echo "serve_calls: $fake_model is not built" >&2; exit 1; }
. "$(dirname "$0")/lib.sh"
models=()
clients=()
cleanup() {
  for pid in "${clients[@]}"; do kill "$pid" 2>/dev/null || true; done
  # The server waits for its calls out on SIGTERM; a long model would hold it.
  [ -z "$server" ] || kill -9 "$server" 2>/dev/null || true
  for pid in "${models[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  serve_cleanup
}
trap cleanup EXIT
serve_scratch
echo "[$bench_schema]" > orvex.schemas.json

# start_model DELAY_MS: a fake model in the background; sets $model_url.
start_model() {
  "$fake_model" "$1" >"$scratch/model$1" &
  models+=($!)
  for _ in $(seq 100); do [ -s "$scratch/model$1" ] && break; sleep 0.02; done
  model_url="http://127.0.0.1:$(head -1 "$scratch/model$1")"
}
now_ms() { date +%s%3N; }
decide_body() { echo "{\"schema\":\"support.route\",\"state\":{\"subject\":\"ticket $1\"}}"; }
post() { curl -s -o /dev/null -w '%{http_code}\n' -X POST -H 'Content-Type: application/json' --data "$2" "$url$1"; }

# --- 1 and 2: misses side by side, one call per decision ---------------------
start_model 1000
export ORVEX_BACKEND=local ORVEX_LOCAL_URL=$model_url/v1/decide
start_server serve_calls
started=$(now_ms)
for n in $(seq 64); do post /decide "$(decide_body "$n")" >>"$scratch/codes" & clients+=($!); done
wait "${clients[@]}"
clients=()
distinct_ms=$(( $(now_ms) - started ))
ok=$(grep -c '^200$' "$scratch/codes" || true)
before=$(curl -s "$model_url/count")
for _ in $(seq 64); do post /decide "$(decide_body same)" >/dev/null & clients+=($!); done
wait "${clients[@]}"
clients=()
identical_calls=$(( $(curl -s "$model_url/count") - before ))
stop_server
awk -v ms="$distinct_ms" -v ok="$ok" 'BEGIN {
  printf "serve_calls: 64 distinct misses, 1 s model    %.2f s wall, %d answered 200 (target <= 1.5 s)\n", ms / 1000, ok }'
echo "serve_calls: 64 identical misses             $identical_calls model call(s) (target exactly 1)"

# --- 3: a hit while 64 misses are in flight -----------------------------------
cat >"$scratch/recall.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"schema":"support.route","state":$bench_state}'
LUA
# p99 of wrk's output, in ms.
p99_ms() {
  awk '$1 == "99%" { v = $2; if (v ~ /us$/) print v / 1000; else if (v ~ /ms$/) print v + 0; else print v * 1000 }' <<<"$1"
}
rate_of() { awk '/^Requests\/sec:/ { print $2 }' <<<"$1"; }
start_model $(( (seconds + 20) * 1000 ))
export ORVEX_LOCAL_URL=$model_url/v1/decide
start_server serve_calls
echo "$bench_state" | ORVEX_BACKEND=mock "$orvex" decide --schema support.route --state - >/dev/null
quiet=$(wrk -t2 -c16 -d"${seconds}s" --latency -s "$scratch/recall.lua" "$url/recall")
for n in $(seq 64); do post /decide "$(decide_body "busy $n")" >/dev/null & clients+=($!); done
for _ in $(seq 200); do [ "$(curl -s "$model_url/count")" -ge 64 ] && break; sleep 0.05; done
in_flight=$(curl -s "$model_url/count")
busy=$(wrk -t2 -c16 -d"${seconds}s" --latency -s "$scratch/recall.lua" "$url/recall")
kill -9 "$server"; wait "$server" 2>/dev/null || true; server=""
for pid in "${clients[@]}"; do kill "$pid" 2>/dev/null || true; done
clients=()
awk -v q="$(p99_ms "$quiet")" -v b="$(p99_ms "$busy")" -v n="$in_flight" -v qr="$(rate_of "$quiet")" -v br="$(rate_of "$busy")" 'BEGIN {
  printf "serve_calls: recall hit p99, none in flight   %.3f ms  (%.0f req/s)\n", q, qr
  printf "serve_calls: recall hit p99, %d in flight     %.3f ms  (%.0f req/s)\n", n, b, br
  printf "serve_calls: recall hit p99 busy/quiet        %.2f (target <= 2)\n", b / q }'

# --- 4: the model route's hit against /recall's -------------------------------
start_model 0
export ORVEX_LOCAL_URL=$model_url/v1/decide
start_server serve_calls
questions='{"queue":{"type":"choice","options":["billing","technical","sales"]}}'
proxy_body="{\"questions\":$questions,\"state\":$bench_state}"
post /v1/decide "$proxy_body" >/dev/null  # the miss that stores it
cat >"$scratch/proxy.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '$proxy_body'
LUA
rates=""
for round in 1 2; do
  rates+="recall $(rate_of "$(wrk -t2 -c16 -d"${seconds}s" -s "$scratch/recall.lua" "$url/recall")")"$'\n'
  rates+="proxy $(rate_of "$(wrk -t2 -c16 -d"${seconds}s" -s "$scratch/proxy.lua" "$url/v1/decide")")"$'\n'
done
stop_server
awk 'NF == 2 { r[$1] += $2; n[$1]++ } END {
  printf "serve_calls: POST /recall hit                 %6.0f req/s\n", r["recall"] / n["recall"]
  printf "serve_calls: POST /v1/decide hit              %6.0f req/s\n", r["proxy"] / n["proxy"]
  printf "serve_calls: model route hit / recall hit     %.2f (target >= 0.8)\n", (r["proxy"] / n["proxy"]) / (r["recall"] / n["recall"]) }' <<<"$rates"
