#include "platform/peer_owner.h"

#ifdef _WIN32
// No local-account check on this platform yet: the owner stays unknown, and
// an unknown owner is refused.
namespace tarvo::platform {
std::optional<uid_t> loopback_peer_owner(int) { return std::nullopt; }
bool peer_is_own_account(int) { return false; }
std::optional<uid_t> loopback_peer_owner(const sockaddr*, const sockaddr*) { return std::nullopt; }
bool peer_is_own_account(const sockaddr*, const sockaddr*) { return false; }
namespace detail {
std::optional<uid_t> loopback_peer_owner_from_tables(int) { return std::nullopt; }
}  // namespace detail
}  // namespace tarvo::platform
#else

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace tarvo::platform {

namespace {

// The kernel prints an IPv4 address as the 32-bit word in host order, then
// the port, both in upper-case hex: "0100007F:1F90" for 127.0.0.1:8080.
void append_v4(std::string& out, const in_addr& addr, std::uint16_t port_net) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X:%04X", static_cast<unsigned>(addr.s_addr), ntohs(port_net));
    out += buf;
}

// IPv6: four 32-bit words, each in host order.
void append_v6(std::string& out, const in6_addr& addr, std::uint16_t port_net) {
    std::uint32_t words[4];
    std::memcpy(words, addr.s6_addr, sizeof words);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%08X%08X%08X%08X:%04X", static_cast<unsigned>(words[0]),
                  static_cast<unsigned>(words[1]), static_cast<unsigned>(words[2]), static_cast<unsigned>(words[3]),
                  ntohs(port_net));
    out += buf;
}

in6_addr v4_mapped(const in_addr& addr) {
    in6_addr mapped{};
    mapped.s6_addr[10] = 0xff;
    mapped.s6_addr[11] = 0xff;
    std::memcpy(&mapped.s6_addr[12], &addr.s_addr, 4);
    return mapped;
}

// The uid column of a table line, given the text right after the address
// pair: state, tx:rx queues, timer, retransmits, the uid, the timeout, then
// the inode. A socket that no process holds any more (inode 0: closed and
// waiting out its time, listed under uid 0) has no owner.
std::optional<uid_t> uid_after_addresses(std::string_view rest) {
    std::optional<uid_t> uid;
    for (int field = 0; field < 7; ++field) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        const auto end = rest.find(' ');
        const std::string_view token = rest.substr(0, end);
        if (token.empty()) return std::nullopt;
        if (field == 4 || field == 6) {
            unsigned long value = 0;
            const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
            if (ec != std::errc() || ptr != token.data() + token.size()) return std::nullopt;
            if (field == 4) uid = static_cast<uid_t>(value);
            if (field == 6) return value == 0 ? std::nullopt : uid;
        }
        if (end == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(end);
    }
    return std::nullopt;
}

