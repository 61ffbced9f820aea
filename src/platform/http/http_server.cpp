#include "platform/http/http_server.h"

#include "app/http_client.h"
#include "app/text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <variant>

namespace tarvo::http {

namespace {

constexpr std::size_t kFileChunk = 64 * 1024;
// How long stop() lets handlers already at work finish their answers.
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

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;  // gone, or SO_SNDTIMEO ran out (EAGAIN)
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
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
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = hex(text[i + 1]);
            const int lo = hex(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            const char decoded = static_cast<char>(hi * 16 + lo);
            if (decoded == '\0') return std::nullopt;
            out.push_back(decoded);
            i += 2;
        } else if (c == '+' && plus_as_space) {
            out.push_back(' ');
        } else if (c == '\0') {
            return std::nullopt;
        } else {
            out.push_back(c);
        }
    }
    return out;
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

namespace {

// One client connection: reads requests, hands them to the handler and writes
// the answers, until either side closes.
class Connection {
public:
    Connection(int fd, const ServerOptions& options, const Handler& handler, const std::atomic<bool>& stopping)
        : fd_(fd), options_(options), handler_(handler), stopping_(stopping) {}

    void run();

private:
    enum class Read { ok, closed, timed_out };
    struct Failure {
        int status;
    };

    Read fill(std::chrono::milliseconds timeout);
    // A complete request, a status to refuse it with, or nothing (the client left).
    std::variant<Request, Failure, std::monostate> read_request();
    std::optional<Failure> parse_head(std::string_view head, Request& request);
    // False when the connection cannot go on (client gone, body short of its length).
    bool write_response(const Request& request, Response& response, bool keep_alive);
    bool write_error(int status);

    int fd_;
    const ServerOptions& options_;
    const Handler& handler_;
    const std::atomic<bool>& stopping_;
    std::string buffer_;
};

class SocketBodyWriter final : public BodyWriter {
public:
    SocketBodyWriter(int fd, bool chunked, const std::atomic<bool>& stopping)
        : fd_(fd), chunked_(chunked), stopping_(stopping) {}

    bool write(std::string_view data) override {
        if (failed_ || stopping_) return false;
        if (data.empty()) return true;
        bool ok;
        if (chunked_) {
            std::string piece = to_hex(data.size());
            piece += "\r\n";
            piece.append(data);
            piece += "\r\n";
            ok = send_all(fd_, piece);
        } else {
            ok = send_all(fd_, data);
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

    bool failed() const { return failed_; }
    std::uint64_t written() const { return written_; }

private:
    int fd_;
    bool chunked_;
    const std::atomic<bool>& stopping_;
    bool failed_ = false;
    std::uint64_t written_ = 0;
};

Connection::Read Connection::fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    while (true) {
        const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) return Read::timed_out;
        if (r < 0) return Read::closed;
        break;
    }
    char chunk[16 * 1024];
    while (true) {
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Read::closed;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return Read::ok;
    }
}

std::optional<Connection::Failure> Connection::parse_head(std::string_view head, Request& request) {
    const Failure bad{400};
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
        return Failure{505};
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
        if (request.headers.size() >= options_.max_headers) return Failure{431};
        request.headers.push_back({std::string(name), std::string(value)});
    }

    std::size_t hosts = 0;
    for (const auto& h : request.headers) hosts += iequals(h.name, "Host") ? 1 : 0;
    if (hosts > 1 || (request.version_minor == 1 && hosts == 0)) return bad;
    return std::nullopt;
}

std::variant<Request, Connection::Failure, std::monostate> Connection::read_request() {
    std::size_t head_end = std::string::npos;
    std::size_t scanned = 0;
    while (true) {
        // Stray empty lines between requests are skipped.
        std::size_t lead = 0;
        while (buffer_.compare(lead, 2, "\r\n") == 0) lead += 2;
        if (lead > 0) {
            buffer_.erase(0, lead);
            scanned = 0;
        }
        head_end = buffer_.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0);
        if (head_end != std::string::npos) {
            if (head_end + 4 > options_.max_header_bytes) return Failure{431};
            break;
        }
        if (buffer_.size() > options_.max_header_bytes) return Failure{431};
        scanned = buffer_.size();
        const Read r = fill(buffer_.empty() ? options_.idle_timeout : options_.read_timeout);
        if (r == Read::closed) return std::monostate{};
        if (r == Read::timed_out) {
            if (buffer_.empty()) return std::monostate{};
            return Failure{408};
        }
    }

