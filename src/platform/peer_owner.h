#pragma once
// Who is on the other end of a loopback connection. Our servers listen on
// 127.0.0.1 only, so every peer is a process of this machine; but the machine
// may have other accounts, and what the servers hand out (the user's files,
// settings and session) is for the user's own processes alone.

#include <optional>

#include <sys/socket.h>
#include <sys/types.h>

namespace tarvo::platform {

// The account that owns the peer's socket of an accepted loopback TCP
// connection; nothing when it cannot be established (the peer is not on this
// machine's loopback, the kernel tables cannot be read, the peer is gone).
std::optional<uid_t> loopback_peer_owner(int connected_fd);

// The owner is asked of the kernel's socket diagnostics (one netlink query
// for the peer's own socket); where netlink is refused, the tables of
// /proc/net/tcp and tcp6 are read instead.

// True only when the peer is known to belong to the account this process
// runs as (its effective uid).
bool peer_is_own_account(int connected_fd);

// The same, for a connection whose two ends the caller knows already (the
// listener's address and the peer's from the accept): no question to the
// connection itself.
std::optional<uid_t> loopback_peer_owner(const sockaddr* ours, const sockaddr* theirs);
bool peer_is_own_account(const sockaddr* ours, const sockaddr* theirs);

namespace detail {
// The same answer from the /proc/net tables alone (tests: the path taken
// where netlink is refused).
std::optional<uid_t> loopback_peer_owner_from_tables(int connected_fd);
}  // namespace detail

}  // namespace tarvo::platform
