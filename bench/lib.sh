# Shared by the server benchmarks (serve.bench.sh, serve.soak.sh); sourced,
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

server=""
scratch=""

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
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    server=""
  fi
}

serve_cleanup() {
  stop_server
  [ -z "$scratch" ] || rm -rf "$scratch"
}
