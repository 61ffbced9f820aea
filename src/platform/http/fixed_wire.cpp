/*
 * Reads requests from a buffer of received bytes and writes answers that each announce the
 * connection's close. read_fixed_request keeps nothing between calls: it finds the blank line, has
 * parse_fixed_head fill in the request and the body length, then waits for or copies the body. A
 * caller therefore passes everything received so far each time. On the way out, fixed_refusal goes
 * through fixed_answer, which puts the body behind fixed_response_head.
 */
#include "platform/http/fixed_wire.h"

#include <algorithm>
#include <charconv>

#include "app/text.h"
#include "platform/http/wire_text.h"

namespace tarvo::http::detail {

namespace {

// The request line's tokens, split at Unicode white space.
std::vector<std::string_view> unicode_tokens(std::string_view line, std::size_t wanted) {
    // The tokens are views into the line and live no longer than it does. With two wanted, "GET /a
    // HTTP/1.1" gives "GET" and "/a", and the version is not looked at.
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
    // A token that runs to the end of the line has no white space after it to close it in the
    // loop.
    if (start != std::string_view::npos && tokens.size() < wanted) tokens.push_back(line.substr(start));
    return tokens;
}

// An optional '+' and one or more decimal digits, without overflow.
std::optional<std::uint64_t> parse_fixed_length(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (!all_digits(text)) return std::nullopt;
    std::uint64_t value = 0;
    // from_chars takes no '+' itself, hence the removal above. "+12" gives 12, while
    // 99999999999999999999 exceeds 64 bits and gives nothing.
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

void parse_fixed_head(std::string_view raw_head, std::size_t max_body_bytes, FixedRequestRead& read,
                      const std::function<std::size_t(const Request&)>& body_limit) {
    auto refuse = [&read](ReadFailure why) {
        read.state = FixedRequestRead::failed;
        read.failure = why;
    };
    if (raw_head.empty()) return refuse(ReadFailure::empty_request_line);
    // This copy owns the bytes that the lines and tokens point into, so what the request keeps is
    // copied into strings of its own.
    const std::string head = to_valid_utf8(raw_head);
    std::vector<std::string_view> lines;
    std::string_view rest = head;
    while (!rest.empty()) {
        const auto lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        // A bare LF ends a line as well as CRLF does; the CR is dropped only where an LF followed
        // it.
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
    }
    Request& request = read.request;
    const auto tokens = unicode_tokens(lines.front(), 2);
    if (!tokens.empty()) request.method = std::string(tokens[0]);
    if (tokens.size() > 1) request.target = std::string(tokens[1]);
    // The first '?' divides the target: "/a?b=1?c" has the path "/a" and the query "b=1?c".
    const auto q = request.target.find('?');
    request.path = request.target.substr(0, q);
    request.query = q == std::string::npos ? std::string() : request.target.substr(q + 1);

    std::uint64_t length = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].find(':');
        // A line without a colon is skipped, not refused.
        if (colon == std::string_view::npos) continue;
        std::string name(trim_unicode(lines[i].substr(0, colon)));
        for (char& c : name) c = ascii_lower(c);
        std::string value(trim_unicode(lines[i].substr(colon + 1)));
        if (name == "content-length") {
            // Each Content-Length is checked as it comes, so a malformed one refuses the request
            // even if a good one follows.
            const auto parsed = parse_fixed_length(value);
            if (!parsed) return refuse(ReadFailure::bad_content_length);
            length = *parsed;
        }
        // A repeated name keeps its first place but takes the last value. Lengths 5 and then 7
        // leave one header of 7, in step with the length used for the body.
        auto same = std::find_if(request.headers.begin(), request.headers.end(),
                                 [&name](const Header& h) { return h.name == name; });
        if (same != request.headers.end()) {
            same->value = std::move(value);
        } else {
            request.headers.push_back({std::move(name), std::move(value)});
        }
    }
    // Comes after the headers because body_limit is handed the parsed request. On success the
    // state is left alone: whether the body has arrived is for the caller to find out.
    if (length > (body_limit ? body_limit(request) : max_body_bytes)) return refuse(ReadFailure::body_too_large);
    read.body_length = length;
}

std::size_t find_fixed_head_end(std::string_view received, std::size_t from, std::size_t max_header_bytes) {
    // The blank line counts towards the limit: with 64 bytes allowed it must begin at offset 60 or
    // earlier.
    const std::string_view window = received.substr(0, std::min(received.size(), max_header_bytes));
    return window.find("\r\n\r\n", from);
}

std::string fixed_response_head(const FixedWire& wire, const Response& response) {
    const std::uint64_t length = response.stream ? response.stream_length.value_or(0) : response.body.size();
    // A stream of unknown length gets no Content-Length, not even the handler's own; the close
    // marks its end.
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
        // The handler's header decides only the place and spelling of the name. The value is the
        // computed length, and repeats are dropped.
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

std::string fixed_answer(const FixedWire& wire, const Response& response) {
    std::string out = fixed_response_head(wire, response);
    // For a stream this gives the head alone; its bytes have to be sent separately.
    if (!response.stream) out += response.body;
    return out;
}

std::string fixed_refusal(const FixedWire& wire, ReadFailure why, std::string_view detail) {
    // Without a refusal function every failure gets the same 400, and the detail goes unused.
    return fixed_answer(wire, wire.refusal ? wire.refusal(why, detail) : Response::text(400, "Bad Request"));
}

}  // namespace tarvo::http::detail

namespace tarvo::http {

FixedRequestRead read_fixed_request(std::string_view received, bool peer_done, std::size_t max_header_bytes,
                                    std::size_t max_body_bytes) {
    FixedRequestRead read;
    const std::size_t end = detail::find_fixed_head_end(received, 0, max_header_bytes);
    if (end == std::string_view::npos) {
        // Once the limit is reached without a blank line inside it, more bytes cannot help, so
        // waiting ends as it does when the peer is done.
        if (peer_done || received.size() >= max_header_bytes) {
            read.state = FixedRequestRead::failed;
            read.failure = ReadFailure::head_incomplete;
        }
        return read;
    }
    read.head_end = end;
    detail::parse_fixed_head(received.substr(0, end), max_body_bytes, read);
    if (read.state == FixedRequestRead::failed) return read;
    const std::size_t body_start = end + 4;
    // The blank line was found inside the buffer, so the subtraction cannot wrap, whereas adding a
    // large body_length to body_start could. With a 34-byte head, a length of 3 and 40 bytes
    // received, 40 - 38 = 2 is too few and the read goes on waiting.
    if (received.size() - body_start < read.body_length) {
        if (peer_done) {
            read.state = FixedRequestRead::failed;
            read.failure = ReadFailure::body_incomplete;
        }
        return read;
    }
    // Bytes beyond the announced length are left out of the request.
    read.request.body = std::string(received.substr(body_start, static_cast<std::size_t>(read.body_length)));
    read.state = FixedRequestRead::complete;
    return read;
}

}  // namespace tarvo::http