    Request request;
    if (auto failure = parse_head(std::string_view(buffer_).substr(0, head_end + 2), request)) return *failure;
    const std::size_t body_start = head_end + 4;

    if (auto te = request.header("Transfer-Encoding")) {
        return Failure{has_token(te, "chunked") ? 411 : 501};
    }
    std::uint64_t length = 0;
    bool have_length = false;
    for (const auto& h : request.headers) {
        if (!iequals(h.name, "Content-Length")) continue;
        if (!all_digits(h.value) || h.value.size() > 18) return Failure{400};
        const std::uint64_t v = parse_u64_saturating(h.value);
        if (have_length && v != length) return Failure{400};
        length = v;
        have_length = true;
    }
    if (length > options_.max_body_bytes) return Failure{413};
    if (auto expect = request.header("Expect")) {
        if (!iequals(*expect, "100-continue")) return Failure{417};
        if (request.version_minor == 1 && buffer_.size() < body_start + length) {
            if (!send_all(fd_, "HTTP/1.1 100 Continue\r\n\r\n")) return std::monostate{};
        }
    }
    while (buffer_.size() < body_start + length) {
        const Read r = fill(options_.read_timeout);
        if (r == Read::closed) return std::monostate{};
        if (r == Read::timed_out) return Failure{408};
    }
    request.body = buffer_.substr(body_start, static_cast<std::size_t>(length));
    buffer_.erase(0, body_start + static_cast<std::size_t>(length));
    return request;
}

bool Connection::write_error(int status) {
    std::string text(reason_phrase(status));
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + text +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(text.size()) +
                      "\r\nConnection: close\r\n\r\n" + text;
    return send_all(fd_, out);
}

bool Connection::write_response(const Request& request, Response& response, bool keep_alive) {
    const bool head_only = request.method == "HEAD";
    const bool bodiless = (response.status >= 100 && response.status < 200) || response.status == 204 ||
                          response.status == 304;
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
    if (!bodiless) {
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

    if (bodiless || head_only) return send_all(fd_, head);
    if (!streamed) {
        if (response.body.size() <= 16 * 1024) {
            head += response.body;
            return send_all(fd_, head);
        }
        return send_all(fd_, head) && send_all(fd_, response.body);
    }
    if (!send_all(fd_, head)) return false;
    SocketBodyWriter writer(fd_, chunked, stopping_);
    try {
        response.stream(writer);
    } catch (...) {
        return false;  // the head is out: all that is left is to cut the body off
    }
    if (writer.failed()) return false;
    if (response.stream_length && writer.written() != *response.stream_length) return false;
    if (chunked) return send_all(fd_, "0\r\n\r\n");
    return true;
}

void Connection::run() {
    while (!stopping_) {
        auto next = read_request();
        if (std::holds_alternative<std::monostate>(next)) return;
        if (auto* failure = std::get_if<Failure>(&next)) {
            write_error(failure->status);
            return;
        }
        Request& request = std::get<Request>(next);
        Response response;
        try {
            response = handler_(request);
        } catch (...) {
            response = Response::text(500, "Internal Server Error");
        }
        bool keep_alive = request.version_minor >= 1 ? !has_token(request.header("Connection"), "close")
                                                     : has_token(request.header("Connection"), "keep-alive");
        if (has_token(response.header("Connection"), "close") || stopping_) keep_alive = false;
        if (response.stream && !response.stream_length && request.version_minor == 0) keep_alive = false;
        if (!write_response(request, response, keep_alive)) return;
        if (!keep_alive) return;
    }
}

// What the connection threads share with the server. They hold it too, so a
// thread left running (stop() called from inside a handler) never outlives it.
struct ServerState {
    struct Slot {
        int fd = -1;
        std::thread thread;
        bool finished = false;
    };

    ServerState(ServerOptions o, Handler h) : options(std::move(o)), handler(std::move(h)) {}

    std::size_t active_locked() const {
        return static_cast<std::size_t>(std::count_if(connections.begin(), connections.end(),
                                                      [](const auto& s) { return !s->finished; }));
    }

    const ServerOptions options;
    const Handler handler;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::condition_variable slot_finished;
    std::list<std::shared_ptr<Slot>> connections;
};

void serve_connection(const std::shared_ptr<ServerState>& state, const std::shared_ptr<ServerState::Slot>& slot) {
    int fd;
    {
        std::lock_guard lock(state->mutex);
        fd = slot->fd;
    }
    Connection(fd, state->options, state->handler, state->stopping).run();
    // A graceful close: our side first, then a short wait for the client's,
    // so unread request bytes do not turn the close into a reset.
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    for (int i = 0; i < 10 && !state->stopping; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) break;
        if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
    }
    std::lock_guard lock(state->mutex);
    ::close(fd);
    slot->fd = -1;
    slot->finished = true;
    state->slot_finished.notify_all();
}

