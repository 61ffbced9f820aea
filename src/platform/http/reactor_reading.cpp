// A reactor's reading side: a connection's bytes, its request's head and
// body by the strict or the fixed wire's rules, and the complete request
// handed to a worker (or answered at once).
#include "platform/http/reactor.h"

#include <sys/socket.h>

#include "platform/http/fixed_wire.h"
#include "platform/http/request_head.h"
#include "platform/http/worker_pool.h"

namespace tarvo::http::detail {

void Reactor::refuse(Conn& c, ReadFailure why, std::string_view detail, Clock::time_point now) {
    c.in = std::string();
    start_write(c, fixed_refusal(*o_.fixed_wire, why, detail), true, now);
}

// Reached by a newcomer and after a kept-alive answer, from flush or from take_handbacks. Phase
// and deadline must be set before on_readable runs, because it tells leftover bytes from a socket
// event by finding the phase idle with input waiting. That call may carry the next request as far
// as a worker before this returns.
void Reactor::to_idle(Conn& c, Clock::time_point now) {
    c.phase = Phase::idle;
    c.since = now;
    c.deadline = now + o_.idle_timeout;
    // A pipelined request may be here already.
    if (!c.in.empty()) on_readable(c, now);
}

// Takes at most one chunk per call; anything left in the socket is reported again once run() arms
// the connection anew, so one fast sender cannot hold the loop. Bytes left over from the previous
// request are used without a recv, as the socket may have nothing more to report.
void Reactor::on_readable(Conn& c, Clock::time_point now) {
    const bool buffered = c.phase == Phase::idle && !c.in.empty();
    if (!buffered) {
        char chunk[kReadChunk];
        const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        // Nothing there yet, as is common for a newcomer read right after accept. The phase and
        // its deadline stand, and run() arms it before the next wait.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (n <= 0 && o_.fixed_wire && c.phase != Phase::draining) {
            // The peer may have closed only its sending side: it still gets
            // told why its request was not served.
            const bool in_body = c.phase == Phase::body;
            if (n == 0) return refuse(c, in_body ? ReadFailure::body_incomplete : ReadFailure::head_incomplete, {}, now);
            return refuse(c, in_body ? ReadFailure::body_read_error : ReadFailure::head_read_error,
                          last_os_error_text(), now);
        }
        if (n <= 0) {
            kill(c);
            return;
        }
        // Drained bytes are dropped without moving the deadline, so a client that keeps sending
        // cannot outlast kDrainTime.
        if (c.phase == Phase::draining) return;
        c.in.append(chunk, static_cast<std::size_t>(n));
    }
    if (o_.fixed_wire) {
        // The head's time runs from its first bytes and is not renewed by later ones, so a head
        // sent in trickles still has to end by this deadline.
        if (c.phase == Phase::idle) {
            c.phase = Phase::head;
            c.since = now;
            c.deadline = now + o_.head_timeout;
            c.scanned = 0;
        }
        return advance_fixed(c, now);
    }
    if (c.phase == Phase::idle) {
        // Stray empty lines between requests are skipped, without
        // lengthening the wait.
        std::size_t lead = 0;
        while (c.in.compare(lead, 2, "\r\n") == 0) lead += 2;
        c.in.erase(0, lead);
        if (c.in.empty()) return;
        c.phase = Phase::head;
        c.since = now;
        c.deadline = now + o_.head_timeout;
        c.scanned = 0;
    }
    advance(c, now);
}

// Takes the strict wire's request as far as the buffered bytes allow, and is called again after
// each read. A head and body that came together pass through both phases in one call.
void Reactor::advance(Conn& c, Clock::time_point now) {
    if (c.phase == Phase::head) {
        // Needed again although on_readable skips empty lines: a lone "\r" is no match there and
        // starts the head phase, and its "\n" may come with the next read. Erasing shifts the
        // buffer, so the scan position starts over.
        std::size_t lead = 0;
        while (c.in.compare(lead, 2, "\r\n") == 0) lead += 2;
        if (lead > 0) {
            c.in.erase(0, lead);
            c.scanned = 0;
        }
        // The four-byte terminator may straddle two reads, so the search steps back three bytes.
        // With 10 bytes scanned ending in "\r\n\r", it resumes at 7 and finds the end once "\n"
        // arrives at 10.
        const std::size_t head_end = c.in.find("\r\n\r\n", c.scanned > 3 ? c.scanned - 3 : 0);
        if (head_end == std::string::npos) {
            if (c.in.size() > o_.max_header_bytes) start_write(c, error_response(431), true, now);
            c.scanned = c.in.size();
            return;
        }
        // The limit counts the blank line too: with a limit of 8192, a head_end of 8188 passes and
        // 8189 is refused.
        if (head_end + 4 > o_.max_header_bytes) return start_write(c, error_response(431), true, now);
        c.request = Request();
        // Adding 2 keeps the last line's CRLF and leaves out the blank line, which is the form
        // parse_head expects.
        if (auto failure = parse_head(std::string_view(c.in).substr(0, head_end + 2), o_, c.request)) {
            return start_write(c, error_response(*failure), true, now);
        }
        const auto length = body_length(c.request, o_);
        if (const int* failure = std::get_if<int>(&length)) return start_write(c, error_response(*failure), true, now);
        c.body_start = head_end + 4;
        c.body_length = static_cast<std::size_t>(std::get<std::uint64_t>(length));
        const bool complete = c.in.size() >= c.body_start + c.body_length;
        // Only a client still holding back body bytes is told to go on. The value needs no check
        // here, as parse_head has refused other expectations with 417. A partly sent interim
        // answer could not be completed later, so the connection is closed instead.
        if (!complete && c.request.version_minor == 1 && c.request.header("Expect")) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            if (::send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
                static_cast<ssize_t>(kContinue.size())) {
                return kill(c);
            }
        }
        c.phase = Phase::body;
        c.since = now;
        c.deadline = now + allowance(o_.body_timeout, c.body_length, o_.min_transfer_rate);
    }
    // A body of length zero is complete at once, in the same call that read the head.
    if (c.phase == Phase::body && c.in.size() >= c.body_start + c.body_length) {
        c.request.body = c.in.substr(c.body_start, c.body_length);
        // Only this request's bytes go; a pipelined one stays in the buffer for to_idle to pick
        // up.
        c.in.erase(0, c.body_start + c.body_length);
        dispatch(c, now);
    }
}

