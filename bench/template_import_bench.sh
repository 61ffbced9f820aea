#!/usr/bin/env bash
# Times the import of a preset ZIP as a local video template against bsdtar
# unpacking the same file and syncing what it wrote (alternated, medians; the
# import syncs before it says done, so an unpacking that leaves its files to
# the disk's later leisure is no floor), prints bsdtar's unpacking alone
# beside it, and measures the data root's peak disk use during the import
# over the installed template's size. Runs at a few archive sizes and prints
# how the times grow from size to size.
# Usage: bench/template_import_bench.sh [path/to/template_import_driver]
# TEMPLATE_IMPORT_SIZES (MiB, space separated) overrides the sizes. Then a
# preset whose draft is large (5 and 20 MB: thousands of media that name the
# preset's own Resources): the folder's import against one copy of it
# (`cp -r` and sync) and one parse of its draft by our reader, and the same
# preset as a ZIP against bsdtar and the sync; TEMPLATE_IMPORT_DRAFT_SIZES (MB)
# overrides those sizes; the ZIP's floor is bsdtar, the sync and the same one
# parse. Either variable set empty leaves its rows out.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
DRIVER=${1:-${BUILD_DIR:-build}/bench/template_import_driver}
[ -x "$DRIVER" ] || { echo "template_import_bench: build the template_import_driver target first ($DRIVER)" >&2; exit 1; }
command -v bsdtar >/dev/null || { echo "template_import_bench: bsdtar missing (libarchive-tools)" >&2; exit 1; }
SIZES=${TEMPLATE_IMPORT_SIZES-256 512 1024}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/template-import-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
DATA_ROOT="$WORK/ours/com.korrindo.rivano"
INSTALLED="$DATA_ROOT/video-templates-local/大预设"

