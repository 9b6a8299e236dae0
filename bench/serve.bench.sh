#!/usr/bin/env bash
# The server, `orvex serve`, in three figures, each against a baseline taken in
# the same run:
# 1. Throughput of cached answers (POST /recall that hits, schema by id and
#    inline) against the cheapest route (GET /health), with wrk, 16 keep-alive
#    connections each. Target: at least 0.50.
# 2. Latency of sustained /recall hits across the rewrites those hits set off
#    (every hit is a line; the rule fires once the file holds twice as many
#    lines as live entries), on generated ledgers of 10 000 and 1 000 000
#    decisions padded to just below the rule: p99 against p50 of the same run.
#    Target: p99 within 5x p50 and max within 50 ms; the largest size runs a
#    second time padded with hit lines while another process writes beside
#    the server, since the tail follows what else uses the disk.
# 3. Start-up: from starting `orvex serve` to its banner, on the 1 000 000
#    ledger (index built) against the 10 000 one.
# Usage: bench/serve.bench.sh <build dir>
# SERVE_BENCH_SECONDS, SERVE_BENCH_ROUNDS: length of part 1; SERVE_BENCH_SIZES
# ("10000 1000000"; empty skips parts 2 and 3) and SERVE_BENCH_REWRITE_SECONDS ("10 40", one per size):
# part 2; SERVE_BENCH_ORVEX: another binary to measure (an older build, say).
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
orvex="${SERVE_BENCH_ORVEX:-$build/orvex}"
gen_ledger="$build/bench/gen_ledger"
seconds=${SERVE_BENCH_SECONDS:-4}
rounds=${SERVE_BENCH_ROUNDS:-2}
sizes=(${SERVE_BENCH_SIZES-10000 1000000})
rewrite_seconds=(${SERVE_BENCH_REWRITE_SECONDS:-10 40})

if ! command -v wrk >/dev/null; then
  echo "serve: wrk not installed, skipped"
  exit 0
fi
. "$(dirname "$0")/lib.sh"
sampler=""
cleanup() {
  stop_pid "$sampler"
  stop_pid "${writer:-}"
  serve_cleanup
}
trap cleanup EXIT
serve_scratch
schema=$bench_schema
state=$bench_state
echo "[$schema]" > orvex.schemas.json
# One cached decision: the recall requests below all hit it.
echo "$state" | "$orvex" decide --schema support.route --state - >/dev/null

start_server serve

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

# --- 2. Latency across rewrites -------------------------------------------

# wrk's latency percentile $2 ("50%", "99%") or "Max" from its output in $1, in ms.
percentile_ms() {
  awk -v which="$2" '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    which == "Max" && $1 == "Latency" && NF >= 4 { print ms($4); exit }
    $1 == which { print ms($2); exit }' <<<"$1"
}