// The fixed wire's counterpart of advance: failures are answered through refuse, and leading empty
// lines are not skipped here.
void Reactor::advance_fixed(Conn& c, Clock::time_point now) {
    if (c.phase == Phase::head) {
        const std::size_t end = find_fixed_head_end(c.in, c.scanned > 3 ? c.scanned - 3 : 0, o_.max_header_bytes);
        if (end == std::string::npos) {
            if (c.in.size() >= o_.max_header_bytes) return refuse(c, ReadFailure::head_incomplete, {}, now);
            c.scanned = c.in.size();
            return;
        }
        FixedRequestRead read;
        parse_fixed_head(std::string_view(c.in).substr(0, end), o_.max_body_bytes, read, o_.fixed_wire->body_limit);
        if (read.state == FixedRequestRead::failed) return refuse(c, read.failure, {}, now);
        c.request = std::move(read.request);
        c.body_start = end + 4;
        c.body_length = static_cast<std::size_t>(read.body_length);
        c.phase = Phase::body;
        c.since = now;
        c.deadline = now + allowance(o_.body_timeout, c.body_length, o_.min_transfer_rate);
    }
    if (c.phase == Phase::body && c.in.size() >= c.body_start + c.body_length) {
        c.request.body = c.in.substr(c.body_start, c.body_length);
        // Whatever follows the body (a pipelined request) is never answered.
        c.in = std::string();
        dispatch(c, now);
    }
}

// Expects a complete request. The handler runs on the loop's own thread when answers_at_once
// agrees, with conns_mutex held, so this loop serves nobody else meanwhile.
void Reactor::dispatch(Conn& c, Clock::time_point now) {
    if (o_.fixed_wire && o_.fixed_wire->answers_at_once && o_.fixed_wire->answers_at_once(c.request)) {
        Response response;
        try {
            response = s_->handler(c.request);
        } catch (...) {
            // An exception let through here would unwind run() and end the loop for all its
            // connections.
            response = Response::text(500, "Internal Server Error");
        }
        // Only a whole body can be written from here.
        if (response.stream) response = Response::text(500, "Internal Server Error");
        c.request = Request();
        // Lets finish close at once when no unread bytes are pending, instead of draining first.
        c.request_complete = true;
        return start_write(c, fixed_answer(*o_.fixed_wire, response), true, now);
    }
    // The worker writes and closes it from now on: nothing of it may stay
    // in this loop's set.
    disarm(c);
    // Guards busy, jobs and threads. It is let go before each start_write below, so no send
    // happens under the lock workers and other reactors wait on.
    std::unique_lock lock(s_->mutex);
    if (s_->busy >= o_.max_workers) {
        lock.unlock();
        return start_write(c, busy_answer(), true, now);
    }
    s_->busy++;
    s_->jobs.push_back({&c, std::move(c.request)});
    // From here run() passes the connection over until a worker's Handback returns it.
    c.phase = Phase::handed;
    // The queue already counts this job: with two idle threads and three jobs queued, one job
    // would lack a thread, so another is started.
    if (s_->idle_threads >= s_->jobs.size()) {
        // Woken after the lock is let go, so the worker does not wake only
        // to wait for it.
        lock.unlock();
        s_->work_ready.notify_one();
        return;
    }
    try {
        s_->threads.emplace_back([s = s_] { worker_loop(s); });
    } catch (...) {
        // The lock was held since the push, so no worker can have taken the job and the last entry
        // is still this one.
        s_->jobs.pop_back();
        s_->busy--;
        lock.unlock();
        start_write(c, busy_answer(), true, now);
    }
}

}  // namespace tarvo::http::detail
