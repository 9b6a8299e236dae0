#!/usr/bin/env bash
# Adds up the reports of fuzz_ledger_index processes (the lines they print at
# exit, or the files ORVEX_FUZZ_REPORT keeps) and prints, per 1000 damaged
# files, what became of the damage, then one line per kind of damage, those
# whose misses were never noticed first.
#   tests/fuzz/damage_report.sh REPORT...
# A long run on five cores that keeps its reports, for instance:
#   ORVEX_FUZZ_REPORT=$PWD/reports build-sanitize/tests/fuzz/fuzz_ledger_index \
#     -jobs=100 -workers=5 -max_total_time=1200 corpus tests/fuzz/corpus/ledger_index
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: damage_report.sh REPORT..." >&2; exit 2; }
cat "$@" | awk -F' [|] ' '
  /^ledger_index: [0-9]+ inputs, / { split($0, w, " "); inputs += w[2]; same += w[4] }
  /^ledger_index: damage \|/ {
    kind = $2; kinds[kind] = 1
    for (i = 3; i <= NF; i++) {
      name = $i; sub(/ [0-9]+$/, "", name)
      n = split($i, w, " ")
      by[kind, name] += w[n]; all[name] += w[n]
    }
  }
  function never(k) { return by[k, "with misses"] - by[k, "noticed after misses"] }
  END {
    f = all["files"]
    if (f == 0) { print "no damaged files in these reports"; exit 1 }
    printf "%d inputs, %d left the index as it was, %d damaged\n", inputs, same, f
    printf "per 1000 damaged: set aside %.1f, fell back %.1f, rebuilt %.1f, unnoticed %.1f\n",
           1000 * all["set aside"] / f, 1000 * all["fell back"] / f, 1000 * all["rebuilt"] / f, 1000 * all["unnoticed"] / f
    printf "per 1000 damaged: with misses %.1f (noticed later %.1f, never %.1f); %d lookups missed, %d after the changes\n",
           1000 * all["with misses"] / f, 1000 * all["noticed after misses"] / f,
           1000 * (all["with misses"] - all["noticed after misses"]) / f, all["lookups missed"], all["after changes"]
    for (k in kinds) {
      printf "%7d never noticed, with misses | %7d files | %7d unnoticed | %7d missed | %5d after | %s\n",
             never(k), by[k, "files"], by[k, "unnoticed"], by[k, "lookups missed"], by[k, "after changes"], k | "sort -rn -k1,1 -k4,4"
    }
  }'
