#!/usr/bin/env bash
# The local agent API beside the web host's own server, both in one running
# `tarvo --web`: requests per second and p99 latency of GET /health with 1, 8
# and 64 concurrent clients (bench/agent_api_load); then the job queue's cost
# per job beside the store statements alone (bench/agent_api_queue_bench).
#   bench/agent_api_bench.sh <build dir>
set -euo pipefail
BUILD=${1:-build}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-agent-api-bench-XXXXXX")
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

api_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
LOCALAPPDATA="$WORK/data" TARVO_AGENT_API_PORT="$api_port" "$BUILD/tarvo" --web --port 0 > "$WORK/out.txt" 2> "$WORK/err.txt" &
pid=$!
for _ in $(seq 200); do
  grep -q "Tarvo web host" "$WORK/out.txt" 2>/dev/null && break
  sleep 0.05
done
web_port=$(sed -n 's|^Tarvo web host: http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$WORK/out.txt")
[ -n "$web_port" ] || { echo "the web host did not start" >&2; cat "$WORK/err.txt" >&2; exit 1; }
for _ in $(seq 200); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $api_port), 0.2).close()" 2>/dev/null && break
  sleep 0.05
done

echo "== agent API (127.0.0.1:$api_port) against the web host's server (127.0.0.1:$web_port)"
"$BUILD/bench/agent_api_load" "$api_port" "$web_port" /health
kill "$pid"; wait "$pid" 2>/dev/null || true; pid=

echo "== job queue"
mkdir -p "$WORK/queue"
"$BUILD/bench/agent_api_queue_bench" "$WORK/queue"
# Synced writes per job, counted by the kernel's view of one queue run (300
# jobs): the floor is the three commits a job needs.
if command -v strace >/dev/null 2>&1; then
  mkdir -p "$WORK/counted"
  strace -f -c -e trace=fsync,fdatasync -o "$WORK/syncs.txt" "$BUILD/bench/agent_api_queue_bench" "$WORK/counted" --queue >/dev/null
  syncs=$(awk '$NF == "fsync" || $NF == "fdatasync" { n += $4 } END { print n + 0 }' "$WORK/syncs.txt")
  awk -v n="$syncs" 'BEGIN { printf "  synced writes per job: %.1f (floor 3: its commits; ratio %.2fx)\n", n / 300, n / 900 }'
fi
