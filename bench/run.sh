#!/usr/bin/env bash
# Runs every benchmark: each compiled bench program in the build tree, then
# each bench/*.bench.sh script (whole-command and server timings), which get
# the build directory as their first argument. Ends with every figure that
# has a target, gathered from all of them in one list.
set -uo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
log=$(mktemp "${TMPDIR:-/tmp}/orvex-bench.XXXXXX")
trap 'rm -f "$log"' EXIT
{
  for program in "$build"/bench/*_bench; do
    [ -x "$program" ] || continue
    echo "== $(basename "$program")"
    "$program" --benchmark_min_time=0.2 || echo "(failed: $program)"
  done
  for script in "$here"/*.bench.sh; do
    [ -f "$script" ] || continue
    echo "== $(basename "$script")"
    bash "$script" "$build" || echo "(failed: $script)"
  done
} 2>&1 | tee "$log"
echo "== figures with a target, from this run"
sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -iE 'target' || echo "(none)"
