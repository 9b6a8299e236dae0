#!/usr/bin/env bash
# Fuzzes every target of a libFuzzer build, one after another.
#   tests/fuzz/run.sh BUILD_DIR --time SECONDS   each target for that long (make fuzz)
#   tests/fuzz/run.sh BUILD_DIR --runs N         each target for N inputs after its
#                                                seed corpus, from a fixed seed (CI)
# New inputs go to BUILD_DIR/fuzz/<target>/corpus, never into the seed corpus;
# a finding is written to BUILD_DIR/fuzz/<target>/ and fails the run. Add it
# to tests/fuzz/corpus/<target>/ once it is fixed, with a test beside the fix.
# FUZZ_TARGETS (names such as "canon args") limits the run to those targets.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR --time SECONDS | --runs N}
mode=${2:---time}
amount=${3:-180}
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$build" && pwd)

case "$mode" in
  --time) limit=(-max_total_time="$amount") ;;
  --runs) limit=(-runs="$amount" -seed=1) ;;
  *) echo "run.sh: unknown mode $mode" >&2; exit 2 ;;
esac

targets=${FUZZ_TARGETS:-$(cd "$here/corpus" && ls)}
failed=()
for name in $targets; do
  program="$build/tests/fuzz/fuzz_$name"
  if [ ! -x "$program" ]; then
    echo "fuzz: $program is missing (build with ORVEX_FUZZ=ON: make fuzz)" >&2
    exit 2
  fi
  work="$build/fuzz/$name"
  mkdir -p "$work/corpus"
  echo "== fuzz_$name ${mode#--} $amount"
  # The working directory holds no orvex.schemas.json, so no schema leaks in.
  if (cd "$work" && "$program" "${limit[@]}" -max_len=4096 -timeout=20 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$work/" corpus "$here/corpus/$name") >"$work/log" 2>&1; then
    grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::average_exec_per_sec)' "$work/log" || true
  else
    tail -n 40 "$work/log"
    failed+=("$name")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in: ${failed[*]} (inputs in $build/fuzz/<target>/)" >&2
  exit 1
fi
echo "fuzz: no findings"
