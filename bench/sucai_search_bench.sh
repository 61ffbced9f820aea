#!/usr/bin/env bash
# Semantic search over SEARCH_COUNT (100,000) materials with SEARCH_DIM (1,024)
# number vectors, beside a numpy brute force over the same vectors in float32
# and in float64: the matrix loaded once and its rows normalised once, then
# each query timed as ours is (normalise the query, matrix @ q, argpartition
# for the top k, order them, keep those above the similarity floor).
#
# Every figure comes from fresh processes (a start: the page cache warm,
# nothing of ours in memory), each side timed inside its process from the
# first call to its answer. The sides run in pairs, one after the other,
# the order turned round every round, and each ratio is the median of the
# BENCH_RUNS rounds' ratios pair by pair (a busy spell of the shared machine
# weighs on one ratio, not on one side). Each round starts with another
# writer's commit (the sqlite3 tool rewrites one stored vector in another
# text: the same numbers, a new state of the file), then:
# - the first page of the library (no query, limit 24) after that commit,
#   against a plain count(*) and read of the newest 24 rows through the
#   index on (updated_at DESC, id) in a fresh process of its own, first and
#   warm;
# - our first search after that commit (the vector file and the candidate
#   list file name the state before it) against numpy float32 loading the
#   matrix from a file (np.fromfile), normalising it and answering its first
#   query, with the time of a search right after another commit in the same
#   process (the client running while the agent writes);
# - our first search after a start in a state our files were written in,
#   against the same numpy floor, its warm median (of SEARCH_QUERIES
#   searches) against numpy float32's and float64's, and the memory it holds:
#   the growth of the resident set and of its peak, beside the size of the
#   vectors as float32;
# - the first page again, now that the list of this state is on file;
# - after another commit, a keyword filter (no query vector, "clip 5")
#   against the same filter done by plain SQLite over the same rows in a
#   fresh process of its own (lower() and instr() of each term over the texts
#   the search looks in, the newest 24 rows and the count), their totals
#   compared, and beside the same indexed read as above.
# After yet another commit, the real client (tarvo --web) answers the page's
# first search of that state and is stopped as a user stops it (SIGTERM, its
# normal stop), and a start after it (a fresh process, paired with the same
# numpy floor) searches: whether it read the vector file the stop left or
# rebuilt the vectors from their texts (a file of another identity after
# it) is counted over the rounds.
# Once per library, the first search of a library without any file of ours
# (as the agent's skill leaves it), which writes them, with its peak. Then
# the growth of all of it at 1k / 10k / 100k materials (SEARCH_SIZES): each
# cost beside the factor it grew by for ten times the materials (linear is
# 10).
# Usage: bench/sucai_search_bench.sh [path/to/sucai_search_driver]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
DRIVER=${1:-${BUILD_DIR:-build}/bench/sucai_search_driver}
[ -x "$DRIVER" ] || { echo "sucai_search_bench: build the sucai_search_driver target first ($DRIVER)" >&2; exit 1; }
CLIENT=${TARVO_BINARY:-$(dirname "$DRIVER")/../tarvo}
[ -x "$CLIENT" ] || { echo "sucai_search_bench: build the client first ($CLIENT)" >&2; exit 1; }
command -v curl >/dev/null || { echo "sucai_search_bench: needs curl (./scripts/install-deps)" >&2; exit 1; }
API_PORT=$(bench_port 0)
WEB_PORT=$(bench_port 1)
# numpy comes from the system's python3-numpy (./scripts/install-deps --bench).
PY=${BENCH_PYTHON:-/usr/bin/python3}
"$PY" -c 'import numpy' 2>/dev/null ||
  { echo "sucai_search_bench: $PY has no numpy; run ./scripts/install-deps --bench" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "sucai_search_bench: needs the sqlite3 tool (./scripts/install-deps)" >&2; exit 1; }
COUNT=${SEARCH_COUNT:-100000}
DIM=${SEARCH_DIM:-1024}
SIZES=${SEARCH_SIZES:-"1000 10000 $COUNT"}
QUERIES=${SEARCH_QUERIES:-11}
TOP=10

