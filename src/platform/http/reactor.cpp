#include "platform/http/reactor.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/descriptors.h"
#include "platform/http/eviction.h"
#include "platform/http/fixed_wire.h"
#include "platform/peer_owner.h"

// The event loop, the accept path and the deadlines of one reactor.

namespace tarvo::http::detail {

void Reactor::kill(Conn& c) { kill_conn(*s_, c); }

std::string Reactor::busy_answer() const {
    return o_.fixed_wire ? fixed_refusal(*o_.fixed_wire, ReadFailure::overloaded) : std::string(kBusy);
}

void Reactor::sweep() { loop_.conns.remove_if([](const auto& c) { return c->dead; }); }

void Reactor::run() {
    held_ = std::unique_lock(loop_.conns_mutex);
    std::vector<pollfd> fds;
    std::vector<Conn*> polled;
    while (true) {
        auto now = Clock::now();
        take_handbacks(now);
        if (s_->stopping && !stop_seen_) {
            // Nothing new starts; answers already in the making get a moment.
            stop_seen_ = true;
            grace_end_ = now + kStopGrace;
            for (auto& c : loop_.conns) {
                if (c->phase != Phase::handed && c->phase != Phase::writing) kill(*c);
            }
        }
        sweep();
        if (stop_seen_ && (loop_.conns.empty() || now >= grace_end_)) break;

        fds.clear();
        polled.clear();
        fds.push_back({loop_.wake_pipe[0], POLLIN, 0});
        const bool accepting = !stop_seen_ && now >= accept_paused_until_;
        if (accepting) fds.push_back({s_->listen_fd, POLLIN, 0});
        auto next = stop_seen_ ? grace_end_ : now + std::chrono::seconds(1);
        if (!accepting && !stop_seen_) next = std::min(next, accept_paused_until_);
        for (auto& c : loop_.conns) {
            if (c->phase == Phase::handed) continue;
            fds.push_back({c->fd, static_cast<short>(c->phase == Phase::writing ? POLLOUT : POLLIN), 0});
            polled.push_back(c.get());
            next = std::min(next, c->deadline);
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        held_.unlock();
        const int r = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(wait, 0, 1000)));
        held_.lock();
        if (r < 0 && errno != EINTR) break;
        now = Clock::now();
        if (r > 0 && fds[0].revents) {
            char sink[64];
            while (::read(loop_.wake_pipe[0], sink, sizeof sink) > 0) {
            }
        }
        const std::size_t first = accepting ? 2 : 1;
        for (std::size_t i = 0; r > 0 && i < polled.size(); ++i) {
            Conn& c = *polled[i];
            const short ev = fds[first + i].revents;
            if (ev == 0 || c.dead) continue;
            if (ev & POLLNVAL) {
                kill(c);
            } else if (c.phase == Phase::writing) {
                flush(c, now);
            } else {
                on_readable(c, now);
            }
        }
        for (Conn* c : polled) {
            if (!c->dead && c->phase != Phase::handed && c->deadline <= now) on_deadline(*c, now);
        }
        if (accepting && r > 0 && fds[1].revents) accept_new(now);
    }
    // Past the grace: whatever is still at work is cut off.
    std::lock_guard lock(s_->mutex);
    for (auto& c : loop_.conns) {
        if (c->dead) continue;
        if (c->phase == Phase::handed) {
            ::shutdown(c->fd, SHUT_RDWR);
        } else {
            kill(*c);
        }
    }
    sweep();
}

void Reactor::accept_new(Clock::time_point now) {
    // Connections the workers closed without waking us are counted off first.
    take_handbacks(now);
    sweep();
    const std::size_t descriptor_limit = platform::descriptor_limit();
    // A few at a time: the connections already here are served between
    // batches rather than after a long one (the tail latency under load).
    for (int i = 0; i < 16; ++i) {
        sockaddr_storage peer{};
        socklen_t peer_len = sizeof peer;
        const int fd =
            ::accept4(s_->listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const int code = errno;
            if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR) return;
            // Out of descriptors all the same (the rest of the process took
            // them): an idle connection gives its one up for the next try.
            if ((code == EMFILE || code == ENFILE) && make_room()) continue;
            // A short back-off, so a failure that persists (no descriptors
            // left) does not spin the listener.
            accept_paused_until_ = now + std::chrono::milliseconds(50);
            if (o_.fixed_wire && o_.fixed_wire->accept_failed) o_.fixed_wire->accept_failed(os_error_text(code));
            return;
        }
        if (o_.own_account_only &&
            !platform::peer_is_own_account(reinterpret_cast<const sockaddr*>(&s_->listen_address),
                                           reinterpret_cast<const sockaddr*>(&peer))) {
            // Another local account (or one we cannot tell): nothing of its
            // request is read and nothing is written to it.
            ::close(fd);
            continue;
        }
        // TCP_NODELAY comes with the listener's. The newcomer counts at
        // once, so that reactors accepting side by side never pass the cap
        // together.
        const std::size_t held_before = s_->open_connections++;
        if ((into_reserve(*s_, fd, descriptor_limit) || held_before >= o_.max_connections) && !make_room()) {
            s_->open_connections--;
            const std::string busy = busy_answer();
            ::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            continue;
        }
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        c->loop = &loop_;
        to_idle(*c, now);
        Conn& conn = *c;
        loop_.conns.push_back(std::move(c));
        // A client sends its request right after connecting: it is often
        // here already, and is read now rather than after another poll.
        on_readable(conn, now);
    }
}

bool Reactor::make_room() {
    if (!evict_for_newcomer(*s_, loop_, held_)) return false;
    sweep();
    return true;
}

void Reactor::take_handbacks(Clock::time_point now) {
    std::vector<Handback> backs;
    {
        std::lock_guard lock(s_->mutex);
        backs.swap(loop_.handbacks);
    }
    for (auto& back : backs) {
        Conn& c = *back.conn;
        if (back.broken) {
            kill(c);
        } else if (back.closed) {
            c.dead = true;  // closed and counted off by the worker
        } else if (back.shut) {
            drain(c, now);
        } else if (!back.out.empty()) {
            start_write(c, std::move(back.out), !back.keep_alive, now);
        } else if (back.keep_alive && !stop_seen_) {
            to_idle(c, now);
        } else {
            finish(c, now);
        }
    }
}

void Reactor::on_deadline(Conn& c, Clock::time_point now) {
    if (o_.fixed_wire && (c.phase == Phase::idle || c.phase == Phase::head || c.phase == Phase::body)) {
        return refuse(c, c.phase == Phase::body ? ReadFailure::body_incomplete : ReadFailure::head_incomplete, {}, now);
    }
    switch (c.phase) {
    case Phase::head:
    case Phase::body:
        // The whole request did not come in time.
        return start_write(c, error_response(408), true, now);
    case Phase::idle:
    case Phase::writing:
    case Phase::draining:
    case Phase::handed:
        return kill(c);
    }
}

}  // namespace tarvo::http::detail
