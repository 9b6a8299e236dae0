# Shared by the whole-command benchmarks (commands.bench.sh, start.bench.sh);
# sourced, not run. The caller sets `orvex` and `gen_ledger` (the binaries),
# works in the scratch directory where state.json holds the state to decide,
# and sets ORVEX_BACKEND=mock.
#
# seed_ledger_and_table N DATA DB: a generated ledger of N decisions in DATA,
#   the route schema it uses written to orvex.schemas.json, state.json decided
#   into it (ORVEX_DIR is set to DATA), and the same decisions in DB, an
#   indexed SQLite table (the last put per fingerprint wins, as in the ledger).
#   Sets $fingerprint (state.json's) and $lookup (sqlite3's point query for
#   it); exits 1 when sqlite3 lost the decision.

seed_ledger_and_table() {
  local n=$1 data=$2 db=$3
  mkdir -p "$data"
  "$gen_ledger" "$data/ledger.log" "$n" >/dev/null
  # The schema the generator uses for support.route, so the ledger's documents agree.
  grep -m1 '^{"t":"schema","s":{"id":"support.route"' "$data/ledger.log" | jq -c '{schemas: [.s]}' >orvex.schemas.json
  export ORVEX_DIR=$data
  fingerprint=$("$orvex" decide --schema support.route --state state.json --json | jq -r .fingerprint)
  sqlite3 "$db" <<SQL
CREATE TABLE raw(line TEXT);
.mode ascii
.separator "\037" "\n"
.import $data/ledger.log raw
CREATE TABLE decisions(fingerprint TEXT PRIMARY KEY, answers TEXT NOT NULL, source TEXT NOT NULL) WITHOUT ROWID;
INSERT OR REPLACE INTO decisions
  SELECT line->>'\$.r.fingerprint', line->'\$.r.answers', line->>'\$.r.source' FROM raw WHERE line->>'\$.t' = 'put';
DROP TABLE raw;
VACUUM;
SQL
  lookup="SELECT answers, source FROM decisions WHERE fingerprint = '$fingerprint'"
  [ -n "$(sqlite3 "$db" "$lookup")" ] || { echo "$(basename "$0"): sqlite3 lost the decision" >&2; exit 1; }
}
