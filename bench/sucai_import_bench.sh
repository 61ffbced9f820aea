#!/usr/bin/env bash
# Times the import of 2,000 small media files into a new library against a
# floor that touches the same files: cp of the folder plus sha256sum of every
# file. Usage: bench/sucai_import_bench.sh [path/to/sucai_import_driver]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
DRIVER=${1:-${BUILD_DIR:-build}/bench/sucai_import_driver}
[ -x "$DRIVER" ] || { echo "sucai_import_bench: build the sucai_import_driver target first ($DRIVER)" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/sucai-import-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

python3 - "$WORK/media" <<'PY'
import os, random, sys
random.seed(2000)
root = sys.argv[1]
for i in range(2000):
    folder = os.path.join(root, f"day{i % 20}", f"cam{i % 3}")
    os.makedirs(folder, exist_ok=True)
    ext = ("mp4", "jpg", "png", "mov")[i % 4]
    with open(os.path.join(folder, f"clip_{i:04d}.{ext}"), "wb") as f:
        f.write(os.urandom(random.randint(4_000, 32_000)))
PY
echo "media: 2000 files, $(du -sh "$WORK/media" | cut -f1)"
cat $(find "$WORK/media" -type f) > /dev/null

# A new library in a fresh data root each time; the import alone is timed.
ours_prep() { rm -rf "$WORK/data"; mkdir "$WORK/data"; LIBRARY=$("$DRIVER" prepare "$WORK/data"); }
ours_run() { "$DRIVER" import "$WORK/data" "$LIBRARY" "$WORK/media" > "$WORK/ours.txt"; }
floor_prep() { rm -rf "$WORK/copy"; }
floor_run() { cp -r "$WORK/media" "$WORK/copy" && find "$WORK/copy" -type f -print0 | xargs -0 sha256sum > "$WORK/floor.txt"; }
bench_pair ours floor
[ "$(cat "$WORK/ours.txt")" = 2000 ] || { echo "sucai_import_bench: imported $(cat "$WORK/ours.txt"), not 2000" >&2; exit 1; }
[ "$(wc -l < "$WORK/floor.txt")" = 2000 ] || { echo "sucai_import_bench: the floor saw $(wc -l < "$WORK/floor.txt") files" >&2; exit 1; }
bench_report "sucai import 2000 files" "cp -r + sha256sum"
