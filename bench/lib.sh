# Sourced by the bench scripts, so that both sides of every comparison are
# timed the same way: the two sides run in turn so that a busy machine weighs
# on both alike, the side that goes first changing from pair to pair (ours,
# peer, peer, ours, ours, ...: what one side leaves behind, work for the disk
# or a warm cache, is not always met by the same side), each run is one whole
# command timed by the wall clock, an untimed preparation may come before
# each run, and each side's figure is the median of BENCH_RUNS runs.
BENCH_RUNS=${BENCH_RUNS:-5}

bench_now() { date +%s.%N; }

bench_median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# bench_pair OURS PEER: calls OURS_prep (when defined) and OURS_run, and the
# same for PEER, BENCH_RUNS times, OURS first in the even pairs and PEER
# first in the odd ones; sets BENCH_OURS and BENCH_PEER to the
# median seconds of each side and BENCH_RATIO to the median of the runs'
# ratios pair by pair (a pair shares the machine's load of its moment, so a
# busy spell weighs on one ratio, not on one side). A failing run ends the
# script.
bench_pair() {
  local ours=$1 peer=$2 i side t0 t1
  local -a ours_times=() peer_times=() ratios=()
  local -a order
  for ((i = 0; i < BENCH_RUNS; i++)); do
    order=("$ours" "$peer")
    if ((i % 2)); then order=("$peer" "$ours"); fi
    for side in "${order[@]}"; do
      if declare -F "${side}_prep" >/dev/null; then "${side}_prep"; fi
      t0=$(bench_now)
      "${side}_run"
      t1=$(bench_now)
      if [ "$side" = "$ours" ]; then
        ours_times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')")
      else
        peer_times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')")
      fi
    done
  done
  for ((i = 0; i < BENCH_RUNS; i++)); do
    ratios+=("$(awk -v a="${ours_times[i]}" -v b="${peer_times[i]}" 'BEGIN { printf "%.6f", a / b }')")
  done
  BENCH_OURS=$(printf '%s\n' "${ours_times[@]}" | bench_median)
  BENCH_PEER=$(printf '%s\n' "${peer_times[@]}" | bench_median)
  BENCH_RATIO=$(printf '%s\n' "${ratios[@]}" | bench_median)
}

bench_ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# bench_report WHAT PEER_NAME [TARGET]: one line with both medians and the
# median of the pairs' ratios ours / peer; with a TARGET (the largest ratio
# that passes) the line ends with it and whether this run is at or under it.
bench_report() {
  local ratio verdict=
  if [ -n "${BENCH_RATIO:-}" ]; then
    ratio=$(awk -v r="$BENCH_RATIO" 'BEGIN { printf "%.2f", r }')
  else
    ratio=$(bench_ratio "$BENCH_OURS" "$BENCH_PEER")
  fi
  if [ -n "${3:-}" ]; then
    verdict=$(awk -v r="$ratio" -v t="$3" 'BEGIN { printf "   target <= %s %s", t, (r <= t ? "ok" : "OVER") }')
  fi
  printf '%-28s ours %8.3f s   %-22s %8.3f s   ratio ours/peer %s   (median of %d)%s\n' \
    "$1" "$BENCH_OURS" "$2" "$BENCH_PEER" "$ratio" "$BENCH_RUNS" "$verdict"
}

# Loopback ports: a bench takes every port it listens on, and every port it
# gives a client of ours, from the range it is given (BENCH_PORT_COUNT ports
# from BENCH_PORT_BASE), never one the system picks nor the agent API's
# default port: a client the user runs on this machine, or another bench, is
# never met. bench/run gives each bench a range of its own. The default lies
# above Linux's range for outgoing connections (32768-60999), where any
# process's connection could hold one of the ports for a moment.
BENCH_PORT_BASE=${BENCH_PORT_BASE:-61000}
BENCH_PORT_COUNT=${BENCH_PORT_COUNT:-16}
# The port the agent API takes unless it is moved (src/agent_context).
BENCH_AGENT_API_DEFAULT_PORT=17651
export BENCH_PORT_BASE BENCH_PORT_COUNT

# bench_port K: the K-th port of the range; the bench ends when that is past
# the range, is the agent API's default port, or is held already.
bench_port() {
  local k=$1 port=$((BENCH_PORT_BASE + $1))
  if ((k < 0 || k >= BENCH_PORT_COUNT || port > 65535)); then
    echo "bench: port $k is past the range given ($BENCH_PORT_COUNT from BENCH_PORT_BASE=$BENCH_PORT_BASE)" >&2
    return 1
  fi
  if ((port == BENCH_AGENT_API_DEFAULT_PORT)); then
    echo "bench: BENCH_PORT_BASE=$BENCH_PORT_BASE covers the agent API's default port $port; give another" >&2
    return 1
  fi
  if ! python3 -c '
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as the servers bind it
s.bind(("127.0.0.1", int(sys.argv[1])))' "$port" 2>/dev/null; then
    echo "bench: port $port (BENCH_PORT_BASE=$BENCH_PORT_BASE + $k) is held already; give another BENCH_PORT_BASE" >&2
    return 1
  fi
  echo "$port"
}
