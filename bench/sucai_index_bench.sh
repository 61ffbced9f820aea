#!/usr/bin/env bash
# Indexes an organised folder of short videos (index_sucai_classified_directory:
# the walk, one ffprobe per video, material-cache.json written) at 100 and
# 300 videos against the floor of the probes alone: the same ffprobe command
# for every video, run by xargs with one worker for each processor this
# process may use. Prints both, the ratio and the time per video at each size
# beside the smallest (growth).
# Usage: bench/sucai_index_bench.sh [path/to/sucai_index_driver]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
DRIVER=${1:-${BUILD_DIR:-build}/bench/sucai_index_driver}
[ -x "$DRIVER" ] || { echo "sucai_index_bench: build the sucai_index_driver target first ($DRIVER)" >&2; exit 1; }
for tool in ffmpeg ffprobe xargs; do
  command -v "$tool" >/dev/null || { echo "sucai_index_bench: $tool missing" >&2; exit 1; }
done
SIZES=${INDEX_SIZES:-"100 300"}
WORKERS=$(nproc)

WORK=$(mktemp -d "${TMPDIR:-/tmp}/sucai-index-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# One short clip, copied: every probe reads the same kind of file.
ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=3 -c:v mpeg4 "$WORK/clip.mp4"

first_per_video=
for size in $SIZES; do
  folder="$WORK/lib-$size"
  for ((i = 0; i < size; i++)); do
    mkdir -p "$folder/tag-$((i % 10))"
    cp "$WORK/clip.mp4" "$folder/tag-$((i % 10))/clip-$i.mp4"
  done
  ours_run() { [ "$("$DRIVER" "$folder")" = "$size" ] || { echo "sucai_index_bench: not every video was indexed" >&2; exit 1; }; }
  peer_run() {
    find "$folder" -name '*.mp4' -print0 |
      xargs -0 -n 1 -P "$WORKERS" ffprobe -v error -select_streams v:0 -show_entries \
        stream=width,height,duration,avg_frame_rate:format=duration -of json > /dev/null
  }
  bench_pair ours peer
  bench_report "index $size videos" "ffprobe x$WORKERS (xargs)"
  per_video=$(awk -v t="$BENCH_OURS" -v n="$size" 'BEGIN { printf "%.6f", t / n }')
  if [ -z "$first_per_video" ]; then first_per_video=$per_video; fi
  awk -v p="$per_video" -v f="$first_per_video" -v n="$size" \
    'BEGIN { printf "  %d videos: %.2f ms per video, x%.2f the smallest size per video (target <= 1.1 ratio)\n", n, p * 1000, p / f }'
done
