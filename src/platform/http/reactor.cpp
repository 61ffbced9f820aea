#include "platform/http/reactor.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/descriptors.h"
#include "platform/http/eviction.h"
#include "platform/http/fixed_wire.h"
#include "platform/peer_owner.h"

// The event loop, the accept path and the deadlines of one reactor.

namespace tarvo::http::detail {

Reactor::Reactor(std::shared_ptr<ServerState> state, Loop& loop)
    : s_(std::move(state)), o_(s_->options), loop_(loop), sibling_(&loop) {
    const auto& loops = s_->loops;
    for (std::size_t i = 0; i < loops.size(); ++i) {
        if (loops[i].get() == &loop_) sibling_ = loops[(i + 1) % loops.size()].get();
    }
}

void Reactor::kill(Conn& c) { kill_conn(*s_, c); }

std::string Reactor::busy_answer() const {
    return o_.fixed_wire ? fixed_refusal(*o_.fixed_wire, ReadFailure::overloaded) : std::string(kBusy);
}

void Reactor::sweep() { loop_.conns.remove_if([](const auto& c) { return c->dead; }); }

// Brings a connection's wait in the epoll set in line with its phase: to be
// read, or to take more of its answer. Each wait is for one event: once it
// is reported the connection's entry reports nothing more until it is armed
// again, so a connection that is closed or handed to a worker after its
// event needs no call to leave the set.
void Reactor::arm(Conn& c) {
    const std::uint32_t wanted = c.phase == Phase::writing ? EPOLLOUT : EPOLLIN;
    if (c.armed == wanted) return;
    epoll_event ev{};
    ev.events = wanted | EPOLLONESHOT;
    ev.data.ptr = &c;
    // Out of kernel memory for the set: a connection nobody would wake is
    // better closed than held.
    if (::epoll_ctl(loop_.epoll_fd, c.in_set ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &ev) != 0) return kill(c);
    c.armed = wanted;
    c.in_set = true;
}

void Reactor::listen(bool on) {
    if (on == listening_) return;
    if (!on) {
        ::epoll_ctl(loop_.epoll_fd, EPOLL_CTL_DEL, s_->listen_fd, nullptr);
        listening_ = false;
        return;
    }
    // Exclusive: a newcomer wakes one waiting loop, not every one of them.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.u64 = kListenEvent;
    if (::epoll_ctl(loop_.epoll_fd, EPOLL_CTL_ADD, s_->listen_fd, &ev) != 0) {
        // A kernel without it: every loop wakes, and all but one find nothing.
        ev.events = EPOLLIN;
        if (::epoll_ctl(loop_.epoll_fd, EPOLL_CTL_ADD, s_->listen_fd, &ev) != 0) return;  // again next round
    }
    listening_ = true;
}

void Reactor::run() {
    held_ = std::unique_lock(loop_.conns_mutex);
    std::array<epoll_event, 64> events;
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

        const bool accepting = !stop_seen_ && now >= accept_paused_until_;
        listen(accepting);
        auto next = stop_seen_ ? grace_end_ : now + std::chrono::seconds(1);
        if (!accepting && !stop_seen_) next = std::min(next, accept_paused_until_);
        for (auto& c : loop_.conns) {
            if (c->dead || c->phase == Phase::handed) continue;
            arm(*c);
            next = std::min(next, c->deadline);
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        held_.unlock();
        const int r = ::epoll_wait(loop_.epoll_fd, events.data(), static_cast<int>(events.size()),
                                   static_cast<int>(std::clamp<long long>(wait, 0, 1000)));
        held_.lock();
        if (r < 0 && errno != EINTR) break;
        now = Clock::now();
        bool newcomers = false;
        for (int i = 0; i < r; ++i) {
            const auto tag = events[i].data.u64;
            if (tag == kWakeEvent) {
                char sink[64];
                while (::read(loop_.wake_pipe[0], sink, sizeof sink) > 0) {
                }
            } else if (tag == kListenEvent) {
                newcomers = true;
            } else {
                // Killed meanwhile (by another loop making room) or not yet
                // swept: still ours to free, so the pointer holds.
                Conn& c = *static_cast<Conn*>(events[i].data.ptr);
                if (c.dead) continue;
                c.armed = 0;  // spent
                if (c.phase == Phase::handed) continue;
                if (c.phase == Phase::writing) {
                    flush(c, now);
                } else {
                    on_readable(c, now);
                }
            }
        }
        for (auto& c : loop_.conns) {
            if (!c->dead && c->phase != Phase::handed && c->deadline <= now) on_deadline(*c, now);
        }
        if (loop_.backlog.exchange(false)) newcomers = true;
        if (newcomers && listening_) accept_new(now);
    }
    listen(false);
    // Past the grace: whatever is still at work is cut off.
    std::lock_guard lock(s_->mutex);
    for (auto& c : loop_.conns) {
        if (c->dead) continue;
        if (c->phase == Phase::handed) {
            // A worker that closed it has taken its descriptor (fd -1).
            if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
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
    // A few at a time: the connections already here are served between
    // batches rather than after a long one (the tail latency under load).
    // A newcomer wakes one waiting loop alone; when more are waiting than
    // one batch takes, the next loop is woken to take its share of them
    // rather than leave them to this one.
    for (int i = 0;; ++i) {
        if (i == kAcceptBatch) {
            if (sibling_ != &loop_) {
                sibling_->backlog = true;
                sibling_->wake();
            }
            return;
        }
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
            platform::loopback_peer_owner(reinterpret_cast<const sockaddr*>(&s_->listen_address),
                                          reinterpret_cast<const sockaddr*>(&peer)) != s_->own_uid) {
            // Another local account (or one we cannot tell): nothing of its
            // request is read and nothing is written to it.
            ::close(fd);
            continue;
        }
        // TCP_NODELAY comes with the listener's. The newcomer counts at
        // once, so that reactors accepting side by side never pass the cap
        // together.
        const std::size_t held_before = s_->open_connections++;
        if ((into_reserve(*s_, fd, descriptor_limit(now)) || held_before >= o_.max_connections) && !make_room()) {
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

// The process's descriptor limit, asked again at most once a second: the
// client sets it once at its start, and this is asked for every newcomer.
std::size_t Reactor::descriptor_limit(Clock::time_point now) {
    if (now >= descriptor_limit_asked_ + std::chrono::seconds(1) || descriptor_limit_ == 0) {
        descriptor_limit_ = platform::descriptor_limit();
        descriptor_limit_asked_ = now;
    }
    return descriptor_limit_;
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
