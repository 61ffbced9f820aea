#!/usr/bin/env bash
# Semantic search over SEARCH_COUNT (100,000) materials with SEARCH_DIM (1,024)
# number vectors, beside a numpy brute force over the same vectors in float32
# and in float64: the matrix loaded once and its rows normalised once, then
# each query timed as ours is (normalise the query, matrix @ q, argpartition
# for the top k, order them, keep those above the similarity floor).
#
# Printed, each side the median of BENCH_RUNS fresh processes run in turn:
# - the cold first search after a start, against the floor of numpy loading
#   the float32 matrix from a file (np.fromfile), normalising it and answering
#   its first query;
# - the warm median (of SEARCH_QUERIES searches in one process) against both
#   numpy peers;
# - the memory the search holds: the growth of our process's resident set
#   over the searches, beside the size of the vectors as float32;
# - once per library, the first search of a library without the client's
#   vector file (as the agent's skill leaves it), which writes the file;
# - the first page of the library (no query, limit 24) after a start and
#   warm, against a plain count(*) and read of the newest 24 rows, timed the
#   same way in a fresh process;
# - the growth of all of it at 1k / 10k / 100k materials (SEARCH_SIZES).
# Usage: bench/sucai_search_bench.sh [path/to/sucai_search_driver]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
DRIVER=${1:-${BUILD_DIR:-build}/bench/sucai_search_driver}
[ -x "$DRIVER" ] || { echo "sucai_search_bench: build the sucai_search_driver target first ($DRIVER)" >&2; exit 1; }
# numpy comes from the system's python3-numpy (./scripts/install-deps --bench).
PY=${BENCH_PYTHON:-/usr/bin/python3}
"$PY" -c 'import numpy' 2>/dev/null ||
  { echo "sucai_search_bench: $PY has no numpy; run ./scripts/install-deps --bench" >&2; exit 1; }
COUNT=${SEARCH_COUNT:-100000}
DIM=${SEARCH_DIM:-1024}
SIZES=${SEARCH_SIZES:-"1000 10000 $COUNT"}
QUERIES=${SEARCH_QUERIES:-11}
TOP=10

