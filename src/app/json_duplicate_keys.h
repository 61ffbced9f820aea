#pragma once
// Stores that must refuse a file naming one key twice ask the text itself:
// the document tree keeps only the last of the two.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/json.h"

namespace tarvo::json {

// The first key that some object in the text names twice. With `records`
// named, only the top object and the objects directly in its array member of
// that name are looked into (what such a record holds is its own business).
// Text that is not JSON gives nothing (parse() reports it).
std::optional<std::string> duplicate_key(std::string_view text, std::size_t max_depth = kDefaultMaxDepth,
                                         std::string_view records = {});

inline bool has_duplicate_keys(std::string_view text, std::size_t max_depth = kDefaultMaxDepth) {
    return duplicate_key(text, max_depth).has_value();
}

}  // namespace tarvo::json
