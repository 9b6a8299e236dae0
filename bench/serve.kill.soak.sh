#!/usr/bin/env bash
# kill -9 of `orvex serve` in the middle of a background rewrite of a large
# ledger (not part of `make bench` or CI; `make soak` runs it after
# serve.soak.sh). A ledger of KILL_SOAK_DECISIONS (1 000 000) generated
# decisions is padded with miss lines to just short of the rewrite rule, so
# that the /recall hits wrk sends set off a rewrite beside the server within
# a few hundred answers. A first run times a whole rewrite (from the moment
# ledger.log.compact is locked to the moment ledger.log is another file);
# then, for every kill point (KILL_SOAK_POINTS, fractions of that time after
# the lock, or "renamed", the moment the new file takes the old one's name:
# "0.1 0.5 0.9 renamed", early, middle, late and amid the take-in) and KILL_SOAK_RUNS (2)
# times each, a fresh copy of the padded ledger is served, hit, and the
# server killed with SIGKILL that far into its rewrite. After each kill:
# - the next open (`orvex stats`, timed) gives the decisions, schema
#   documents, hits and misses that a full replay of ledger.log gives (a copy
#   of the log in a directory where a directory named ledger.idx keeps the
#   index out), whether it used the pair it found or rebuilt the index;
# - every hit the server answered (200 with "hit":true, counted by wrk) is in
#   the log: the hits counted by the replay grew by at least that many;
# - a recall still hits, and a later rewrite still goes through: the server
#   started again, hit until ledger.log is another file, and stopped, leaves
#   a pair that again agrees with a full replay.
# One line per run; FAIL on any loss. Needs about 1 GB of memory (the full
# replay) and twice the ledger's size on disk (about 2 GB at 1 000 000).
# Usage: bench/serve.kill.soak.sh <build dir>
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
orvex="$build/orvex"
gen_ledger="$build/bench/gen_ledger"
decisions=${KILL_SOAK_DECISIONS:-1000000}
points=(${KILL_SOAK_POINTS:-0.1 0.5 0.9 renamed})
runs=${KILL_SOAK_RUNS:-2}
# Hits short of the rule when the server starts.
margin=${KILL_SOAK_MARGIN:-300}
# The longest any one wait below may take, in seconds.
patience=${KILL_SOAK_PATIENCE:-300}

command -v wrk >/dev/null || { echo "kill: wrk not installed"; exit 2; }
command -v curl >/dev/null || { echo "kill: curl not installed"; exit 2; }
[ -x "$gen_ledger" ] || { echo "kill: $gen_ledger is missing (cmake --build $build --target gen_ledger)"; exit 2; }
. "$(dirname "$0")/lib.sh"

client=""
cleanup() {
  stop_pid "$client"
  serve_cleanup
}
trap cleanup EXIT
serve_scratch
export SERVE_START_SECONDS=$patience  # a server that finds its index stale rebuilds it first
schema=$bench_schema
state=$bench_state
echo "[$schema]" >orvex.schemas.json

now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }

# `orvex stats` of a data directory as "decisions schemas hits misses".
figures() {
  ORVEX_DIR="$1" "$orvex" stats 2>/dev/null |
    awk '$1 == "decisions" { d = $2 } $1 == "schemas" { s = $2 } $1 == "hits" { h = $2 } $1 == "misses" { m = $2 }
         END { print d + 0, s + 0, h + 0, m + 0 }'
}

# What a full replay of the directory's ledger.log gives, in the same form.
replayed() {
  local fresh="$scratch/replay"
  rm -rf "$fresh"
  mkdir -p "$fresh/ledger.idx"
  cp "$1/ledger.log" "$fresh/ledger.log"
  figures "$fresh"
  rm -rf "$fresh"
}

# Whether the index beside ledger.log describes that very file as the last
# write through it left it (the device, inode, size and times its coverage
# names), read from a copy so nothing here touches it: "pair", "another
# file", "another size" or "other times".
pair_state() {
  local copy="$scratch/idxcopy"
  rm -rf "$copy"
  mkdir -p "$copy"
  cp "$1/ledger.idx" "$copy/ledger.idx" 2>/dev/null || { echo none; return; }
  [ -f "$1/ledger.idx-wal" ] && cp "$1/ledger.idx-wal" "$copy/ledger.idx-wal"
  local covered
  covered=$(sqlite3 "$copy/ledger.idx" 'SELECT device, inode, size, modified, changed FROM coverage' 2>/dev/null | tr '|' ' ')
  rm -rf "$copy"
  local -a was now
  read -ra was <<<"$covered"
  read -ra now <<<"$(stat -c '%d %i %s %.9Y %.9Z' "$1/ledger.log" | tr -d .)"
  if [ "${was[0]:-}" != "${now[0]}" ] || [ "${was[1]:-}" != "${now[1]}" ]; then echo "another file"
  elif [ "${was[2]}" != "${now[2]}" ]; then echo "another size"
  elif [ "${was[3]}" != "${now[3]}" ] || [ "${was[4]}" != "${now[4]}" ]; then echo "other times"
  else echo pair; fi
}

