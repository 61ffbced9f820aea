#!/usr/bin/env bash
# Peaks and silences of one hour of speech-like audio (the workbench's media
# analysis: FFmpeg decoding to 8 kHz mono, then the envelope and the silence
# detection) beside the floor of the work it cannot skip: FFmpeg decoding the
# same file to the same format into its null muxer.
set -euo pipefail
DRIVER=$1
. "$(dirname "$0")/lib.sh"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-peaks-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

TASK="$WORK/task"
mkdir -p "$TASK/input"
# Tone bursts with pauses, an hour long, as MP3 (what the agent hands over).
ffmpeg -v error -f lavfi -i "aevalsrc='0.4*sin(2*PI*220*t)*gt(mod(t,7),1.5)':s=44100:d=3600" \
  -c:a libmp3lame -b:a 64k "$TASK/input/source.mp3"
MEDIA="$TASK/input/source.mp3"
cat "$MEDIA" > /dev/null

ours_run() { "$DRIVER" "$TASK" > "$WORK/ours.txt"; }
floor_run() { ffmpeg -v error -i "$MEDIA" -vn -ac 1 -ar 8000 -f null - ; }
bench_pair ours floor
grep -q "silence periods" "$WORK/ours.txt" || { echo "peaks: no analysis" >&2; exit 1; }
bench_report "peaks of 1 h audio" "ffmpeg -f null decode"
