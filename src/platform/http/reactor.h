#pragma once
// One event loop of the server (a reactor): it owns the connections it
// accepted while they wait, reads their requests, hands complete ones to the
// workers and writes whole answers, each against a deadline.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/http/server_state.h"

namespace tarvo::http::detail {

// How long stop() lets answers already in the making go out.
inline constexpr auto kStopGrace = std::chrono::seconds(2);
// How long a closing connection is read away, so unread request bytes do not
// turn our close into a reset that loses the answer.
inline constexpr auto kDrainTime = std::chrono::seconds(1);
inline constexpr std::size_t kReadChunk = 16 * 1024;
// Connections one loop accepts before it serves the ones it holds again.
inline constexpr int kAcceptBatch = 4;

class Reactor {
public:
    Reactor(std::shared_ptr<ServerState> state, Loop& loop);
    void run();

private:
    void accept_new(Clock::time_point now);
    // Makes room for a newcomer (evict_for_newcomer), then sweeps the table.
    bool make_room();
    std::size_t descriptor_limit(Clock::time_point now);
    void take_handbacks(Clock::time_point now);
    void on_readable(Conn& c, Clock::time_point now);
    void advance(Conn& c, Clock::time_point now);
    void dispatch(Conn& c, Clock::time_point now);
    void start_write(Conn& c, std::string out, bool close_after, Clock::time_point now);
    void flush(Conn& c, Clock::time_point now);
    void to_idle(Conn& c, Clock::time_point now);
    void finish(Conn& c, Clock::time_point now);
    void drain(Conn& c, Clock::time_point now);
    void on_deadline(Conn& c, Clock::time_point now);
    void kill(Conn& c);
    void arm(Conn& c);
    void listen(bool on);
    void sweep();
    std::string busy_answer() const;
    void refuse(Conn& c, ReadFailure why, std::string_view detail, Clock::time_point now);
    void advance_fixed(Conn& c, Clock::time_point now);

    std::shared_ptr<ServerState> s_;
    const ServerOptions& o_;
    Loop& loop_;
    Loop* sibling_;  // the next loop, woken to share a backlog of newcomers
    // The hold on loop_.conns_mutex while this reactor is at work.
    std::unique_lock<std::mutex> held_;
    bool stop_seen_ = false;
    bool listening_ = false;  // the listening socket is in this loop's epoll set
    Clock::time_point grace_end_;
    Clock::time_point accept_paused_until_;
    std::size_t descriptor_limit_ = 0;
    Clock::time_point descriptor_limit_asked_;
};

}  // namespace tarvo::http::detail
