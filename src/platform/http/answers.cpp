/*
 * Builds the text of response heads and short refusals, and pushes bytes out on a socket while a
 * deadline runs. A streamed body goes from write, which adds the chunk framing, to send_piece,
 * which sets the deadline with allowance, and on to send_until, which does the sending. The
 * writer's chunked_ has to agree with what response_head announced, or the client misreads the
 * body. One failed piece ends the writer for good, since part of it may already be on the wire.
 */
#include "platform/http/answers.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace tarvo::http::detail {

namespace {

constexpr auto kMaxAllowance = std::chrono::hours(24);

std::string to_hex(std::uint64_t v) {
    // 64 bits take at most 16 hex digits, and to_chars writes no terminator, so the end comes from
    // ptr.
    char buf[17];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
    return std::string(buf, ptr);
}

}  // namespace

std::chrono::milliseconds allowance(std::chrono::milliseconds floor, std::uint64_t bytes, std::size_t rate) {
    // A rate of 0 counts as 1, which keeps the divisions below defined.
    const std::uint64_t per_second = std::max<std::size_t>(rate, 1);
    const std::uint64_t limit = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kMaxAllowance).count());
    const std::uint64_t seconds = bytes / per_second;
    // Whole seconds and the remainder are converted apart, so a huge byte count is not multiplied
    // by 1000. 2,500 bytes at 1,000 a second give 2 * 1000 + 500 = 2,500 ms, added to the floor.
    const std::uint64_t ms =
        seconds >= limit / 1000 ? limit : seconds * 1000 + bytes % per_second * 1000 / per_second;
    return std::min(floor + std::chrono::milliseconds(std::min(ms, limit)),
                    std::chrono::duration_cast<std::chrono::milliseconds>(kMaxAllowance));
}

bool send_until(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE that
        // could end the process.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        // The clock is read only once the socket takes nothing more, so data that fits its buffer
        // goes out without a look at the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        // Waits of at most a second keep the value within an int; after a timeout the loop tries
        // the send again and rechecks the deadline.
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000))) < 0 && errno != EINTR) return false;
    }
    return true;
}

std::string error_response(int status) {
    std::string text(reason_phrase(status));
    return "HTTP/1.1 " + std::to_string(status) + " " + text +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(text.size()) +
           "\r\nConnection: close\r\n\r\n" + text;
}

bool is_bodiless(const Response& response) {
    return (response.status >= 100 && response.status < 200) || response.status == 204 || response.status == 304;
}

std::string response_head(const Request& request, const Response& response, bool keep_alive) {
    const bool streamed = static_cast<bool>(response.stream);
    // HTTP/1.0 has no chunked coding, so a stream of unknown length gets no framing header there
    // and its end is the end of the connection.
    const bool chunked = streamed && !response.stream_length && request.version_minor >= 1;
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                       std::string(reason_phrase(response.status)) + "\r\n";
    for (const auto& h : response.headers) {
        if (iequals(h.name, "Content-Length") || iequals(h.name, "Transfer-Encoding") || iequals(h.name, "Connection")) {
            continue;
        }
        // A handler's text never splits the head.
        if (h.name.find_first_of("\r\n:") != std::string::npos || h.value.find_first_of("\r\n") != std::string::npos) {
            continue;
        }
        head += h.name;
        head += ": ";
        head += h.value;
        head += "\r\n";
    }
    if (!is_bodiless(response)) {
        if (!streamed) {
            head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
        } else if (response.stream_length) {
            head += "Content-Length: " + std::to_string(*response.stream_length) + "\r\n";
        } else if (chunked) {
            head += "Transfer-Encoding: chunked\r\n";
        }
    }
    // HTTP/1.1 keeps connections open by default and HTTP/1.0 closes them, so only the departure
    // from each default is written.
    if (!keep_alive) {
        head += "Connection: close\r\n";
    } else if (request.version_minor == 0) {
        head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
    return head;
}

bool SocketBodyWriter::write(std::string_view data) {
    if (failed_ || stopping_) return false;
    // An empty piece must not reach the chunked branch: a chunk of size zero ends the body.
    if (data.empty()) return true;
    bool ok;
    if (chunked_) {
        // 26 bytes go out as "1a", CRLF, the bytes, CRLF, joined so that one send can take them
        // all.
        std::string piece = to_hex(data.size());
        piece += "\r\n";
        piece.append(data);
        piece += "\r\n";
        ok = send_piece(piece);
    } else {
        ok = send_piece(data);
    }
    if (!ok) {
        failed_ = true;
        return false;
    }
    // Counts the handler's bytes without chunk framing, and only pieces sent whole.
    written_ += data.size();
    return true;
}

bool SocketBodyWriter::closed() {
    if (failed_ || stopping_) return true;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
    if (p.revents & POLLIN) {
        char c;
        // Peeking leaves the byte for whoever reads next. A result of 0 means the peer has ended
        // its side; unread data counts as still open.
        const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
    return false;
}

bool SocketBodyWriter::send_piece(std::string_view data) {
    const auto own = Clock::now() + allowance(options_.write_timeout, data.size(), options_.min_transfer_rate);
    return send_until(fd_, data, std::min(own, overall_));
}

}  // namespace tarvo::http::detail
