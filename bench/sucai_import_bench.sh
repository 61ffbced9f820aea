#!/usr/bin/env bash
# Times the import of media files into a new library at 1,000, 10,000 and
# 100,000 files against the floor of the same work done with plain tools: a
# walk of the folder that keeps the media names (`find`) and one upsert of
# every row into a table of the same shape and keys (the `sqlite3` shell, one
# transaction). The import reads no file's content (a material is known by
# its path), so the files are small. Prints both, the ratio and the time per
# file at each size beside the smallest (growth).
# Usage: bench/sucai_import_bench.sh [path/to/sucai_import_driver]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
DRIVER=${1:-${BUILD_DIR:-build}/bench/sucai_import_driver}
[ -x "$DRIVER" ] || { echo "sucai_import_bench: build the sucai_import_driver target first ($DRIVER)" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "sucai_import_bench: sqlite3 missing" >&2; exit 1; }
SIZES=${IMPORT_SIZES:-"1000 10000 100000"}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/sucai-import-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# The floor's table: the columns, keys and indexes the import writes to.
cat > "$WORK/schema.sql" <<'SQL'
CREATE TABLE source_materials (
  id TEXT PRIMARY KEY, library_id TEXT NOT NULL, original_path TEXT NOT NULL, file_name TEXT NOT NULL DEFAULT '',
  type TEXT NOT NULL DEFAULT 'unknown', fingerprint TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'pending',
  error_message TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
  UNIQUE (library_id, fingerprint));
CREATE INDEX idx_status ON source_materials(library_id, status);
CREATE INDEX idx_fingerprint ON source_materials(library_id, fingerprint);
CREATE TEMP TABLE found (path TEXT, name TEXT, ext TEXT);
SQL
cat > "$WORK/upsert.sql" <<'SQL'
BEGIN;
INSERT INTO source_materials (id, library_id, original_path, file_name, type, fingerprint, status, created_at, updated_at)
  SELECT printf('src_%04d', rowid), 'lib', path, name,
         CASE WHEN lower(ext) IN ('jpg','jpeg','png','gif','bmp','tif','tiff','webp') THEN 'image' ELSE 'video' END,
         'path:' || lower(hex(sha3(path, 256))), 'pending', 1, 1 FROM found WHERE true
  ON CONFLICT DO UPDATE SET original_path = excluded.original_path, file_name = excluded.file_name,
    type = excluded.type, updated_at = excluded.updated_at;
COMMIT;
SQL

first_ours=""
first_peer=""
for size in $SIZES; do
  python3 - "$WORK/media" "$size" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    folder = os.path.join(root, f"day{i % 20}", f"cam{i % 3}", f"part{i // 2000}")
    os.makedirs(folder, exist_ok=True)
    ext = ("mp4", "jpg", "png", "mov")[i % 4]
    with open(os.path.join(folder, f"clip_{i:06d}.{ext}"), "wb") as f:
        f.write(os.urandom(64))
PY

  # A new library in a fresh data root each time; the import alone is timed.
  ours_prep() { rm -rf "$WORK/data"; mkdir "$WORK/data"; LIBRARY=$("$DRIVER" prepare "$WORK/data"); }
  ours_run() { "$DRIVER" import "$WORK/data" "$LIBRARY" "$WORK/media" > "$WORK/ours.txt"; }
  floor_prep() { rm -f "$WORK/floor.db"; }
  floor_run() {
    find "$WORK/media" -type f -regextype posix-extended \
      -iregex '.*\.(mp4|mov|m4v|avi|mkv|flv|jpg|jpeg|png|gif|bmp|tif|tiff|webp)' -printf '%p\t%f\t%f\n' |
      sed 's/\t[^\t]*\.\([^.\t]*\)$/\t\1/' > "$WORK/found.tsv"
    sqlite3 "$WORK/floor.db" ".read $WORK/schema.sql" ".mode tabs" ".import $WORK/found.tsv found" \
      ".read $WORK/upsert.sql" "SELECT count(*) FROM source_materials;" > "$WORK/floor.txt"
  }
  bench_pair ours floor
  [ "$(cat "$WORK/ours.txt")" = "$size" ] || { echo "sucai_import_bench: imported $(cat "$WORK/ours.txt"), not $size" >&2; exit 1; }
  [ "$(cat "$WORK/floor.txt")" = "$size" ] || { echo "sucai_import_bench: the floor wrote $(cat "$WORK/floor.txt") rows" >&2; exit 1; }
  bench_report "sucai import $size files" "find + sqlite3 upsert"
  if [ -z "$first_ours" ]; then first_ours=$BENCH_OURS; first_peer=$BENCH_PEER; first_size=$size; fi
  awk -v n="$size" -v o="$BENCH_OURS" -v p="$BENCH_PEER" -v o0="$first_ours" -v p0="$first_peer" -v n0="$first_size" 'BEGIN {
    printf "  per file: ours %.1f us (x%.2f of the smallest)   floor %.1f us (x%.2f)\n",
      o / n * 1e6, (o / n) / (o0 / n0), p / n * 1e6, (p / n) / (p0 / n0) }'
  rm -rf "$WORK/media" "$WORK/data" "$WORK/floor.db" "$WORK/found.tsv"
done
