#include "platform/peer_owner.h"

#ifdef _WIN32
// No local-account check on this platform yet: the owner stays unknown, and
// an unknown owner is refused.
namespace tarvo::platform {
std::optional<uid_t> loopback_peer_owner(int) { return std::nullopt; }
bool peer_is_own_account(int) { return false; }
}  // namespace tarvo::platform
#else

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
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
// pair: state, tx:rx queues, timer, retransmits, then the uid.
std::optional<uid_t> uid_after_addresses(std::string_view rest) {
    for (int field = 0; field < 5; ++field) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        const auto end = rest.find(' ');
        const std::string_view token = rest.substr(0, end);
        if (token.empty()) return std::nullopt;
        if (field == 4) {
            unsigned long uid = 0;
            const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), uid);
            if (ec != std::errc() || ptr != token.data() + token.size()) return std::nullopt;
            return static_cast<uid_t>(uid);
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

}  // namespace

// One look through the tables.
static std::optional<uid_t> lookup_once(int connected_fd) {
    sockaddr_storage ours{};
    sockaddr_storage theirs{};
    socklen_t ours_len = sizeof ours;
    socklen_t theirs_len = sizeof theirs;
    if (::getsockname(connected_fd, reinterpret_cast<sockaddr*>(&ours), &ours_len) != 0 ||
        ::getpeername(connected_fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0 ||
        ours.ss_family != theirs.ss_family) {
        return std::nullopt;
    }
    // The peer's own socket is listed with the addresses the other way round:
    // its local address is our remote one.
    if (ours.ss_family == AF_INET) {
        const auto& o = reinterpret_cast<const sockaddr_in&>(ours);
        const auto& t = reinterpret_cast<const sockaddr_in&>(theirs);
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
    if (ours.ss_family == AF_INET6) {
        const auto& o = reinterpret_cast<const sockaddr_in6&>(ours);
        const auto& t = reinterpret_cast<const sockaddr_in6&>(theirs);
        std::string key;
        append_v6(key, t.sin6_addr, t.sin6_port);
        key += ' ';
        append_v6(key, o.sin6_addr, o.sin6_port);
        return find_in_table("/proc/net/tcp6", key);
    }
    return std::nullopt;
}

std::optional<uid_t> loopback_peer_owner(int connected_fd) {
    // The kernel writes its tables afresh for each read, so a line can slip
    // between two reads while other sockets come and go; a peer not found
    // is looked for once more before it counts as unknown.
    if (auto owner = lookup_once(connected_fd)) return owner;
    return lookup_once(connected_fd);
}

bool peer_is_own_account(int connected_fd) {
    const auto owner = loopback_peer_owner(connected_fd);
    return owner && *owner == ::geteuid();
}

}  // namespace tarvo::platform

#endif
