#pragma once
// A small HTTP/1.1 server for loopback use: 127.0.0.1 only, strict request
// parsing, Content-Length bodies only, and responses that are either a whole
// body or a body streamed by a callback (event streams, large files). A few
// event loops (one for each processor the process may use) accept
// connections from the one listening socket, read requests and hold waiting
// connections without blocking, each against a deadline; complete requests
// go to a pool of workers. Shared by the web host and the local API.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/result.h"

namespace tarvo::http {

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method;
    std::string target;  // as sent: path and query, nothing decoded
    std::string path;    // the target up to '?', still percent-encoded
    std::string query;   // after '?', still encoded; empty without one
    int version_minor = 1;  // HTTP/1.<minor>
    std::vector<Header> headers;
    std::string body;

    // The first header of that name (names compare ASCII case-insensitively).
    std::optional<std::string_view> header(std::string_view name) const;
};

// What a streaming callback writes its body through.
class BodyWriter {
public:
    virtual ~BodyWriter() = default;
    // Sends one piece at once. False once the client is gone, a write timed
    // out or the server is stopping: the callback should return then.
    virtual bool write(std::string_view data) = 0;
    // Without blocking: has the client closed its side, or is the server stopping?
    virtual bool closed() = 0;
};

struct Response {
    int status = 200;
    // Content-Length, Transfer-Encoding and Connection are the server's to set;
    // a "Connection: close" here closes the connection after the answer.
    std::vector<Header> headers;
    std::string body;
    // When set, the body is what this writes (body above is ignored). It runs
    // on a worker's thread after the head has been sent.
    std::function<void(BodyWriter&)> stream;
    // The streamed body's exact length; without it the body goes chunked
    // (HTTP/1.1) or until the connection closes (HTTP/1.0).
    std::optional<std::uint64_t> stream_length;
    // A stream that stays open as long as its client listens (an event
    // stream): it does not count against the workers that answer requests but
    // against max_streams; past that cap the client gets 503 instead.
    bool long_lived = false;

    void set_header(std::string_view name, std::string value);
    std::optional<std::string_view> header(std::string_view name) const;

    static Response text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
};

using Handler = std::function<Response(const Request&)>;

// Why a request on a fixed wire got no handler.
enum class ReadFailure {
    head_incomplete,     // no blank line within the head limit, or the peer stopped first
    head_read_error,     // detail: the system's error text
    empty_request_line,  // the head is empty
    bad_content_length,  // not an optional '+' and decimal digits, or past 2^64 - 1
    body_too_large,      // announced more than max_body_bytes
    body_incomplete,     // the peer stopped before the whole body
    body_read_error,     // detail: the system's error text
    overloaded,          // no connection or worker is free for it
};

// A listener whose peers expect one exact wire rather than strict HTTP/1.1:
// one request per connection, then close; the head is split at LF (one CR
// before it dropped) and decoded as UTF-8 with replacement; the request line
// is split at Unicode white space; header lines without ':' are skipped,
// names lower-cased and trimmed, a later line replacing an earlier one;
// Content-Length is an optional '+' and digits, the last one counting; no
// Host is required and Transfer-Encoding and Expect mean nothing; bytes past
// the body are ignored. The head must end within max_header_bytes.
//
// An answer's head is the status line and then exactly the response's
// headers in their order; the server fills in the value of its
// Content-Length header (adding one, and Connection: close, when absent).
struct FixedWire {
    // The whole answer to a request that got no handler.
    std::function<Response(ReadFailure, std::string_view detail)> refusal;
    // The reason phrase of a status on this wire.
    std::function<std::string_view(int status)> reason;
    // Told of every failed accept (the listener backs off briefly and goes on).
    std::function<void(std::string_view error)> accept_failed;
    // The body limit of one request, from its head (method, path, headers);
    // unset: max_body_bytes for every request. Lets one route take what its
    // work needs while the rest keep a small limit.
    std::function<std::size_t(const Request& head)> body_limit;
    // Requests whose handler answers from memory alone with a whole body (no
    // lock, file, database or network that may wait): the listener's thread
    // makes and sends the answer itself instead of handing the request to a
    // worker, which spares a thread hand-over per request. Unset: none.
    std::function<bool(const Request&)> answers_at_once;
};

// What a fixed wire makes of the bytes of one connection.
struct FixedRequestRead {
    enum State { need_more, complete, failed };
    State state = need_more;
    Request request;           // complete: method, target, path, query, headers, body
    ReadFailure failure{};     // failed
    std::size_t head_end = 0;  // where the blank line begins, once found
    std::uint64_t body_length = 0;
};

