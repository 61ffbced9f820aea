#include "app/http_client.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>

#include "app/text.h"
#include "app/unique_fd.h"

namespace tarvo {

namespace {

using Clock = std::chrono::steady_clock;

std::string_view trim_http_space(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

bool has_header(const std::vector<HttpHeader>& headers, std::string_view name) {
    for (const auto& h : headers) {
        if (ascii_iequals(h.name, name)) return true;
    }
    return false;
}

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

bool is_followed_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

enum class Stop { none, head_timeout, body_timeout, caller, head_refused };

struct Transfer {
    const HttpRequest& request;
    HttpResponse response;
    Clock::time_point started = Clock::now();
    Clock::time_point body_started;
    bool head_done = false;
    Stop stop = Stop::none;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> length;

    // The header block being read; curl hands over every answer of a
    // redirect chain (and interim 1xx answers), one line at a time.
    int block_status = 0;
    std::string block_reason;
    std::vector<HttpHeader> block_headers;
    bool block_has_location = false;
};

void begin_block(Transfer& t, std::string_view status_line) {
    t.block_headers.clear();
    t.block_has_location = false;
    t.block_status = 0;
    t.block_reason.clear();
    // "HTTP/1.1 404 Not Found"
    const auto first_space = status_line.find(' ');
    if (first_space == std::string_view::npos) return;
    std::string_view rest = status_line.substr(first_space + 1);
    int code = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
    if (ec == std::errc()) t.block_status = code;
    rest = rest.substr(static_cast<std::size_t>(end - rest.data()));
    t.block_reason = std::string(trim_http_space(rest));
}

// True when the block just ended is the answer the caller gets.
bool block_is_final(const Transfer& t) {
    if (t.block_status >= 100 && t.block_status < 200) return false;
    if (t.request.max_redirects > 0 && is_followed_redirect(t.block_status) && t.block_has_location) return false;
    return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t.head_done) return n;  // trailers
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        begin_block(t, trim_http_space(line));
        return n;
    }
    if (trim_http_space(line).empty()) {
        if (!block_is_final(t)) return n;
        t.head_done = true;
        t.body_started = Clock::now();
        t.response.status = t.block_status;
        t.response.reason = std::move(t.block_reason);
        t.response.headers = std::move(t.block_headers);
        if (auto value = t.response.header("content-length")) {
            std::uint64_t v = 0;
            const auto [p, ec] = std::from_chars(value->data(), value->data() + value->size(), v);
            if (ec == std::errc() && p == value->data() + value->size()) t.length = v;
        }
        if (t.request.accept_head && !t.request.accept_head(t.response)) {
            t.stop = Stop::head_refused;
            return 0;
        }
        return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    HttpHeader header{std::string(trim_http_space(line.substr(0, colon))),
                      std::string(trim_http_space(line.substr(colon + 1)))};
    if (ascii_iequals(header.name, "location")) t.block_has_location = true;
    t.block_headers.push_back(std::move(header));
    return n;
}

// Hands curl the next piece of a streamed request body.
std::size_t on_body_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const auto written = t.request.body_source->read(buffer, size * count);
    return written ? *written : CURL_READFUNC_ABORT;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    const std::string_view piece(data, n);
    if (t.request.body_sink) {
        if (!t.request.body_sink(piece)) {
            t.stop = Stop::caller;
            return 0;
        }
    } else {
        t.response.body.append(piece);
    }
    t.received += n;
    if (t.request.on_progress && !t.request.on_progress(t.received, t.length)) {
        t.stop = Stop::caller;
        return 0;
    }
    return n;
}

// curl calls this often while data flows and about once a second while the
// transfer stalls, which is what the two deadlines and the cancel flag need.
int on_tick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.request.cancel != nullptr && t.request.cancel->load()) {
        t.stop = Stop::caller;
        return 1;
    }
    const auto now = Clock::now();
    if (t.request.total_timeout) {
        if (now - t.started <= *t.request.total_timeout) return 0;
        t.stop = t.head_done ? Stop::body_timeout : Stop::head_timeout;
        return 1;
    }
    if (!t.head_done && now - t.started > t.request.head_timeout) {
        t.stop = Stop::head_timeout;
        return 1;
    }
    if (t.head_done && now - t.body_started > t.request.body_timeout) {
        t.stop = Stop::body_timeout;
        return 1;
    }
    return 0;
}

// The sockets of one request, opened by us for curl. Curl closes the
// connection at once when a send fails, yet a server that refuses a large
// body (413) often answers first and then resets the connection without
// reading the rest; its answer is already waiting in the socket. Closing is
// put off until the request is over, so that answer can still be read.
struct Sockets {
    curl_socket_t last = CURL_SOCKET_BAD;
    std::vector<UniqueFd> closed_by_curl;
};

curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto& sockets = *static_cast<Sockets*>(user);
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    sockets.last = fd;
    return fd;
}

