#!/usr/bin/env bash
# Throughput of download_resource_resumable on a 500 MB package from a
# loopback server, against curl -o in the same run, and the cost of resuming
# at 90 %. Usage: bench/download_bench.sh   (needs a built tree: make build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build}
SIZE_MB=${SIZE_MB:-500}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/download-bench-XXXXXX")
SERVER_PID=
cleanup() { [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null; rm -rf "$WORK"; }
trap cleanup EXIT

DRIVER="$BUILD/bench/download_driver"
[ -x "$DRIVER" ] || { echo "download_bench: build the tree first ($DRIVER)" >&2; exit 1; }

head -c $((SIZE_MB * 1000 * 1000)) /dev/urandom > "$WORK/pkg.zip"
DIGEST=$(sha256sum "$WORK/pkg.zip" | cut -d' ' -f1)

# A threaded loopback server with ranges and an ETag.
python3 - "$WORK" > "$WORK/port" <<'PY' &
import http.server, os, sys, socketserver
root = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        path = os.path.join(root, "pkg.zip")
        size = os.path.getsize(path)
        first = 0
        rng = self.headers.get("Range")
        if rng and rng.startswith("bytes=") and self.headers.get("If-Range") == '"bench"':
            first = int(rng[6:].split("-")[0])
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {first}-{size - 1}/{size}")
        else:
            self.send_response(200)
        self.send_header("Content-Length", str(size - first))
        self.send_header("ETag", '"bench"')
        self.end_headers()
        with open(path, "rb") as f:
            f.seek(first)
            while chunk := f.read(1 << 20):
                self.wfile.write(chunk)
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
SERVER_PID=$!
for _ in $(seq 50); do [ -s "$WORK/port" ] && break; sleep 0.1; done
URL="http://127.0.0.1:$(cat "$WORK/port")/pkg.zip"
cat "$WORK/pkg.zip" > /dev/null

now() { date +%s.%N; }
t0=$(now); curl -s -o "$WORK/curl.zip" "$URL"; t1=$(now)
read -r path ours < <("$DRIVER" "$URL" "$DIGEST" "$WORK/cache")
cmp -s "$path" "$WORK/pkg.zip" || { echo "download_bench: downloaded file differs" >&2; exit 1; }

# Resume at 90 %: a part file and the resume state it would have left.
id=$(printf '%s' "$URL" | sha256sum | cut -d' ' -f1)
rm -f "$path"
head -c $((SIZE_MB * 1000 * 1000 * 9 / 10)) "$WORK/pkg.zip" > "$WORK/cache/$id.part"
printf '{"validator":"\\"bench\\"","use_etag":true,"total_bytes":%d}' $((SIZE_MB * 1000 * 1000)) \
  > "$WORK/cache/$id.resume.json"
read -r path resumed < <("$DRIVER" "$URL" "$DIGEST" "$WORK/cache")
cmp -s "$path" "$WORK/pkg.zip" || { echo "download_bench: resumed file differs" >&2; exit 1; }

awk -v a="$t0" -v b="$t1" -v ours="$ours" -v resumed="$resumed" -v mb="$SIZE_MB" 'BEGIN {
    curl = b - a
    printf "curl -o         %.2f s (%.0f MB/s)\n", curl, mb / curl
    printf "ours (+sha256)  %.2f s (%.0f MB/s)\n", ours, mb / ours
    printf "ratio           %.2f (ours / curl)\n", ours / curl
    printf "resume at 90%%   %.2f s (hashes the whole file again)\n", resumed
}'
