#pragma once
// What the event loops (reactors) and the workers of one server share: the
// connections and their phases, the jobs handed to workers and what the
// workers hand back.

#include <netinet/in.h>

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/answers.h"
#include "platform/http/http_server.h"

namespace tarvo::http::detail {

enum class Phase {
    idle,      // waiting for the first byte of a request
    head,      // reading a request head
    body,      // reading its body
    handed,    // with a worker; the reactor does not touch it
    writing,   // the reactor sends `out`
    draining,  // our side is shut; reading the client's away until it closes
};

struct Loop;

struct Conn {
    int fd = -1;
    Loop* loop = nullptr;  // the reactor that accepted it, the only one that reads or writes it
    Phase phase = Phase::idle;
    bool dead = false;
    std::string in;  // received and not yet consumed
    std::size_t scanned = 0;
    Request request;  // the head, while its body comes
    std::size_t body_start = 0;
    std::size_t body_length = 0;
    std::string out;
    std::size_t out_sent = 0;
    bool close_after_write = false;
    // The whole request was read: once the answer is out, nothing more is
    // expected of the client.
    bool request_complete = false;
    // The event its reactor's epoll set waits for on it, once: 0 when none
    // (not in the set, or in it but spent). A connection whose request came
    // with its accept never joins the set.
    std::uint32_t armed = 0;
    bool in_set = false;
    Clock::time_point since;  // when this phase began (who is evicted first)
    Clock::time_point deadline;
};

struct Job {
    Conn* conn;
    Request request;
};

// An answer of this size or more was most likely made in the free room a
// command's work left in its thread's heap (the allocator fills that before
// it maps afresh), and it is freed after the dispatcher gave the heaps' free
// pages back: once it is freed, they are given back again, or the client
// would keep its size resident.
inline constexpr std::size_t kLargeAnswer = 1 << 20;

// What a worker gives back to the reactor when it is done with a connection.
struct Handback {
    Conn* conn;
    std::string out;  // still to send
    bool keep_alive = false;
    bool broken = false;  // close at once: the answer was cut off
    bool shut = false;    // the whole answer went and our side is shut: drain
    bool closed = false;  // the worker closed it, nothing was left to read: forget it
};

// What an epoll event of a reactor stands for when it is no connection (a
// connection's event carries its Conn*).
inline constexpr std::uint64_t kWakeEvent = 0;
inline constexpr std::uint64_t kListenEvent = 1;

// One reactor's own: its connections, the pipe that wakes it and what the
// workers hand back to it.
struct Loop {
    void wake() const;

    int wake_pipe[2] = {-1, -1};
    // What the reactor waits on: the wake pipe, the listening socket (shared
    // by every loop, each woken alone for a newcomer) and its connections.
    int epoll_fd = -1;
    // Set by a loop that left newcomers waiting: this one takes some too.
    // The listening socket wakes one loop for each newcomer, and a loop
    // woken by its pipe is not told that newcomers wait.
    std::atomic<bool> backlog{false};
    // The reactor holds this whenever it is not waiting for events: another
    // reactor that makes room for a newcomer reads and closes this one's
    // connections under it.
    std::mutex conns_mutex;
    // The reactor's alone while it runs (and then under conns_mutex);
    // afterwards stop() and late handbacks use it under the server's mutex.
    std::list<std::unique_ptr<Conn>> conns;
    std::vector<Handback> handbacks;  // under the server's mutex
};

// What the reactors and the workers share. Threads hold it too, so one left
// running (stop() called from inside a handler) never outlives it.
struct ServerState {
    ServerState(const ServerOptions& o, const Handler& h) : options(o), handler(h) {}

    void wake_all() const {
        for (const auto& loop : loops) loop->wake();
    }

    const ServerOptions options;
    const Handler handler;
    std::atomic<bool> stopping{false};
    // Every reactor's connections together; a newcomer counts from its accept on.
    std::atomic<std::size_t> open_connections{0};
    int listen_fd = -1;
    sockaddr_in listen_address{};  // every accepted connection's own end
    uid_t own_uid = 0;             // the account whose processes are served
    std::vector<std::unique_ptr<Loop>> loops;  // fixed before the reactors start

    std::mutex mutex;
    std::condition_variable work_ready;
    std::deque<Job> jobs;
    std::size_t busy = 0;     // requests queued or with a worker
    std::size_t streams = 0;  // long-lived streams running
    std::size_t idle_threads = 0;
    std::vector<std::thread> threads;
    bool workers_quit = false;
    bool reactor_gone = false;  // every reactor has ended
};

// Closes a connection and forgets it, under the server's mutex (after the
// reactors are gone, or for a connection no reactor holds any more).
void close_conn_locked(ServerState& s, Conn* conn);

// Closes a connection at once; its reactor forgets it on its next round. The
// caller is that reactor or holds its conns_mutex.
void kill_conn(ServerState& s, Conn& c);

// Takes a connection that still waits out of its reactor's epoll set, as it
// must be before its descriptor is closed or handed to a worker: a child
// process spawned meanwhile may hold the socket a moment longer, and the set
// would then go on reporting a connection that is gone. A spent wait (its
// one event reported) reports nothing more and is left in place.
void disarm(Conn& c);

// A worker gives a connection back to its reactor (or closes it when the
// reactors are gone).
void hand_back(ServerState& s, Handback back);

}  // namespace tarvo::http::detail