void reject_busy(int fd) {
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 19\r\n"
        "Retry-After: 1\r\nConnection: close\r\n\r\nService Unavailable";
    ::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    // What the client already sent is read away, for the same reason as above.
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    ::close(fd);
}

}  // namespace

class Server::Impl {
public:
    Impl(ServerOptions options, Handler handler)
        : state_(std::make_shared<ServerState>(std::move(options), std::move(handler))) {}
    ~Impl() { stop(); }

    Result<std::uint16_t> start();
    void stop();
    std::uint16_t port() const { return port_; }
    std::size_t connection_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->active_locked();
    }

private:
    void accept_loop();
    void reap_finished();

    std::shared_ptr<ServerState> state_;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    bool started_ = false;
    std::thread accept_thread_;
};

Result<std::uint16_t> Server::Impl::start() {
    if (started_) return fail("the server is already running");
    const auto& options = state_->options;
    auto os_fail = [&options](int code) {
        return fail("failed to listen on 127.0.0.1:" + std::to_string(options.port) + ": " + os_error_text(code));
    };
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return os_fail(errno);
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 128) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
        const int code = errno;
        ::close(listen_fd_);
        listen_fd_ = -1;
        return os_fail(code);
    }
    port_ = ntohs(addr.sin_port);
    state_->stopping = false;
    started_ = true;
    accept_thread_ = std::thread([this] { accept_loop(); });
    return port_;
}

void Server::Impl::reap_finished() {
    std::list<std::shared_ptr<ServerState::Slot>> done;
    {
        std::lock_guard lock(state_->mutex);
        auto& all = state_->connections;
        for (auto it = all.begin(); it != all.end();) {
            auto next = std::next(it);
            if ((*it)->finished) done.splice(done.end(), all, it);
            it = next;
        }
    }
    for (auto& slot : done) {
        if (slot->thread.joinable()) slot->thread.join();
    }
}

void Server::Impl::accept_loop() {
    const auto& options = state_->options;
    while (!state_->stopping) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        const int r = ::poll(fds, 2, 1000);
        if (state_->stopping || (r > 0 && fds[1].revents)) break;
        reap_finished();
        if (r <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(options.write_timeout.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((options.write_timeout.count() % 1000) * 1000);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

        std::unique_lock lock(state_->mutex);
        if (state_->active_locked() >= options.max_connections) {
            lock.unlock();
            reject_busy(fd);
            continue;
        }
        auto slot = std::make_shared<ServerState::Slot>();
        slot->fd = fd;
        state_->connections.push_back(slot);
        try {
            slot->thread = std::thread([state = state_, slot] { serve_connection(state, slot); });
        } catch (...) {
            state_->connections.pop_back();
            lock.unlock();
            reject_busy(fd);
        }
    }
}

void Server::Impl::stop() {
    if (!started_) return;
    state_->stopping = true;
    const char wake = 1;
    [[maybe_unused]] auto n = ::write(wake_pipe_[1], &wake, 1);
    if (accept_thread_.joinable()) accept_thread_.join();
    ::close(listen_fd_);
    listen_fd_ = -1;
    std::list<std::shared_ptr<ServerState::Slot>> all;
    {
        // Reads end first: idle connections close, while a handler still at
        // work gets a moment to send its answer. Then everything is cut.
        std::unique_lock lock(state_->mutex);
        for (auto& slot : state_->connections) {
            if (slot->fd >= 0) ::shutdown(slot->fd, SHUT_RD);
        }
        state_->slot_finished.wait_for(lock, kStopGrace, [this] { return state_->active_locked() == 0; });
        for (auto& slot : state_->connections) {
            if (slot->fd >= 0) ::shutdown(slot->fd, SHUT_RDWR);
        }
        all.splice(all.end(), state_->connections);
    }
    for (auto& slot : all) {
        if (!slot->thread.joinable()) continue;
        // Stopped from inside one of our handlers: that thread cannot wait for
        // itself; it ends on its own once the handler returns.
        if (slot->thread.get_id() == std::this_thread::get_id()) {
            slot->thread.detach();
        } else {
            slot->thread.join();
        }
    }
    for (int& fd : wake_pipe_) {
        ::close(fd);
        fd = -1;
    }
    started_ = false;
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
