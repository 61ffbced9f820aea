#!/usr/bin/env bash
# The local agent API beside nginx serving a small static file on loopback
# with "Connection: close" answered, both driven by one load client
# (bench/agent_api_load): requests per second and p50/p99 latency of GET
# /health with 1, 8 and 64 concurrent clients, one request per connection,
# alternated pairs of runs, medians of the pairs' ratios. Then the job
# queue's cost per job beside the store's commits alone at 10, 100 and 1,000
# jobs, and its synced writes per job counted with strace
# (bench/agent_api_queue_bench).
#   bench/agent_api_bench.sh <build dir>
# Both servers are held to the same processors (taskset): two of those this
# bench may use when it may use four or more, and the load client to the
# rest, so that it takes no processor time from either server; with fewer,
# all three share them. BENCH_SERVER_CPUS and BENCH_LOAD_CPUS (taskset lists)
# change that. nginx runs as this user from a configuration in the bench's
# temporary folder, with one worker process for each processor the servers
# are given (our API serves from as many event loops); NGINX_WORKERS changes
# that. Every port comes from the bench's range (BENCH_PORT_BASE,
# bench/lib.sh), never the agent API's default one. Needs
# `./scripts/install-deps --bench`.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
BUILD=${1:-build}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-agent-api-bench-XXXXXX")
pid=
nginx_pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

wait_for_port() {
  for _ in $(seq 200); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $1), 0.2).close()" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || { echo "nginx is missing: ./scripts/install-deps --bench" >&2; exit 1; }

api_port=$(bench_port 0)
web_port=$(bench_port 1)
nginx_port=$(bench_port 2)
read -r default_server_cpus default_load_cpus < <(python3 -c '
import os
cpus = sorted(os.sched_getaffinity(0))
servers, load = (cpus[:2], cpus[2:]) if len(cpus) >= 4 else (cpus, cpus)
print(",".join(map(str, servers)), ",".join(map(str, load)))')
server_cpus=${BENCH_SERVER_CPUS:-$default_server_cpus}
load_cpus=${BENCH_LOAD_CPUS:-$default_load_cpus}
server_cpu_count=$(taskset -c "$server_cpus" nproc)
workers=${NGINX_WORKERS:-$server_cpu_count}
LOCALAPPDATA="$WORK/data" TARVO_AGENT_API_PORT="$api_port" taskset -c "$server_cpus" "$BUILD/tarvo" --web --port "$web_port" > "$WORK/out.txt" 2> "$WORK/err.txt" &
pid=$!
wait_for_port "$api_port" || { echo "the agent API did not start" >&2; cat "$WORK/err.txt" >&2; exit 1; }

# nginx answers the very bytes of our health answer's body.
mkdir -p "$WORK/nginx/root"
curl -s "http://127.0.0.1:$api_port/health" > "$WORK/nginx/root/health"
[ -s "$WORK/nginx/root/health" ] || { echo "the agent API did not answer /health" >&2; exit 1; }
curl -s "http://127.0.0.1:$api_port/status" > "$WORK/nginx/root/status"
[ -s "$WORK/nginx/root/status" ] || { echo "the agent API did not answer /status" >&2; exit 1; }
user_line=
if [ "$(id -u)" -eq 0 ]; then user_line="user root;"; fi
cat > "$WORK/nginx/nginx.conf" <<CONF
$user_line
worker_processes $workers;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/tmp-body;
  proxy_temp_path $WORK/nginx/tmp-proxy;
  fastcgi_temp_path $WORK/nginx/tmp-fastcgi;
  uwsgi_temp_path $WORK/nginx/tmp-uwsgi;
  scgi_temp_path $WORK/nginx/tmp-scgi;
  keepalive_timeout 0;
  server {
    listen 127.0.0.1:$nginx_port;
    root $WORK/nginx/root;
    location = /health { default_type "application/json; charset=utf-8"; }
    location = /status { default_type "application/json; charset=utf-8"; }
  }
}
CONF
taskset -c "$server_cpus" "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" 2> "$WORK/nginx/stderr.txt" &
nginx_pid=$!
wait_for_port "$nginx_port" || { echo "nginx did not start" >&2; cat "$WORK/nginx/stderr.txt" "$WORK/nginx/error.log" >&2; exit 1; }

# Each server's processor time per request too: nginx's is its workers'.
for _ in $(seq 100); do [ "$(pgrep -c -P "$nginx_pid")" -ge "$workers" ] && break; sleep 0.05; done
export BENCH_OURS_PIDS="$pid" BENCH_PEER_PIDS="$(pgrep -P "$nginx_pid" | tr '\n' ' ')"
echo "== agent API (127.0.0.1:$api_port) against nginx (127.0.0.1:$nginx_port, $workers workers), both on processors $server_cpus ($server_cpu_count: as many event loops); the load client on $load_cpus"
# The target: at least 0.9 of nginx's throughput at 64 clients.
taskset -c "$load_cpus" "$BUILD/bench/agent_api_load" "$api_port" "$nginx_port" /health 3200 nginx 0.9
# A route a worker answers: the status is built afresh for each request
# (the context, the folders it names, the tools' last known state), beside
# nginx sending the same bytes from a file.
echo "-- GET /status, answered by a worker (built for each request) against the same bytes from nginx"
taskset -c "$load_cpus" "$BUILD/bench/agent_api_load" "$api_port" "$nginx_port" /status 3200 nginx
kill "$pid"; wait "$pid" 2>/dev/null || true; pid=
kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; nginx_pid=

echo "== job queue"
mkdir -p "$WORK/queue"
"$BUILD/bench/agent_api_queue_bench" "$WORK/queue"
# Synced writes per job, counted by the kernel's view of one queue run of
# each size on a store made beforehand: the floor is the two synced commits a
# job needs (its insert and its end; the claim between them is not synced on
# its own).
if command -v strace >/dev/null 2>&1; then
  for jobs in 10 100 1000; do
    mkdir -p "$WORK/counted-$jobs"
    "$BUILD/bench/agent_api_queue_bench" "$WORK/counted-$jobs" --prepare
    strace -f -c -e trace=fsync,fdatasync -o "$WORK/syncs-$jobs.txt" \
      "$BUILD/bench/agent_api_queue_bench" "$WORK/counted-$jobs" --queue "$jobs" >/dev/null
    syncs=$(awk '$NF == "fsync" || $NF == "fdatasync" { n += $4 } END { print n + 0 }' "$WORK/syncs-$jobs.txt")
    awk -v n="$syncs" -v j="$jobs" \
      'BEGIN { printf "  %5d jobs: synced writes per job %.2f (floor 2: its synced commits; ratio %.2fx)\n", j, n / j, n / (2 * j) }'
  done
fi
