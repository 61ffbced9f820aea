#include "platform/http/http_server.h"

#include "app/http_client.h"
#include "app/query_string.h"
#include "app/text.h"
#include "platform/descriptors.h"
#include "platform/peer_owner.h"
#include "platform/processors.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <variant>

namespace tarvo::http {

namespace {

constexpr std::size_t kFileChunk = 64 * 1024;
// How long stop() lets answers already in the making go out.
constexpr auto kStopGrace = std::chrono::seconds(2);

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits only; a value past the type saturates (a range start that large is
// simply unsatisfiable).
std::uint64_t parse_u64_saturating(std::string_view s) {
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec == std::errc::result_out_of_range) return UINT64_MAX;
    return value;
}

// Does a comma-separated header value hold this token?
bool has_token(std::optional<std::string_view> value, std::string_view token) {
    if (!value) return false;
    std::string_view rest = *value;
    while (true) {
        const auto comma = rest.find(',');
        if (iequals(trim_ows(rest.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& h : headers) {
        if (iequals(h.name, name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

struct FileHandle {
    int fd;
    explicit FileHandle(int f) : fd(f) {}
    ~FileHandle() { ::close(fd); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
};

std::string to_hex(std::uint64_t v) {
    char buf[17];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
    return std::string(buf, ptr);
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) { return ascii_iequals(a, b); }

std::optional<std::string_view> Request::header(std::string_view name) const { return find_header(headers, name); }

std::optional<std::string_view> Response::header(std::string_view name) const { return find_header(headers, name); }

void Response::set_header(std::string_view name, std::string value) {
    for (auto& h : headers) {
        if (iequals(h.name, name)) {
            h.value = std::move(value);
            return;
        }
    }
    headers.push_back({std::string(name), std::move(value)});
}

Response Response::text(int status, std::string body, std::string content_type) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    r.headers.push_back({"Content-Type", std::move(content_type)});
    return r;
}

std::string_view reason_phrase(int status) {
    // One table for the whole client: the client's and the server's phrases agree.
    const auto phrase = http_reason_phrase(status);
    return phrase.empty() ? std::string_view("Unknown") : phrase;
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space) {
    return percent_decode_strict(text, plus_as_space);
}

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto eq = pair.find('=');
        auto key = percent_decode(pair.substr(0, eq), true);
        if (!key || *key != name) continue;
        auto value = percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
        if (value) return value;
    }
    return std::nullopt;
}

RangeSelection select_range(std::optional<std::string_view> range_header, std::uint64_t size) {
    const RangeSelection whole{RangeSelection::whole, 0, size};
    if (!range_header) return whole;
    std::string_view ranges = trim_ows(*range_header);
    const auto eq = ranges.find('=');
    if (eq == std::string_view::npos || !iequals(trim_ows(ranges.substr(0, eq)), "bytes")) return whole;
    ranges = trim_ows(ranges.substr(eq + 1));
    if (ranges.find(',') != std::string_view::npos) return whole;
    const auto dash = ranges.find('-');
    if (dash == std::string_view::npos) return whole;
    const std::string_view first_text = trim_ows(ranges.substr(0, dash));
    const std::string_view last_text = trim_ows(ranges.substr(dash + 1));
    const RangeSelection unsatisfiable{RangeSelection::unsatisfiable, 0, 0};

    if (first_text.empty()) {
        if (!all_digits(last_text)) return whole;
        std::uint64_t suffix = parse_u64_saturating(last_text);
        if (suffix == 0 || size == 0) return unsatisfiable;
        suffix = std::min(suffix, size);
        return {RangeSelection::partial, size - suffix, suffix};
    }
    if (!all_digits(first_text)) return whole;
    const std::uint64_t first = parse_u64_saturating(first_text);
    std::uint64_t last = UINT64_MAX;
    if (!last_text.empty()) {
        if (!all_digits(last_text)) return whole;
        last = parse_u64_saturating(last_text);
        if (last < first) return whole;
    }
    if (first >= size) return unsatisfiable;
    last = std::min(last, size - 1);
    return {RangeSelection::partial, first, last - first + 1};
}

Response file_response(const Request& request, int fd, std::string content_type) {
    auto file = std::make_shared<FileHandle>(fd);
    struct stat st {};
    if (::fstat(file->fd, &st) != 0) return Response::text(500, "Internal Server Error");
    if (!S_ISREG(st.st_mode)) return Response::text(403, "Forbidden");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const RangeSelection sel = select_range(request.header("Range"), size);
    if (sel.kind == RangeSelection::unsatisfiable) {
        Response r = Response::text(416, "Range Not Satisfiable");
        r.set_header("Content-Range", "bytes */" + std::to_string(size));
        return r;
    }
    Response r;
    r.status = sel.kind == RangeSelection::partial ? 206 : 200;
    r.set_header("Content-Type", std::move(content_type));
    r.set_header("Accept-Ranges", "bytes");
    if (sel.kind == RangeSelection::partial) {
        r.set_header("Content-Range", "bytes " + std::to_string(sel.offset) + "-" +
                                          std::to_string(sel.offset + sel.length - 1) + "/" + std::to_string(size));
    }
    r.stream_length = sel.length;
    r.stream = [file, offset = sel.offset, length = sel.length](BodyWriter& out) {
        std::string buffer(kFileChunk, '\0');
        std::uint64_t pos = offset;
        std::uint64_t left = length;
        while (left > 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
            const ssize_t n = ::pread(file->fd, buffer.data(), want, static_cast<off_t>(pos));
            if (n < 0 && errno == EINTR) continue;
            // A file that shrank leaves the body short; the server then drops the connection.
            if (n <= 0) return;
            if (!out.write(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return;
            pos += static_cast<std::uint64_t>(n);
            left -= static_cast<std::uint64_t>(n);
        }
    };
    return r;
}

Response file_response(const Request& request, const std::filesystem::path& path, std::string content_type) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return Response::text(404, "Not Found");
        if (errno == EACCES || errno == EPERM) return Response::text(403, "Forbidden");
        return Response::text(500, "Internal Server Error");
    }
    return file_response(request, fd, std::move(content_type));
}

std::string content_type_for(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    for (char& c : ext) c = ascii_lower(c);
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 34> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".bmp", "image/bmp"},
        {".ico", "image/x-icon"},
        {".avif", "image/avif"},
        {".mp3", "audio/mpeg"},
        {".wav", "audio/wav"},
        {".m4a", "audio/mp4"},
        {".aac", "audio/aac"},
        {".ogg", "audio/ogg"},
        {".oga", "audio/ogg"},
        {".flac", "audio/flac"},
        {".mp4", "video/mp4"},
        {".m4v", "video/mp4"},
        {".mov", "video/quicktime"},
        {".webm", "video/webm"},
        {".mkv", "video/x-matroska"},
        {".avi", "video/x-msvideo"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".wasm", "application/wasm"},
    }};
    for (const auto& [e, type] : kTypes) {
        if (ext == e) return std::string(type);
    }
    return "application/octet-stream";
}

// ---------------------------------------------------------------------------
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
// use rather than queueing behind one thread. A connection stays with the
// reactor that accepted it; the caps hold for all of them together, and a
// newcomer that finds the table full makes room in whichever reactor holds
// the connection worth least. One socket rather than one per reactor on a
// shared port: a second listener could then join the port unnoticed.

namespace {

using Clock = std::chrono::steady_clock;

// How long a closing connection is read away, so unread request bytes do not
// turn our close into a reset that loses the answer.
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr auto kMaxAllowance = std::chrono::hours(24);
constexpr std::size_t kReadChunk = 16 * 1024;

constexpr std::string_view kBusy =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 19\r\n"
    "Retry-After: 1\r\nConnection: close\r\n\r\nService Unavailable";

// A floor plus the time `bytes` take at `rate` bytes per second.
std::chrono::milliseconds allowance(std::chrono::milliseconds floor, std::uint64_t bytes, std::size_t rate) {
    const std::uint64_t per_second = std::max<std::size_t>(rate, 1);
    const std::uint64_t limit = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kMaxAllowance).count());
    const std::uint64_t seconds = bytes / per_second;
    const std::uint64_t ms =
        seconds >= limit / 1000 ? limit : seconds * 1000 + bytes % per_second * 1000 / per_second;
    return std::min(floor + std::chrono::milliseconds(std::min(ms, limit)),
                    std::chrono::duration_cast<std::chrono::milliseconds>(kMaxAllowance));
}

// Sends all of `data` on a non-blocking socket by `deadline`; false when the
// client is gone or too slow to take it.
bool send_until(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000))) < 0 && errno != EINTR) return false;
    }
    return true;
}

