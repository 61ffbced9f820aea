// The server's steps on their own, without a listening socket: the time an
// answer is allowed and which connection a newcomer displaces.
#include "platform/http/answers.h"
#include "platform/http/eviction.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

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

}  // namespace
}  // namespace tarvo::http::detail
