#!/usr/bin/env bash
# The local template library against plain tools in the same run:
# - listing a library of 1,000 templates (index, folder checks, every brief
#   read) beside a Python script that reads the same index and briefs with json;
# - copying a template whose folder holds 2 GB of resources beside `cp -r` of
#   the same folder. Both sides start from a removed target and a warm cache.
set -euo pipefail
DRIVER=$1
. "$(dirname "$0")/lib.sh"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-templates-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

export LOCALAPPDATA="$WORK/local"
python3 - "$LOCALAPPDATA/com.korrindo.rivano/hot-templates-local" <<'PY'
import json, os, sys
lib = sys.argv[1]
records = []
for i in range(1000):
    slug = "t%04d" % i
    folder = os.path.join(lib, slug)
    os.makedirs(os.path.join(folder, slug, "preset_draft"))
    with open(os.path.join(folder, slug, "preset_draft", "draft_content.json"), "w") as f:
        f.write("{}")
    brief = {"template_slug": slug, "text_slots": [{"index": n, "original_text": "文字 %d" % n,
             "start_ms": n * 1000, "duration_ms": 900, "suggest_chars": "4-5字"} for n in range(20)]}
    config = os.path.join(folder, slug + ".template.json")
    with open(config, "w") as f:
        json.dump(brief, f, ensure_ascii=False, indent=2)
    records.append({"slug": slug, "name": "模板 %d" % i, "template_dir": folder, "template_config_file": config,
                    "tool_dir": "/kit", "skill_dir": "/kit/skill", "cover_url": None, "preview_url": None,
                    "tags": ["a", "b"], "orientation": "portrait", "duration_ms": 15000,
                    "template_kind": "standard", "created_at": 1700000000 + i, "updated_at": 1700000000 + i})
records.sort(key=lambda r: -r["updated_at"])
with open(os.path.join(lib, "index.json"), "w") as f:
    json.dump({"templates": records}, f, ensure_ascii=False, indent=2)
    f.write("\n")
PY
cat > "$WORK/peer_list.py" <<'PY'
import json, os, sys
lib = sys.argv[1]
with open(os.path.join(lib, "index.json")) as f:
    index = json.load(f)
kept = []
for r in index["templates"]:
    if not os.path.isdir(r["template_dir"]):
        continue
    try:
        with open(r["template_config_file"]) as f:
            r["template_config"] = json.load(f)
    except Exception:
        r["template_config"] = None
    kept.append(r)
kept.sort(key=lambda r: -r["updated_at"])
reply = json.dumps({"templates": kept}, ensure_ascii=False, separators=(",", ":"))
print(len(kept))
PY
LIB="$LOCALAPPDATA/com.korrindo.rivano/hot-templates-local"
ours_run() { [ "$("$DRIVER" list)" = 1000 ] || { echo "listing lost templates" >&2; exit 1; }; }
python_run() { python3 "$WORK/peer_list.py" "$LIB" > /dev/null; }
ours_run; python_run
bench_pair ours python
bench_report "list 1,000 local templates" "python3 json"

# 2 GB of resources in eight files, plus a small draft.
SRC="$WORK/store/Combination/big"
mkdir -p "$SRC/preset_draft" "$SRC/Resources/media"
echo '{"materials":{"videos":[{"path":"Resources/media/none.mp4"}]}}' > "$SRC/preset_draft/draft_content.json"
for n in 1 2 3 4 5 6 7 8; do head -c $((256 * 1024 * 1024)) /dev/urandom > "$SRC/Resources/media/$n.bin"; done
cat "$SRC"/Resources/media/*.bin > /dev/null
mkdir -p "$WORK/out"
ours_prep() { rm -rf "$WORK/out/big"; sync; }
ours_run() { "$DRIVER" copy "$SRC" "$WORK/out" big; }
cp_prep() { rm -rf "$WORK/out/big"; sync; }
cp_run() { cp -r "$SRC" "$WORK/out/big"; }
bench_pair ours cp
cmp "$SRC/Resources/media/8.bin" "$WORK/out/big/Resources/media/8.bin" || { echo "copies differ" >&2; exit 1; }
bench_report "copy a 2 GB template" "cp -r"
