#!/usr/bin/env bash
# One online preset installation into the preset cache (download with its
# SHA-256 check, the unpack beside the cache folder, the flattening of the
# wrapping folder and the swap into place) against the same steps done by
# the usual tools: curl -o, sha256sum, unzip -q into a fresh folder and mv.
# The package is a preset of our own with PACKAGE_MB of resources.
# Usage: bench/online_presets_bench.sh   (needs a built tree: make build)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
BUILD=${BUILD_DIR:-build}
PACKAGE_MB=${PACKAGE_MB:-100}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/online-presets-bench-XXXXXX")
SERVER_PID=
cleanup() { [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null; rm -rf "$WORK"; }
trap cleanup EXIT

DRIVER="$BUILD/bench/online_preset_driver"
[ -x "$DRIVER" ] || { echo "online_presets_bench: build the tree first ($DRIVER)" >&2; exit 1; }
for tool in curl unzip sha256sum python3; do
  command -v "$tool" >/dev/null || { echo "online_presets_bench: $tool missing" >&2; exit 1; }
done

# A wrapped preset: manifest, draft, and resources of random bytes (stored,
# as packers store media that does not compress) plus a compressible draft.
mkdir -p "$WORK/down/presets"
python3 - "$WORK/down/presets/bench.zip" "$PACKAGE_MB" <<'PY'
import json, os, sys, zipfile
path, megabytes = sys.argv[1], int(sys.argv[2])
with zipfile.ZipFile(path, "w") as z:
    z.writestr("bench/bench.json", json.dumps({"id": "bench", "name": "基准预设"}), zipfile.ZIP_DEFLATED)
    draft = {"tracks": [], "materials": {"texts": [{"content": "字幕 %d" % i} for i in range(2000)]}}
    z.writestr("bench/preset_draft/draft_content.json", json.dumps(draft, ensure_ascii=False), zipfile.ZIP_DEFLATED)
    for i in range(megabytes):
        z.writestr("bench/Resources/media-%03d.bin" % i, os.urandom(1 << 20), zipfile.ZIP_STORED)
PY
DIGEST=$(sha256sum "$WORK/down/presets/bench.zip" | cut -d' ' -f1)

PORT=$(bench_port 0)
python3 -m http.server --bind 127.0.0.1 --directory "$WORK" "$PORT" > "$WORK/server.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 50); do grep -q "port" "$WORK/server.log" 2>/dev/null && break; sleep 0.1; done
grep -q "port $PORT" "$WORK/server.log" || { echo "online_presets_bench: the loopback server did not start" >&2; exit 1; }
ORIGIN="http://127.0.0.1:$PORT"
URL="$ORIGIN/down/presets/bench.zip"
cat "$WORK/down/presets/bench.zip" > /dev/null

export LOCALAPPDATA="$WORK/data"
CACHE="$LOCALAPPDATA/com.korrindo.rivano/presets/bench"
PEER="$WORK/peer"

ours_prep() { rm -rf "$LOCALAPPDATA"; sync; }
ours_run() { "$DRIVER" "$ORIGIN/down/" "$URL" "$DIGEST" > /dev/null; }
peer_prep() { rm -rf "$PEER"; mkdir -p "$PEER"; sync; }
peer_run() {
  curl -sf -o "$PEER/bench.zip" "$URL"
  [ "$(sha256sum "$PEER/bench.zip" | cut -d' ' -f1)" = "$DIGEST" ]
  unzip -q "$PEER/bench.zip" -d "$PEER/unpacked"
  mv "$PEER/unpacked/bench" "$PEER/bench"
  rm -f "$PEER/bench.zip"
}
bench_pair ours peer
[ -f "$CACHE/preset_draft/draft_content.json" ] || { echo "online_presets_bench: the cache holds no preset" >&2; exit 1; }
diff -r "$CACHE" "$PEER/bench" > /dev/null || { echo "online_presets_bench: the two unpacked presets differ" >&2; exit 1; }
bench_report "online preset ${PACKAGE_MB} MB" "curl+sha256sum+unzip+mv"
