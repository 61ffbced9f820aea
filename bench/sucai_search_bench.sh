#!/usr/bin/env bash
# Semantic search over SEARCH_COUNT (100,000) materials with SEARCH_DIM (1,024)
# number vectors: the cold first query and the warm median of one process,
# against a plain Python brute force (cosine over the same vectors, parsed
# once and then timed per query in the same way). Prints both and the ratio.
# Usage: bench/sucai_search_bench.sh [path/to/sucai_search_driver]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
DRIVER=${1:-${BUILD_DIR:-build}/bench/sucai_search_driver}
[ -x "$DRIVER" ] || { echo "sucai_search_bench: build the sucai_search_driver target first ($DRIVER)" >&2; exit 1; }
COUNT=${SEARCH_COUNT:-100000}
DIM=${SEARCH_DIM:-1024}
RUNS=$((BENCH_RUNS + 1))

WORK=$(mktemp -d "${TMPDIR:-/tmp}/sucai-search-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
mkdir "$WORK/data"
"$DRIVER" prepare "$WORK/data" "$COUNT" "$DIM"
DB=$(find "$WORK/data" -name tarvo-sucai.db)
echo "materials: $COUNT x $DIM, database $(du -h "$DB" | cut -f1)"
cat "$DB" > /dev/null

"$DRIVER" query "$WORK/data" "$DIM" "$RUNS" > "$WORK/ours.txt"
read -r OURS_COLD OURS_WARM < "$WORK/ours.txt"

python3 - "$DB" "$DIM" "$RUNS" "$WORK/data/query.json" > "$WORK/peer.txt" <<'PY'
import array, json, math, sqlite3, sys, time
db, dim, runs, query_file = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
q = array.array("d", json.load(open(query_file)))
rows = [(mid, array.array("d", json.loads(text))) for mid, text in sqlite3.connect(db).execute(
    "SELECT material_id, embedding_json FROM material_embeddings WHERE dimension = ?", (dim,))]
times, top = [], []
for _ in range(runs):
    t0 = time.perf_counter()
    scored = []
    for mid, v in rows:
        dot = sum(a * b for a, b in zip(q, v))
        d = math.sqrt(sum(a * a for a in q)) * math.sqrt(sum(b * b for b in v))
        sim = max(-1.0, min(1.0, dot / d)) if d > 0 else None
        if sim is not None and sim > 0.25:
            scored.append((-sim, -int(mid[1:]), mid))
    scored.sort()
    top = [row[2] for row in scored[:10]]
    times.append((time.perf_counter() - t0) * 1000)
warm = sorted(times[1:]) or times
print("%.3f %.3f" % (times[0], warm[len(warm) // 2]))
print(" ".join(top) + " ")
PY
read -r PEER_COLD PEER_WARM < "$WORK/peer.txt"
[ "$(sed -n 2p "$WORK/ours.txt")" = "$(sed -n 2p "$WORK/peer.txt")" ] ||
  { echo "sucai_search_bench: the first pages differ" >&2; exit 1; }
printf 'sucai semantic search %d x %d: ours warm %.1f ms (cold %.1f ms)   python brute force %.1f ms   ratio ours/peer %s   (median of %d warm queries)\n' \
  "$COUNT" "$DIM" "$OURS_WARM" "$OURS_COLD" "$PEER_WARM" "$(bench_ratio "$OURS_WARM" "$PEER_WARM")" "$BENCH_RUNS"
