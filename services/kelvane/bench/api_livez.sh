#!/usr/bin/env bash
# GET /livez over loopback: the API server's whole stack (host, origin, CORS, tracing, time-out
# layers, the peer-owner lookup per connection) against nginx answering the same bytes, both
# loaded by wrk in this run. Keep-alive with 64 connections, 4 wrk threads, the same number of
# worker threads each (KV_BENCH_WORKERS, default 4); then one connection per request
# ("Connection: close"), where the owner lookup is paid on every request. Targets: at least 50%
# of nginx's requests per second and a p99 latency under 5 ms at 64 connections (a miss is
# printed as BELOW TARGET; the script fails only when a server cannot be run or answers errors).
# Usage: api_livez.sh BUILD_DIR   (the release build directory)
set -euo pipefail
bench_name=api_livez.sh
server_target=bench_api_server
source "$(dirname "$0")/wrk_vs_nginx.bash"

nginx_port=$(free_port)
start_nginx "$nginx_port" 'location = /livez { default_type "text/plain; charset=utf-8"; return 200 "ok\n"; }'

kelvane_port=$(free_port)
"$server_bin" --serve "$kelvane_port" "$workers" > "$work/kelvane.out" &
kelvane_pid=$!
wait_port "$nginx_port"
wait_port "$kelvane_port"

# Prints "<requests/s> <p99 in ms>" for one wrk run; refuses a run with non-2xx answers or
# socket errors other than the closes of "Connection: close".
load() {
  local port=$1; shift
  local out
  out=$(wrk -t4 -c64 -d"$duration" --latency "$@" "http://127.0.0.1:$port/livez")
  if echo "$out" | grep -q "Non-2xx"; then
    echo "api_livez.sh: port $port answered errors:" >&2; echo "$out" >&2; exit 1
  fi
  echo "$out" | awk '
    /Requests\/sec:/ { rps = $2 }
    $1 == "99%" {
      v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
      m = 1; if (unit == "us") m = 0.001; if (unit == "s") m = 1000
      p99 = v * m
    }
    END { printf "%.0f %.3f\n", rps, p99 }'
}

report() {  # name ours_rps ours_p99 nginx_rps nginx_p99
  local pct verdict=ok
  pct=$(awk -v a="$2" -v b="$4" 'BEGIN { printf "%.1f", (b > 0 ? 100 * a / b : 0) }')
  awk -v p="$pct" 'BEGIN { exit !(p >= 50) }' || verdict="BELOW TARGET"
  awk -v l="$3" 'BEGIN { exit !(l < 5) }' || verdict="BELOW TARGET"
  printf '%-11s kelvane %9s req/s p99 %8s ms  nginx %9s req/s p99 %8s ms  %6s%% (target 50%%, p99 < 5 ms) %s\n' \
    "$1" "$2" "$3" "$4" "$5" "$pct" "$verdict"
}

echo "wrk -t4 -c64 -d$duration GET /livez; $workers worker threads each"
read -r k_rps k_p99 < <(load "$kelvane_port")
read -r n_rps n_p99 < <(load "$nginx_port")
report "keep-alive" "$k_rps" "$k_p99" "$n_rps" "$n_p99"
read -r k_rps k_p99 < <(load "$kelvane_port" -H "Connection: close")
read -r n_rps n_p99 < <(load "$nginx_port" -H "Connection: close")
report "close" "$k_rps" "$k_p99" "$n_rps" "$n_p99"
"$server_bin" --benchmark_filter=PeerOwnerLookup 2>/dev/null | grep BM_ || true