// The head of a request: parsed into `request`, or the status to refuse it with.
std::optional<int> parse_head(std::string_view head, const ServerOptions& options, Request& request) {
    constexpr int bad = 400;
    auto next_line = [&head]() {
        const auto end = head.find("\r\n");
        std::string_view line = head.substr(0, end);
        head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
        return line;
    };
    auto clean = [](std::string_view line) {
        return std::none_of(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
    };

    const std::string_view line = next_line();
    if (!clean(line)) return bad;
    const auto sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return bad;
    const auto sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return bad;
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (!is_token(method) || target.empty()) return bad;
    for (char c : target) {
        if (c <= 0x20 || c >= 0x7f) return bad;
    }
    if (version == "HTTP/1.1") {
        request.version_minor = 1;
    } else if (version == "HTTP/1.0") {
        request.version_minor = 0;
    } else if (version.size() == 8 && version.starts_with("HTTP/") && all_digits(version.substr(5, 1)) &&
               version[6] == '.' && all_digits(version.substr(7, 1))) {
        return 505;
    } else {
        return bad;
    }
    if (target == "*") {
        if (method != "OPTIONS") return bad;
    } else if (target.front() != '/') {
        return bad;
    }
    request.method = std::string(method);
    request.target = std::string(target);
    const auto q = target.find('?');
    request.path = std::string(target.substr(0, q));
    request.query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));

    while (!head.empty()) {
        const std::string_view h = next_line();
        if (!clean(h)) return bad;
        if (h.empty()) return bad;
        // Folded continuation lines are obsolete and refused.
        if (h.front() == ' ' || h.front() == '\t') return bad;
        const auto colon = h.find(':');
        if (colon == std::string_view::npos) return bad;
        const std::string_view name = h.substr(0, colon);
        if (!is_token(name)) return bad;
        const std::string_view value = trim_ows(h.substr(colon + 1));
        for (char c : value) {
            const auto u = static_cast<unsigned char>(c);
            if ((u < 0x20 && c != '\t') || u == 0x7f) return bad;
        }
        if (request.headers.size() >= options.max_headers) return 431;
        request.headers.push_back({std::string(name), std::string(value)});
    }

    std::size_t hosts = 0;
    for (const auto& h : request.headers) hosts += iequals(h.name, "Host") ? 1 : 0;
    if (hosts > 1 || (request.version_minor == 1 && hosts == 0)) return bad;

    if (auto te = request.header("Transfer-Encoding")) return has_token(te, "chunked") ? 411 : 501;
    if (auto expect = request.header("Expect"); expect && !iequals(*expect, "100-continue")) return 417;
    return std::nullopt;
}

