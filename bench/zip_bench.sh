#!/usr/bin/env bash
# Times our ZIP extraction against bsdtar on 2,000 files (~500 MB, half text,
# half noise). Usage: bench/zip_bench.sh [path/to/zip_extract_driver]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
DRIVER=${1:-${BUILD_DIR:-build}/bench/zip_extract_driver}
[ -x "$DRIVER" ] || { echo "zip_bench: build the zip_extract_driver target first ($DRIVER)" >&2; exit 1; }
command -v bsdtar >/dev/null || { echo "zip_bench: bsdtar missing (libarchive-tools)" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zip-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

python3 - "$WORK/bench.zip" <<'PY'
import os, random, sys, zipfile
random.seed(2000)
words = [bytes(random.choices(b"abcdefghijklmnopqrstuvwxyz", k=random.randint(2, 9))) for _ in range(500)]
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
    for i in range(2000):
        size = random.randint(50_000, 450_000)
        if i % 2:
            data = os.urandom(size)
        else:
            data = b" ".join(random.choices(words, k=size // 5))[:size]
        z.writestr(f"d{i % 37}/f{i}.{'bin' if i % 2 else 'txt'}", data)
PY
echo "archive: $(du -h "$WORK/bench.zip" | cut -f1), $(python3 -c "import zipfile,sys; print(sum(i.file_size for i in zipfile.ZipFile(sys.argv[1]).infolist())//2**20)" "$WORK/bench.zip") MiB unpacked"
cat "$WORK/bench.zip" > /dev/null

ours_prep() { rm -rf "$WORK/ours"; sync; }
ours_run() { "$DRIVER" "$WORK/bench.zip" "$WORK/ours"; }
bsdtar_prep() { rm -rf "$WORK/bsdtar"; mkdir "$WORK/bsdtar"; sync; }
bsdtar_run() { bsdtar -xf "$WORK/bench.zip" -C "$WORK/bsdtar"; }
bench_pair ours bsdtar
diff -r "$WORK/ours" "$WORK/bsdtar" >/dev/null || { echo "zip_bench: outputs differ" >&2; exit 1; }
bench_report "zip extract 2000 files" "bsdtar -xf"