// Scans one table for the line whose "local remote" pair is `key`. The table
// is read piece by piece and the scan stops at the match: with many sockets
// open, the whole text is large, and this runs for every connection.
std::optional<uid_t> find_in_table(const char* table, const std::string& key) {
    const int fd = ::open(table, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<uid_t> found;
    char buf[32 * 1024];
    std::size_t held = 0;  // bytes of an unfinished line kept from the last read
    bool done = false;
    while (!done) {
        const ssize_t n = ::read(fd, buf + held, sizeof buf - held);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const std::size_t filled = held + static_cast<std::size_t>(n);
        const std::string_view text(buf, filled);
        const auto last_newline = text.rfind('\n');
        if (last_newline == std::string_view::npos) {
            // A line longer than the buffer is no line of these tables.
            if (filled == sizeof buf) break;
            held = filled;
            continue;
        }
        const std::string_view lines = text.substr(0, last_newline + 1);
        for (std::size_t at = lines.find(key); at != std::string_view::npos; at = lines.find(key, at + 1)) {
            // The pair follows the slot number's ": "; anything else is a
            // coincidence of hex digits elsewhere in a line.
            if (at < 2 || lines.substr(at - 2, 2) != ": ") continue;
            const auto eol = lines.find('\n', at);
            found = uid_after_addresses(lines.substr(at + key.size(), eol - at - key.size()));
            done = true;
            break;
        }
        held = filled - (last_newline + 1);
        std::memmove(buf, buf + last_newline + 1, held);
    }
    ::close(fd);
    return found;
}

// The two ends of an accepted connection, as the kernel names them.
struct Ends {
    sockaddr_storage ours{};
    sockaddr_storage theirs{};
};

std::optional<Ends> ends_of(const sockaddr* ours, const sockaddr* theirs) {
    if (ours == nullptr || theirs == nullptr || ours->sa_family != theirs->sa_family) return std::nullopt;
    Ends ends;
    const std::size_t size = ours->sa_family == AF_INET    ? sizeof(sockaddr_in)
                             : ours->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                           : 0;
    if (size == 0) return std::nullopt;
    std::memcpy(&ends.ours, ours, size);
    std::memcpy(&ends.theirs, theirs, size);
    return ends;
}

std::optional<Ends> ends_of(int connected_fd) {
    Ends ends;
    socklen_t ours_len = sizeof ends.ours;
    socklen_t theirs_len = sizeof ends.theirs;
    if (::getsockname(connected_fd, reinterpret_cast<sockaddr*>(&ends.ours), &ours_len) != 0 ||
        ::getpeername(connected_fd, reinterpret_cast<sockaddr*>(&ends.theirs), &theirs_len) != 0 ||
        ends.ours.ss_family != ends.theirs.ss_family ||
        (ends.ours.ss_family != AF_INET && ends.ours.ss_family != AF_INET6)) {
        return std::nullopt;
    }
    return ends;
}

// ---------------------------------------------------------------------------
// The socket-diagnostics query: one request for the peer's own socket by its
// four-tuple, answered with its owner. Far cheaper than the tables below,
// whose text grows with every socket of the machine.

// What the query gave: the owner, no such socket (the peer is gone), or no
// answer at all (netlink refused here: the tables must tell).
struct DiagAnswer {
    enum Kind { owner, no_socket, unavailable } kind = unavailable;
    uid_t uid = 0;
};

// One netlink socket per thread, kept for the thread's life: the reactor
// asks for every connection it accepts.
class DiagSocket {
public:
    ~DiagSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() {
        if (fd_ >= 0 || refused_) return fd_;
        fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (fd_ < 0) {
            refused_ = true;
            return fd_;
        }
        // The kernel answers within the request; the bound only keeps a
        // broken kernel from stalling the caller.
        timeval bound{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        return fd_;
    }
    // After a failure the socket may hold a late answer: start afresh.
    void drop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::uint32_t next_sequence() { return ++sequence_; }

private:
    int fd_ = -1;
    bool refused_ = false;
    std::uint32_t sequence_ = 0;
};

// One end's port (network order) and address bytes, of either family.
struct PortAndAddress {
    std::uint16_t port;
    const void* address;
    std::size_t size;
};

PortAndAddress port_and_address(const sockaddr_storage& end) {
    if (end.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(end);
        return {a.sin_port, &a.sin_addr, sizeof a.sin_addr};
    }
    const auto& a = reinterpret_cast<const sockaddr_in6&>(end);
    return {a.sin6_port, &a.sin6_addr, sizeof a.sin6_addr};
}

DiagAnswer diag_owner(const Ends& ends) {
    thread_local DiagSocket diag;
    const int fd = diag.get();
    if (fd < 0) return {};
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = diag.next_sequence();
    auto& r = message.request;
    r.sdiag_family = static_cast<std::uint8_t>(ends.ours.ss_family);
    r.sdiag_protocol = IPPROTO_TCP;
    r.idiag_states = ~0u;
    // The peer's socket: its source is our remote end, its destination ours.
    const auto theirs = port_and_address(ends.theirs);
    const auto ours = port_and_address(ends.ours);
    r.id.idiag_sport = theirs.port;
    r.id.idiag_dport = ours.port;
    std::memcpy(r.id.idiag_src, theirs.address, theirs.size);
    std::memcpy(r.id.idiag_dst, ours.address, ours.size);
    r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof message)) {
        diag.drop();
        return {};
    }
    alignas(nlmsghdr) char buffer[8192];
    while (true) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            diag.drop();
            return {};
        }
        auto* h = reinterpret_cast<nlmsghdr*>(buffer);
        int left = static_cast<int>(n);
        bool ours = false;
        for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != message.header.nlmsg_seq) continue;  // a late answer to an earlier question
            ours = true;
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {};
                // ENOENT: no socket has that four-tuple; anything else
                // (EPERM, an unsupported family) leaves it to the tables.
                if (error->error == -ENOENT) return {DiagAnswer::no_socket, 0};
                return {};
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return {};
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            // A lookup that missed the connection may land on a listener of
            // that port; a socket no process holds any more (closed, or
            // waiting out its time under uid 0) has no inode and no owner.
            if (found->id.idiag_sport != r.id.idiag_sport || found->id.idiag_dport != r.id.idiag_dport ||
                found->idiag_state == TCP_LISTEN || found->idiag_inode == 0) {
                return {DiagAnswer::no_socket, 0};
            }
            return {DiagAnswer::owner, static_cast<uid_t>(found->idiag_uid)};
        }
        if (ours) return {};
    }
}