int on_close_socket(void* user, curl_socket_t fd) {
    auto& sockets = *static_cast<Sockets*>(user);
    sockets.closed_by_curl.emplace_back(fd);
    return 0;
}

// Feeds what the server had sent on a plain connection whose request body
// could not be sent through the same header and body handlers as a normal
// answer. True when a whole head was read (and the body as far as the server
// sent it). Waits at most a moment for bytes still on their way.
bool read_waiting_answer(Transfer& t, int fd) {
    constexpr int kWaitMs = 2000;
    std::string pending;  // head bytes not yet handed over as whole lines
    char buffer[16384];
    while (true) {
        if (t.head_done && t.length && t.received >= *t.length) return true;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) <= 0) return t.head_done;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // The end of what the server sent, or the reset after it.
        if (n <= 0) return t.head_done;
        std::string_view piece(buffer, static_cast<std::size_t>(n));
        if (!t.head_done) {
            pending.append(piece);
            piece = {};
            std::size_t start = 0;
            while (!t.head_done) {
                const auto end = pending.find('\n', start);
                if (end == std::string::npos) break;
                if (on_header(pending.data() + start, 1, end + 1 - start, &t) != end + 1 - start) {
                    return t.stop == Stop::head_refused;
                }
                start = end + 1;
            }
            pending.erase(0, start);
            if (!t.head_done) continue;
            piece = pending;
        }
        if (!piece.empty()) {
            std::string copy(piece);
            if (t.length && t.received + copy.size() > *t.length) copy.resize(*t.length - t.received);
            if (on_body(copy.data(), 1, copy.size(), &t) != copy.size()) return false;
        }
        pending.clear();
    }
}

std::string effective_url(CURL* curl, const std::string& fallback) {
    char* url = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) return url;
    return fallback;
}

// The address as curl will request it, or nothing when it is not one.
std::optional<std::string> normalized_url(const std::string& url) {
    CurlPtr<CURLU> handle(curl_url());
    if (!handle) return std::nullopt;
    if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* scheme = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
    const bool http = ascii_iequals(scheme, "http") || ascii_iequals(scheme, "https");
    curl_free(scheme);
    if (!http) return std::nullopt;
    char* full = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_URL, &full, 0) != CURLUE_OK) return std::nullopt;
    std::string out(full);
    curl_free(full);
    return out;
}

struct ReasonEntry {
    int status;
    std::string_view phrase;
};

