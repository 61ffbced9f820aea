#!/usr/bin/env bash
# Times the template packing of a 1 GiB template folder (400 files, half text,
# half noise) against `zip -r` and `bsdtar --format zip` of the same folder,
# all at the default Deflate level. Ours includes its staging copy.
# Usage: bench/template_pack_bench.sh [path/to/template_pack_driver]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
DRIVER=${1:-${BUILD_DIR:-build}/bench/template_pack_driver}
[ -x "$DRIVER" ] || { echo "template_pack_bench: build the template_pack_driver target first ($DRIVER)" >&2; exit 1; }
for tool in zip bsdtar; do
  command -v "$tool" >/dev/null || { echo "template_pack_bench: $tool missing" >&2; exit 1; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/pack-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
export LOCALAPPDATA="$WORK/data"
TPL="$WORK/presets/Travel"

python3 - "$TPL" <<'PY'
import os, random, sys
random.seed(1024)
root = sys.argv[1]
os.makedirs(os.path.join(root, "preset_draft"))
with open(os.path.join(root, "preset_draft", "draft_content.json"), "w") as f:
    f.write('{"materials": {}}')
words = [bytes(random.choices(b"abcdefghijklmnopqrstuvwxyz", k=random.randint(2, 9))) for _ in range(500)]
size = (1 << 30) // 400
for i in range(400):
    folder = os.path.join(root, "media", f"d{i % 20}")
    os.makedirs(folder, exist_ok=True)
    if i % 2:
        data = os.urandom(size)
    else:
        data = b" ".join(random.choices(words, k=size // 5))[:size]
    with open(os.path.join(folder, f"f{i}.{'bin' if i % 2 else 'txt'}"), "wb") as f:
        f.write(data)
PY
echo "template folder: $(du -sh "$TPL" | cut -f1)"
cat "$TPL"/media/*/* > /dev/null

ours_prep() { rm -f "$WORK/presets/Travel.zip"; sync; }
ours_run() { "$DRIVER" "$TPL" > /dev/null; }
zip_prep() { rm -f "$WORK/peer.zip"; sync; }
zip_run() { (cd "$WORK/presets" && zip -q -r "$WORK/peer.zip" Travel); }
bsdtar_prep() { rm -f "$WORK/peer.zip"; sync; }
bsdtar_run() { bsdtar --format zip -cf "$WORK/peer.zip" -C "$WORK/presets" Travel; }

bench_pair ours zip
bench_report "pack template 1 GiB" "zip -r"
ours_size=$(stat -c %s "$WORK/presets/Travel.zip")
peer_size=$(stat -c %s "$WORK/peer.zip")
bench_pair ours bsdtar
bench_report "pack template 1 GiB" "bsdtar --format zip"
# Same entries on both sides.
[ "$(bsdtar -tf "$WORK/presets/Travel.zip" | sort)" = "$(bsdtar -tf "$WORK/peer.zip" | grep -v '/$' | sort)" ] ||
  { echo "template_pack_bench: the archives list different files" >&2; exit 1; }
echo "archive sizes: ours $((ours_size / 1048576)) MiB, zip -r $((peer_size / 1048576)) MiB"
