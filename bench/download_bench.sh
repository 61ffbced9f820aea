#!/usr/bin/env bash
# Throughput of download_resource_resumable (with its SHA-256 check) on a
# 500 MB package from a loopback server, against curl -o followed by an fsync
# of the file (our downloader syncs the file before it verifies it), and the
# cost of resuming at 90 % against curl -C - on the same part file.
# Usage: bench/download_bench.sh   (needs a built tree: make build)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
BUILD=${BUILD_DIR:-build}
SIZE_MB=${SIZE_MB:-500}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/download-bench-XXXXXX")
SERVER_PID=
cleanup() { [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null; rm -rf "$WORK"; }
trap cleanup EXIT

DRIVER="$BUILD/bench/download_driver"
[ -x "$DRIVER" ] || { echo "download_bench: build the tree first ($DRIVER)" >&2; exit 1; }
command -v curl >/dev/null || { echo "download_bench: curl missing" >&2; exit 1; }

SIZE=$((SIZE_MB * 1000 * 1000))
KEPT=$((SIZE * 9 / 10))
head -c "$SIZE" /dev/urandom > "$WORK/pkg.zip"
DIGEST=$(sha256sum "$WORK/pkg.zip" | cut -d' ' -f1)

# A threaded loopback server with ranges and an ETag; a range is served when
# If-Range is absent (curl -C -) or matches.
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
        if_range = self.headers.get("If-Range")
        if rng and rng.startswith("bytes=") and if_range in (None, '"bench"'):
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
[ -s "$WORK/port" ] || { echo "download_bench: the loopback server did not start" >&2; exit 1; }
URL="http://127.0.0.1:$(cat "$WORK/port")/pkg.zip"
cat "$WORK/pkg.zip" > /dev/null
ID=$(printf '%s' "$URL" | sha256sum | cut -d' ' -f1)
CACHE="$WORK/cache"

ours_prep() { rm -rf "$CACHE"; sync; }
ours_run() { "$DRIVER" "$URL" "$DIGEST" "$CACHE" > /dev/null; }
curl_prep() { rm -f "$WORK/curl.zip"; sync; }
curl_run() { curl -sf -o "$WORK/curl.zip" "$URL" && sync "$WORK/curl.zip"; }
bench_pair ours curl
cmp -s "$CACHE/$ID.zip" "$WORK/pkg.zip" || { echo "download_bench: downloaded file differs" >&2; exit 1; }
cmp -s "$WORK/curl.zip" "$WORK/pkg.zip" || { echo "download_bench: curl's file differs" >&2; exit 1; }
bench_report "download ${SIZE_MB} MB (+sha256)" "curl -o + fsync"

# Resume at 90 %: the part file and the resume state an interrupted run leaves.
resumed_prep() {
  rm -rf "$CACHE"; mkdir -p "$CACHE"
  head -c "$KEPT" "$WORK/pkg.zip" > "$CACHE/$ID.part"
  printf '{"validator":"\\"bench\\"","use_etag":true,"total_bytes":%d}' "$SIZE" > "$CACHE/$ID.resume.json"
  sync
}
resumed_run() { ours_run; }
curl_resume_prep() { head -c "$KEPT" "$WORK/pkg.zip" > "$WORK/curl.zip"; sync; }
curl_resume_run() { curl -sf -C - -o "$WORK/curl.zip" "$URL" && sync "$WORK/curl.zip"; }
bench_pair resumed curl_resume
cmp -s "$CACHE/$ID.zip" "$WORK/pkg.zip" || { echo "download_bench: resumed file differs" >&2; exit 1; }
cmp -s "$WORK/curl.zip" "$WORK/pkg.zip" || { echo "download_bench: curl's resumed file differs" >&2; exit 1; }
bench_report "resume at 90% (+sha256)" "curl -C - + fsync"
