#!/usr/bin/env bash
# Static files over loopback: our static server against nginx, each loaded by wrk in this run.
# A 1 KiB and a 1 MiB file, keep-alive, 4 wrk threads, 64 connections, both servers with the same
# number of worker threads (KV_BENCH_WORKERS, default 4: nginx worker processes; for us a runtime
# of that many workers, whose connections run on as many shards, one thread each, while the
# shared workers only accept and sit idle). Targets: 70% of nginx's requests per
# second on the small file, 90% of its bytes per second on the large one (a miss is printed as
# BELOW TARGET; the script fails only when a server cannot be run or answers errors).
# Usage: static_server.sh BUILD_DIR   (the release build directory)
set -euo pipefail
bench_name=static_server.sh
server_target=bench_static_server
source "$(dirname "$0")/wrk_vs_nginx.bash"

mkdir -p "$work/site"
head -c 1024 /dev/urandom > "$work/site/small.bin"
head -c 1048576 /dev/urandom > "$work/site/large.bin"
chmod 755 "$work" "$work/site"   # nginx's workers run unprivileged
chmod 644 "$work/site/"*

nginx_port=$(free_port)
start_nginx "$nginx_port" "root $work/site;" "sendfile on; tcp_nopush on;"

kelvane_port=$(free_port)
"$server_bin" --serve "$work/site" "$kelvane_port" "$workers" > "$work/kelvane.out" &
kelvane_pid=$!
wait_port "$nginx_port"
wait_port "$kelvane_port"

# Prints "<requests/s> <bytes/s>" for one wrk run; refuses a run with non-2xx answers.
load() {
  local out
  out=$(wrk -t4 -c64 -d"$duration" "http://127.0.0.1:$1/$2")
  if echo "$out" | grep -q "Non-2xx"; then
    echo "static_server.sh: port $1 answered errors for /$2:" >&2; echo "$out" >&2; exit 1
  fi
  echo "$out" | awk '
    /Requests\/sec:/ { rps = $2 }
    /Transfer\/sec:/ {
      v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[A-Za-z]+$/, "", v)
      m = 1; if (unit == "KB") m = 1024; if (unit == "MB") m = 1048576; if (unit == "GB") m = 1073741824
      bps = v * m
    }
    END { printf "%.0f %.0f\n", rps, bps }'
}

report() {  # name metric ours theirs target_percent
  local pct
  pct=$(awk -v a="$3" -v b="$4" 'BEGIN { printf "%.1f", (b > 0 ? 100 * a / b : 0) }')
  local verdict=ok
  awk -v p="$pct" -v t="$5" 'BEGIN { exit !(p >= t) }' || verdict="BELOW TARGET"
  printf '%-10s %-12s kelvane %14s  nginx %14s  %6s%% (target %s%%) %s\n' "$1" "$2" "$3" "$4" "$pct" "$5" "$verdict"
}

echo "wrk -t4 -c64 -d$duration, keep-alive; $workers worker threads each"
read -r k_small_rps k_small_bps < <(load "$kelvane_port" small.bin)
read -r n_small_rps n_small_bps < <(load "$nginx_port" small.bin)
read -r k_large_rps k_large_bps < <(load "$kelvane_port" large.bin)
read -r n_large_rps n_large_bps < <(load "$nginx_port" large.bin)
report "1 KiB" "requests/s" "$k_small_rps" "$n_small_rps" 70
report "1 MiB" "bytes/s" "$k_large_bps" "$n_large_bps" 90