WORK=$(mktemp -d "${TMPDIR:-/tmp}/sucai-search-bench-XXXXXX")
CLIENT_PID=
trap '[ -n "$CLIENT_PID" ] && kill -KILL "$CLIENT_PID" 2>/dev/null; rm -rf "$WORK"' EXIT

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
# pair_ratio NAME_A NAME_B: the median of a[i] / b[i] over the rounds.
pair_ratio() {
  local -n a=$1 b=$2
  local i
  for ((i = 0; i < ${#a[@]}; i++)); do awk -v x="${a[i]}" -v y="${b[i]}" 'BEGIN { printf "%.6f\n", x / y }'; done |
    bench_median | awk '{ printf "%.2f", $1 }'
}
# per_f32 NAME: the median of a[i] / the vectors' float32 bytes.
per_f32() {
  local -n a=$1
  printf '%s\n' "${a[@]}" | awk -v f="$F32_BYTES" '{ printf "%.6f\n", $1 / f }' | bench_median | awk '{ printf "%.2f", $1 }'
}
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { printf "%s", (r <= t ? "ok" : "OVER") }'; }
# pair SIDE_A SIDE_B: the two runs of a pair, the order turned every round.
pair() {
  if ((ROUND % 2 == 0)); then "$1"; "$2"; else "$2"; "$1"; fi
}

commit() {
  sqlite3 -batch -cmd ".timeout 10000" "$DB" \
    "UPDATE material_embeddings SET embedding_json = embedding_json || ' ' WHERE rowid = (SELECT max(rowid) FROM material_embeddings);"
}
f32_run() {
  "$PY" "$WORK/peer.py" "$DATA/vectors.f32" f32 "$N" "$DIM" "$DATA/query.json" "$QUERIES" "$TOP" > "$WORK/f32.txt"
  read -r c w < "$WORK/f32.txt"
  eval "${F32}_cold+=(\"\$c\") ${F32}_warm+=(\"\$w\")"
}
f64_run() {
  "$PY" "$WORK/peer.py" "$DATA/vectors.f64" f64 "$N" "$DIM" "$DATA/query.json" "$QUERIES" "$TOP" > "$WORK/f64.txt"
  read -r _ w < "$WORK/f64.txt"
  f64_warm+=("$w")
}
# After the round's commit, with another commit before the third search.
ours_after_commit_run() {
  "$DRIVER" query "$DATA" "$DIM" 4 2 > "$WORK/ours-after.txt"
  read -r c _ _ p a pa < "$WORK/ours-after.txt"
  after_cold+=("$c") after_peak+=("$p") running_commit+=("$a") running_peak+=("$pa")
}
ours_run() {
  "$DRIVER" query "$DATA" "$DIM" "$QUERIES" > "$WORK/ours.txt"
  read -r c w rss p _ < "$WORK/ours.txt"
  ours_cold+=("$c") ours_warm+=("$w") ours_rss+=("$rss") ours_peak+=("$p")
}
list_run() {
  "$DRIVER" "${LIST_MODE:-list}" "$DATA" "$QUERIES" 0 > "$WORK/list.txt"
  read -r c w _ < "$WORK/list.txt"
  eval "${LIST}_cold+=(\"\$c\") ${LIST}_warm+=(\"\$w\")"
}
# The client started on the library, the page's search through its bridge,
# then its normal stop; the vector files it left are named in stop-files.txt.
client_search_and_stop() {
  LOCALAPPDATA="$DATA" TARVO_AGENT_API_PORT="$API_PORT" TARVO_WEB_SERVICE_ORIGIN=https://api.example.test \
    "$CLIENT" --web --port "$WEB_PORT" > "$WORK/client.out" 2> "$WORK/client.err" &
  CLIENT_PID=$!
  local secret= i status=0
  for ((i = 0; i < 1200; i++)); do
    secret=$(sed -n 's/^Tarvo web host: .*#secret=//p' "$WORK/client.out")
    [ -n "$secret" ] && break
    sleep 0.05
  done
  [ -n "$secret" ] || { echo "sucai_search_bench: the client did not start" >&2; cat "$WORK/client.err" >&2; exit 1; }
  curl -sf -X POST -H "X-Tarvo-Secret: $secret" -H 'Content-Type: application/json' \
    --data-binary @"$WORK/search.json" "http://127.0.0.1:$WEB_PORT/ipc/search_sucai_materials" > "$WORK/client-search.txt" ||
    { echo "sucai_search_bench: the client's search failed" >&2; exit 1; }
  grep -q '"mode":"semantic"' "$WORK/client-search.txt" ||
    { echo "sucai_search_bench: the client's search was no semantic one: $(head -c 300 "$WORK/client-search.txt")" >&2; exit 1; }
  kill -TERM "$CLIENT_PID"
  wait "$CLIENT_PID" || status=$?
  CLIENT_PID=
  [ "$status" -eq 0 ] || { echo "sucai_search_bench: the client's stop ended with $status" >&2; exit 1; }
  vector_files > "$WORK/stop-files.txt"
}
# Each file of the vector cache with its identity (inode, size, change time).
vector_files() {
  find "$(dirname "$DB")/vector-cache" -maxdepth 1 -type f -printf '%f %i %s %C@\n' 2>/dev/null | sort
}
ours_after_stop_run() {
  "$DRIVER" query "$DATA" "$DIM" 1 > "$WORK/ours-stop.txt"
  read -r c _ < "$WORK/ours-stop.txt"
  stop_cold+=("$c")
  # One whole file (no sibling of a write cut short) that the start read as it was.
  if [ "$(wc -l < "$WORK/stop-files.txt")" -eq 1 ] && grep -q '^vectors-[^ ]*\.f32 ' "$WORK/stop-files.txt" &&
    [ "$(vector_files)" = "$(cat "$WORK/stop-files.txt")" ]; then
    stop_read=$((stop_read + 1))
  fi
}
kwplain_run() {
  "$DRIVER" plain-keyword "$DATA" "$QUERIES" 0 > "$WORK/kwplain.txt"
  read -r c w _ < "$WORK/kwplain.txt"
  kwplain_cold+=("$c") kwplain_warm+=("$w")
}
plain_run() {
  "$DRIVER" plain-list "$DATA" "$QUERIES" 0 > "$WORK/plain.txt"
  read -r c w _ < "$WORK/plain.txt"
  eval "${PLAIN}_cold+=(\"\$c\") ${PLAIN}_warm+=(\"\$w\")"
}

GROWTH=()
declare -A PREV=()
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
  printf '{"query":"sunset","limit":10,"embeddingProvider":"bench","embeddingModel":"bench-model","queryEmbedding":%s}' \
    "$(cat "$DATA/query.json")" > "$WORK/search.json"

  # The library as the agent's skill leaves it: the first search writes the
  # files, later starts map them.
  "$DRIVER" query "$DATA" "$DIM" 1 > "$WORK/first.txt"
  read -r FIRST _ _ FIRST_PEAK _ < "$WORK/first.txt"

  ours_cold=() ours_warm=() ours_rss=() ours_peak=() after_cold=() after_peak=() running_commit=() running_peak=()
  f32a_cold=() f32a_warm=() f32b_cold=() f32b_warm=() f64_warm=()
  fresh_cold=() fresh_warm=() plain_cold=() plain_warm=() list_cold=() list_warm=() plain2_cold=() plain2_warm=()
  kw_cold=() kw_warm=() plain3_cold=() plain3_warm=() kwplain_cold=() kwplain_warm=()
  stop_cold=() f32c_cold=() f32c_warm=() stop_read=0
  for ((ROUND = 0; ROUND < BENCH_RUNS; ROUND++)); do
    commit
    LIST=fresh PLAIN=plain pair list_run plain_run
    F32=f32a pair ours_after_commit_run f32_run
    F32=f32b pair ours_run f32_run
    f64_run
    LIST=list PLAIN=plain2 pair list_run plain_run
    [ "$(sed -n 2p "$WORK/list.txt")" = "$(sed -n 2p "$WORK/plain.txt")" ] ||
      { echo "sucai_search_bench: our first page and the plain read's differ at $N" >&2; exit 1; }
    commit
    LIST_MODE=keyword LIST=kw pair list_run kwplain_run
    PLAIN=plain3 plain_run
    [ "$(sed -n 3p "$WORK/list.txt")" = "$(sed -n 3p "$WORK/kwplain.txt")" ] ||
      { echo "sucai_search_bench: our keyword filter's total and the plain filter's differ at $N" >&2; exit 1; }
    commit
    client_search_and_stop
    F32=f32c pair ours_after_stop_run f32_run
    [ "$(sed -n 2p "$WORK/ours-stop.txt")" = "$(sed -n 2p "$WORK/f32.txt")" ] ||
      { echo "sucai_search_bench: our first page after a stop and numpy's differ at $N" >&2; exit 1; }
  done
  for peer in f32 f64; do
    [ "$(sed -n 2p "$WORK/ours.txt")" = "$(sed -n 2p "$WORK/$peer.txt")" ] ||
      { echo "sucai_search_bench: our first page and numpy $peer's differ at $N" >&2; exit 1; }
  done
  [ "$(sed -n 2p "$WORK/ours.txt")" = "$(sed -n 2p "$WORK/ours-after.txt")" ] ||
    { echo "sucai_search_bench: our pages before and after another writer's commit differ at $N" >&2; exit 1; }

  OC=$(median "${ours_cold[@]}") OW=$(median "${ours_warm[@]}") RSS=$(median "${ours_rss[@]}")
  AC=$(median "${after_cold[@]}") RC=$(median "${running_commit[@]}")
  FC=$(median "${f32b_cold[@]}") FW=$(median "${f32b_warm[@]}") DW=$(median "${f64_warm[@]}")
  LC=$(median "${list_cold[@]}") LW=$(median "${list_warm[@]}") PC=$(median "${plain2_cold[@]}")
  PW=$(median "${plain2_warm[@]}")
  XC=$(median "${fresh_cold[@]}") XW=$(median "${fresh_warm[@]}") YC=$(median "${plain_cold[@]}")
  YW=$(median "${plain_warm[@]}")
  SC=$(median "${stop_cold[@]}") R_STOP=$(pair_ratio stop_cold f32c_cold)
  R_COLD=$(pair_ratio ours_cold f32b_cold) R_AFTER=$(pair_ratio after_cold f32a_cold)
  R_WARM=$(pair_ratio ours_warm f32b_warm) R_WARM64=$(pair_ratio ours_warm f64_warm)
  R_LC=$(pair_ratio list_cold plain2_cold) R_LW=$(pair_ratio list_warm plain2_warm)
  R_XC=$(pair_ratio fresh_cold plain_cold) R_XW=$(pair_ratio fresh_warm plain_warm)
  KC=$(median "${kw_cold[@]}") KW=$(median "${kw_warm[@]}") ZC=$(median "${plain3_cold[@]}")
  ZW=$(median "${plain3_warm[@]}")
  R_KC=$(pair_ratio kw_cold kwplain_cold) R_KW=$(pair_ratio kw_warm kwplain_warm)
  R_KIC=$(pair_ratio kw_cold plain3_cold) R_KIW=$(pair_ratio kw_warm plain3_warm)
  QC=$(median "${kwplain_cold[@]}") QW=$(median "${kwplain_warm[@]}")
  P_OURS=$(per_f32 ours_peak) P_AFTER=$(per_f32 after_peak) P_RUNNING=$(per_f32 running_peak)
  # The targets: a first search after a start within half a second at 100k
  # (a fixed time, printed beside the numpy floor); warm at most numpy
  # float32's time at 100k and 1.5 times it below; the peak at most 1.3
  # times the vectors as float32 at 100k (below, fixed costs weigh more); the
  # first page at most 3 times the plain read, the keyword filter 3 times the
  # plain filter.
  WARM_TARGET=1.50
  [ "$N" -ge 100000 ] && WARM_TARGET=1.00
  COLD_OK=$(awk -v c="$OC" -v n="$N" 'BEGIN { printf "%s", (n < 100000 || c <= 500) ? "ok" : "OVER" }')
  AFTER_OK=$(awk -v c="$AC" -v n="$N" 'BEGIN { printf "%s", (n < 100000 || c <= 500) ? "ok" : "OVER" }')
  printf 'sucai semantic search %d x %d (%d rounds of fresh processes, pairs alternated; ratios: median of the per-pair ratios):\n' \
    "$N" "$DIM" "$BENCH_RUNS"
  printf '  first search after a start     ours %8.1f ms %-4s  numpy float32 load+first %8.1f ms  ratio %s   (target <= 500 ms at 100k)\n' \
    "$OC" "$COLD_OK" "$FC" "$R_COLD"
  printf '    after another writer'"'"'s commit ours %8.1f ms %-4s  numpy float32 load+first %8.1f ms  ratio %s   peak %s x f32\n' \
    "$AC" "$AFTER_OK" "$(median "${f32a_cold[@]}")" "$R_AFTER" "$P_AFTER"
  printf '    running, after a commit      ours %8.1f ms        (the next search in the same process)            peak %s x f32\n' \
    "$RC" "$P_RUNNING"
  STOP_OK=$(awk -v c="$SC" -v n="$N" -v r="$stop_read" -v b="$BENCH_RUNS" 'BEGIN { printf "%s", (r == b && (n < 100000 || c <= 500)) ? "ok" : "OVER" }')
  printf '    after a normal stop          ours %8.1f ms %-4s  numpy float32 load+first %8.1f ms  ratio %s   read the file the stop left in %d of %d starts, rebuilt in %d\n' \
    "$SC" "$STOP_OK" "$(median "${f32c_cold[@]}")" "$R_STOP" "$stop_read" "$BENCH_RUNS" "$((BENCH_RUNS - stop_read))"
  printf '  warm median                    ours %8.2f ms  numpy float32 %8.2f ms ratio %s %s (target <= %s)   numpy float64 %8.2f ms ratio %s\n' \
    "$OW" "$FW" "$R_WARM" "$(verdict "$R_WARM" "$WARM_TARGET")" "$WARM_TARGET" "$DW" "$R_WARM64"
  printf '  memory held                    RSS growth %s MiB; peak growth %s x the vectors as float32 (%s MiB)%s\n' \
    "$(mib "$RSS")" "$P_OURS" "$(mib "$F32_BYTES")" \
    "$( [ "$N" -ge 100000 ] && printf ' %s (target <= 1.30)' "$(verdict "$P_OURS" 1.30)")"
  printf '  first search without our files (writes them, once): %.1f ms, peak %s x f32\n' \
    "$FIRST" "$(awk -v p="$FIRST_PEAK" -v f="$F32_BYTES" 'BEGIN { printf "%.2f", p / f }')"
  printf '  first page, no query           first  ours %7.2f ms  plain %7.2f ms ratio %s %s   warm ours %7.2f ms  plain %7.2f ms ratio %s %s (target <= 3.00)\n' \
    "$LC" "$PC" "$R_LC" "$(verdict "$R_LC" 3)" "$LW" "$PW" "$R_LW" "$(verdict "$R_LW" 3)"
  printf '    after another writer'"'"'s commit first  ours %7.2f ms  plain %7.2f ms ratio %s %s   warm ours %7.2f ms  plain %7.2f ms ratio %s %s\n' \
    "$XC" "$YC" "$R_XC" "$(verdict "$R_XC" 3)" "$XW" "$YW" "$R_XW" "$(verdict "$R_XW" 3)"
  printf '  keyword filter after a commit  first  ours %7.2f ms  plain filter %7.2f ms ratio %s %s   warm ours %7.2f ms  plain filter %7.2f ms ratio %s %s (target <= 3.00)\n' \
    "$KC" "$QC" "$R_KC" "$(verdict "$R_KC" 3)" "$KW" "$QW" "$R_KW" "$(verdict "$R_KW" 3)"
  printf '    beside the indexed page read first  plain %7.2f ms ratio %s   warm plain %7.2f ms ratio %s\n' \
    "$ZC" "$R_KIC" "$ZW" "$R_KIW"
  # Each cost with the factor it grew by since the size before.
  row=$(printf '%7d' "$N")
  for kv in "cold=$OC" "stop=$SC" "after=$AC" "running=$RC" "warm=$OW" "first=$FIRST" "list=$LC" "fresh=$XC" "keyword=$KC"; do
    key=${kv%%=*} value=${kv#*=} factor=-
    [ -n "${PREV[$key]:-}" ] && factor=$(awk -v a="$value" -v b="${PREV[$key]}" 'BEGIN { printf "%.1fx", a / b }')
    PREV[$key]=$value
    row+=$(printf '  %9.2f %6s' "$value" "$factor")
  done
  GROWTH+=("$row")
done
echo "growth (ms, and the factor since the size before; ten times the materials, linear is 10.0x):"
echo "  count       cold             after a stop      after commit      running commit    warm              without files     page first        page after commit keyword after commit"
printf '  %s\n' "${GROWTH[@]}"
