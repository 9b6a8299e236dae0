#!/usr/bin/env bash
# Whole-command figures of the ledger on generated ledgers of growing size, each
# against a baseline measured in the same run:
#   - `orvex recall` and `orvex decide` answering from the ledger (a hit),
#     timed in one hyperfine run with sqlite3 answering the same lookup from an
#     indexed table of the same decisions, and `wc -l` over the ledger file;
#   - the first open of the unindexed ledger (`orvex stats` with ledger.idx
#     deleted before each run: it builds the index), timed with `wc -l`, the
#     plain read-and-split of the same file;
#   - peak memory (maximum resident set) of a recall hit and of `orvex stats`
#     against the file's size, and the index file's size against the log's;
#   - across sizes: a recall hit at the largest size against the smallest.
# Usage: commands.bench.sh <build dir>   (sizes: ORVEX_BENCH_SIZES, default
# "10000 100000 1000000"). Prints one line per figure, with its target; the
# hyperfine tables and JSON stay in the scratch directory only while the
# script runs.
set -euo pipefail
. "$(dirname "$0")/ledger_table.sh"

build=$(cd "${1:-build}" && pwd)
sizes=${ORVEX_BENCH_SIZES:-"10000 100000 1000000"}
orvex=$build/orvex
gen_ledger=$build/bench/gen_ledger

for tool in hyperfine sqlite3 jq wc /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "commands.bench.sh: $tool is not installed" >&2; exit 1; }
done
for program in "$orvex" "$gen_ledger"; do
  [ -x "$program" ] || { echo "commands.bench.sh: $program is not built" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/orvex-commands-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

export ORVEX_BACKEND=mock ORVEX_MODEL=default
# The decision the commands look up: a support ticket, decided once into each
# generated ledger (by the mock) before the timings start.
printf '%s\n' '{"ticket_id":"T-4242","received_at":"2026-12-14T10:26:09Z","email":"ann@example.com",
 "subject":"Refund for a double charge","body":"You charged my card twice this month"}' >state.json

ms() { jq -r --arg name "$2" '.results[] | select(.command == $name) | .mean * 1000' "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a / b }'; }
ratio2() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
# Maximum resident set of one run of the command, in bytes.
peak() { /usr/bin/time -f %M -o "$work/peak" "$@" >/dev/null; echo $(($(cat "$work/peak") * 1024)); }
declare -A recall_ms

for n in $sizes; do
  data=$work/data-$n
  db=$work/decisions-$n.sqlite
  seed_ledger_and_table "$n" "$data" "$db"
  "$orvex" recall --schema support.route --state state.json >/dev/null  # a hit, or this stops the script

  runs=10
  [ "$n" -ge 1000000 ] && runs=5
  hyperfine --shell=none --warmup 2 --min-runs "$runs" --style basic --export-json "$work/times-$n.json" \
    -n recall "$orvex recall --schema support.route --state state.json" \
    -n decide "$orvex decide --schema support.route --state state.json" \
    -n sqlite3 "sqlite3 $db \"$lookup\"" \
    -n wc "wc -l $data/ledger.log" >"$work/hyperfine-$n.txt"

  times=$work/times-$n.json
  bytes=$(stat -c %s "$data/ledger.log")
  for command in recall decide; do
    t=$(ms "$times" "$command")
    printf '%-6s hit, %8s decisions (%4s MB ledger): %9.1f ms  = %6sx sqlite3 (%.1f ms; target <= 2)  = %5sx wc -l (%.1f ms)\n' \
      "$command" "$n" "$((bytes / 1000000))" "$t" "$(ratio "$t" "$(ms "$times" sqlite3)")" "$(ms "$times" sqlite3)" \
      "$(ratio "$t" "$(ms "$times" wc)")" "$(ms "$times" wc)"
  done
  recall_ms[$n]=$(ms "$times" recall)

  recall_peak=$(peak "$orvex" recall --schema support.route --state state.json)
  stats_peak=$(peak "$orvex" stats)
  index_bytes=$(stat -c %s "$data/ledger.idx")
  printf 'peak memory, %8s decisions: recall hit %.1f MB = %s x file (target <= 0.1); stats %.1f MB = %s x file (target <= 0.25)\n' \
    "$n" "$(ratio2 "$recall_peak" 1000000)" "$(ratio2 "$recall_peak" "$bytes")" \
    "$(ratio2 "$stats_peak" 1000000)" "$(ratio2 "$stats_peak" "$bytes")"
  printf 'index size,  %8s decisions: ledger.idx %.1f MB = %s x ledger.log (target <= 0.5)\n' \
    "$n" "$(ratio2 "$index_bytes" 1000000)" "$(ratio2 "$index_bytes" "$bytes")"

  # The first open of an unindexed ledger builds the index in full.
  builds=5
  [ "$n" -ge 1000000 ] && builds=3
  hyperfine --shell=none --min-runs "$builds" --style basic --export-json "$work/build-$n.json" \
    -n build --prepare "rm -f $data/ledger.idx $data/ledger.idx-wal $data/ledger.idx-shm" "$orvex stats" \
    -n wc "wc -l $data/ledger.log" >"$work/hyperfine-build-$n.txt"
  build=$(ms "$work/build-$n.json" build)
  printf 'index build, %8s decisions: first open (orvex stats) %.1f ms; wc -l %.1f ms; speed %s of the plain read-and-split (target >= 0.25)\n' \
    "$n" "$build" "$(ms "$work/build-$n.json" wc)" "$(ratio2 "$(ms "$work/build-$n.json" wc)" "$build")"
  rm -rf "$data" "$db"
done

set -- $sizes
smallest=$1
for n in $sizes; do largest=$n; done
if [ "$largest" != "$smallest" ]; then
  printf 'recall hit at %s decisions / at %s: %s (target <= 1.5)\n' "$largest" "$smallest" \
    "$(ratio2 "${recall_ms[$largest]}" "${recall_ms[$smallest]}")"
fi
