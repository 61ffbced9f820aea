/*
 * Classifies and cuts up header text without copying it. The views that trim_ows and find_header
 * return point into the caller's characters, which must outlive them.
 */
#include "platform/http/wire_text.h"

#include <algorithm>
#include <charconv>

namespace tarvo::http::detail {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // The view stops before the literal's terminator, so a NUL byte is no token character.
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

// Parsing stops at the first non-digit: "12x" gives 12 and empty text gives 0, so malformed input
// must be ruled out beforehand.
std::uint64_t parse_u64_saturating(std::string_view s) {
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // On overflow from_chars leaves value untouched; without this a huge number would come back as
    // 0.
    if (ec == std::errc::result_out_of_range) return UINT64_MAX;
    return value;
}

bool has_token(std::optional<std::string_view> value, std::string_view token) {
    if (!value) return false;
    std::string_view rest = *value;
    while (true) {
        const auto comma = rest.find(',');
        // With no comma left, the npos count takes all of rest: "a, b" is compared as "a", then
        // "b".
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

}  // namespace tarvo::http::detail
