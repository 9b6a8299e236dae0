#!/usr/bin/env bash
# What a script that calls orvex once per item pays: the start cost of a
# command, each against sqlite3 timed in the same hyperfine run.
#   - `orvex version` (no work at all) against `sqlite3 :memory: 'select 1'`;
#   - an `orvex recall` hit at 10 000 and 1 000 000 decisions (generated
#     ledgers, one real decision added by the mock) against sqlite3's indexed
#     point query on a table of the same decisions;
#   - an `orvex recall` miss on the same ledgers;
#   - `orvex decide` asking the mock backend (a fresh data directory per run:
#     schema line, miss, put, a new index);
# and per command the shared objects it initialises (dlopen'ed ones included)
# and its minor page faults.
# Usage: start.bench.sh <build dir>   (sizes: START_BENCH_SIZES, default
# "10000 1000000"; runs: START_BENCH_RUNS, default 100). Prints one line per
# figure with its target.
set -euo pipefail
. "$(dirname "$0")/ledger_table.sh"

build=$(cd "${1:-build}" && pwd)
orvex=$build/orvex
gen_ledger=$build/bench/gen_ledger
sizes=${START_BENCH_SIZES:-"10000 1000000"}
runs=${START_BENCH_RUNS:-100}
for tool in hyperfine sqlite3 jq /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "start.bench.sh: $tool is not installed" >&2; exit 1; }
done
for program in "$orvex" "$gen_ledger"; do
  [ -x "$program" ] || { echo "start.bench.sh: $program is not built" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/orvex-start-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
export ORVEX_BACKEND=mock ORVEX_MODEL=default

printf '%s\n' '{"ticket_id":"T-4242","received_at":"2026-12-14T10:26:09Z","email":"ann@example.com",
 "subject":"Refund for a double charge","body":"You charged my card twice this month"}' >state.json
printf '%s\n' '{"ticket_id":"T-9","subject":"Never decided","body":"A state no ledger holds"}' >unknown.json

ms() { jq -r --arg name "$2" '.results[] | select(.command == $name) | .mean * 1000' "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# Shared objects the command initialises over its whole run, and its minor faults.
objects() { LD_DEBUG=files "$@" 2>&1 >/dev/null | grep -c 'calling init:' || true; }
faults() { /usr/bin/time -q -f %R -o "$work/faults" "$@" >/dev/null 2>&1 || true; cat "$work/faults"; }
describe() {
  local name=$1
  shift
  printf '  %-22s %2s shared objects, %5s minor page faults\n' "$name" "$(objects "$@")" "$(faults "$@")"
}

for n in $sizes; do
  data=$work/data-$n
  db=$work/decisions-$n.sqlite
  seed_ledger_and_table "$n" "$data" "$db"
  "$orvex" recall --schema support.route --state state.json >/dev/null  # a hit, or this stops the script

  fresh=$work/fresh
  times=$work/times-$n.json
  hyperfine --shell=none -i --warmup 10 --runs "$runs" --style basic --export-json "$times" \
    -n version "$orvex version" \
    -n hit "$orvex recall --schema support.route --state state.json" \
    -n miss "$orvex recall --schema support.route --state unknown.json" \
    -n select1 "sqlite3 :memory: 'select 1'" \
    -n point "sqlite3 $db \"$lookup\"" >"$work/hyperfine-$n.txt" 2>&1 || true
  # A decide that asks the mock, in a data directory made anew for each run.
  decide_times=$work/decide-$n.json
  ORVEX_DIR=$fresh hyperfine --shell=none --warmup 5 --runs "$runs" --style basic --export-json "$decide_times" \
    -n decide --prepare "rm -rf $fresh" "$orvex decide --schema support.route --state state.json" \
    -n point "sqlite3 $db \"$lookup\"" >"$work/hyperfine-decide-$n.txt" 2>&1 || true

  s1=$(ms "$times" select1)
  pt=$(ms "$times" point)
  echo "start cost at $n decisions: sqlite3 select 1 $(printf %.2f "$s1") ms, sqlite3 point query $(printf %.2f "$pt") ms"
  printf '  orvex version          %6.2f ms = %sx select 1 (target <= 1.2)\n' "$(ms "$times" version)" \
    "$(ratio "$(ms "$times" version)" "$s1")"
  target=1.5
  [ "$n" -ge 1000000 ] && target=1.2
  printf '  recall hit             %6.2f ms = %sx point query (target <= %s)\n' "$(ms "$times" hit)" \
    "$(ratio "$(ms "$times" hit)" "$pt")" "$target"
  printf '  recall miss            %6.2f ms = %sx point query\n' "$(ms "$times" miss)" "$(ratio "$(ms "$times" miss)" "$pt")"
  printf '  decide (mock, fresh)   %6.2f ms = %sx point query\n' "$(ms "$decide_times" decide)" \
    "$(ratio "$(ms "$decide_times" decide)" "$(ms "$decide_times" point)")"
  describe "orvex version" "$orvex" version
  describe "recall hit" "$orvex" recall --schema support.route --state state.json
  describe "recall miss" "$orvex" recall --schema support.route --state unknown.json
  rm -rf "$fresh"
  (export ORVEX_DIR=$fresh; describe "decide (mock, fresh)" "$orvex" decide --schema support.route --state state.json)
  describe "sqlite3 select 1" sqlite3 :memory: 'select 1'
  describe "sqlite3 point query" sqlite3 "$db" "$lookup"
  rm -rf "$data" "$db" "$fresh"
done
