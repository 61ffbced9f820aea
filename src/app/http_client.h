#pragma once
// The one blocking HTTP client of the whole client (libcurl underneath):
// HTTP/1.1, certificates always verified, no compressed transfer encoding
// asked for, "Accept: */*" unless the caller sets its own, redirects followed
// up to a limit, and two time-outs: one until the final answer's head is in
// (connecting and the TLS handshake included), one counted afresh from the
// start of the body for reading all of it (or, when asked, one deadline for
// the whole request instead). A failure is described by a Chinese sentence
// saying what happened, with libcurl's short English phrase after it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpResponse {
    int status = 0;
    std::string reason;  // the phrase of the status line as the server sent it
    std::vector<HttpHeader> headers;  // of the final answer, in arrival order
    std::string body;                 // empty when streamed to a sink or not read
    std::string url;                  // where the answer came from, after redirects

    // The first header of that name (ASCII case-insensitive).
    std::optional<std::string_view> header(std::string_view name) const;
    bool success() const { return status >= 200 && status <= 299; }
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers;
    std::optional<std::string> body;
    // A body read piece by piece while it is sent, instead of `body`, so a
    // large upload is never held in memory: `size` bytes in all, `read`
    // fills up to the buffer's length and gives how many it wrote (0 only
    // at the end), or nothing when the source failed (the request then
    // fails as a body error).
    struct BodySource {
        std::uint64_t size = 0;
        std::function<std::optional<std::size_t>(char* buffer, std::size_t capacity)> read;
    };
    std::optional<BodySource> body_source;
    // Until the final head has arrived, redirects and TLS included.
    std::chrono::milliseconds head_timeout{30'000};
    // Connecting alone (each connection of a redirect chain); without it the
    // head time-out bounds the connect as well.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // From the end of the final head until the last body byte.
    std::chrono::milliseconds body_timeout{30'000};
    // One deadline for the whole request, from the start to the last body
    // byte; when set, head_timeout and body_timeout are not used (and it
    // bounds the connect unless connect_timeout is given).
    std::optional<std::chrono::milliseconds> total_timeout;
    // Redirects followed in one chain; one more fails. 0: a redirect answer is
    // returned as it is.
    int max_redirects = 10;
    // Trusted instead of the system's root authorities (tests).
    std::optional<std::filesystem::path> ca_file;
    // Asks for the bytes from this offset on ("Range: bytes=N-"); whether the
    // server honoured it is the caller's to read from the status (206 or 200).
    std::optional<std::uint64_t> range_start;
    // Sees the final head before any body byte is read; false ends the
    // transfer there and the response comes back with its head only.
    std::function<bool(const HttpResponse&)> accept_head;
    // When set, body bytes go here instead of into HttpResponse::body; false
    // aborts the transfer.
    std::function<bool(std::string_view)> body_sink;
    // After each piece of the body: bytes received so far in this answer and
    // its announced length. False aborts the transfer.
    std::function<bool(std::uint64_t received, std::optional<std::uint64_t> length)> on_progress;
    // Polled while the transfer runs (also while it stalls); true aborts it.
    const std::atomic<bool>* cancel = nullptr;
};

enum class HttpErrorKind {
    builder,   // the request could not be built (bad address, bad CA file)
    request,   // not sent or no complete head: connection, TLS, head time-out
    redirect,  // the redirect chain could not be followed (too long)
    body,      // the request body could not be sent
    decode,    // the response body could not be read, its time-out included
    aborted,   // the caller's sink, progress callback or cancel flag stopped it
};

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::request;
    std::string url;  // the failing address; empty when not known
    bool timed_out = false;  // a time-out ended it (connect, head or body)
    // The limit that ran out, when timed_out.
    std::chrono::milliseconds timeout{0};
    // What the user reads: "网络连接失败（error sending request for url
    // (https://…)）", "服务器在 30 秒内没有响应（…）" and the like.
    std::string description() const;
    // The transport's own phrase alone: "error sending request for url (https://…)".
    std::string detail() const;
};

std::expected<HttpResponse, HttpError> http_send(const HttpRequest& request);

// The standard reason phrase of a status code; empty for a code without one.
std::string_view http_reason_phrase(int status);

// "404 Not Found", or "599 <unknown status code>" for a code without a phrase.
std::string http_status_text(int status);

}  // namespace tarvo
