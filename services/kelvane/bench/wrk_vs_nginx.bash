# Shared set-up of the benchmark scripts that load one of our servers and nginx with wrk in one
# run. Sourced (not run: bench/run-all runs only *.sh) after `set -euo pipefail` with
#   bench_name=static_server.sh; server_target=bench_static_server; source wrk_vs_nginx.bash
# (or with server_bin set to the program itself in place of server_target).
# Gives: build, server_bin, workers (KV_BENCH_WORKERS, default 4), duration (KV_BENCH_DURATION,
# default 10s), nginx_bin, work (a temporary directory with nginx/ in it, removed at exit, with
# both servers), free_port, wait_port PORT, and start_nginx PORT SERVER_BLOCK_BODY [HTTP_LINES],
# which runs nginx with that many worker processes until exit. The caller starts its own server
# and records its pid in kelvane_pid. A missing nginx or wrk skips the script (exit 0).
build=${1:-build/release}
server_bin=${server_bin:-"$build/services/kelvane/bench/$server_target"}
workers=${KV_BENCH_WORKERS:-4}
duration=${KV_BENCH_DURATION:-10s}

for tool in nginx wrk; do
  if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ]; then
    echo "$bench_name: $tool is not installed; skipped"; exit 0
  fi
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$server_bin" ] || { echo "$bench_name: $server_bin missing (build the release preset)"; exit 1; }

work=$(mktemp -d)
nginx_pid=""
kelvane_pid=""
cleanup() {
  [ -n "$kelvane_pid" ] && kill "$kelvane_pid" 2>/dev/null && wait "$kelvane_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/nginx"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "$bench_name: nothing listens on port $1"; exit 1
}

start_nginx() {  # port server_block_body [extra http lines]
  cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  ${3:-}
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$1;
    $2
  }
}
CONF
  "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
}