// Reads one request by the fixed wire's rules from what has been received;
// `peer_done`: nothing more will come (the peer closed its side).
FixedRequestRead read_fixed_request(std::string_view received, bool peer_done, std::size_t max_header_bytes,
                                    std::size_t max_body_bytes);

// The most event loops a server runs, however many processors there are.
inline constexpr std::size_t kMaxEventLoops = 8;

struct ServerOptions {
    std::uint16_t port = 0;  // 0: the system picks a free one
    // Connections open at once, whatever they are doing. When all are taken,
    // a newcomer closes the one that is idle longest (else the one longest at
    // its request); only when all are at work does it get 503.
    std::size_t max_connections = 512;
    // Only processes of the account this process runs as are served: any
    // other peer (another local user) is closed on accept, before a byte of
    // its request is read. A peer whose owner cannot be established is
    // closed too.
    bool own_account_only = true;
    // Descriptors kept free for the rest of the process (its stores, files,
    // pipes and the other server). A connection accepted into this reserve
    // makes room by closing the longest idle one, else it is closed at once.
    std::size_t descriptor_reserve = 128;
    // Complete requests handled at once (handlers running, streamed bodies
    // being sent); one past them gets 503.
    std::size_t max_workers = 64;
    // Long-lived streams open at once, apart from the workers.
    std::size_t max_streams = 16;
    std::size_t max_body_bytes = 64 * 1024 * 1024;
    std::size_t max_header_bytes = 64 * 1024;
    // Event loops that accept and read connections side by side; 0: one for
    // each processor the process may use, at most kMaxEventLoops. The limits
    // above hold for all of them together.
    std::size_t event_loops = 0;
    std::size_t max_headers = 100;
    // Before the first request, and between requests on a kept-alive connection.
    std::chrono::milliseconds idle_timeout{5'000};
    // A whole request head, from its first byte; then 408.
    std::chrono::milliseconds head_timeout{10'000};
    // A whole body: this, plus its length at min_transfer_rate; then 408.
    std::chrono::milliseconds body_timeout{10'000};
    // A whole answer, or each piece of a stream of unknown length: this, plus
    // its size at min_transfer_rate; then the connection is dropped.
    std::chrono::milliseconds write_timeout{10'000};
    // The slowest a client may send a body or take an answer, bytes a second.
    std::size_t min_transfer_rate = 256 * 1024;
    // When set, the listener speaks this wire instead of HTTP/1.1 with
    // keep-alive (max_header_bytes and max_body_bytes are its read limits;
    // a timeout answers the refusal of an incomplete head or body).
    std::optional<FixedWire> fixed_wire;
};

class Server {
public:
    // The handler runs on worker threads, possibly several at once.
    Server(ServerOptions options, Handler handler);
    ~Server();  // stops
    Server(Server&&) noexcept;
    Server& operator=(Server&&) noexcept;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds 127.0.0.1 and starts accepting. Gives the port actually bound.
    Result<std::uint16_t> start();
    std::uint16_t port() const;
    // Stops accepting, closes waiting connections, gives answers in the
    // making a short grace, then cuts the rest and waits for the workers (a
    // handler still running is waited for). Idempotent.
    void stop();
    // Connections open now, in any state (tests, diagnostics).
    std::size_t connection_count() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// Decodes %XX escapes (and '+' as a space when asked, for query values).
// Nothing for a broken escape or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space = false);

// The decoded value of the first `name=value` pair of a query; a pair that
// does not decode counts as absent.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

// The outcome of a Range header against a body of `size` bytes.
struct RangeSelection {
    enum Kind { whole, partial, unsatisfiable };
    Kind kind = whole;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;  // for whole: size
};

// A single range `bytes=a-b`, `bytes=a-` or `bytes=-n`. An absent header, a
// header that does not parse and several ranges all give the whole body.
RangeSelection select_range(std::optional<std::string_view> range_header, std::uint64_t size);

// Serves an open file (the descriptor is taken over) as a streamed body with
// Range support: 200 or 206 with Content-Range, 416 when unsatisfiable. The
// file is read piece by piece while the body is written.
Response file_response(const Request& request, int fd, std::string content_type);
// The same for a path: 404 when missing, 403 when not a regular file or unreadable.
Response file_response(const Request& request, const std::filesystem::path& path, std::string content_type);

// A content type from the file name's extension (lower-cased), for media and
// web files; application/octet-stream for the rest.
std::string content_type_for(const std::filesystem::path& path);

// The reason phrase of a status code ("Not Found").
std::string_view reason_phrase(int status);

// ASCII case-insensitive equality, as header names and tokens compare.
bool iequals(std::string_view a, std::string_view b);

}  // namespace tarvo::http