# The WAL a kill left: its size, and how much of it the next open must read
# back (the frames of its current run, which carry the header's salt; the
# file keeps its largest size across runs), as "N MB, M MB live".
wal_frames() {
  python3 - "$1" <<'PY'
import os, struct, sys
try:
    data = open(sys.argv[1], 'rb').read()
except OSError:
    data = b''
live = 0
if len(data) >= 32:
    page = struct.unpack('>I', data[8:12])[0]
    salt = data[16:24]
    at = 32
    while page and at + 24 + page <= len(data) and data[at + 8:at + 16] == salt:
        live += 24 + page
        at += 24 + page
print(f"{len(data) >> 20} MB, {live >> 20} MB live")
PY
}

# Whether the server holds the lock on ledger.log.compact: its flock, by
# inode, in /proc/locks (taking the lock to ask would race with the server's
# own non-blocking attempt).
compact_locked() {
  local inode
  inode=$(stat -c %i "$ORVEX_DIR/ledger.log.compact" 2>/dev/null) || return 1
  grep -q "FLOCK .* $server [0-9a-f]*:[0-9a-f]*:$inode " /proc/locks
}

# wrk sends /recall hits on the one cached decision and counts, per thread,
# the answers that were 200 and hits; SIGINT makes it print the total.
cat >"$scratch/recall.lua" <<LUA
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) answered = 0 end
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"schema":"support.route","state":$state}'
function response(status, headers, body)
  if status == 200 and string.find(body, '"hit":true', 1, true) then answered = answered + 1 end
end
function done(summary, latency, requests)
  local total = 0
  for _, thread in ipairs(threads) do total = total + thread:get("answered") end
  io.write(string.format("kill: answered hits %d\n", total))
end
LUA
start_client() {
  wrk -t2 -c4 -d"${patience}s" --timeout 10s -s "$scratch/recall.lua" "$url/recall" >"$scratch/wrk.out" 2>&1 &
  client=$!
}
# Stops wrk and sets $answered to the hits it was answered (not in a
# subshell: only this shell can wait for wrk to write its count).
stop_client() {
  kill -INT "$client" 2>/dev/null || true
  wait "$client" 2>/dev/null || true
  client=""
  answered=$(awk '/^kill: answered hits/ { print $4 }' "$scratch/wrk.out")
}

# Waits (up to $patience s) until the command given succeeds; false if it never did.
wait_until() {
  local deadline=$(($(date +%s) + patience))
  until "$@"; do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.02
  done
}
log_is_not() { [ "$(stat -c %i "$ORVEX_DIR/ledger.log")" != "$1" ]; }
server_gone() { ! kill -0 "$server" 2>/dev/null; }

# --- The ledger every run starts from --------------------------------------
base="$scratch/base"
mkdir -p "$base"
t0=$(now_ms)
"$gen_ledger" "$base/ledger.log" "$decisions" >/dev/null
echo "$state" | ORVEX_DIR="$base" "$orvex" decide --schema support.route --state - >/dev/null
read -r live_d live_s _ _ <<<"$(figures "$base")"
ops=$(wc -l <"$base/ledger.log")
pad=$((2 * (live_d + live_s) - ops - margin))
[ "$pad" -gt 0 ] || pad=0
awk -v n="$pad" 'BEGIN { for (i = 0; i < n; i++) print "{\"t\":\"miss\"}" }' >>"$base/ledger.log"
rm -f "$base"/ledger.idx*
echo "kill: base ledger of $live_d decisions, $(wc -l <"$base/ledger.log") lines, $(($(stat -c %s "$base/ledger.log") >> 20)) MB, made in $(($(now_ms) - t0)) ms"

status=0
fail() { echo "kill: FAIL: $*"; status=1; }

# A fresh copy of the base ledger, indexed (a copy is another file: its index
# is built here rather than by the server).
fresh_copy() {
  export ORVEX_DIR="$scratch/data"
  rm -rf "$ORVEX_DIR"
  mkdir -p "$ORVEX_DIR"
  cp "$base/ledger.log" "$ORVEX_DIR/ledger.log"
  figures "$ORVEX_DIR" >/dev/null
}

# Serves the directory and hits it until a rewrite beside the server holds
# the lock on ledger.log.compact; sets $locked_at (ms) and $old_inode.
serve_until_rewriting() {
  old_inode=$(stat -c %i "$ORVEX_DIR/ledger.log")
  start_server kill
  start_client
  wait_until compact_locked || { fail "no rewrite began within ${patience}s"; return 1; }
  locked_at=$(now_ms)
}

