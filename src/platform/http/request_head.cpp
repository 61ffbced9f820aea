/*
 * Checks and splits a complete request head, then works out how many body bytes follow it,
 * answering anything ambiguous with an HTTP status. The Request carries data from one step to the
 * other: parse_head appends the headers that body_length later searches, so it needs a fresh
 * Request and must succeed first. After a refusal the Request may be partly filled.
 */
#include "platform/http/request_head.h"

#include <algorithm>

#include "platform/http/wire_text.h"

namespace tarvo::http::detail {

std::optional<int> parse_head(std::string_view head, const ServerOptions& options, Request& request) {
    constexpr int bad = 400;
    auto next_line = [&head]() {
        const auto end = head.find("\r\n");
        std::string_view line = head.substr(0, end);
        head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
        return line;
    };
    // Lines are split at CRLF only, so a lone CR or LF stays inside its line and is caught here:
    // "A: 1\nB: 2" is refused, not read as two headers.
    auto clean = [](std::string_view line) {
        return std::none_of(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
    };

    const std::string_view line = next_line();
    if (!clean(line)) return bad;
    const auto sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return bad;
    const auto sp2 = line.find(' ', sp1 + 1);
    // Exactly two spaces are allowed, so "GET /a b HTTP/1.1" is refused.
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
        // A well-formed but unsupported version such as "HTTP/2.0" gets 505; "HTTP/1.10" is nine
        // characters long and gets 400.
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
    // Split at the first '?' and not decoded: "/a?b?c" gives path "/a" and query "b?c".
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
            // Without the cast, bytes from 0x80 up would be negative where char is signed and be
            // refused as control characters.
            const auto u = static_cast<unsigned char>(c);
            if ((u < 0x20 && c != '\t') || u == 0x7f) return bad;
        }
        if (request.headers.size() >= options.max_headers) return 431;
        request.headers.push_back({std::string(name), std::string(value)});
    }

    // HTTP/1.1 needs exactly one Host; HTTP/1.0 may leave it out.
    std::size_t hosts = 0;
    for (const auto& h : request.headers) hosts += iequals(h.name, "Host") ? 1 : 0;
    if (hosts > 1 || (request.version_minor == 1 && hosts == 0)) return bad;

    // Any transfer coding is refused, so Content-Length alone decides where the body ends.
    if (auto te = request.header("Transfer-Encoding")) return has_token(te, "chunked") ? 411 : 501;
    if (auto expect = request.header("Expect"); expect && !iequals(*expect, "100-continue")) return 417;
    return std::nullopt;
}

std::variant<std::uint64_t, int> body_length(const Request& request, const ServerOptions& options) {
    std::uint64_t length = 0;
    bool have_length = false;
    for (const auto& h : request.headers) {
        if (!iequals(h.name, "Content-Length")) continue;
        // Eighteen digits always fit in 64 bits, so the parsed value is exact and never saturated.
        if (!all_digits(h.value) || h.value.size() > 18) return 400;
        const std::uint64_t v = parse_u64_saturating(h.value);
        // Repeated equal lengths are accepted; 5 and 6 together would leave the body's end in
        // doubt.
        if (have_length && v != length) return 400;
        length = v;
        have_length = true;
    }
    // Without the header the length is 0; a body of exactly the limit passes.
    if (length > options.max_body_bytes) return 413;
    return length;
}

}  // namespace tarvo::http::detail