stop_server
# Each size padded with miss lines; then the largest once more padded with
# hit lines (the shape a busy ledger has) while another process writes beside
# the server on the same disk (SERVE_BENCH_BESIDE=0 leaves that run out).
runs=()
for i in "${!sizes[@]}"; do runs+=("$i miss"); done
if [ "${#sizes[@]}" -ge 1 ] && [ "${SERVE_BENCH_BESIDE:-1}" = 1 ]; then runs+=("$((${#sizes[@]} - 1)) hit"); fi
writer=""
for run in "${runs[@]}"; do
  read -r i padding <<<"$run"
  n=${sizes[$i]}
  run_for=${rewrite_seconds[$i]:-${rewrite_seconds[-1]}}
  export ORVEX_DIR="$scratch/data$n"
  [ "$padding" = miss ] || ORVEX_DIR="$scratch/data$n-$padding"
  mkdir -p "$ORVEX_DIR"
  "$gen_ledger" "$ORVEX_DIR/ledger.log" "$n" >/dev/null
  # The decision every hit below recalls, then the index, built once.
  fingerprint=$(echo "$state" | "$orvex" decide --schema support.route --state - --json | sed 's/.*"fingerprint":"\([0-9a-f]*\)".*/\1/')
  live=$("$orvex" stats | awk '$1 == "decisions" || $1 == "schemas" { live += $2 } END { print live }')
  ops=$(wc -l <"$ORVEX_DIR/ledger.log")
  # Padding up to 2 000 hits short of the rule, so that it fires soon after
  # the start and then every `live` hits.
  pad=$((2 * live - ops - 2000))
  if [ "$padding" = miss ]; then
    awk -v n="$pad" 'BEGIN { for (i = 0; i < n; i++) print "{\"t\":\"miss\"}" }' >>"$ORVEX_DIR/ledger.log"
  else
    awk -v n="$pad" -v f="$fingerprint" 'BEGIN { for (i = 0; i < n; i++) printf "{\"t\":\"hit\",\"fpr\":\"%s\",\"at\":\"2026-12-14T10:26:09.123Z\"}\n", f }' >>"$ORVEX_DIR/ledger.log"
  fi
  hits_before=$("$orvex" stats | awk '$1 == "hits" { print $2 }')
  if [ "$padding" = hit ]; then
    # 64 MB written and flushed, over and over, beside the ledger.
    ( while :; do dd if=/dev/zero of="$scratch/beside" bs=1M count=64 conv=fsync status=none; done ) &
    writer=$!
  fi

  start_server serve
  # The ledger's inode, sampled: each rewrite gives it a new one.
  ( while :; do stat -c %i "$ORVEX_DIR/ledger.log" 2>/dev/null; sleep 0.05; done ) >"$scratch/inodes$n" &
  sampler=$!
  out=$(wrk -t2 -c16 -d"${run_for}s" --timeout 60s --latency -s "$scratch/recall_id.lua" "$url/recall")
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  sampler=""
  if grep -q 'Non-2xx' <<<"$out"; then echo "serve: non-2xx answers during the rewrite run at $n" >&2; fi
  rewrites=$(($(uniq "$scratch/inodes$n" | wc -l) - 1))
  p50=$(percentile_ms "$out" 50%)
  p99=$(percentile_ms "$out" 99%)
  max=$(percentile_ms "$out" Max)
  rate=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  stop_pid "$writer"
  writer=""
  rm -f "$scratch/beside"
  shape="miss lines"
  [ "$padding" = miss ] || shape="hit lines, a writer beside"
  awk -v n="$n" -v p50="$p50" -v p99="$p99" -v max="$max" -v rate="$rate" -v rewrites="$rewrites" -v shape="$shape" 'BEGIN {
    printf "serve: /recall hits across rewrites, %7d decisions (%s): %6.0f req/s, p50 %.2f ms, p99 %.2f ms, max %.0f ms, %d rewrites; p99/p50 %.1f (target <= 5), max (target <= 50 ms)\n",
           n, shape, rate, p50, p99, max, rewrites, p99 / p50 }'
  stop_server
  # Every hit answered is in the ledger, rewrites or not.
  answered=$(awk '/requests in/ { print $1 }' <<<"$out")
  hits_after=$("$orvex" stats | awk '$1 == "hits" { print $2 }')
  if [ $((hits_after - hits_before)) -lt "$answered" ]; then
    echo "serve: $answered hits answered at $n, but only $((hits_after - hits_before)) in the ledger" >&2
  fi
done

# --- 3. Start-up ---------------------------------------------------------

# Milliseconds from starting the server to its banner, best of five.
startup_ms() {
  local best=""
  for _ in 1 2 3 4 5; do
    local t0 t1
    t0=$(date +%s%N)
    "$orvex" serve --port 0 >"$scratch/banner" 2>&1 &
    server=$!
    for _ in $(seq 2000); do
      grep -q '^orvex serving on' "$scratch/banner" && break
      sleep 0.005
    done
    t1=$(date +%s%N)
    stop_server
    local ms=$(((t1 - t0) / 1000000))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$best"
}
if [ "${#sizes[@]}" -ge 2 ]; then
  small=${sizes[0]}
  large=${sizes[-1]}
  ORVEX_DIR="$scratch/data$small"
  small_ms=$(startup_ms)
  ORVEX_DIR="$scratch/data$large"
  large_ms=$(startup_ms)
  awk -v s="$small_ms" -v l="$large_ms" -v sn="$small" -v ln="$large" 'BEGIN {
    printf "serve: start-up to the banner, best of 5: %d ms at %d decisions, %d ms at %d (x%.2f; target well under 1 s)\n", l, ln, s, sn, (s > 0 ? l / s : 0) }'
fi
