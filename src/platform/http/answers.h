#pragma once
// How answers are written: the heads of HTTP/1.1 answers, the refusals the
// server sends itself, and sending on a non-blocking socket against a
// deadline that grows with the size of what is sent.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/http_server.h"

namespace tarvo::http::detail {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kBusy =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 19\r\n"
    "Retry-After: 1\r\nConnection: close\r\n\r\nService Unavailable";

// A floor plus the time `bytes` take at `rate` bytes per second, at most a day.
std::chrono::milliseconds allowance(std::chrono::milliseconds floor, std::uint64_t bytes, std::size_t rate);

// Sends all of `data` on a non-blocking socket by `deadline`; false when the
// client is gone or too slow to take it.
bool send_until(int fd, std::string_view data, Clock::time_point deadline);

// The server's own whole answer of `status` (a refusal), closing the connection.
std::string error_response(int status);

// An answer that never carries a body (1xx, 204, 304).
bool is_bodiless(const Response& response);

// The head of an HTTP/1.1 answer to `request`: the handler's headers (never
// those the server sets, never one that would split the head), the body's
// framing and the connection's fate.
std::string response_head(const Request& request, const Response& response, bool keep_alive);

// What a streaming handler writes through: each piece goes out at once
// (chunked when asked), against a deadline of its own and the whole's.
class SocketBodyWriter final : public BodyWriter {
public:
    SocketBodyWriter(int fd, bool chunked, const std::atomic<bool>& stopping, const ServerOptions& options,
                     Clock::time_point overall)
        : fd_(fd), chunked_(chunked), stopping_(stopping), options_(options), overall_(overall) {}

    bool write(std::string_view data) override;
    bool closed() override;

    // Each piece has its own deadline (a reader that stopped is dropped);
    // a body of known length also has one for the whole.
    bool send_piece(std::string_view data);

    bool failed() const { return failed_; }
    std::uint64_t written() const { return written_; }

private:
    int fd_;
    bool chunked_;
    const std::atomic<bool>& stopping_;
    const ServerOptions& options_;
    Clock::time_point overall_;
    bool failed_ = false;
    std::uint64_t written_ = 0;
};

}  // namespace tarvo::http::detail
