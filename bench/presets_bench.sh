#!/usr/bin/env bash
# The listing of a JianyingPro preset folder (500 presets, a 2 MB draft each:
# every manifest read, every draft parsed and analysed) against a Python
# script that only reads the same manifests and drafts with json, both as
# whole processes. Cold: every file is dropped from the page cache before
# each run; warm: straight after a run.
#
#   bench/presets_bench.sh [path/to/preset_scan_driver] [COUNT] [DRAFT_BYTES]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
. "$here/lib.sh"
driver="${1:-$here/../build/bench/preset_scan_driver}"
count="${2:-500}"
bytes="${3:-2000000}"
[[ -x "$driver" ]] || { echo "preset_scan_driver not found at $driver (build it or pass its path)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/tarvo-presets-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
store="$work/Combination/Presets"
"$driver" --generate "$store" "$count" "$bytes"

cat >"$work/peer.py" <<'PY'
import json, os, sys
store = sys.argv[1]
count = 0
for name in sorted(os.listdir(store)):
    folder = os.path.join(store, name)
    if not os.path.isdir(folder):
        continue
    with open(os.path.join(folder, name + ".json"), "rb") as f:
        json.load(f)
    with open(os.path.join(folder, "preset_draft", "draft_content.json"), "rb") as f:
        json.load(f)
    count += 1
print(count, "presets")
PY

cat >"$work/evict.py" <<'PY'
import os, sys
for top, _, files in os.walk(sys.argv[1]):
    for name in files:
        fd = os.open(os.path.join(top, name), os.O_RDONLY)
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(fd)
PY

ours_run() { "$driver" "$store" >"$work/ours.txt"; }
python_run() { python3 "$work/peer.py" "$store" >"$work/peer.txt"; }
bench_pair ours python
bench_report "warm: list $count presets" "python3 json (read only)"

ours_prep() { python3 "$work/evict.py" "$store"; }
python_prep() { python3 "$work/evict.py" "$store"; }
bench_pair ours python
bench_report "cold: list $count presets" "python3 json (read only)"

read -r ours_count _ <"$work/ours.txt"
read -r peer_count _ <"$work/peer.txt"
[[ "$ours_count" == "$peer_count" ]] || { echo "presets: counts differ ($ours_count vs $peer_count)" >&2; exit 1; }
