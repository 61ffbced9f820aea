#include "platform/http/worker_pool.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

#include "app/allocator.h"
#include "platform/http/fixed_wire.h"
#include "platform/http/wire_text.h"

namespace tarvo::http::detail {

namespace {

// Sends a streamed body from a worker's thread; false when it was cut off.
bool send_streamed(ServerState& s, int fd, const Request& request, Response& response, bool keep_alive) {
    const auto& o = s.options;
    const auto& wire = s.options.fixed_wire;
    const bool chunked = !wire && !response.stream_length && request.version_minor >= 1;
    const std::string head = wire ? fixed_response_head(*wire, response) : response_head(request, response, keep_alive);
    const auto overall = response.stream_length
                             ? Clock::now() + allowance(o.write_timeout, head.size() + *response.stream_length,
                                                        o.min_transfer_rate)
                             : Clock::time_point::max();
    SocketBodyWriter writer(fd, chunked, s.stopping, o, overall);
    if (!writer.send_piece(head)) return false;
    try {
        response.stream(writer);
    } catch (...) {
        return false;  // the head is out: all that is left is to cut the body off
    }
    if (writer.failed()) return false;
    if (response.stream_length && writer.written() != *response.stream_length) return false;
    if (chunked) return writer.send_piece("0\r\n\r\n");
    return true;
}

// Sends what the socket takes now, from the worker, so that the answer does
// not wait for the reactor to wake; what is left goes back to the reactor.
// A connection to close is closed, or shut on our side, as soon as all of it
// is out (the client, reading to the end, is done then); until then its
// answer's last piece is held back, to go out with our FIN in one segment.
void send_now(Handback& back) {
    const int more = back.keep_alive ? 0 : MSG_MORE;
    std::size_t sent = 0;
    while (sent < back.out.size()) {
        const ssize_t n = ::send(back.conn->fd, back.out.data() + sent, back.out.size() - sent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT | more);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        back.broken = true;
        back.out.clear();
        return;
    }
    back.out.erase(0, sent);
    if (back.out.empty() && !back.keep_alive) {
        // A client with nothing more on its way is closed at once
        // (hand_back); one still sending is shut and read away by the
        // reactor first, so that its bytes do not turn the close into a reset.
        int pending = 0;
        back.closed = ::ioctl(back.conn->fd, FIONREAD, &pending) == 0 && pending == 0;
        if (!back.closed) {
            ::shutdown(back.conn->fd, SHUT_WR);
            back.shut = true;
        }
    }
}

// Hands a whole answer back once the socket took what it would of it. A
// large one goes from here (kLargeAnswer): the text the worker sent and the
// body it was made of (the text may have been made in the body's own room).
void hand_back_whole(ServerState& s, Handback back, Response& response) {
    const bool large = back.out.capacity() >= kLargeAnswer || response.body.capacity() >= kLargeAnswer;
    // Swapped out: an assignment of an empty string would keep the buffer.
    if (large && back.out.empty()) std::string().swap(back.out);
    hand_back(s, std::move(back));
    if (!large) return;
    std::string().swap(response.body);
    give_back_free_pages();
}

// Answers one complete request on a worker's thread.
void serve_job(ServerState& s, Job job) {
    const Request& request = job.request;
    Response response;
    try {
        response = s.handler(request);
    } catch (...) {
        response = Response::text(500, "Internal Server Error");
    }
    const auto& wire = s.options.fixed_wire;
    bool keep_alive = request.version_minor >= 1 ? !has_token(request.header("Connection"), "close")
                                                 : has_token(request.header("Connection"), "keep-alive");
    if (has_token(response.header("Connection"), "close") || s.stopping) keep_alive = false;
    if (response.stream && !response.stream_length && request.version_minor == 0) keep_alive = false;
    if (wire) keep_alive = false;

    Handback back{job.conn};
    const bool head_only = !wire && request.method == "HEAD";
    // A whole answer is made: the worker is free again before a byte of it
    // goes out, so a client that has read its answer and asks again at once
    // never finds this one still counted busy.
    auto release_worker = [&s] {
        std::lock_guard lock(s.mutex);
        s.busy--;
    };
    if (wire && !response.stream) {
        // One write for the whole answer.
        back.out = fixed_answer(*wire, response);
        release_worker();
        send_now(back);
        hand_back_whole(s, std::move(back), response);
        return;
    }
    if (!response.stream || is_bodiless(response) || head_only) {
        std::string head = response_head(request, response, keep_alive);
        if (!response.stream && !is_bodiless(response) && !head_only) {
            // The head goes in front of the body in the body's own room (a
            // large reply has some to spare): the answer is not held twice.
            back.out = std::move(response.body);
            back.out.insert(0, head);
        } else {
            back.out = std::move(head);
        }
        back.keep_alive = keep_alive;
        release_worker();
        send_now(back);
        hand_back_whole(s, std::move(back), response);
        return;
    }

    bool long_lived = false;
    if (response.long_lived) {
        std::lock_guard lock(s.mutex);
        if (s.streams < s.options.max_streams) {
            // From here on it counts as a stream, not as a request at work.
            s.streams++;
            s.busy--;
            long_lived = true;
        }
    }
    if (response.long_lived && !long_lived) {
        release_worker();
        response = Response();  // the refused stream's resources go now
        back.out = wire ? fixed_refusal(*wire, ReadFailure::overloaded) : std::string(kBusy);
        hand_back(s, std::move(back));
        return;
    }
    const bool ok = send_streamed(s, job.conn->fd, request, response, keep_alive);
    response = Response();
    {
        std::lock_guard lock(s.mutex);
        (long_lived ? s.streams : s.busy)--;
    }
    back.keep_alive = keep_alive;
    back.broken = !ok;
    hand_back(s, std::move(back));
}

}  // namespace

void worker_loop(const std::shared_ptr<ServerState>& s) {
    std::unique_lock lock(s->mutex);
    while (true) {
        s->idle_threads++;
        s->work_ready.wait(lock, [&] { return !s->jobs.empty() || s->workers_quit; });
        s->idle_threads--;
        if (s->jobs.empty()) return;
        Job job = std::move(s->jobs.front());
        s->jobs.pop_front();
        if (s->workers_quit) {
            // Stopped before it began: the connection is closed unanswered.
            s->busy--;
            lock.unlock();
            hand_back(*s, Handback{job.conn, {}, false, true});
        } else {
            lock.unlock();
            serve_job(*s, std::move(job));
        }
        lock.lock();
    }
}

}  // namespace tarvo::http::detail
