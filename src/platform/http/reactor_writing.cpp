// A reactor's writing side: whole answers sent as the socket takes them,
// then the connection kept for the next request or closed gracefully.
#include "platform/http/reactor.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

#include "app/allocator.h"

namespace tarvo::http::detail {

void Reactor::start_write(Conn& c, std::string out, bool close_after, Clock::time_point now) {
    c.out = std::move(out);
    c.out_sent = 0;
    c.close_after_write = close_after;
    c.phase = Phase::writing;
    c.since = now;
    c.deadline = now + allowance(o_.write_timeout, c.out.size(), o_.min_transfer_rate);
    flush(c, now);
}

void Reactor::flush(Conn& c, Clock::time_point now) {
    // An answer the connection closes after is held back in the socket until
    // the close, which sends its last piece and our FIN in one segment.
    const int more = c.close_after_write || stop_seen_ ? MSG_MORE : 0;
    while (c.out_sent < c.out.size()) {
        const ssize_t n =
            ::send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL | MSG_DONTWAIT | more);
        if (n > 0) {
            c.out_sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EINTR)) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        return kill(c);
    }
    if (c.out.capacity() >= kLargeAnswer) {
        // Swapped out: an assignment of an empty string would keep the buffer.
        std::string().swap(c.out);
        give_back_free_pages();
    }
    c.out = std::string();
    if (c.close_after_write || stop_seen_) return finish(c, now);
    to_idle(c, now);
}

// A graceful close: our side first, then a short wait for the client's.
void Reactor::finish(Conn& c, Clock::time_point now) {
    if (stop_seen_) return kill(c);
    // A client whose whole request was read and that sends nothing more is
    // closed at once, as a worker closes it (send_now): nothing unread turns
    // the close into a reset.
    int pending = 0;
    if (c.request_complete && ::ioctl(c.fd, FIONREAD, &pending) == 0 && pending == 0) return kill(c);
    ::shutdown(c.fd, SHUT_WR);
    drain(c, now);
}

// Our side is shut: what the client still sends is read away until it closes.
void Reactor::drain(Conn& c, Clock::time_point now) {
    if (stop_seen_) return kill(c);
    c.in = std::string();
    c.phase = Phase::draining;
    c.since = now;
    c.deadline = now + kDrainTime;
}

}  // namespace tarvo::http::detail
