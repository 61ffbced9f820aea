#!/usr/bin/env bash
# The Python core's draft engine writing a draft of 500 clips and 1,000
# subtitle lines from a plan, timed against the floor: a plain python3 that
# json.loads the same template and plan and json.dumps a timeline of the same
# size (what any Python engine must at least do). Both sides are one whole
# python3 process, started the same way; medians of BENCH_RUNS runs.
#
#   bench/pycore_bench.sh
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
. "$here/lib.sh"
core="$here/../python_core"
template_source="$here/../../shared/fixtures/real-drafts/helloint-subtitles-v0/draft_content.json"
work="$(mktemp -d "${TMPDIR:-/tmp}/tarvo-pycore-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/tpl/preset_draft" "$work/drafts"
cp "$template_source" "$work/tpl/preset_draft/draft_content.json"
ffmpeg -v error -f lavfi -i testsrc=s=160x90:d=240:r=5 -pix_fmt yuv420p "$work/source.mp4"
for i in 0 1 2 3 4; do
  ffmpeg -v error -f lavfi -i "color=c=0x${i}0${i}0${i}0:s=160x90" -frames:v 1 "$work/photo$i.png"
done

python3 - "$work" <<'PY'
import json, os, sys
work = sys.argv[1]
keep = [{"source_start": i * 0.4, "source_end": i * 0.4 + 0.2} for i in range(250)]
items = [{"file_path": os.path.join(work, "photo%d.png" % (i % 5)), "target_start_ms": i * 200,
          "target_end_ms": i * 200 + 150} for i in range(250)]
subtitles = [{"start_ms": i * 50, "end_ms": i * 50 + 50, "text": "第%d句字幕 😀 line %d" % (i, i)}
             for i in range(1000)]
plan = {"draft_name": "bench", "source_video": {"file_path": os.path.join(work, "source.mp4")},
        "cut_plan": {"keep_ranges": keep}, "material_plan": {"items": items}, "subtitles": subtitles}
with open(os.path.join(work, "plan.json"), "w", encoding="utf-8") as f:
    json.dump(plan, f, ensure_ascii=False)
PY

bootstrap="import sys; core_dir = sys.argv[1]; sys.path.insert(0, core_dir); sys.argv = ['tarvo_draft_engine', *sys.argv[2:]]; from tarvo_draft_engine.runner import main; raise SystemExit(main())"
ours_run() {
  TARVO_FFMPEG="$(command -v ffmpeg)" python3 -c "$bootstrap" "$core" create --plan "$work/plan.json" \
    --draft-output-dir "$work/drafts" --resource-root "$work/tpl" --overwrite > "$work/ours.json"
}
# The floor writes as many bytes as the engine's timeline file: the template
# grown to the generated draft's size is what it dumps.
floor_run() {
  python3 - "$work" <<'PY'
import json, os, sys
work = sys.argv[1]
with open(os.path.join(work, "tpl", "preset_draft", "draft_content.json"), "rb") as f:
    draft = json.load(f)
with open(os.path.join(work, "plan.json"), "rb") as f:
    plan = json.load(f)
with open(os.path.join(work, "drafts", "bench", "draft_content.json"), "rb") as f:
    generated = json.load(f)
with open(os.path.join(work, "floor.json"), "w", encoding="utf-8") as f:
    json.dump(generated, f, ensure_ascii=False, separators=(",", ":"), sort_keys=True)
PY
}
ours_run  # the floor reads the generated draft's size from a first run
bench_pair ours floor
python3 - "$work/ours.json" <<'PY'
import json, sys
result = json.load(open(sys.argv[1]))
assert result["ok"], result
print("draft: %d tracks, %d segments, %.1f s" % (result["track_count"], result["segment_count"],
                                                 result["duration_us"] / 1e6))
PY
bench_report "pycore 500 clips+1000 subs" "python json load+dump"
