/*
 * Reads and writes percent-encoded text through one hex digit reader. The lenient decoder turns
 * bytes into valid UTF-8 as its last step, while the strict one gives up at the first broken
 * escape or NUL. query_value cuts the raw query at '&' and '=' first and decodes each key and the
 * chosen value afterwards, so an encoded %26 or %3D inside a value cannot split it.
 */
#include "app/query_string.h"

#include "app/text.h"

namespace tarvo {

namespace {

// Both letter cases count; -1 marks a character that is no hex digit, which callers test before
// combining two digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string query_percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Two characters must follow the '%'. In "100%" none do, so the '%' is copied as it
        // stands.
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        bytes.push_back(c == '+' ? ' ' : c);
    }
    // The repair waits for all bytes, because one character may span several escapes: "%e4%b8%ad"
    // is a single one.
    return to_valid_utf8(bytes);
}

std::string query_percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || c == '-' || c == '_' || c == '.' || c == '!' ||
                                c == '~' || c == '*' || c == '\'' || c == '(' || c == ')';
        if (unreserved) {
            out.push_back(c);
        } else {
            out.push_back('%');
            // The unsigned byte keeps both indexes within 0 to 15: '\\' is 0x5C, giving 5 and 12,
            // hence "%5C".
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xF]);
        }
    }
    return out;
}

// UTF-8 is not checked here: "%ff" comes back as the single byte 0xFF.
std::optional<std::string> percent_decode_strict(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plus_as_space) {
            c = ' ';
        }
        if (c == '\0') return std::nullopt;
        out.push_back(c);
    }
    return out;
}

std::optional<std::string> query_value(std::string_view query, std::string_view name) {
    std::size_t start = 0;
    while (true) {
        const std::size_t amp = query.find('&', start);
        const std::string_view piece = query.substr(start, amp == std::string_view::npos ? query.npos : amp - start);
        const std::size_t eq = piece.find('=');
        // Without '=', eq is npos and the whole piece is the key.
        const std::string_view key = piece.substr(0, eq);
        if (query_percent_decode(key) == name) {
            return eq == std::string_view::npos ? std::string() : query_percent_decode(piece.substr(eq + 1));
        }
        if (amp == std::string_view::npos) return std::nullopt;
        start = amp + 1;
    }
}

}  // namespace tarvo
