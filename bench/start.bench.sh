#!/usr/bin/env bash
# The fixed start cost of a command: `orvex version` (no work at all) and an
# `orvex recall` hit on a one-decision ledger (start-up, one schema file, one
# tiny replay, one fingerprint, one appended hit line), timed in the same
# hyperfine run as `sqlite3 :memory: 'select 1'`, the baseline: a small C
# program that starts, opens a database and answers one query.
# Usage: start.bench.sh <build dir>. Prints one line per figure; the hyperfine
# table and JSON stay in the scratch directory only while the script runs.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
orvex=$build/orvex
for tool in hyperfine sqlite3 jq; do
  command -v "$tool" >/dev/null || { echo "start.bench.sh: $tool is not installed" >&2; exit 1; }
done
[ -x "$orvex" ] || { echo "start.bench.sh: $orvex is not built" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/orvex-start-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

export ORVEX_BACKEND=mock ORVEX_MODEL=default ORVEX_DIR=$work/data
printf '%s\n' '{"schemas":[{"id":"support.route","version":1,
  "questions":{"queue":{"type":"choice","options":["billing","technical","sales"],
                        "instructions":"Which team should handle this ticket"}},
  "redaction":{"drop":["ticket_id"],"mask":["email"]}}]}' >orvex.schemas.json
printf '%s\n' '{"ticket_id":"T-4242","email":"ann@example.com","text":"You charged my card twice"}' >state.json
"$orvex" decide --schema support.route --state state.json >/dev/null
"$orvex" recall --schema support.route --state state.json >/dev/null  # a hit, or this stops the script

runs=${START_BENCH_RUNS:-200}
hyperfine --shell=none --warmup 20 --runs "$runs" --style basic --export-json "$work/times.json" \
  -n version "$orvex version" \
  -n recall "$orvex recall --schema support.route --state state.json" \
  -n sqlite3 "sqlite3 :memory: 'select 1'" >"$work/hyperfine.txt"

ms() { jq -r --arg name "$1" '.results[] | select(.command == $name) | .mean * 1000' "$work/times.json"; }
cpu() { jq -r --arg name "$1" '.results[] | select(.command == $name) | (.user + .system) * 1000' "$work/times.json"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a / b }'; }
libraries=$(LD_TRACE_LOADED_OBJECTS=1 "$orvex" | wc -l)
echo "orvex loads $libraries shared objects at start (vdso and loader included)"
for command in version recall sqlite3; do
  printf '%-8s %7.2f ms wall = %5sx sqlite3   %7.2f ms CPU = %5sx sqlite3\n' "$command" \
    "$(ms "$command")" "$(ratio "$(ms "$command")" "$(ms sqlite3)")" \
    "$(cpu "$command")" "$(ratio "$(cpu "$command")" "$(cpu sqlite3)")"
done
