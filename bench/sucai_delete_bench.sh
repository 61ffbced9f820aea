#!/usr/bin/env bash
# Material deletion at 1,000, 10,000 and 100,000 materials: the median time
# of one deletion and the time per material of a batch of DELETE_COUNT (24,
# one page), and how both grow with the library (ratio to the smallest; a
# deletion that does not depend on the library's size stays near 1).
# Usage: bench/sucai_delete_bench.sh [path/to/sucai_delete_driver]
set -euo pipefail
cd "$(dirname "$0")/.."
DRIVER=${1:-${BUILD_DIR:-build}/bench/sucai_delete_driver}
[ -x "$DRIVER" ] || { echo "sucai_delete_bench: build the sucai_delete_driver target first ($DRIVER)" >&2; exit 1; }
DELETIONS=${DELETE_COUNT:-24}
SIZES=${DELETE_SIZES:-"1000 10000 100000"}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/sucai-delete-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
first_single=""
first_batch=""
for size in $SIZES; do
  mkdir "$WORK/$size"
  read -r count single batch < <("$DRIVER" "$WORK/$size" "$size" "$DELETIONS")
  rm -rf "${WORK:?}/$size"
  if [ -z "$first_single" ]; then first_single=$single; first_batch=$batch; fi
  awk -v n="$count" -v s="$single" -v b="$batch" -v s0="$first_single" -v b0="$first_batch" 'BEGIN {
    printf "sucai deletion %7d materials: one %.2f ms (x%.2f)   batch %.2f ms per material (x%.2f)\n",
      n, s, (s0 > 0 ? s / s0 : 0), b, (b0 > 0 ? b / b0 : 0) }'
done
