#!/usr/bin/env bash
# Runs every benchmark: each compiled bench program in the build tree, then
# each bench/*.bench.sh script (whole-command and server timings), which get
# the build directory as their first argument.
set -uo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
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
