#pragma once
// Who is on the other end of a loopback connection. Our servers listen on
// 127.0.0.1 only, so every peer is a process of this machine; but the machine
// may have other accounts, and what the servers hand out (the user's files,
// settings and session) is for the user's own processes alone.

#include <optional>

#include <sys/types.h>

namespace tarvo::platform {

// The account that owns the peer's socket of an accepted loopback TCP
// connection; nothing when it cannot be established (the peer is not on this
// machine's loopback, the kernel tables cannot be read, the peer is gone).
std::optional<uid_t> loopback_peer_owner(int connected_fd);

// True only when the peer is known to belong to the account this process
// runs as (its effective uid).
bool peer_is_own_account(int connected_fd);

}  // namespace tarvo::platform