// ---------------------------------------------------------------------------
// The tables of /proc/net, where netlink is not to be had.

// One look through the tables.
std::optional<uid_t> table_lookup_once(const Ends& ends) {
    // The peer's own socket is listed with the addresses the other way round:
    // its local address is our remote one.
    if (ends.ours.ss_family == AF_INET) {
        const auto& o = reinterpret_cast<const sockaddr_in&>(ends.ours);
        const auto& t = reinterpret_cast<const sockaddr_in&>(ends.theirs);
        std::string key;
        append_v4(key, t.sin_addr, t.sin_port);
        key += ' ';
        append_v4(key, o.sin_addr, o.sin_port);
        if (auto uid = find_in_table("/proc/net/tcp", key)) return uid;
        // A dual-stack IPv6 socket that dialled 127.0.0.1 is listed as a
        // mapped address in the IPv6 table.
        key.clear();
        append_v6(key, v4_mapped(t.sin_addr), t.sin_port);
        key += ' ';
        append_v6(key, v4_mapped(o.sin_addr), o.sin_port);
        return find_in_table("/proc/net/tcp6", key);
    }
    const auto& o = reinterpret_cast<const sockaddr_in6&>(ends.ours);
    const auto& t = reinterpret_cast<const sockaddr_in6&>(ends.theirs);
    std::string key;
    append_v6(key, t.sin6_addr, t.sin6_port);
    key += ' ';
    append_v6(key, o.sin6_addr, o.sin6_port);
    return find_in_table("/proc/net/tcp6", key);
}

std::optional<uid_t> table_owner(const Ends& ends) {
    // The kernel writes its tables afresh for each read, so a line can slip
    // between two reads while other sockets come and go; a peer not found
    // is looked for once more before it counts as unknown.
    if (auto owner = table_lookup_once(ends)) return owner;
    return table_lookup_once(ends);
}

std::optional<uid_t> owner_of(const std::optional<Ends>& ends) {
    if (!ends) return std::nullopt;
    const auto answer = diag_owner(*ends);
    if (answer.kind == DiagAnswer::owner) return answer.uid;
    if (answer.kind == DiagAnswer::no_socket) return std::nullopt;
    return table_owner(*ends);
}

}  // namespace

std::optional<uid_t> loopback_peer_owner(int connected_fd) { return owner_of(ends_of(connected_fd)); }

std::optional<uid_t> loopback_peer_owner(const sockaddr* ours, const sockaddr* theirs) {
    return owner_of(ends_of(ours, theirs));
}

bool peer_is_own_account(const sockaddr* ours, const sockaddr* theirs) {
    const auto owner = loopback_peer_owner(ours, theirs);
    return owner && *owner == ::geteuid();
}

namespace detail {
std::optional<uid_t> loopback_peer_owner_from_tables(int connected_fd) {
    const auto ends = ends_of(connected_fd);
    if (!ends) return std::nullopt;
    return table_owner(*ends);
}
}  // namespace detail

bool peer_is_own_account(int connected_fd) {
    const auto owner = loopback_peer_owner(connected_fd);
    return owner && *owner == ::geteuid();
}

}  // namespace tarvo::platform

#endif
