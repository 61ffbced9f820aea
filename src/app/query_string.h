#pragma once
// Query strings of the local API's routes, read the lenient way browsers and
// agents write them: a broken escape stays literal, '+' is a space, and bytes
// that are not UTF-8 become U+FFFD instead of failing the request.

#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

std::string query_percent_decode(std::string_view text);

// The strict reading, for paths: nothing for a broken escape or a NUL, raw
// or encoded; '+' is a space only when asked (query values).
std::optional<std::string> percent_decode_strict(std::string_view text, bool plus_as_space = false);

// A query value as a browser's encodeURIComponent writes it: every byte but
// the unreserved ASCII ones as %XX, so a path passes whole.
std::string query_percent_encode(std::string_view text);

// The decoded value of the first piece whose decoded key is `name`; a piece
// without '=' has an empty value. Later pieces of the same key are not read.
std::optional<std::string> query_value(std::string_view query, std::string_view name);

}  // namespace tarvo
