#!/usr/bin/env bash
# Soak run of `orvex serve` (not part of `make bench` or CI; run it with
# `make soak`): SOAK_SECONDS (60) of mixed POST /decide, POST /recall and
# GET /stats from wrk, while `orvex decide` commands add decisions to the same
# data directory and the ledger rewrites itself again and again. Afterwards:
# - every decision that any writer stored (the server's answers and the
#   commands' --json output name their fingerprints) is in ledger.log;
# - the server never answered 500 (nor anything but 200);
# - its memory is flat after warm-up: resident size sampled every second, the
#   last sample against the first after SOAK_WARMUP seconds (15).
# Usage: bench/serve.soak.sh <build dir>
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
orvex="$build/orvex"
seconds=${SOAK_SECONDS:-60}
warmup=${SOAK_WARMUP:-15}
states=${SOAK_STATES:-2000}

command -v wrk >/dev/null || { echo "soak: wrk not installed"; exit 2; }
. "$(dirname "$0")/lib.sh"

writer=""
sampler=""
cleanup() {
  for pid in $sampler $writer; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  serve_cleanup
}
trap cleanup EXIT

serve_scratch
echo '[{"id":"support.route","version":1,"questions":{"queue":{"type":"choice","options":["billing","technical","sales"]}},"redaction":{"drop":["ticket_id"],"mask":["email"]}}]' > orvex.schemas.json

start_server soak

# wrk: per connection, decide on one of $states tickets (a miss the first time,
# a hit after), recall another, and now and then ask for the statistics.
# Every answer's status is counted; every fingerprint a decide answered is
# written to a file per thread.
cat >"$scratch/mixed.lua" <<LUA
local threads = {}
local counter = 0
function setup(thread)
  counter = counter + 1
  thread:set("id", counter)
  table.insert(threads, thread)
end
function init(args)
  statuses = {}
  n = 0
  fingerprints = io.open("$scratch/fingerprints." .. id, "w")
end
local kinds = {}
function request()
  n = n + 1
  local ticket = (n * 7919 + id * 104729) % $states
  local body = '{"schema":"support.route","state":{"ticket_id":"T-' .. n ..
               '","subject":"question number ' .. ticket .. '"}}'
  local which = n % 10
  if which < 5 then
    table.insert(kinds, "decide")
    return wrk.format("POST", "/decide", {["Content-Type"] = "application/json"}, body)
  elseif which < 9 then
    table.insert(kinds, "recall")
    return wrk.format("POST", "/recall", {["Content-Type"] = "application/json"}, body)
  end
  table.insert(kinds, "stats")
  return wrk.format("GET", "/stats")
end
function response(status, headers, body)
  statuses[status] = (statuses[status] or 0) + 1
  local kind = table.remove(kinds, 1)
  if kind == "decide" and status == 200 then
    local fpr = string.match(body, '"fingerprint":"(%x+)"')
    if fpr then fingerprints:write(fpr, "\n") end
  end
end
function done(summary, latency, requests)
  local total, other = 0, 0
  for _, thread in ipairs(threads) do
    local counts = thread:get("statuses")
    for status, count in pairs(counts) do
      total = total + count
      if status ~= 200 then
        other = other + count
        io.write(string.format("soak: status %d answered %d times\n", status, count))
      end
    end
  end
  io.write(string.format("soak: answers %d, other than 200: %d\n", total, other))
end
LUA

# A second writer: a decide command five times a second, each a new decision
# (few enough that the index they add leaves the memory figure to the server).
(
  i=0
  while :; do
    i=$((i + 1))
    echo "{\"subject\":\"command decision $i\"}" |
      "$orvex" decide --schema support.route --state - --json >>"$scratch/command.out" 2>>"$scratch/command.err" || true
    sleep 0.2
  done
) &
writer=$!

# Resident size of the server, once a second.
(
  while kill -0 "$server" 2>/dev/null; do
    awk '/^VmRSS:/ {print $2}' "/proc/$server/status" >>"$scratch/rss" 2>/dev/null || true
    sleep 1
  done
) &
sampler=$!

# One connection per thread: wrk pipelines nothing, so the order of requests
# and answers on a connection is the order kept in `kinds` above.
wrk -t2 -c2 -d"${seconds}s" -s "$scratch/mixed.lua" "$url" >"$scratch/wrk.out" 2>&1 || true
kill "$writer" 2>/dev/null || true
wait "$writer" 2>/dev/null || true
writer=""

status=0
grep '^soak:' "$scratch/wrk.out" || { echo "soak: wrk failed"; cat "$scratch/wrk.out"; status=1; }
rate=$(awk '/^Requests\/sec:/ {print $2}' "$scratch/wrk.out")
grep -q 'other than 200: 0$' "$scratch/wrk.out" || status=1

# Every stored decision is in the ledger. Lines may have been rewritten, so
# the file is read after the last writer stopped, through its put lines.
grep -ho '"fingerprint":"[0-9a-f]*"' "$scratch/command.out" | cut -d'"' -f4 >"$scratch/stored" || true
cat "$scratch"/fingerprints.* >>"$scratch/stored"
sort -u "$scratch/stored" -o "$scratch/stored"
grep -o '"t":"put","r":{"fingerprint":"[0-9a-f]*"' "$ORVEX_DIR/ledger.log" | cut -d'"' -f10 | sort -u >"$scratch/held"
missing=$(comm -23 "$scratch/stored" "$scratch/held" | wc -l)
commands=$(grep -c fingerprint "$scratch/command.out" || true)
rewrites=$(head -c 20 "$ORVEX_DIR/ledger.log")
echo "soak: $(wc -l <"$scratch/stored") decisions stored ($commands by commands, the rest by the server), $missing missing from the ledger"
case "$rewrites" in '{"t":"counters"'*) echo "soak: the ledger was rewritten (its first line is a counters line)" ;;
  *) echo "soak: the ledger was never rewritten"; status=1 ;; esac
[ "$missing" -eq 0 ] || status=1
if [ -s "$scratch/command.err" ]; then
  echo "soak: the command writer reported: $(sort -u "$scratch/command.err" | head -3)"
fi

# Memory after warm-up: first and last samples, and the largest.
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
sampler=""
awk -v warmup="$warmup" -v rate="$rate" '
  NR == warmup { first = $1 }
  NR >= warmup { last = $1; if ($1 > most) most = $1 }
  END {
    printf "soak: %s req/s; server RSS after warm-up %d KiB, at the end %d KiB (x%.3f), at most %d KiB\n",
           rate, first, last, last / first, most
    if (last > first * 1.10) { print "soak: memory grew after warm-up"; exit 1 }
  }' "$scratch/rss" || status=1

[ $status -eq 0 ] && echo "soak: passed" || echo "soak: FAILED"
exit $status
