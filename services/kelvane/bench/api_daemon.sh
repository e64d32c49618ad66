#!/usr/bin/env bash
# The REST API of the real daemon under load: `kelvane run --api-enabled` with 10 greeter services
# (the example's archive, fetched from the example's archive server), beside nginx answering the
# same bytes (the daemon's own answers to GET /livez and GET /api/services, saved once all the
# services run, served as files). Keep-alive, 64 connections, HTTP/1.1 by wrk (-t4) and cleartext
# HTTP/2 with prior knowledge by h2load (-t4, one stream per connection at a time); nginx with
# KV_BENCH_WORKERS worker processes (default 4), the daemon with its own runtime as it ships.
# Targets: /livez at least 50% of nginx's requests per second, GET /api/services at least 30%,
# and a p99 latency under 2 ms (a miss is printed as BELOW TARGET; the script fails only when a
# server cannot be run or answers errors). The daemon's thread count before and after the load
# is printed too. A missing h2load (Debian's nghttp2-client) skips the h2c rows.
# Usage: api_daemon.sh BUILD_DIR   (the release build directory)
set -euo pipefail
bench_name=api_daemon.sh
build=${1:-build/release}
bin_dir="$build/services/kelvane"
server_bin="$bin_dir/kelvane"
source "$(dirname "$0")/wrk_vs_nginx.bash"

for f in "$bin_dir/kelvane-logrelay" "$bin_dir/example/greeter" "$bin_dir/example/archive-server" \
         "$bin_dir/example/archives/greeter.tar.gz"; do
  [ -e "$f" ] || { echo "$bench_name: $f missing (build the release preset)"; exit 1; }
done
have_h2load=1
command -v h2load >/dev/null 2>&1 || have_h2load=0
services=10

# The archive server, then the daemon with its own data and cache directories.
mkdir -p "$work/archives" "$work/files"
cp "$bin_dir/example/archives/greeter.tar.gz" "$work/archives/"
coproc archives { exec "$bin_dir/example/archive-server" "$work/archives" 2>"$work/archives.log"; }
archive_pid=$archives_PID
read -r archive_url <&"${archives[0]}"
case "$archive_url" in http://127.0.0.1:*) ;; *) echo "$bench_name: no archive server"; exit 1 ;; esac

{
  echo 'version: "1"'
  echo "services:"
  for i in $(seq -w 1 "$services"); do
    cat <<SERVICE
  svc$i:
    type: binary
    label: Greeter $i
    source: "$archive_url/greeter.tar.gz"
    binary: bin/greeter
    port: $(free_port)
    args: ["{{ServicePort}}"]
    health_check:
      method: http
      endpoint: /health
      interval: 10s
SERVICE
  done
} > "$work/manifest.yaml"

api_port=$(free_port)
XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
  "$server_bin" run --api-enabled --api-port "$api_port" --manifest "$work/manifest.yaml" \
  > "$work/kelvane.log" 2>&1 &
kelvane_pid=$!
trap 'kill "$archive_pid" 2>/dev/null || true; cleanup' EXIT
wait_port "$api_port"

api() { python3 - "$api_port" "$1" <<'PY'
import sys, urllib.request
with urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}{sys.argv[2]}", timeout=5) as r:
    sys.stdout.buffer.write(r.read())
