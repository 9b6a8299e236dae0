#!/usr/bin/env bash
# forget and explain on a generated ledger of ORVEX_BENCH_FORGET_SIZE decisions
# (default 1 000 000), each against a baseline measured in the same run:
#   - `orvex forget` of one decision (its forget line, then the rewrite of the
#     whole file without it) against `cp` of the same ledger.log (the bytes a
#     rewrite must write at least) and against a recall hit (a process that
#     opens the ledger and looks once);
#   - a running server's p99 for /recall hits while forgets run one after the
#     other beside it, against its p99 across the rewrites its own hits set
#     off (the ledger padded to just below the rewrite rule, as in
#     serve.bench.sh). Target: no worse than across a rewrite. Beside it,
#     the p99 while plain `decide` commands run beside the server, for what
#     any command running on the same data directory costs it;
#   - `orvex explain` against `orvex recall` for the same state. Target: within 1.5x.
# Usage: forget.bench.sh <build dir>. One run; prints one line per figure.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
n=${ORVEX_BENCH_FORGET_SIZE:-1000000}
seconds=${ORVEX_BENCH_FORGET_SECONDS:-15}
orvex=$build/orvex
gen_ledger=$build/bench/gen_ledger
. "$(dirname "$0")/lib.sh"

for tool in hyperfine jq wrk; do
  command -v "$tool" >/dev/null || { echo "forget: $tool is not installed, skipped"; exit 0; }
done
for program in "$orvex" "$gen_ledger"; do
  [ -x "$program" ] || { echo "forget.bench.sh: $program is not built" >&2; exit 1; }
done

trap 'stop_pid "${forgetter:-}"; serve_cleanup' EXIT
serve_scratch
mkdir -p "$ORVEX_DIR"
"$gen_ledger" "$ORVEX_DIR/ledger.log" "$n" >/dev/null
grep -m1 '^{"t":"schema","s":{"id":"support.route"' "$ORVEX_DIR/ledger.log" | jq -c '{schemas: [.s]}' >orvex.schemas.json
echo "$bench_state" >state.json
echo '{"subject":"a ticket decided and forgotten over and over"}' >forgotten.json
"$orvex" decide --schema support.route --state state.json >/dev/null
"$orvex" decide --schema support.route --state forgotten.json >/dev/null

ms() { jq -r --arg name "$2" '.results[] | select(.command == $name) | .mean * 1000' "$1"; }

# --- forget and explain against their baselines ------------------------------
hyperfine --shell=none --warmup 1 --runs 3 --style basic --export-json "$scratch/forget.json" \
  --prepare "$orvex decide --schema support.route --state forgotten.json" \
  -n forget "$orvex forget --schema support.route --state forgotten.json" >/dev/null
hyperfine --shell=none --warmup 1 --runs 3 --style basic --export-json "$scratch/copy.json" \
  -n cp "cp $ORVEX_DIR/ledger.log $scratch/copy.log" \
  -n recall "$orvex recall --schema support.route --state state.json" >/dev/null
hyperfine --shell=none --warmup 3 --min-runs 20 --style basic --export-json "$scratch/explain.json" \
  -n explain "$orvex explain --schema support.route --state state.json" \
  -n recall "$orvex recall --schema support.route --state state.json" >/dev/null
forget_ms=$(ms "$scratch/forget.json" forget)
cp_ms=$(ms "$scratch/copy.json" cp)
recall_ms=$(ms "$scratch/copy.json" recall)
explain_ms=$(ms "$scratch/explain.json" explain)
recall2_ms=$(ms "$scratch/explain.json" recall)
awk -v n="$n" -v f="$forget_ms" -v c="$cp_ms" -v r="$recall_ms" 'BEGIN {
  printf "forget: one decision at %d decisions: %.0f ms; %.1fx cp of ledger.log (%.0f ms), %.1fx a recall hit (%.0f ms)\n",
         n, f, f / c, c, f / r, r }'
awk -v e="$explain_ms" -v r="$recall2_ms" 'BEGIN {
  printf "explain: %.1f ms against recall %.1f ms: %.2fx (target <= 1.5)\n", e, r, e / r }'

# --- a server's p99 while forgets happen, against across its own rewrites ----
percentile_ms() {
  awk -v which="$2" '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    $1 == which { print ms($2); exit }' <<<"$1"
}
cat >"$scratch/recall.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"schema":"support.route","state":$bench_state}'
LUA
live=$("$orvex" stats | awk '$1 == "decisions" || $1 == "schemas" { live += $2 } END { print live }')
ops=$(wc -l <"$ORVEX_DIR/ledger.log")
# Miss lines up to 2 000 hits short of the rule: the server's hits set off its rewrites.
pad=$((2 * live - ops - 2000))
[ "$pad" -gt 0 ] && awk -v n="$pad" 'BEGIN { for (i = 0; i < n; i++) print "{\"t\":\"miss\"}" }' >>"$ORVEX_DIR/ledger.log"
"$orvex" stats >/dev/null  # the index, caught up before the server starts
start_server forget
across=$(wrk -t2 -c16 -d"${seconds}s" --timeout 60s --latency -s "$scratch/recall.lua" "$url/recall")
# Then the same hits while forgets run one after the other beside them.
( while :; do
    "$orvex" decide --schema support.route --state forgotten.json >/dev/null
    "$orvex" forget --schema support.route --state forgotten.json >/dev/null || true
  done ) &
forgetter=$!
during=$(wrk -t2 -c16 -d"${seconds}s" --timeout 60s --latency -s "$scratch/recall.lua" "$url/recall")
stop_pid "$forgetter"
forgetter=""
# And while plain decides of new states run beside: what any command costs it.
( i=0; while :; do
    i=$((i + 1))
    echo "{\"subject\":\"new ticket $i\"}" >new.json
    "$orvex" decide --schema support.route --state new.json >/dev/null
  done ) &
forgetter=$!
decides=$(wrk -t2 -c16 -d"${seconds}s" --timeout 60s --latency -s "$scratch/recall.lua" "$url/recall")
stop_pid "$forgetter"
forgetter=""
awk -v n="$n" -v a="$(percentile_ms "$across" 99%)" -v d="$(percentile_ms "$during" 99%)" \
    -v c="$(percentile_ms "$decides" 99%)" 'BEGIN {
  printf "forget: server /recall p99 at %d decisions while forgets run %.2f ms, across its own rewrites %.2f ms: %.2fx (target <= 1); while plain decides run %.2f ms\n",
         n, d, a, d / a, c }'