# One preset: its draft and 40 resource files, half text, half noise.
make_archive() {
  python3 - "$WORK/preset.zip" "$1" <<'PY'
import json, os, random, sys, zipfile
random.seed(27)
words = [bytes(random.choices(b"abcdefghijklmnopqrstuvwxyz", k=random.randint(2, 9))) for _ in range(500)]
size = int(sys.argv[2]) * 1024 * 1024 // 40
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    videos = []
    for i in range(40):
        name = "Resources/media/f{}.{}".format(i, "bin" if i % 2 else "txt")
        data = os.urandom(size) if i % 2 else (b" ".join(random.choices(words, k=size // 5)) * 2)[:size]
        z.writestr("大预设/" + name, data)
        videos.append({"id": "V{}".format(i), "path": "C:/jy/Combination/大预设/" + name})
    draft = {"materials": {"videos": videos, "audios": [], "texts": []}, "tracks": []}
    z.writestr("大预设/preset_draft/draft_content.json", json.dumps(draft))
PY
}

ours_prep() { rm -rf "$WORK/ours"; mkdir "$WORK/ours"; sync; }
ours_run() { LOCALAPPDATA="$WORK/ours" "$DRIVER" "$WORK/preset.zip"; }
bsdtar_prep() { rm -rf "$WORK/bsdtar"; mkdir "$WORK/bsdtar"; sync; }
bsdtar_run() { bsdtar -xf "$WORK/preset.zip" -C "$WORK/bsdtar"; }

# Each file and folder below $1 synced (fsync), as the import makes what it
# installed durable; not a sync of the whole machine, which would wait for
# whatever else on it has written.
sync_tree() { find "$1" -print0 | xargs -0 sync --; }
# bsdtar, then the sync of what it unpacked; the unpacking's own seconds are
# kept in UNPACK_TIMES.
UNPACK_TIMES=()
bsdtar_synced_prep() { bsdtar_prep; }
bsdtar_synced_run() {
  local t0 t1
  t0=$(bench_now)
  bsdtar_run
  t1=$(bench_now)
  UNPACK_TIMES+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')")
  sync_tree "$WORK/bsdtar"
}

# bench_growth TITLE UNIT "SIZE OURS PEER"...: each side's time at each size
# over its time at the size before, beside the factor of the sizes (a time
# that grows faster than its size is work that grows faster than the input).
bench_growth() {
  local title=$1 unit=$2 row size ours peer last_size= last_ours= last_peer=
  shift 2
  [ $# -ge 2 ] || return 0
  echo "growth of $title (each time over the one at the size before; linear is the sizes' factor):"
  for row in "$@"; do
    read -r size ours peer <<<"$row"
    if [ -n "$last_size" ]; then
      printf '  %s -> %s %s: ours %sx, peer %sx, for sizes %sx\n' "$last_size" "$size" "$unit" \
        "$(bench_ratio "$ours" "$last_ours")" "$(bench_ratio "$peer" "$last_peer")" "$(bench_ratio "$size" "$last_size")"
    fi
    last_size=$size last_ours=$ours last_peer=$peer
  done
}

# Bytes of the files below a folder, each inode counted once however many
# names it has (du counts a file twice when a second link appears while it
# walks, since it remembers only files that already had several). A file the
# import renames or removes while find walks makes find fail: what it did
# count still stands.
bytes_below() {
  { find "$1" -type f -printf '%i %s\n' 2>/dev/null || true; } |
    awk '!seen[$1]++ { sum += $2 } END { printf "%d\n", sum }'
}

# The data root's bytes sampled every 20 ms while one import runs; prints the
# largest sample and the installed template's size. Run apart from the timed
# runs, so the sampling does not weigh on them.
peak_use() {
  ours_prep
  LOCALAPPDATA="$WORK/ours" "$DRIVER" "$WORK/preset.zip" &
  local pid=$! peak=0 now
  while kill -0 "$pid" 2>/dev/null; do
    now=$(bytes_below "$WORK/ours")
    [ "$now" -gt "$peak" ] && peak=$now
    sleep 0.02
  done
  wait "$pid"
  now=$(bytes_below "$WORK/ours")
  [ "$now" -gt "$peak" ] && peak=$now
  echo "$peak $(bytes_below "$INSTALLED")"
}

GROWTH=()
for mib in $SIZES; do
  make_archive "$mib"
  cat "$WORK/preset.zip" > /dev/null
  UNPACK_TIMES=()
  bench_pair ours bsdtar_synced
  diff -r "$INSTALLED/大预设/Resources" "$WORK/bsdtar/大预设/Resources" >/dev/null ||
    { echo "template_import_bench: installed files differ from the archive" >&2; exit 1; }
  # A fixed cost weighs most on the small archive; the large one is all unpacking.
  target=1.1
  [ "$mib" -ge 1024 ] && target=1.05
  bench_report "template import $mib MiB ZIP" "bsdtar -xf, sync" "$target"
  GROWTH+=("$mib $BENCH_OURS $BENCH_PEER")
  unpack=$(printf '%s\n' "${UNPACK_TIMES[@]}" | bench_median)
  printf '%-28s bsdtar -xf alone (no sync) %8.3f s   ours/that %s\n' "" "$unpack" "$(bench_ratio "$BENCH_OURS" "$unpack")"
  read -r peak template < <(peak_use)
  printf '%-28s data root peak %6d MiB   template %6d MiB   ratio peak/template %s\n' \
    "  disk use $mib MiB" $((peak / 1048576)) $((template / 1048576)) "$(bench_ratio "$peak" "$template")"
done
bench_growth "the ZIP import (peer: bsdtar -xf, sync)" MiB "${GROWTH[@]}"

# One preset folder whose draft holds about $1 MB of media entries, each
# naming one of its 40 resource files, and its ZIP.
make_large_draft_preset() {
  rm -rf "$WORK/folder"; mkdir -p "$WORK/folder"
  python3 - "$WORK/folder" "$1" "$WORK/preset.zip" <<'PY'
import json, os, random, sys, zipfile
random.seed(29)
root, mb, archive = sys.argv[1], float(sys.argv[2]), sys.argv[3]
name = "大预设"
base = os.path.join(root, name)
os.makedirs(os.path.join(base, "Resources", "media"))
os.makedirs(os.path.join(base, "preset_draft"))
for i in range(40):
    with open(os.path.join(base, "Resources", "media", "f{}.bin".format(i)), "wb") as f:
        f.write(os.urandom(64 * 1024))
videos, segments, size, i = [], [], 0, 0
while size < mb * 1e6:
    video = {"id": "V{:06d}".format(i), "type": "video", "duration": 5000000, "width": 1080, "height": 1920,
             "path": "C:/jy/Combination/{}/Resources/media/f{}.bin".format(name, i % 40),
             "material_name": "f{}.bin".format(i % 40), "extra_info": "x" * 200}
    segment = {"id": "S{:06d}".format(i), "material_id": video["id"], "extra_material_refs": [], "speed": 1.0,
               "volume": 1.0, "target_timerange": {"start": i * 5000000, "duration": 5000000},
               "source_timerange": {"start": 0, "duration": 5000000},
               "clip": {"alpha": 1.0, "scale": {"x": 1.0, "y": 1.0}}}
    videos.append(video)
    segments.append(segment)
    size += len(json.dumps(video)) + len(json.dumps(segment)) + 2
    i += 1
draft = {"materials": {"videos": videos, "audios": [], "texts": []},
         "tracks": [{"type": "video", "id": "T1", "segments": segments}], "duration": i * 5000000}
with open(os.path.join(base, "preset_draft", "draft_content.json"), "w") as f:
    json.dump(draft, f)
with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    for folder, _, files in os.walk(base):
        for file in files:
            path = os.path.join(folder, file)
            z.write(path, os.path.relpath(path, root))
PY
}

folder_ours_run() { LOCALAPPDATA="$WORK/ours" "$DRIVER" "$WORK/folder/大预设"; }
copy_prep() { rm -rf "$WORK/copy"; mkdir "$WORK/copy"; sync; }
copy_run() {
  cp -r "$WORK/folder/大预设" "$WORK/copy/" && sync
  "$DRIVER" --parse "$WORK/copy/大预设/preset_draft/draft_content.json"
}
folder_ours_prep() { ours_prep; }
bsdtar_parse_prep() { bsdtar_prep; }
bsdtar_parse_run() {
  bsdtar_synced_run
  "$DRIVER" --parse "$WORK/bsdtar/大预设/preset_draft/draft_content.json"
}

FOLDER_GROWTH=()
ZIP_GROWTH=()
for mb in ${TEMPLATE_IMPORT_DRAFT_SIZES-5 20}; do
  make_large_draft_preset "$mb"
  cat "$WORK/folder/大预设/preset_draft/draft_content.json" "$WORK/preset.zip" > /dev/null
  bench_pair folder_ours copy
  bench_report "preset folder, $mb MB draft" "cp -r, sync, one parse" 2
  FOLDER_GROWTH+=("$mb $BENCH_OURS $BENCH_PEER")
  # The import must read and analyse the draft: the ZIP's floor is the
  # unpacking and its sync plus the one parse the folder's floor has. The
  # unpacking and sync alone are printed too, to show what the parse weighs.
  bench_pair ours bsdtar_synced
  bench_report "preset ZIP, $mb MB draft" "bsdtar -xf, sync (no parse)"
  bench_pair ours bsdtar_parse
  bench_report "preset ZIP, $mb MB draft" "bsdtar -xf, sync, one parse" 2
  ZIP_GROWTH+=("$mb $BENCH_OURS $BENCH_PEER")
done
bench_growth "the preset folder import (peer: cp -r, sync, one parse)" MB "${FOLDER_GROWTH[@]}"
bench_growth "the preset ZIP import (peer: bsdtar -xf, sync, one parse)" MB "${ZIP_GROWTH[@]}"
