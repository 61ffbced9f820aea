#!/usr/bin/env bash
# Throughput of download_resource_resumable (with its SHA-256 check) on a
# 500 MB package from a loopback server, against the same work done by tools:
# curl -o, openssl dgst -sha256 of the file and an fsync of it, timed as one
# pipeline (and, as a floor, curl -o + fsync without any hashing). Then the
# cost of resuming at 90 % from what an interrupted run of ours left, against
# curl -C - + hashing only the new part + fsync as the floor; once with the
# digest state that the interrupted run kept, once with that state lost.
# Usage: bench/download_bench.sh   (needs a built tree: make build;
# DOWNLOAD_DRIVER=<path> times another build of the driver)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
BUILD=${BUILD_DIR:-build}
SIZE_MB=${SIZE_MB:-500}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/download-bench-XXXXXX")
SERVER_PID=
cleanup() { [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null; rm -rf "$WORK"; }
trap cleanup EXIT

DRIVER=${DOWNLOAD_DRIVER:-$BUILD/bench/download_driver}
[ -x "$DRIVER" ] || { echo "download_bench: build the tree first ($DRIVER)" >&2; exit 1; }
command -v curl >/dev/null || { echo "download_bench: curl missing" >&2; exit 1; }
command -v openssl >/dev/null || { echo "download_bench: openssl missing" >&2; exit 1; }

SIZE=$((SIZE_MB * 1000 * 1000))
KEPT=$((SIZE * 9 / 10))
head -c "$SIZE" /dev/urandom > "$WORK/pkg.zip"
DIGEST=$(sha256sum "$WORK/pkg.zip" | cut -d' ' -f1)

# A threaded loopback server with ranges and an ETag; a range is served when
# If-Range is absent (curl -C -) or matches. While the file "cut" exists it
# plays a connection that breaks: a whole answer stops after the first "cut"
# bytes, and a range is refused with 404 (which our downloader does not retry).
SERVER_PORT=$(bench_port 0)
python3 - "$WORK" "$SERVER_PORT" > "$WORK/port" <<'PY' &
import http.server, os, sys, socketserver
root = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        path = os.path.join(root, "pkg.zip")
        size = os.path.getsize(path)
        cut = None
        if os.path.exists(os.path.join(root, "cut")):
            with open(os.path.join(root, "cut")) as f:
                cut = int(f.read())
        first = 0
        rng = self.headers.get("Range")
        if_range = self.headers.get("If-Range")
        if cut is not None and rng:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if rng and rng.startswith("bytes=") and if_range in (None, '"bench"'):
            first = int(rng[6:].split("-")[0])
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {first}-{size - 1}/{size}")
        else:
            self.send_response(200)
        self.send_header("Content-Length", str(size - first))
        self.send_header("ETag", '"bench"')
        self.end_headers()
        left = size - first if cut is None else cut
        with open(path, "rb") as f:
            f.seek(first)
            while left > 0 and (chunk := f.read(min(1 << 20, left))):
                self.wfile.write(chunk)
                left -= len(chunk)
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
server = Server(("127.0.0.1", int(sys.argv[2])), Handler)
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
tools_prep() { rm -f "$WORK/curl.zip"; sync; }
tools_run() {
  curl -sf -o "$WORK/curl.zip" "$URL" && openssl dgst -sha256 -r "$WORK/curl.zip" > "$WORK/tools.txt" &&
    sync "$WORK/curl.zip"
}
curl_prep() { tools_prep; }
curl_run() { curl -sf -o "$WORK/curl.zip" "$URL" && sync "$WORK/curl.zip"; }
bench_pair ours tools
cmp -s "$CACHE/$ID.zip" "$WORK/pkg.zip" || { echo "download_bench: downloaded file differs" >&2; exit 1; }
[ "$(cut -d' ' -f1 "$WORK/tools.txt")" = "$DIGEST" ] || { echo "download_bench: openssl's digest differs" >&2; exit 1; }
bench_report "download ${SIZE_MB} MB (+sha256)" "curl+openssl dgst+fsync"
bench_pair ours curl
cmp -s "$WORK/curl.zip" "$WORK/pkg.zip" || { echo "download_bench: curl's file differs" >&2; exit 1; }
bench_report "download ${SIZE_MB} MB (+sha256)" "curl -o + fsync (floor)" 1.0

# Resume at 90 %: the part file, resume state and digest state that our own
# interrupted run leaves (the server breaks the first answer at 90 % and
# refuses the resume), so the timed run finds the files as a user would.
interrupted_run() {
  rm -rf "$CACHE"
  printf '%d' "$KEPT" > "$WORK/cut"
  if "$DRIVER" "$URL" "$DIGEST" "$CACHE" > /dev/null 2>&1; then
    echo "download_bench: the interrupted run did not fail" >&2; exit 1
  fi
  rm -f "$WORK/cut"
  [ "$(stat -c %s "$CACHE/$ID.part")" = "$KEPT" ] || { echo "download_bench: no 90 % part file" >&2; exit 1; }
}
resumed_prep() { interrupted_run; sync; }
resumed_run() { ours_run; }
lost_prep() { interrupted_run; rm -f "$CACHE/$ID.part.sha256-state"; sync; }
lost_run() { ours_run; }
floor_prep() { head -c "$KEPT" "$WORK/pkg.zip" > "$WORK/curl.zip"; sync; }
floor_run() {
  curl -sf -C - -o "$WORK/curl.zip" "$URL" &&
    tail -c +$((KEPT + 1)) "$WORK/curl.zip" | openssl dgst -sha256 -r > "$WORK/tools.txt" && sync "$WORK/curl.zip"
}
bench_pair resumed floor
cmp -s "$CACHE/$ID.zip" "$WORK/pkg.zip" || { echo "download_bench: resumed file differs" >&2; exit 1; }
cmp -s "$WORK/curl.zip" "$WORK/pkg.zip" || { echo "download_bench: curl's resumed file differs" >&2; exit 1; }
[ "$(cut -d' ' -f1 "$WORK/tools.txt")" = "$(tail -c +$((KEPT + 1)) "$WORK/pkg.zip" | sha256sum | cut -d' ' -f1)" ] ||
  { echo "download_bench: digest of the new part differs" >&2; exit 1; }
bench_report "resume at 90% (+sha256)" "curl -C - +new-part sha" 0.6
bench_pair lost floor
cmp -s "$CACHE/$ID.zip" "$WORK/pkg.zip" || { echo "download_bench: resumed file differs" >&2; exit 1; }
bench_report "resume 90%, state lost" "curl -C - +new-part sha"