WORK=$(mktemp -d "${TMPDIR:-/tmp}/sucai-search-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

cat > "$WORK/peer.py" <<'PY'
import json, sys, time
import numpy as np
path, kind, count, dim, query_file, runs, k = sys.argv[1:8]
count, dim, runs, k = int(count), int(dim), int(runs), int(k)
dtype = np.float32 if kind == "f32" else np.float64
q0 = np.array(json.load(open(query_file)), dtype=dtype)
times = []
t0 = time.perf_counter()
m = np.fromfile(path, dtype=dtype).reshape(count, dim)
m /= np.linalg.norm(m, axis=1, keepdims=True)
for i in range(runs):
    if i:
        t0 = time.perf_counter()
    q = q0 / np.linalg.norm(q0)
    s = m @ q
    # The k-th best value, then every row that reaches it, so that ties fall
    # as ours do: the newer (higher) index first.
    kth = s[np.argpartition(-s, k - 1)[k - 1]] if k < count else s.min()
    top = np.nonzero(s >= kth)[0]
    top = top[np.lexsort((-top, -s[top]))][:k]
    ids = ["m%d" % j for j in top if s[j] > 0.25]
    times.append((time.perf_counter() - t0) * 1000)
warm = sorted(times[1:]) or times
print("%.3f %.3f" % (times[0], warm[len(warm) // 2]))
print(" ".join(ids) + " ")
PY

median() { printf '%s\n' "$@" | bench_median; }
mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }

GROWTH=()
for N in $SIZES; do
  DATA="$WORK/data-$N"
  rm -rf "$WORK"/data-*
  mkdir "$DATA"
  "$DRIVER" prepare "$DATA" "$N" "$DIM"
  DB=$(find "$DATA" -name tarvo-sucai.db)
  "$PY" -c 'import numpy as np, sys; np.fromfile(sys.argv[1]).astype(np.float32).tofile(sys.argv[2])' \
    "$DATA/vectors.f64" "$DATA/vectors.f32"
  cat "$DB" "$DATA/vectors.f64" "$DATA/vectors.f32" > /dev/null
  F32_BYTES=$((N * DIM * 4))

  # The library as the agent's skill leaves it: the first search writes the
  # vector file, later starts map it.
  "$DRIVER" query "$DATA" "$DIM" 1 > "$WORK/first.txt"
  read -r FIRST _ < "$WORK/first.txt"

  ours_cold=() ours_warm=() ours_rss=() ours_peak=() f32_cold=() f32_warm=() f64_warm=()
  list_cold=() list_warm=() plain_cold=() plain_warm=()
  for ((i = 0; i < BENCH_RUNS; i++)); do
    "$DRIVER" query "$DATA" "$DIM" "$QUERIES" > "$WORK/ours.txt"
    read -r c w rss peak < "$WORK/ours.txt"
    ours_cold+=("$c") ours_warm+=("$w") ours_rss+=("$rss") ours_peak+=("$peak")
    "$PY" "$WORK/peer.py" "$DATA/vectors.f32" f32 "$N" "$DIM" "$DATA/query.json" "$QUERIES" "$TOP" > "$WORK/f32.txt"
    read -r c w < "$WORK/f32.txt"
    f32_cold+=("$c") f32_warm+=("$w")
    "$PY" "$WORK/peer.py" "$DATA/vectors.f64" f64 "$N" "$DIM" "$DATA/query.json" "$QUERIES" "$TOP" > "$WORK/f64.txt"
    read -r _ w < "$WORK/f64.txt"
    f64_warm+=("$w")
    "$DRIVER" list "$DATA" "$QUERIES" 0 > "$WORK/list.txt"
    read -r c w _ < "$WORK/list.txt"
    list_cold+=("$c") list_warm+=("$w")
    "$DRIVER" plain-list "$DATA" "$QUERIES" 0 > "$WORK/plain.txt"
    read -r c w _ < "$WORK/plain.txt"
    plain_cold+=("$c") plain_warm+=("$w")
  done
  [ "$(sed -n 2p "$WORK/list.txt")" = "$(sed -n 2p "$WORK/plain.txt")" ] ||
    { echo "sucai_search_bench: our first page and the plain read's differ at $N" >&2; exit 1; }
  for peer in f32 f64; do
    [ "$(sed -n 2p "$WORK/ours.txt")" = "$(sed -n 2p "$WORK/$peer.txt")" ] ||
      { echo "sucai_search_bench: our first page and numpy $peer's differ at $N" >&2; exit 1; }
  done
  OC=$(median "${ours_cold[@]}") OW=$(median "${ours_warm[@]}") RSS=$(median "${ours_rss[@]}")
  PEAK=$(median "${ours_peak[@]}") FC=$(median "${f32_cold[@]}") FW=$(median "${f32_warm[@]}")
  DW=$(median "${f64_warm[@]}")
  LC=$(median "${list_cold[@]}") LW=$(median "${list_warm[@]}") PC=$(median "${plain_cold[@]}")
  PW=$(median "${plain_warm[@]}")
  # The targets: a first search after a start within half a second at 100k
  # (a fixed time, printed beside the numpy floor); warm at most numpy
  # float32's time at 100k and 1.5 times it below; the peak at most 1.3
  # times the vectors as float32 at 100k (below, fixed costs weigh more); the
  # first page at most 3 times the plain read.
  WARM_TARGET=1.50
  [ "$N" -ge 100000 ] && WARM_TARGET=1.00
  printf 'sucai semantic search %d x %d (median of %d processes each, %d queries per process):\n' \
    "$N" "$DIM" "$BENCH_RUNS" "$QUERIES"
  printf '  cold first search   ours %9.1f ms (target <= 500 ms at 100k)   numpy float32 load+first %9.1f ms   ratio ours/floor %s\n' \
    "$OC" "$FC" "$(bench_ratio "$OC" "$FC")"
  printf '  warm median         ours %9.2f ms   numpy float32 %9.2f ms ratio %s (target <= %s)   numpy float64 %9.2f ms ratio %s\n' \
    "$OW" "$FW" "$(bench_ratio "$OW" "$FW")" "$WARM_TARGET" "$DW" "$(bench_ratio "$OW" "$DW")"
  printf '  memory held         RSS growth %s MiB = %s x the vectors as float32 (%s MiB); peak growth %s MiB = %s x (target <= 1.30 at 100k)\n' \
    "$(mib "$RSS")" "$(bench_ratio "$RSS" "$F32_BYTES")" "$(mib "$F32_BYTES")" "$(mib "$PEAK")" \
    "$(bench_ratio "$PEAK" "$F32_BYTES")"
  printf '  first search of a library without the vector file (writes it, once): %.1f ms\n' "$FIRST"
  printf '  first page, no query  cold ours %7.2f ms  plain count+page %7.2f ms ratio %s   warm ours %7.2f ms  plain %7.2f ms ratio %s (target <= 3.00)\n' \
    "$LC" "$PC" "$(bench_ratio "$LC" "$PC")" "$LW" "$PW" "$(bench_ratio "$LW" "$PW")"
  GROWTH+=("$(printf '%7d  %9.1f  %9.2f  %9.2f  %9s  %7s  %8s  %9.2f  %9.2f' "$N" "$OC" "$OW" "$FW" \
    "$(bench_ratio "$OW" "$FW")" "$(bench_ratio "$PEAK" "$F32_BYTES")" "$(bench_ratio "$FIRST" "$OC")" "$LC" "$LW")")
done
echo "growth:   count    cold ms    warm ms  np32 warm  warm/np32  peak/f32  build/cold  list cold  list warm"
printf '  %s\n' "${GROWTH[@]}"
