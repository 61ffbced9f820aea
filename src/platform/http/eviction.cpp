#include "platform/http/eviction.h"

#include <sys/ioctl.h>

#include "platform/descriptors.h"

namespace tarvo::http::detail {

bool evictable(const Conn& c) { return !c.dead && c.phase != Phase::handed && c.phase != Phase::writing; }

// Which goes first, and from when it counts: one closing anyway, then the
// idle ones, then those at their request. A connection whose first bytes
// wait unread (its reactor has not got to them yet) is at its request, just
// begun, not idle.
std::pair<int, Clock::time_point> eviction_standing(const Conn& c, Clock::time_point now) {
    if (c.phase == Phase::draining) return {0, c.since};
    if (c.phase == Phase::idle) {
        int pending = 0;
        if (::ioctl(c.fd, FIONREAD, &pending) == 0 && pending > 0) return {2, now};
        return {1, c.since};
    }
    return {2, c.since};
}

// Is the process short of descriptors, now that it holds `fd` as well?
// Descriptors are handed out lowest first, so every one below `fd` is in
// use: a number in the reserve says so at no cost. A low number proves
// nothing (it may fill a gap an evicted connection left), so once this
// server holds a good part of the budget the table is counted.
bool into_reserve(const ServerState& s, int fd, std::size_t limit) {
    const std::size_t reserve = s.options.descriptor_reserve;
    if (static_cast<std::size_t>(fd) + reserve >= limit) return true;
    if (s.open_connections * 2 + reserve < limit) return false;
    const auto open = platform::open_descriptor_count();
    return !open || *open + reserve >= limit;
}

// Closes the connection that is worth least, in whichever reactor, to make
// room for a new one: one closing anyway, else the one idle longest, else the
// one longest at its request. Connections at work or sending their answer are
// kept. The reactors are looked at one after another, each under its own
// lock with this one's let go meanwhile, so that two reactors making room at
// once never wait for each other.
bool evict_for_newcomer(ServerState& s, Loop& own, std::unique_lock<std::mutex>& own_hold) {
    // A chosen connection may have moved on before it is closed: look again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        own_hold.unlock();
        Loop* where = nullptr;
        const Conn* victim = nullptr;
        std::pair<int, Clock::time_point> victim_standing;
        const auto now = Clock::now();
        for (const auto& loop : s.loops) {
            std::lock_guard lock(loop->conns_mutex);
            for (const auto& c : loop->conns) {
                if (!evictable(*c)) continue;
                const auto standing = eviction_standing(*c, now);
                if (!victim || standing < victim_standing) {
                    where = loop.get();
                    victim = c.get();
                    victim_standing = standing;
                }
            }
        }
        bool closed = false;
        if (victim) {
            std::lock_guard lock(where->conns_mutex);
            // Only a connection still in that reactor's table is touched.
            // Reactors making room side by side all choose the same one: the
            // others then take the next best in that reactor rather than look
            // again and lose the race once more (a burst of newcomers could
            // leave one of them refused with hundreds of idle ones held).
            Conn* chosen = nullptr;
            for (auto& c : where->conns) {
                if (c.get() != victim) continue;
                if (evictable(*c)) chosen = c.get();
                break;
            }
            if (chosen == nullptr) {
                std::pair<int, Clock::time_point> best;
                for (auto& c : where->conns) {
                    if (!evictable(*c)) continue;
                    const auto standing = eviction_standing(*c, now);
                    // No worse a kind than the one chosen (an idle one for an
                    // idle one): else the next look goes over every reactor.
                    if (standing.first > victim_standing.first) continue;
                    if (chosen == nullptr || standing < best) {
                        chosen = c.get();
                        best = standing;
                    }
                }
            }
            if (chosen != nullptr) {
                kill_conn(s, *chosen);
                closed = true;
            }
        }
        own_hold.lock();
        if (!victim) return false;
        if (closed) {
            if (where != &own) where->wake();
            return true;
        }
    }
    return false;
}

}  // namespace tarvo::http::detail
