#include "platform/peer_owner.h"
#include "platform/descriptors.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "app/unique_fd.h"
#include "support/other_account.h"

namespace tarvo::platform {
namespace {

struct Listener {
    UniqueFd fd;
    std::uint16_t port = 0;

    // The port in addr stays 0, so bind lets the kernel pick a free one and getsockname reads it
    // back; no fixed port can clash with another program.
    Listener() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 16) != 0 ||
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        port = ntohs(addr.sin_port);
    }

    // The next connection, or an invalid descriptor after a few seconds.
    UniqueFd accept_one() {
        pollfd p{fd.get(), POLLIN, 0};
        // A timeout (0) and a poll error (-1) both give the invalid descriptor, so a client that
        // never comes fails the test instead of hanging it in accept4.
        if (::poll(&p, 1, 15'000) != 1) return UniqueFd();
        return UniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
};

// Blocking, yet it needs no accept running: the kernel completes the handshake for a listening
// socket's backlog. One thread can therefore connect first and accept afterwards. An invalid
// descriptor means the connect failed.
UniqueFd connect_to(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
    return fd;
}

// The owner asked by the two ends, as a listener knows them from its own
// address and the accept.
std::optional<uid_t> owner_by_addresses(int fd) {
    // sockaddr_storage has room for either address family; the family field written by the kernel
    // tells the callee which it is.
    sockaddr_storage ours{};
    sockaddr_storage theirs{};
    socklen_t ours_len = sizeof ours;
    socklen_t theirs_len = sizeof theirs;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &ours_len) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0) {
        return std::nullopt;
    }
    return loopback_peer_owner(reinterpret_cast<const sockaddr*>(&ours), reinterpret_cast<const sockaddr*>(&theirs));
}

// Waits (bounded) until the peer of `fd` has closed its side.
bool eventually_closed(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 15'000) != 1) return false;
    char c;
    // Zero means the peer's end of stream has arrived. A waiting byte gives 1, and MSG_PEEK leaves
    // it unread; a reset gives -1. Both count as not closed.
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

TEST(LoopbackPeerOwner, OurOwnConnectionIsOurs) {
    Listener listener;
    // Several at once, so the right line is found among others of ours.
    std::vector<UniqueFd> clients;
    std::vector<UniqueFd> accepted;
    for (int i = 0; i < 5; ++i) {
        // Each connect is accepted before the next one starts, so clients[i] and accepted[i] are
        // the two ends of one connection. The closing checks below rely on this when they pair the
        // two fronts.
        clients.push_back(connect_to(listener.port));
        ASSERT_TRUE(clients.back().valid());
        accepted.push_back(listener.accept_one());
        ASSERT_TRUE(accepted.back().valid());
    }
    for (const auto& fd : accepted) {
        // An empty optional never equals a uid, so a failed lookup fails here too.
        EXPECT_EQ(loopback_peer_owner(fd.get()), ::geteuid());
        EXPECT_EQ(detail::loopback_peer_owner_from_tables(fd.get()), ::geteuid());
        EXPECT_EQ(owner_by_addresses(fd.get()), ::geteuid());
        EXPECT_TRUE(peer_is_own_account(fd.get()));
    }
    // A peer that has gone (its socket closed and waiting out its time, or
    // gone altogether) has no owner, even for root: the kernel lists such a
    // socket under uid 0.
    clients.front().close();
    // The lookups below must not run before the close has reached the accepted end, or they could
    // still find a live peer.
    ASSERT_TRUE(eventually_closed(accepted.front().get()));
    EXPECT_EQ(loopback_peer_owner(accepted.front().get()), std::nullopt);
    EXPECT_EQ(detail::loopback_peer_owner_from_tables(accepted.front().get()), std::nullopt);
    EXPECT_EQ(owner_by_addresses(accepted.front().get()), std::nullopt);
}

TEST(LoopbackPeerOwner, WhatIsNoLoopbackPeerHasNoOwner) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    UniqueFd read_end(pipe_fds[0]);
    UniqueFd write_end(pipe_fds[1]);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd one(pair[0]);
    UniqueFd two(pair[1]);
    UniqueFd unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const std::vector<std::pair<const char*, int>> cases = {
        {"a pipe", read_end.get()}, {"a local socket pair", one.get()}, {"an unconnected socket", unconnected.get()},
        {"a closed descriptor", -1}};
    for (const auto& [name, fd] : cases) {
        EXPECT_EQ(loopback_peer_owner(fd), std::nullopt) << name;
        EXPECT_EQ(detail::loopback_peer_owner_from_tables(fd), std::nullopt) << name;
        EXPECT_FALSE(peer_is_own_account(fd)) << name;
    }
}

TEST(LoopbackPeerOwner, AnotherAccountsConnectionIsTheirs) {
    const auto nobody = testing::other_account();
    if (!nobody) GTEST_SKIP() << "needs root and the nobody account";
    // IPv4, and a dual-stack IPv6 socket dialling 127.0.0.1 (listed in the
    // IPv6 table under a mapped address).
    for (const std::string host : {"127.0.0.1", "[::ffff:127.0.0.1]"}) {
        Listener listener;
        // curl waits for a reply that never comes, so it runs on its own thread while this one
        // accepts and asks.
        std::thread client(
            [&] { testing::curl_as(nobody, "http://" + host + ":" + std::to_string(listener.port) + "/"); });
        UniqueFd peer = listener.accept_one();
        const bool accepted = peer.valid();
        // The answers are gathered first and checked after the join: a failing ASSERT returns from
        // the test, and destroying a thread not yet joined would terminate the process.
        std::optional<uid_t> owner;
        std::optional<uid_t> table_owner;
        std::optional<uid_t> address_owner;
        if (accepted) {
            owner = loopback_peer_owner(peer.get());
            table_owner = detail::loopback_peer_owner_from_tables(peer.get());
            address_owner = owner_by_addresses(peer.get());
        }
        peer.close();  // curl ends at once on the close
        client.join();
        ASSERT_TRUE(accepted) << host;
        EXPECT_EQ(owner, nobody->uid) << host;
        EXPECT_EQ(table_owner, nobody->uid) << host;
        EXPECT_EQ(address_owner, nobody->uid) << host;
    }
}

TEST(DescriptorLimit, IsRaisedToTheHardLimit) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // With a hard limit of 256 or less, nothing above the lowered soft limit could be reached.
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max <= 256) GTEST_SKIP() << "the hard limit is too low";
    rlimit lowered = before;
    // Only the soft limit changes. A lowered hard limit could not be raised again without
    // privilege.
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    ASSERT_EQ(descriptor_limit(), 256u);

    const std::size_t raised = raise_descriptor_limit();
    // Read before the old limits are put back, since restoring them would hide what the raise
    // achieved.
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    ::setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_EQ(raised, static_cast<std::size_t>(after.rlim_cur));
    EXPECT_GT(raised, 256u);
    // With an unlimited hard limit no exact value is expected, only more than 256.
    if (before.rlim_max != RLIM_INFINITY) EXPECT_EQ(after.rlim_cur, before.rlim_max);
}

TEST(DescriptorLimit, OpenDescriptorsAreCounted) {
    const auto before = open_descriptor_count();
    ASSERT_TRUE(before);
    std::vector<UniqueFd> opened;
    for (int i = 0; i < 10; ++i) opened.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // Ten opens must show as exactly ten more; a failed open would leave the count short and fail
    // here.
    EXPECT_EQ(open_descriptor_count(), *before + 10);
    opened.clear();
    EXPECT_EQ(open_descriptor_count(), *before);
}

}  // namespace
}  // namespace tarvo::platform