# --- Calibration: one whole rewrite, undisturbed -----------------------------
fresh_copy
serve_until_rewriting || exit 1
wait_until log_is_not "$old_inode" || { fail "the rewrite was not taken in within ${patience}s"; exit 1; }
rewrite_ms=$(($(now_ms) - locked_at))
stop_client
stop_server
read -r d s h m <<<"$(figures "$ORVEX_DIR")"
[ "$d $s $h $m" = "$(replayed "$ORVEX_DIR")" ] || fail "after an undisturbed rewrite the index gives $d $s $h $m, a replay $(replayed "$ORVEX_DIR")"
echo "kill: an undisturbed rewrite of $d decisions took $rewrite_ms ms from the lock to the new file"

# --- The kills ------------------------------------------------------------
for point in "${points[@]}"; do
  for run in $(seq "$runs"); do
    fresh_copy
    read -r _ _ hits_before _ <<<"$(figures "$ORVEX_DIR")"
    serve_until_rewriting || continue
    if [ "$point" = renamed ]; then
      # The moment the new file is renamed into place, as near as a shell can
      # tell: ledger.log against the old file held open here, with no process
      # started per look.
      exec 7<"$ORVEX_DIR/ledger.log"
      until [ ! "$ORVEX_DIR/ledger.log" -ef /dev/fd/7 ] || server_gone; do :; done
      exec 7<&-
    else
      delay_ms=$(awk -v p="$point" -v t="$rewrite_ms" 'BEGIN { printf "%d", p * t }')
      while [ $(($(now_ms) - locked_at)) -lt "$delay_ms" ]; do sleep 0.005; done
    fi
    kill -9 "$server"
    killed_at=$(($(now_ms) - locked_at))
    wait "$server" 2>/dev/null || true
    server=""
    stop_client
    [ -n "$answered" ] || { fail "wrk gave no count"; cat "$scratch/wrk.out"; continue; }
    where=$(log_is_not "$old_inode" && echo "after the new file took its place" || echo "before the new file took its place")
    found=$(pair_state "$ORVEX_DIR")
    wal=$(wal_frames "$ORVEX_DIR/ledger.idx-wal")

    # The next open, timed.
    t0=$(now_ms)
    read -r d s h m <<<"$(figures "$ORVEX_DIR")"
    reopen_ms=$(($(now_ms) - t0))
    expected=$(replayed "$ORVEX_DIR")
    read -r _ _ replay_hits _ <<<"$expected"
    logged=$((replay_hits - hits_before))
    line="kill: at $point ($killed_at of $rewrite_ms ms, $where): reopened in $reopen_ms ms"
    line+=" ($([ "$found" = pair ] && echo "the pair it found" || echo "index rebuilt: $found"), WAL $wal);"
    line+=" $d decisions, $h hits; $answered hits answered, $logged logged"
    ok=1
    [ "$d $s $h $m" = "$expected" ] || { ok=0; line+="; index gives '$d $s $h $m', replay '$expected'"; }
    [ "$logged" -ge "$answered" ] || { ok=0; line+="; $((answered - logged)) answered hits lost"; }
    [ "$d" -eq "$live_d" ] || { ok=0; line+="; $((live_d - d)) decisions lost"; }

    # A later rewrite: the rule is still due on the old file; on a new one
    # it is padded again (which indexes it afresh).
    if log_is_not "$old_inode"; then
      read -r d2 s2 _ _ <<<"$(figures "$ORVEX_DIR")"
      more=$((2 * (d2 + s2) - $(wc -l <"$ORVEX_DIR/ledger.log") - margin))
      [ "$more" -le 0 ] || awk -v n="$more" 'BEGIN { for (i = 0; i < n; i++) print "{\"t\":\"miss\"}" }' >>"$ORVEX_DIR/ledger.log"
    fi
    t0=$(now_ms)
    if serve_until_rewriting && wait_until log_is_not "$old_inode"; then
      later_ms=$(($(now_ms) - t0))
      hit=$(curl -s -X POST -H 'Content-Type: application/json' --data "{\"schema\":\"support.route\",\"state\":$state}" "$url/recall")
      stop_client
      stop_server
      after=$(figures "$ORVEX_DIR")
      expected=$(replayed "$ORVEX_DIR")
      line+="; a later rewrite went through in $later_ms ms"
      [ "$after" = "$expected" ] || { ok=0; line+=", then the index gives '$after', replay '$expected'"; }
      case "$hit" in *'"hit":true'*) ;; *) ok=0; line+=", then a recall did not hit: $hit" ;; esac
    else
      [ -z "$client" ] || stop_client
      stop_server
      ok=0
      line+="; no later rewrite went through"
    fi
    if [ "$ok" -eq 1 ]; then echo "$line: ok"; else echo "$line: FAIL"; status=1; fi
  done
done

[ $status -eq 0 ] && echo "kill: passed" || echo "kill: FAILED"
exit $status