PY
}
running=0
for _ in $(seq 300); do
  running=$(api /api/services | python3 -c '
import json, sys
print(sum(1 for s in json.load(sys.stdin)["data"] if s["status"]["state"] == "Running"))')
  [ "$running" = "$services" ] && break
  sleep 0.1
done
if [ "$running" != "$services" ]; then
  echo "$bench_name: $running of $services services running after 30 s"; tail -20 "$work/kelvane.log"
  exit 1
fi
sleep 1  # the first health checks land in the markers
api /livez > "$work/files/livez"
api /api/services > "$work/files/services"
chmod 755 "$work" "$work/files"; chmod 644 "$work/files/"*   # nginx's workers run unprivileged

nginx_port=$(free_port)
nginx_h2_port=$(free_port)
start_nginx "$nginx_port" "
    listen 127.0.0.1:$nginx_h2_port http2;
    location = /livez { default_type \"text/plain; charset=utf-8\"; alias $work/files/livez; }
    location = /api/services { default_type application/json; alias $work/files/services; }"
wait_port "$nginx_port"
wait_port "$nginx_h2_port"

threads() { ls "/proc/$kelvane_pid/task" | wc -l; }

# Prints "<requests/s> <p99 in ms>" for one wrk run; refuses a run with non-2xx answers.
load_h1() {
  local out
  out=$(wrk -t4 -c64 -d"$duration" --latency "http://127.0.0.1:$1$2")
  if echo "$out" | grep -q "Non-2xx\|Socket errors"; then
    echo "$bench_name: port $1 answered errors for $2:" >&2; echo "$out" >&2; exit 1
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

# The same over h2c: h2load logs every request's duration (microseconds, third column).
load_h2() {
  local out log="$work/h2load.log"
  out=$(h2load -t4 -c64 -m1 -D"${duration%s}" --log-file="$log" "http://127.0.0.1:$1$2")
  if ! echo "$out" | grep -q "0 failed, 0 errored" || ! echo "$out" | grep -q "status codes: [0-9]* 2xx, 0 3xx, 0 4xx, 0 5xx"; then
    echo "$bench_name: port $1 answered errors for $2 over h2c:" >&2; echo "$out" >&2; exit 1
  fi
  local rps p99
  rps=$(echo "$out" | awk '/^finished in/ { for (i = 1; i <= NF; i++) if ($(i+1) == "req/s,") print $i }')
  p99=$(cut -f3 "$log" | sort -n | awk '{ v[NR] = $1 } END { i = int(NR * 0.99); if (i < 1) i = 1; printf "%.3f", v[i] / 1000 }')
  rm -f "$log"
  printf '%.0f %s\n' "$rps" "$p99"
}

report() {  # name ours_rps ours_p99 nginx_rps nginx_p99 target_percent
  local pct verdict=ok
  pct=$(awk -v a="$2" -v b="$4" 'BEGIN { printf "%.1f", (b > 0 ? 100 * a / b : 0) }')
  awk -v p="$pct" -v t="$6" 'BEGIN { exit !(p >= t) }' || verdict="BELOW TARGET"
  awk -v l="$3" 'BEGIN { exit !(l < 2) }' || verdict="BELOW TARGET"
  printf '%-22s kelvane %9s req/s p99 %7s ms  nginx %9s req/s p99 %7s ms  %6s%% (target %s%%, p99 < 2 ms) %s\n' \
    "$1" "$2" "$3" "$4" "$5" "$pct" "$6" "$verdict"
}

echo "kelvane run with $services services; nginx $workers workers; 64 connections, $duration each"
echo "kelvane threads at idle: $(threads)"
for row in "/livez 50" "/api/services 30"; do
  read -r path target <<< "$row"
  read -r k_rps k_p99 < <(load_h1 "$api_port" "$path")
  read -r n_rps n_p99 < <(load_h1 "$nginx_port" "$path")
  report "HTTP/1.1 $path" "$k_rps" "$k_p99" "$n_rps" "$n_p99" "$target"
  if [ "$have_h2load" = 1 ]; then
    read -r k_rps k_p99 < <(load_h2 "$api_port" "$path")
    read -r n_rps n_p99 < <(load_h2 "$nginx_h2_port" "$path")
    report "h2c $path" "$k_rps" "$k_p99" "$n_rps" "$n_p99" "$target"
  fi
done
[ "$have_h2load" = 1 ] || echo "h2load (nghttp2-client) is not installed; h2c skipped"
echo "kelvane threads after the load: $(threads)"
