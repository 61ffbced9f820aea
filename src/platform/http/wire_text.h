#pragma once
// The small text rules HTTP heads are read by: tokens, optional white space,
// digits, comma-separated header values. Shared by the strict reader, the
// fixed wire's reader and the answers.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/http/http_server.h"

namespace tarvo::http::detail {

char ascii_lower(char c);
// A token character of a method or header name.
bool is_tchar(char c);
bool is_token(std::string_view s);
// Without the spaces and tabs around it.
std::string_view trim_ows(std::string_view s);
bool all_digits(std::string_view s);
// Digits only; a value past the type saturates (a range start that large is
// simply unsatisfiable).
std::uint64_t parse_u64_saturating(std::string_view s);
// Does a comma-separated header value hold this token?
bool has_token(std::optional<std::string_view> value, std::string_view token);
// The value of the first header of that name (ASCII case-insensitive).
std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name);

}  // namespace tarvo::http::detail
