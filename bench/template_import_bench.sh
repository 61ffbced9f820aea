#!/usr/bin/env bash
# Times the import of a 1 GiB preset ZIP as a local template against bsdtar
# unpacking the same file. The import also copies the preset into its work
# folder and installs it, so the ratio shows what the checks and copies cost
# over a bare unpack. Usage: bench/template_import_bench.sh [path/to/template_import_driver]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
DRIVER=${1:-${BUILD_DIR:-build}/bench/template_import_driver}
[ -x "$DRIVER" ] || { echo "template_import_bench: build the template_import_driver target first ($DRIVER)" >&2; exit 1; }
command -v bsdtar >/dev/null || { echo "template_import_bench: bsdtar missing (libarchive-tools)" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/template-import-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# One preset: its draft and 40 resource files of 25.6 MiB, half text, half noise.
python3 - "$WORK/preset.zip" <<'PY'
import json, os, random, sys, zipfile
random.seed(27)
words = [bytes(random.choices(b"abcdefghijklmnopqrstuvwxyz", k=random.randint(2, 9))) for _ in range(500)]
size = 1024 * 1024 * 1024 // 40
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
echo "archive: $(du -h "$WORK/preset.zip" | cut -f1), $(python3 -c "import zipfile,sys; print(sum(i.file_size for i in zipfile.ZipFile(sys.argv[1]).infolist())//2**20)" "$WORK/preset.zip") MiB unpacked"
cat "$WORK/preset.zip" > /dev/null

ours_prep() { rm -rf "$WORK/ours"; mkdir "$WORK/ours"; sync; }
ours_run() { LOCALAPPDATA="$WORK/ours" "$DRIVER" "$WORK/preset.zip"; }
bsdtar_prep() { rm -rf "$WORK/bsdtar"; mkdir "$WORK/bsdtar"; sync; }
bsdtar_run() { bsdtar -xf "$WORK/preset.zip" -C "$WORK/bsdtar"; }
bench_pair ours bsdtar
diff -r "$WORK/ours/com.korrindo.rivano/video-templates-local/大预设/大预设/Resources" "$WORK/bsdtar/大预设/Resources" >/dev/null ||
  { echo "template_import_bench: installed files differ from the archive" >&2; exit 1; }
bench_report "template import 1 GiB ZIP" "bsdtar -xf"