// The body's length from Content-Length, or the status to refuse it with.
std::variant<std::uint64_t, int> body_length(const Request& request, const ServerOptions& options) {
    std::uint64_t length = 0;
    bool have_length = false;
    for (const auto& h : request.headers) {
        if (!iequals(h.name, "Content-Length")) continue;
        if (!all_digits(h.value) || h.value.size() > 18) return 400;
        const std::uint64_t v = parse_u64_saturating(h.value);
        if (have_length && v != length) return 400;
        length = v;
        have_length = true;
    }
    if (length > options.max_body_bytes) return 413;
    return length;
}

// ---------------------------------------------------------------------------
// The fixed wire's reader.

// The request line's tokens, split at Unicode white space.
std::vector<std::string_view> unicode_tokens(std::string_view line, std::size_t wanted) {
    std::vector<std::string_view> tokens;
    std::size_t pos = 0;
    std::size_t start = std::string_view::npos;
    while (pos < line.size() && tokens.size() < wanted) {
        const std::size_t at = pos;
        const char32_t c = decode_utf8(line, pos);
        if (is_unicode_whitespace(c)) {
            if (start != std::string_view::npos) tokens.push_back(line.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos && tokens.size() < wanted) tokens.push_back(line.substr(start));
    return tokens;
}

// An optional '+' and one or more decimal digits, without overflow.
std::optional<std::uint64_t> parse_fixed_length(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (!all_digits(text)) return std::nullopt;
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// Parses a head (the bytes before the blank line) into `read`.
void parse_fixed_head(std::string_view raw_head, std::size_t max_body_bytes, FixedRequestRead& read,
                      const std::function<std::size_t(const Request&)>& body_limit = {}) {
    auto refuse = [&read](ReadFailure why) {
        read.state = FixedRequestRead::failed;
        read.failure = why;
    };
    if (raw_head.empty()) return refuse(ReadFailure::empty_request_line);
    const std::string head = to_valid_utf8(raw_head);
    std::vector<std::string_view> lines;
    std::string_view rest = head;
    while (!rest.empty()) {
        const auto lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
    }
    Request& request = read.request;
    const auto tokens = unicode_tokens(lines.front(), 2);
    if (!tokens.empty()) request.method = std::string(tokens[0]);
    if (tokens.size() > 1) request.target = std::string(tokens[1]);
    const auto q = request.target.find('?');
    request.path = request.target.substr(0, q);
    request.query = q == std::string::npos ? std::string() : request.target.substr(q + 1);

    std::uint64_t length = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(trim_unicode(lines[i].substr(0, colon)));
        for (char& c : name) c = ascii_lower(c);
        std::string value(trim_unicode(lines[i].substr(colon + 1)));
        if (name == "content-length") {
            const auto parsed = parse_fixed_length(value);
            if (!parsed) return refuse(ReadFailure::bad_content_length);
            length = *parsed;
        }
        auto same = std::find_if(request.headers.begin(), request.headers.end(),
                                 [&name](const Header& h) { return h.name == name; });
        if (same != request.headers.end()) {
            same->value = std::move(value);
        } else {
            request.headers.push_back({std::move(name), std::move(value)});
        }
    }
    if (length > (body_limit ? body_limit(request) : max_body_bytes)) return refuse(ReadFailure::body_too_large);
    read.body_length = length;
}

// Where the blank line after the head begins, searched from `from` within the
// first `max_header_bytes` bytes.
std::size_t find_fixed_head_end(std::string_view received, std::size_t from, std::size_t max_header_bytes) {
    const std::string_view window = received.substr(0, std::min(received.size(), max_header_bytes));
    return window.find("\r\n\r\n", from);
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
    if (!keep_alive) {
        head += "Connection: close\r\n";
    } else if (request.version_minor == 0) {
        head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
    return head;
}

// The head of an answer on a fixed wire: the status line, then the
// response's own headers in their order, Content-Length filled in.
std::string fixed_response_head(const FixedWire& wire, const Response& response) {
    const std::uint64_t length = response.stream ? response.stream_length.value_or(0) : response.body.size();
    const bool has_length = static_cast<bool>(!response.stream || response.stream_length);
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " ";
    head += wire.reason ? wire.reason(response.status) : reason_phrase(response.status);
    head += "\r\n";
    bool length_written = false;
    bool connection_written = false;
    for (const auto& h : response.headers) {
        if (h.name.find_first_of("\r\n:") != std::string::npos || h.value.find_first_of("\r\n") != std::string::npos) {
            continue;
        }
        if (iequals(h.name, "Content-Length")) {
            if (length_written || !has_length) continue;
            head += h.name + ": " + std::to_string(length) + "\r\n";
            length_written = true;
            continue;
        }
        if (iequals(h.name, "Connection")) {
            if (connection_written) continue;
            head += h.name + ": close\r\n";
            connection_written = true;
            continue;
        }
        head += h.name;
        head += ": ";
        head += h.value;
        head += "\r\n";
    }
    if (!length_written && has_length) head += "Content-Length: " + std::to_string(length) + "\r\n";
    if (!connection_written) head += "Connection: close\r\n";
    head += "\r\n";
    return head;
}

// A whole answer on a fixed wire.
std::string fixed_answer(const FixedWire& wire, const Response& response) {
    std::string out = fixed_response_head(wire, response);
    if (!response.stream) out += response.body;
    return out;
}

std::string fixed_refusal(const FixedWire& wire, ReadFailure why, std::string_view detail = {}) {
    return fixed_answer(wire, wire.refusal ? wire.refusal(why, detail) : Response::text(400, "Bad Request"));
}

class SocketBodyWriter final : public BodyWriter {
public:
    SocketBodyWriter(int fd, bool chunked, const std::atomic<bool>& stopping, const ServerOptions& options,
                     Clock::time_point overall)
        : fd_(fd), chunked_(chunked), stopping_(stopping), options_(options), overall_(overall) {}

    bool write(std::string_view data) override {
        if (failed_ || stopping_) return false;
        if (data.empty()) return true;
        bool ok;
        if (chunked_) {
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
        written_ += data.size();
        return true;
    }

    bool closed() override {
        if (failed_ || stopping_) return true;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
        if (p.revents & POLLIN) {
            char c;
            const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
            return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        }
        return false;
    }

    // Each piece has its own deadline (a reader that stopped is dropped);
    // a body of known length also has one for the whole.
    bool send_piece(std::string_view data) {
        const auto own = Clock::now() + allowance(options_.write_timeout, data.size(), options_.min_transfer_rate);
        return send_until(fd_, data, std::min(own, overall_));
    }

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
    Clock::time_point since;  // when this phase began (who is evicted first)
    Clock::time_point deadline;
};

struct Job {
    Conn* conn;
    Request request;
};

// What a worker gives back to the reactor when it is done with a connection.
struct Handback {
    Conn* conn;
    std::string out;  // still to send
    bool keep_alive = false;
    bool broken = false;  // close at once: the answer was cut off
    bool shut = false;    // the whole answer went and our side is shut: drain
    bool closed = false;  // the worker closed it, nothing was left to read: forget it
};

// One reactor's own: its connections, the pipe that wakes it and what the
// workers hand back to it.
struct Loop {
    void wake() const {
        const char byte = 1;
        [[maybe_unused]] auto n = ::write(wake_pipe[1], &byte, 1);
    }

    int wake_pipe[2] = {-1, -1};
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

void close_conn_locked(ServerState& s, Conn* conn) {
    if (conn->fd >= 0) {
        ::close(conn->fd);
        s.open_connections--;
    }
    conn->loop->conns.remove_if([conn](const auto& c) { return c.get() == conn; });
}

// Closes a connection at once; its reactor forgets it on its next round. The
// caller is that reactor or holds its conns_mutex.
void kill_conn(ServerState& s, Conn& c) {
    if (c.dead) return;
    ::close(c.fd);
    c.dead = true;
    s.open_connections--;
}

// A connection that may be closed to make room: not at work, not sending its answer.
bool evictable(const Conn& c) { return !c.dead && c.phase != Phase::handed && c.phase != Phase::writing; }

// Which goes first, and from when it counts: one closing anyway, then the
// idle ones, then those at their request. A connection whose first bytes
// wait unread (its reactor has not got to them yet) is at its request, just
// begun, not idle.
std::pair<int, Clock::time_point> eviction_standing(const Conn& c, Clock::time_point now) {
    if (c.phase == Phase::draining) return {0, c.since};
    if (c.phase == Phase::idle) {
        int pending = 0;
        if (::ioctl(c.fd, FIONREAD, &pending) == 0 && pending > 0) return {2, now};
        return {1, c.since};
    }
    return {2, c.since};
}

void hand_back(ServerState& s, Handback back) {
    std::lock_guard lock(s.mutex);
    if (back.closed) {
        // Closed under the lock that the reactor's last cut takes too, so
        // that it never shuts a number reused meanwhile. The reactor only
        // has to forget it: no need to wake it for that.
        ::close(back.conn->fd);
        back.conn->fd = -1;
        s.open_connections--;
    }
    if (s.reactor_gone) {
        close_conn_locked(s, back.conn);
        return;
    }
    const bool wake = !back.closed;
    Loop& loop = *back.conn->loop;
    loop.handbacks.push_back(std::move(back));
    if (wake) loop.wake();
}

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
// A connection to close is shut on our side as soon as all of it is out (the
// client, reading to the end, is done then).
void send_now(Handback& back) {
    std::size_t sent = 0;
    while (sent < back.out.size()) {
        const ssize_t n =
            ::send(back.conn->fd, back.out.data() + sent, back.out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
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
        ::shutdown(back.conn->fd, SHUT_WR);
        back.shut = true;
        // A client with nothing more on its way is closed at once (our FIN
        // is out already); one still sending is read away by the reactor
        // first, so that its bytes do not turn the close into a reset.
        int pending = 0;
        back.closed = ::ioctl(back.conn->fd, FIONREAD, &pending) == 0 && pending == 0;
    }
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
        hand_back(s, std::move(back));
        return;
    }
    if (!response.stream || is_bodiless(response) || head_only) {
        back.out = response_head(request, response, keep_alive);
        if (!response.stream && !is_bodiless(response) && !head_only) back.out += response.body;
        back.keep_alive = keep_alive;
        release_worker();
        send_now(back);
        hand_back(s, std::move(back));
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

class Reactor {
public:
    Reactor(std::shared_ptr<ServerState> state, Loop& loop) : s_(std::move(state)), o_(s_->options), loop_(loop) {}
    void run();

private:
    void accept_new(Clock::time_point now);
    bool make_room();
    bool into_reserve(int fd, std::size_t limit) const;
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
    void sweep();
    std::string busy_answer() const;
    void refuse(Conn& c, ReadFailure why, std::string_view detail, Clock::time_point now);
    void advance_fixed(Conn& c, Clock::time_point now);

    std::shared_ptr<ServerState> s_;
    const ServerOptions& o_;
    Loop& loop_;
    // The hold on loop_.conns_mutex while this reactor is at work.
    std::unique_lock<std::mutex> held_;
    bool stop_seen_ = false;
    Clock::time_point grace_end_;
    Clock::time_point accept_paused_until_;
};

void Reactor::kill(Conn& c) { kill_conn(*s_, c); }

std::string Reactor::busy_answer() const {
    return o_.fixed_wire ? fixed_refusal(*o_.fixed_wire, ReadFailure::overloaded) : std::string(kBusy);
}

void Reactor::refuse(Conn& c, ReadFailure why, std::string_view detail, Clock::time_point now) {
    c.in = std::string();
    start_write(c, fixed_refusal(*o_.fixed_wire, why, detail), true, now);
}

void Reactor::sweep() { loop_.conns.remove_if([](const auto& c) { return c->dead; }); }

void Reactor::run() {
    held_ = std::unique_lock(loop_.conns_mutex);
    std::vector<pollfd> fds;
    std::vector<Conn*> polled;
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

        fds.clear();
        polled.clear();
        fds.push_back({loop_.wake_pipe[0], POLLIN, 0});
        const bool accepting = !stop_seen_ && now >= accept_paused_until_;
        if (accepting) fds.push_back({s_->listen_fd, POLLIN, 0});
        auto next = stop_seen_ ? grace_end_ : now + std::chrono::seconds(1);
        if (!accepting && !stop_seen_) next = std::min(next, accept_paused_until_);
        for (auto& c : loop_.conns) {
            if (c->phase == Phase::handed) continue;
            fds.push_back({c->fd, static_cast<short>(c->phase == Phase::writing ? POLLOUT : POLLIN), 0});
            polled.push_back(c.get());
            next = std::min(next, c->deadline);
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        held_.unlock();
        const int r = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(wait, 0, 1000)));
        held_.lock();
        if (r < 0 && errno != EINTR) break;
        now = Clock::now();
        if (r > 0 && fds[0].revents) {
            char sink[64];
            while (::read(loop_.wake_pipe[0], sink, sizeof sink) > 0) {
            }
        }
        const std::size_t first = accepting ? 2 : 1;
        for (std::size_t i = 0; r > 0 && i < polled.size(); ++i) {
            Conn& c = *polled[i];
            const short ev = fds[first + i].revents;
            if (ev == 0 || c.dead) continue;
            if (ev & POLLNVAL) {
                kill(c);
            } else if (c.phase == Phase::writing) {
                flush(c, now);
            } else {
                on_readable(c, now);
            }
        }
        for (Conn* c : polled) {
            if (!c->dead && c->phase != Phase::handed && c->deadline <= now) on_deadline(*c, now);
        }
        if (accepting && r > 0 && fds[1].revents) accept_new(now);
    }
    // Past the grace: whatever is still at work is cut off.
    std::lock_guard lock(s_->mutex);
    for (auto& c : loop_.conns) {
        if (c->dead) continue;
        if (c->phase == Phase::handed) {
            ::shutdown(c->fd, SHUT_RDWR);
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
    const std::size_t descriptor_limit = platform::descriptor_limit();
    // A few at a time: the connections already here are served between
    // batches rather than after a long one (the tail latency under load).
    for (int i = 0; i < 16; ++i) {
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
            !platform::peer_is_own_account(reinterpret_cast<const sockaddr*>(&s_->listen_address),
                                           reinterpret_cast<const sockaddr*>(&peer))) {
            // Another local account (or one we cannot tell): nothing of its
            // request is read and nothing is written to it.
            ::close(fd);
            continue;
        }
        // TCP_NODELAY comes with the listener's. The newcomer counts at
        // once, so that reactors accepting side by side never pass the cap
        // together.
        const std::size_t held_before = s_->open_connections++;
        if ((into_reserve(fd, descriptor_limit) || held_before >= o_.max_connections) && !make_room()) {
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

// Is the process short of descriptors, now that it holds `fd` as well?
// Descriptors are handed out lowest first, so every one below `fd` is in
// use: a number in the reserve says so at no cost. A low number proves
// nothing (it may fill a gap an evicted connection left), so once this
// server holds a good part of the budget the table is counted.
bool Reactor::into_reserve(int fd, std::size_t limit) const {
    const std::size_t reserve = o_.descriptor_reserve;
    if (static_cast<std::size_t>(fd) + reserve >= limit) return true;
    if (s_->open_connections * 2 + reserve < limit) return false;
    const auto open = platform::open_descriptor_count();
    return !open || *open + reserve >= limit;
}

// Closes the connection that is worth least, in whichever reactor, to make
// room for a new one: one closing anyway, else the one idle longest, else the
// one longest at its request. Connections at work or sending their answer are
// kept. The reactors are looked at one after another, each under its own
// lock with this one's let go meanwhile, so that two reactors making room at
// once never wait for each other.
bool Reactor::make_room() {
    // A chosen connection may have moved on before it is closed: look again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        held_.unlock();
        Loop* where = nullptr;
        const Conn* victim = nullptr;
        std::pair<int, Clock::time_point> victim_standing;
        const auto now = Clock::now();
        for (const auto& loop : s_->loops) {
            std::lock_guard lock(loop->conns_mutex);
            for (const auto& c : loop->conns) {
                if (!evictable(*c)) continue;
                const auto standing = eviction_standing(*c, now);
                if (!victim || standing < victim_standing) {
                    where = loop.get();
                    victim = c.get();
                    victim_standing = standing;
                }
            }
        }
        bool closed = false;
        if (victim) {
            std::lock_guard lock(where->conns_mutex);
            // Only a connection still in that reactor's table is touched.
            for (auto& c : where->conns) {
                if (c.get() != victim) continue;
                if (evictable(*c)) {
                    kill_conn(*s_, *c);
                    closed = true;
                }
                break;
            }
        }
        held_.lock();
        if (!victim) return false;
        if (closed) {
            if (where != &loop_) where->wake();
            sweep();
            return true;
        }
    }
    return false;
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

void Reactor::to_idle(Conn& c, Clock::time_point now) {
    c.phase = Phase::idle;
    c.since = now;
    c.deadline = now + o_.idle_timeout;
    // A pipelined request may be here already.
    if (!c.in.empty()) on_readable(c, now);
}

void Reactor::on_readable(Conn& c, Clock::time_point now) {
    const bool buffered = c.phase == Phase::idle && !c.in.empty();
    if (!buffered) {
        char chunk[kReadChunk];
        const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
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
        if (c.phase == Phase::draining) return;
        c.in.append(chunk, static_cast<std::size_t>(n));
    }
    if (o_.fixed_wire) {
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

void Reactor::advance(Conn& c, Clock::time_point now) {
    if (c.phase == Phase::head) {
        std::size_t lead = 0;
        while (c.in.compare(lead, 2, "\r\n") == 0) lead += 2;
        if (lead > 0) {
            c.in.erase(0, lead);
            c.scanned = 0;
        }
        const std::size_t head_end = c.in.find("\r\n\r\n", c.scanned > 3 ? c.scanned - 3 : 0);
        if (head_end == std::string::npos) {
            if (c.in.size() > o_.max_header_bytes) start_write(c, error_response(431), true, now);
            c.scanned = c.in.size();
            return;
        }
        if (head_end + 4 > o_.max_header_bytes) return start_write(c, error_response(431), true, now);
        c.request = Request();
        if (auto failure = parse_head(std::string_view(c.in).substr(0, head_end + 2), o_, c.request)) {
            return start_write(c, error_response(*failure), true, now);
        }
        const auto length = body_length(c.request, o_);
        if (const int* failure = std::get_if<int>(&length)) return start_write(c, error_response(*failure), true, now);
        c.body_start = head_end + 4;
        c.body_length = static_cast<std::size_t>(std::get<std::uint64_t>(length));
        const bool complete = c.in.size() >= c.body_start + c.body_length;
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
    if (c.phase == Phase::body && c.in.size() >= c.body_start + c.body_length) {
        c.request.body = c.in.substr(c.body_start, c.body_length);
        c.in.erase(0, c.body_start + c.body_length);
        dispatch(c, now);
    }
}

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

void Reactor::dispatch(Conn& c, Clock::time_point now) {
    if (o_.fixed_wire && o_.fixed_wire->answers_at_once && o_.fixed_wire->answers_at_once(c.request)) {
        Response response;
        try {
            response = s_->handler(c.request);
        } catch (...) {
            response = Response::text(500, "Internal Server Error");
        }
        // Only a whole body can be written from here.
        if (response.stream) response = Response::text(500, "Internal Server Error");
        c.request = Request();
        c.request_complete = true;
        return start_write(c, fixed_answer(*o_.fixed_wire, response), true, now);
    }
    std::unique_lock lock(s_->mutex);
    if (s_->busy >= o_.max_workers) {
        lock.unlock();
        return start_write(c, busy_answer(), true, now);
    }
    s_->busy++;
    s_->jobs.push_back({&c, std::move(c.request)});
    c.phase = Phase::handed;
    if (s_->idle_threads >= s_->jobs.size()) {
        s_->work_ready.notify_one();
        return;
    }
    try {
        s_->threads.emplace_back([s = s_] { worker_loop(s); });
    } catch (...) {
        s_->jobs.pop_back();
        s_->busy--;
        lock.unlock();
        start_write(c, busy_answer(), true, now);
    }
}

void Reactor::start_write(Conn& c, std::string out, bool close_after, Clock::time_point now) {
    c.out = std::move(out);
    c.out_sent = 0;
    c.close_after_write = close_after;
    c.phase = Phase::writing;
    c.since = now;
    c.deadline = now + allowance(o_.write_timeout, c.out.size(), o_.min_transfer_rate);
    flush(c, now);
}

void Reactor::flush(Conn& c, Clock::time_point now) {
    while (c.out_sent < c.out.size()) {
        const ssize_t n =
            ::send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.out_sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EINTR)) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        return kill(c);
    }
    c.out = std::string();
    if (c.close_after_write || stop_seen_) return finish(c, now);
    to_idle(c, now);
}

// A graceful close: our side first, then a short wait for the client's.
void Reactor::finish(Conn& c, Clock::time_point now) {
    if (stop_seen_) return kill(c);
    ::shutdown(c.fd, SHUT_WR);
    // A client whose whole request was read and that sends nothing more is
    // closed at once, as a worker closes it (send_now).
    int pending = 0;
    if (c.request_complete && ::ioctl(c.fd, FIONREAD, &pending) == 0 && pending == 0) return kill(c);
    drain(c, now);
}

// Our side is shut: what the client still sends is read away until it closes.
void Reactor::drain(Conn& c, Clock::time_point now) {
    if (stop_seen_) return kill(c);
    c.in = std::string();
    c.phase = Phase::draining;
    c.since = now;
    c.deadline = now + kDrainTime;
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

}  // namespace

FixedRequestRead read_fixed_request(std::string_view received, bool peer_done, std::size_t max_header_bytes,
                                    std::size_t max_body_bytes) {
    FixedRequestRead read;
    const std::size_t end = find_fixed_head_end(received, 0, max_header_bytes);
    if (end == std::string_view::npos) {
        if (peer_done || received.size() >= max_header_bytes) {
            read.state = FixedRequestRead::failed;
            read.failure = ReadFailure::head_incomplete;
        }
        return read;
    }
    read.head_end = end;
    parse_fixed_head(received.substr(0, end), max_body_bytes, read);
    if (read.state == FixedRequestRead::failed) return read;
    const std::size_t body_start = end + 4;
    if (received.size() - body_start < read.body_length) {
        if (peer_done) {
            read.state = FixedRequestRead::failed;
            read.failure = ReadFailure::body_incomplete;
        }
        return read;
    }
    read.request.body = std::string(received.substr(body_start, static_cast<std::size_t>(read.body_length)));
    read.state = FixedRequestRead::complete;
    return read;
}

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
        for (int& p : loop->wake_pipe) {
            if (p >= 0) ::close(p);
            p = -1;
        }
    }
}

}  // namespace

Result<std::uint16_t> Server::Impl::start() {
    if (!reactors_.empty()) return fail("the server is already running");
    auto os_fail = [this](int code) {
        return fail("failed to listen on 127.0.0.1:" + std::to_string(options_.port) + ": " + os_error_text(code));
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
        if (::pipe2(loop->wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            const int code = errno;
            close_listener(*state);
            return os_fail(code);
        }
        state->loops.push_back(std::move(loop));
    }
    state->listen_address = addr;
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