constexpr ReasonEntry kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (ascii_iequals(h.name, name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

std::string HttpError::detail() const {
    std::string text;
    switch (kind) {
        case HttpErrorKind::builder: text = "builder error"; break;
        case HttpErrorKind::request: text = "error sending request"; break;
        case HttpErrorKind::redirect: text = "error following redirect"; break;
        case HttpErrorKind::body:
        case HttpErrorKind::aborted: text = "request or response body error"; break;
        case HttpErrorKind::decode: text = "error decoding response body"; break;
    }
    if (!url.empty()) text += " for url (" + url + ")";
    return text;
}

namespace {

// "30", "0.2", "1.25": seconds without trailing zeros.
std::string seconds_text(std::chrono::milliseconds limit) {
    const auto ms = std::max<std::int64_t>(0, limit.count());
    std::string text = std::to_string(ms / 1000);
    if (const auto rest = ms % 1000; rest != 0) {
        std::string fraction = std::to_string(1000 + rest).substr(1);
        while (fraction.back() == '0') fraction.pop_back();
        text += "." + fraction;
    }
    return text;
}

}  // namespace

std::string HttpError::description() const {
    std::string sentence;
    switch (kind) {
        case HttpErrorKind::builder: sentence = "请求地址或证书设置无效"; break;
        case HttpErrorKind::request:
            sentence = timed_out ? "服务器在 " + seconds_text(timeout) + " 秒内没有响应" : "网络连接失败";
            break;
        case HttpErrorKind::redirect: sentence = "服务器的跳转无法跟随"; break;
        case HttpErrorKind::body: sentence = "请求内容发送失败"; break;
        case HttpErrorKind::aborted: sentence = "传输已中止"; break;
        case HttpErrorKind::decode:
            sentence = timed_out ? "服务器在 " + seconds_text(timeout) + " 秒内没有传完内容" : "读取服务器返回的内容失败";
            break;
    }
    return sentence + "（" + detail() + "）";
}

std::string_view http_reason_phrase(int status) {
    for (const auto& entry : kReasons) {
        if (entry.status == status) return entry.phrase;
    }
    return {};
}

std::string http_status_text(int status) {
    const auto phrase = http_reason_phrase(status);
    return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

std::expected<HttpResponse, HttpError> http_send(const HttpRequest& request) {
    init_curl_once();
    const auto url = normalized_url(request.url);
    if (!url) return std::unexpected(HttpError{HttpErrorKind::builder, {}});

    // Declared before the handle: curl's clean-up hands its sockets back here.
    Sockets sockets;
    CurlPtr<CURL> curl(curl_easy_init());
    if (!curl) return std::unexpected(HttpError{HttpErrorKind::builder, *url});
    CURL* c = curl.get();

    CurlPtr<curl_slist> headers;
    auto add_header = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next != nullptr) {
            headers.release();
            headers.reset(next);
        }
    };
    for (const auto& h : request.headers) add_header(h.name + ": " + h.value);
    if (!has_header(request.headers, "accept")) add_header("Accept: */*");
    // No interim 100-continue round trip and no form content type the caller
    // did not ask for.
    if (!has_header(request.headers, "expect")) add_header("Expect:");
    if ((request.body || request.body_source) && !has_header(request.headers, "content-type")) {
        add_header("Content-Type:");
    }

    Transfer t{request};

    curl_easy_setopt(c, CURLOPT_URL, url->c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (request.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str());
    if (request.max_redirects > 0) {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
    }
    const auto connect_limit =
        request.connect_timeout.value_or(request.total_timeout.value_or(request.head_timeout));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_limit.count()));
    // curl keeps the whole-request deadline to the millisecond; the tick only
    // sees it about once a second while a transfer stalls.
    if (request.total_timeout) {
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, request.total_timeout->count())));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    if (request.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else if (request.method == "GET" && !request.body) {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
        // A body would otherwise turn the request into a POST.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body_source && request.method != "HEAD") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_source->size));
        curl_easy_setopt(c, CURLOPT_READFUNCTION, on_body_read);
        curl_easy_setopt(c, CURLOPT_READDATA, &t);
    } else if (request.body && request.method != "HEAD") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    } else if (request.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    }
    std::string range;
    if (request.range_start) {
        range = std::to_string(*request.range_start) + "-";
        curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
    }

    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_tick);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &sockets);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &on_close_socket);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, &sockets);

    const CURLcode rc = curl_easy_perform(c);
    t.response.url = effective_url(c, *url);

    // The body could not be sent on a plain connection: the server may have
    // answered (and reset the connection) before reading it all. Its answer
    // is the result; only where none had come is the send the failure. An
    // encrypted answer cannot be read once curl has let go of the session.
    if (rc == CURLE_SEND_ERROR && !t.head_done && t.stop == Stop::none && sockets.last != CURL_SOCKET_BAD &&
        t.response.url.size() >= 7 && ascii_iequals(std::string_view(t.response.url).substr(0, 7), "http://") &&
        read_waiting_answer(t, sockets.last)) {
        return std::move(t.response);
    }

    if (rc == CURLE_OK || t.stop == Stop::head_refused) {
        if (!t.head_done) return std::unexpected(HttpError{HttpErrorKind::request, t.response.url});
        return std::move(t.response);
    }
    switch (t.stop) {
        case Stop::caller: return std::unexpected(HttpError{HttpErrorKind::aborted, t.response.url});
        // A stalled body reads like any other failed body, with no address.
        case Stop::body_timeout:
            return std::unexpected(HttpError{HttpErrorKind::decode, {}, true,
                                             request.total_timeout.value_or(request.body_timeout)});
        case Stop::head_timeout:
            return std::unexpected(HttpError{HttpErrorKind::request, t.response.url, true,
                                             request.total_timeout.value_or(request.head_timeout)});
        default: break;
    }
    switch (rc) {
        case CURLE_TOO_MANY_REDIRECTS: return std::unexpected(HttpError{HttpErrorKind::redirect, t.response.url});
        case CURLE_URL_MALFORMAT:
        case CURLE_SSL_CACERT_BADFILE: return std::unexpected(HttpError{HttpErrorKind::builder, {}});
        case CURLE_READ_ERROR:
        // The streamed body's source failed (a stop of the caller's was handled above).
        case CURLE_ABORTED_BY_CALLBACK: return std::unexpected(HttpError{HttpErrorKind::body, t.response.url});
        case CURLE_UNSUPPORTED_PROTOCOL: {
            // A redirect to a scheme we do not speak.
            long redirects = 0;
            curl_easy_getinfo(c, CURLINFO_REDIRECT_COUNT, &redirects);
            if (redirects > 0) return std::unexpected(HttpError{HttpErrorKind::redirect, t.response.url});
            break;
        }
        default: break;
    }
    const bool timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    // curl's own time-outs are the connect limit and the whole-request deadline.
    std::chrono::milliseconds limit{0};
    if (timed_out) {
        curl_off_t connected_us = 0;
        curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected_us);
        limit = connected_us == 0 || !request.total_timeout ? connect_limit : *request.total_timeout;
    }
    if (t.head_done) return std::unexpected(HttpError{HttpErrorKind::decode, {}, timed_out, limit});
    return std::unexpected(HttpError{HttpErrorKind::request, t.response.url, timed_out, limit});
}

}  // namespace tarvo
