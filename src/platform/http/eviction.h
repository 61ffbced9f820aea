#pragma once
// The caps on connections and descriptors: whether a newcomer finds the
// process short of descriptors, and which connection, in whichever reactor,
// gives its place up for it.

#include <cstddef>
#include <mutex>
#include <utility>

#include "platform/http/server_state.h"

namespace tarvo::http::detail {

// A connection that may be closed to make room: not at work, not sending its answer.
bool evictable(const Conn& c);

// Which goes first (the lower), and from when it counts: one closing anyway,
// then the idle ones, then those at their request.
std::pair<int, Clock::time_point> eviction_standing(const Conn& c, Clock::time_point now);

// Is the process short of descriptors, now that it holds `fd` as well, with
// `limit` descriptors in all?
bool into_reserve(const ServerState& s, int fd, std::size_t limit);

// Closes the connection worth least, in whichever reactor, to make room for a
// newcomer of the reactor `own`, whose hold on its conns_mutex `own_hold` is
// let go meanwhile and taken again before the return. False when every
// connection is at work or sending its answer. The caller sweeps its table.
bool evict_for_newcomer(ServerState& s, Loop& own, std::unique_lock<std::mutex>& own_hold);

}  // namespace tarvo::http::detail
