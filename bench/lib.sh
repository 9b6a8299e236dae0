# Shared by the server benchmarks (serve.bench.sh, serve.soak.sh, the hub's); sourced,
# not run. The caller sets `orvex` (the binary) first.
#
# serve_scratch: a throwaway tree in $scratch (work, home; the data directory
#   $scratch/data), entered, with HOME, ORVEX_DIR and the mock backend set and
#   the server's own variables cleared.
# start_server LABEL: `orvex serve --port 0` on $ORVEX_DIR, in the background;
#   waits for its banner (SERVE_START_SECONDS, 5) and sets $server (its pid)
#   and $url. On failure says "LABEL: server did not start" with the banner
#   and exits 1.
# stop_server: stops the server started last, if any.
# serve_cleanup: stop_server, then removes $scratch (for the caller's trap).

# stop_pid PID: stops a process the caller started in the background, if any.
# bench_schema, bench_state: the schema and the ticket the server benchmarks
#   decide and recall.
# free_port: a TCP port free on 127.0.0.1 at the time of asking.
# wrk_measure SCRIPT URL [CONNECTIONS]: wrk's requests per second, p50 and
#   p99 (milliseconds) of a run of $seconds on CONNECTIONS (16) keep-alive
#   connections, as "rps p50 p99" (the hub benchmarks).
# wrk_post_script FILE KEY BODY: a wrk script POSTing the JSON BODY with the
#   bearer KEY.
# to_ms VALUE: one of wrk's latencies ("812.00us", "1.20ms", "2.01s") in ms.

server=""
scratch=""
bench_schema='{"id":"support.route","version":1,"questions":{"queue":{"type":"choice","options":["billing","technical","sales"]}},"redaction":{"drop":["ticket_id"],"mask":["email"]}}'
bench_state='{"ticket_id":"T-1042","email":"ann@example.com","subject":"refund for a double charge","plan":"pro"}'

stop_pid() {
  if [ -n "$1" ]; then
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wrk_measure() {
  local out rps p50 p99
  out=$(wrk -t2 -c"${3:-16}" -d"${seconds}s" --latency -s "$1" "$2")
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  echo "$rps $(to_ms "$p50") $(to_ms "$p99")"
}
wrk_post_script() {
  cat >"$1" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $2"
wrk.body = '$3'
LUA
}
to_ms() { awk -v v="$1" 'BEGIN { n=v+0; if (v ~ /us$/) n/=1000; else if (v ~ /ms$/) n=n; else if (v ~ /s$/) n*=1000; printf "%.3f", n }'; }

serve_scratch() {
  scratch=$(mktemp -d)
  mkdir -p "$scratch/work" "$scratch/home"
  cd "$scratch/work"
  export HOME="$scratch/home" ORVEX_DIR="$scratch/data" ORVEX_BACKEND=mock
  unset ORVEX_SERVE_TOKEN ORVEX_PORT ORVEX_HOST
}

start_server() {
  local label=$1
  # Port 0: the banner tells which port was bound.
  "$orvex" serve --port 0 >"$scratch/banner" 2>&1 &
  server=$!
  for _ in $(seq $((${SERVE_START_SECONDS:-5} * 20))); do
    grep -q '^orvex serving on' "$scratch/banner" && break
    sleep 0.05
  done
  url=$(sed -n 's/^orvex serving on //p' "$scratch/banner")
  [ -n "$url" ] || { echo "$label: server did not start"; cat "$scratch/banner"; exit 1; }
}

stop_server() {
  stop_pid "$server"
  server=""
}

serve_cleanup() {
  stop_server
  [ -z "$scratch" ] || rm -rf "$scratch"
}
