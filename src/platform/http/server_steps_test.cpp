// The server's steps on their own, without a listening socket: the time an
// answer is allowed and which connection a newcomer displaces.
#include "platform/http/answers.h"
#include "platform/http/eviction.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace tarvo::http::detail {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

TEST(Allowance, AFloorPlusTheTransferTimeAtMostADay) {
    struct Case {
        milliseconds floor;
        std::uint64_t bytes;
        std::size_t rate;
        milliseconds expected;
    };
    const Case cases[] = {
        {milliseconds(1000), 0, 1000, milliseconds(1000)},
        {milliseconds(1000), 2500, 1000, milliseconds(3500)},
        // A rate of 0 counts as one byte a second rather than dividing by it.
        {milliseconds(0), 3, 0, milliseconds(3000)},
        // Past a day of transfer the allowance stops growing (and never overflows).
        {milliseconds(1000), UINT64_MAX, 1, hours(24)},
        {hours(30), 10, 1, hours(24)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(allowance(c.floor, c.bytes, c.rate), c.expected) << c.bytes << " bytes at " << c.rate;
    }
}

// A connected pair of sockets standing for a client and its connection.
struct SocketPair {
    int fds[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~SocketPair() {
        for (int fd : fds) ::close(fd);
    }
};

TEST(Eviction, ClosingThenIdleThenAtTheirRequestAndNeverOnesAtWork) {
    const auto now = Clock::now();
    SocketPair idle_pair;
    SocketPair waiting_pair;
    Conn draining;
    draining.phase = Phase::draining;
    draining.since = now - std::chrono::seconds(1);
    Conn idle;
    idle.fd = idle_pair.fds[0];
    idle.phase = Phase::idle;
    idle.since = now - std::chrono::seconds(30);
    // An idle connection whose request has come but is not read yet is at its
    // request, just begun: it goes after every idle one.
    Conn unread;
    unread.fd = waiting_pair.fds[0];
    unread.phase = Phase::idle;
    unread.since = now - std::chrono::seconds(60);
    ASSERT_EQ(::write(waiting_pair.fds[1], "G", 1), 1);
    Conn reading;
    reading.phase = Phase::head;
    reading.since = now - std::chrono::seconds(5);

    EXPECT_LT(eviction_standing(draining, now), eviction_standing(idle, now));
    EXPECT_LT(eviction_standing(idle, now), eviction_standing(reading, now));
    EXPECT_LT(eviction_standing(reading, now), eviction_standing(unread, now));

    EXPECT_TRUE(evictable(idle));
    EXPECT_TRUE(evictable(draining));
    for (const Phase busy : {Phase::handed, Phase::writing}) {
        Conn c;
        c.phase = busy;
        EXPECT_FALSE(evictable(c));
    }
    Conn dead;
    dead.dead = true;
    EXPECT_FALSE(evictable(dead));
}

// Reactors making room at once all see the same connection as worth least:
// every one of them must still close one (the losers of the race take the
// next best) as long as idle ones are held, and none closes two. The idle
// longest are in the reactor looked at first, so that most newcomers have
// chosen before the first of them closes its choice.
TEST(Eviction, NewcomersOfReactorsSideBySideEachCloseOneIdleConnection) {
    constexpr int kLoops = 8;
    constexpr int kPerLoop = 128;
    constexpr int kNewcomers = 16;
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        ServerState state(ServerOptions{}, [](const Request&) { return Response{}; });
        std::vector<int> client_ends;
        const auto now = Clock::now();
        for (int l = 0; l < kLoops; ++l) {
            auto loop = std::make_unique<Loop>();
            for (int i = 0; i < kPerLoop; ++i) {
                int fds[2];
                ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
                client_ends.push_back(fds[1]);
                auto c = std::make_unique<Conn>();
                c->fd = fds[0];
                c->loop = loop.get();
                c->phase = Phase::idle;
                c->since = now - std::chrono::seconds(kLoops * kPerLoop - (l * kPerLoop + i));
                loop->conns.push_back(std::move(c));
                state.open_connections++;
            }
            state.loops.push_back(std::move(loop));
        }
        std::atomic<int> ready{0};
        std::atomic<int> made_room{0};
        std::vector<std::thread> reactors;
        for (int n = 0; n < kNewcomers; ++n) {
            reactors.emplace_back([&, n] {
                Loop& own = *state.loops[n % kLoops];
                ready++;
                while (ready.load() < kNewcomers) std::this_thread::yield();
                std::unique_lock hold(own.conns_mutex);
                if (evict_for_newcomer(state, own, hold)) made_room++;
                EXPECT_TRUE(hold.owns_lock());
            });
        }
        for (auto& t : reactors) t.join();
        int closed = 0;
        for (const auto& loop : state.loops) {
            for (const auto& c : loop->conns) {
                if (c->dead) {
                    closed++;
                } else {
                    ::close(c->fd);
                }
            }
        }
        for (int fd : client_ends) ::close(fd);
        ASSERT_EQ(made_room.load(), kNewcomers) << "round " << round;
        ASSERT_EQ(closed, kNewcomers) << "round " << round;
        ASSERT_EQ(state.open_connections.load(), std::size_t{kLoops * kPerLoop - kNewcomers});
    }
}

}  // namespace
}  // namespace tarvo::http::detail
