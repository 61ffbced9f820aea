// The server.
//
// A reactor thread (an event loop) owns each connection while it waits: it
// accepts, reads heads and bodies without blocking, holds idle kept-alive
// connections and sends whole answers, each against a deadline. Only a
// complete request reaches a worker, so clients that trickle bytes or say
// nothing cost a descriptor and a buffer, never a worker. Workers run the
// handler and send streamed bodies; long-lived streams (event streams) keep
// their thread but are counted apart, with their own cap.
//
// Several reactors wait on the one listening socket, so that a burst of
// connections is accepted and read on as many processors as the process may
// use rather than queueing behind one thread. Each waits in an epoll set of
// its own, where the listening socket is exclusive: a newcomer wakes one
// waiting reactor, not all of them only for one to find it. A connection
// joins its reactor's set only when it has to wait (its request had not all
// come with the accept, its answer did not fit the socket, it is kept
// alive), so the usual one-request connection costs no registration at all.
// A connection stays with the
// reactor that accepted it; the caps hold for all of them together, and a
// newcomer that finds the table full makes room in whichever reactor holds
// the connection worth least. One socket rather than one per reactor on a
// shared port: a second listener could then join the port unnoticed.
//
// Each step lives in a file of its own: reading requests (request_head,
// fixed_wire), the event loops (reactor, reactor_reading, reactor_writing),
// the workers (worker_pool), the caps on connections (eviction) and the
// answers; this file holds the listening socket, the reactors' start and the
// stop.
#include "platform/http/http_server.h"

#include "platform/http/reactor.h"
#include "platform/processors.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace tarvo::http {

using detail::Loop;
using detail::Reactor;
using detail::ServerState;

class Server::Impl {
public:
    Impl(ServerOptions options, Handler handler) : options_(std::move(options)), handler_(std::move(handler)) {}
    ~Impl() { stop(); }

    Result<std::uint16_t> start();
    void stop();
    std::uint16_t port() const { return port_; }
    std::size_t connection_count() const { return state_ ? state_->open_connections.load() : 0; }

private:
    const ServerOptions options_;
    const Handler handler_;
    std::shared_ptr<ServerState> state_;
    std::uint16_t port_ = 0;
    std::vector<std::thread> reactors_;
};

namespace {

std::size_t event_loop_count(const ServerOptions& options) {
    const std::size_t wanted = options.event_loops != 0 ? options.event_loops : platform::usable_processors();
    return std::clamp<std::size_t>(wanted, 1, kMaxEventLoops);
}

void close_listener(ServerState& state) {
    if (state.listen_fd >= 0) ::close(state.listen_fd);
    state.listen_fd = -1;
    for (auto& loop : state.loops) {
        for (int* fd : {&loop->wake_pipe[0], &loop->wake_pipe[1], &loop->epoll_fd}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }
}

}  // namespace

Result<std::uint16_t> Server::Impl::start() {
    if (!reactors_.empty()) return fail("the server is already running");
    auto os_fail = [this](int code) {
        return fail("无法监听 127.0.0.1:" + std::to_string(options_.port) + "：" + os_error_text(code));
    };
    auto state = std::make_shared<ServerState>(options_, handler_);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return os_fail(errno);
    state->listen_fd = fd;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Accepted connections inherit it: an answer's last piece never waits.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options_.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const int code = errno;
        close_listener(*state);
        return os_fail(code);
    }
    for (std::size_t i = event_loop_count(options_); i > 0; --i) {
        auto loop = std::make_unique<Loop>();
        const bool made = ::pipe2(loop->wake_pipe, O_CLOEXEC | O_NONBLOCK) == 0 &&
                          (loop->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC)) >= 0;
        epoll_event wake{};
        wake.events = EPOLLIN;
        wake.data.u64 = detail::kWakeEvent;
        if (!made || ::epoll_ctl(loop->epoll_fd, EPOLL_CTL_ADD, loop->wake_pipe[0], &wake) != 0) {
            const int code = errno;
            state->loops.push_back(std::move(loop));
            close_listener(*state);
            return os_fail(code);
        }
        state->loops.push_back(std::move(loop));
    }
    state->listen_address = addr;
    state->own_uid = ::geteuid();
    port_ = ntohs(addr.sin_port);
    for (auto& loop : state->loops) {
        try {
            reactors_.emplace_back([state, loop = loop.get()] { Reactor(state, *loop).run(); });
        } catch (...) {
            // Fewer reactors serve as well, only slower; none cannot serve.
            if (!reactors_.empty()) break;
            close_listener(*state);
            return fail("failed to start the server thread");
        }
    }
    state_ = std::move(state);
    return port_;
}

void Server::Impl::stop() {
    if (reactors_.empty()) return;
    auto& s = *state_;
    s.stopping = true;
    s.wake_all();
    for (auto& reactor : reactors_) reactor.join();
    reactors_.clear();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(s.mutex);
        s.workers_quit = true;
        threads.swap(s.threads);
    }
    s.work_ready.notify_all();
    for (auto& t : threads) {
        // Stopped from inside one of our handlers: that thread cannot wait for
        // itself; it ends on its own once the handler returns.
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else {
            t.join();
        }
    }
    {
        std::lock_guard lock(s.mutex);
        s.reactor_gone = true;
        for (auto& loop : s.loops) {
            for (auto& back : loop->handbacks) close_conn_locked(s, back.conn);
            loop->handbacks.clear();
        }
    }
    close_listener(s);
}

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}
Server::~Server() = default;
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;

Result<std::uint16_t> Server::start() { return impl_->start(); }
std::uint16_t Server::port() const { return impl_->port(); }
void Server::stop() {
    if (impl_) impl_->stop();
}
std::size_t Server::connection_count() const { return impl_->connection_count(); }

}  // namespace tarvo::http
