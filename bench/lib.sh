# Shared by bench/load and bench/compare: reference servers, load clients
# and their figures. Source it after setting `work` (a scratch directory).

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

wait_for_port() {  # <port>
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.1
  done
  echo "bench: nothing answers on port $1" >&2
  return 1
}

to_ms() {  # wrk's "1.23ms", "456.00us" or "1.02s" in milliseconds
  case "$1" in
    *us) awk -v v="${1%us}" 'BEGIN {printf "%.3f", v / 1000}' ;;
    *ms) awk -v v="${1%ms}" 'BEGIN {printf "%.3f", v}' ;;
    *s) awk -v v="${1%s}" 'BEGIN {printf "%.3f", v * 1000}' ;;
    *) echo "$1" ;;
  esac
}

# start_nginx <cpu list or ""> <h1 port> <h2c port> <root> [content type] [extra http directives]:
# one worker, the files of <root>; sets nginx_master and nginx_worker.
start_nginx() {
  local cpus=$1 h1_port=$2 h2_port=$3 www=$4 type=${5:-text/plain} extra=${6-}
  mkdir -p "$work/nginx"
  # The worker drops root for an unprivileged user that must read the files.
  chmod 755 "$work" "$www"
  chmod 644 "$www"/*
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
master_process on;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 100000000;
  keepalive_timeout 75s;
  http2_max_requests 100000000;
  default_type "$type";
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  $extra
  server {
    listen 127.0.0.1:$h1_port;
    listen 127.0.0.1:$h2_port http2;
    root $www;
  }
}
CONF
  ${cpus:+taskset -c "$cpus"} nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>"$work/nginx/stderr" &
  nginx_master=$!
  pids+=("$nginx_master")
  wait_for_port "$h1_port"
  nginx_worker=$(pgrep -P "$nginx_master" | head -n 1)
}

# cpu_ms <pid>: the processor time (user and system, all threads) the process has used so far, in ms
cpu_ms() { awk -v hz="$(getconf CLK_TCK)" '{sub(/^.*\) /, ""); print ($12 + $13) * 1000 / hz}' "/proc/$1/stat"; }

# run_wrk <cpu list or ""> <connections> <seconds> <url> -> "<req/s> <p50 ms> <p99 ms> <requests>"
run_wrk() {
  local cpus=$1 connections=$2 seconds=$3 url=$4
  ${cpus:+taskset -c "$cpus"} wrk -t1 -c"$connections" -d"${seconds}s" --latency "$url" >"$work/wrk.out"
  if grep -q 'Non-2xx\|Socket errors' "$work/wrk.out"; then
    echo "bench: errors against $url:" >&2
    grep 'Non-2xx\|Socket errors' "$work/wrk.out" >&2
  fi
  local rps p50 p99 count
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")
  p50=$(awk '$1 == "50%" {print $2}' "$work/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.out")
  count=$(awk '/requests in/ {print $1}' "$work/wrk.out")
  echo "$rps $(to_ms "$p50") $(to_ms "$p99") $count"
}

# run_h2load <cpu list or ""> <connections> <streams> <seconds> <url> -> "<req/s> <p50 ms> <p99 ms> <requests>",
# latencies from h2load's per-request log
run_h2load() {
  local cpus=$1 connections=$2 streams=$3 seconds=$4 url=$5
  rm -f "$work/h2load.log"
  ${cpus:+taskset -c "$cpus"} h2load -c"$connections" -m"$streams" -D"$seconds" \
    --log-file="$work/h2load.log" "$url" >"$work/h2load.out" 2>&1
  if ! grep -q ' 0 failed, 0 errored' "$work/h2load.out"; then
    echo "bench: errors against $url:" >&2
    grep '^requests:' "$work/h2load.out" >&2
  fi
  local rps
  rps=$(awk '/^finished in/ {for (i = 1; i <= NF; i++) if ($i ~ /req\/s/) {v = $(i - 1); gsub(",", "", v); print v}}' \
    "$work/h2load.out")
  # Log lines: start time, status, latency in microseconds.
  cut -f3 "$work/h2load.log" | sort -n >"$work/latencies"
  local count p50 p99
  count=$(wc -l <"$work/latencies")
  p50=$(sed -n "$(((count + 1) / 2))p" "$work/latencies")
  p99=$(sed -n "$(((count * 99 + 99) / 100))p" "$work/latencies")
  echo "$rps $(awk -v v="$p50" 'BEGIN {printf "%.3f", v / 1000}') $(awk -v v="$p99" 'BEGIN {printf "%.3f", v / 1000}') $count"
}
