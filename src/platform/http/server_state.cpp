#include "platform/http/server_state.h"

#include <sys/epoll.h>
#include <unistd.h>

namespace tarvo::http::detail {

void Loop::wake() const {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(wake_pipe[1], &byte, 1);
}

void disarm(Conn& c) {
    if (c.armed == 0) return;
    ::epoll_ctl(c.loop->epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
    c.armed = 0;
    c.in_set = false;
}

void close_conn_locked(ServerState& s, Conn* conn) {
    if (conn->fd >= 0) {
        disarm(*conn);
        ::close(conn->fd);
        s.open_connections--;
    }
    conn->loop->conns.remove_if([conn](const auto& c) { return c.get() == conn; });
}

void kill_conn(ServerState& s, Conn& c) {
    if (c.dead) return;
    disarm(c);
    ::close(c.fd);
    c.dead = true;
    s.open_connections--;
}

void hand_back(ServerState& s, Handback back) {
    int closing = -1;
    {
        std::lock_guard lock(s.mutex);
        if (s.reactor_gone) {
            if (back.closed) {
                ::close(back.conn->fd);
                back.conn->fd = -1;
                s.open_connections--;
            }
            close_conn_locked(s, back.conn);
            return;
        }
        if (back.closed) {
            // The descriptor is taken from the connection under the lock
            // that the reactor's last cut takes too, so that cut never shuts
            // a number reused meanwhile; the close itself (a FIN sent, the
            // peer woken) happens outside it, as the other workers and the
            // reactors wait on this lock.
            closing = back.conn->fd;
            back.conn->fd = -1;
        }
        // A stopping reactor waits for its last connections: it is told at
        // once. One the worker closed only has to be forgotten: no need to
        // wake the reactor for that.
        const bool wake = !back.closed || s.stopping;
        Loop& loop = *back.conn->loop;
        loop.handbacks.push_back(std::move(back));
        if (wake) loop.wake();
    }
    if (closing >= 0) {
        ::close(closing);
        s.open_connections--;
    }
}

}  // namespace tarvo::http::detail
