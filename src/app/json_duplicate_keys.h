#pragma once
// Stores that must refuse a file naming one key twice ask the text itself:
// the document tree keeps only the last of the two.

#include <cstddef>
#include <string_view>

#include "app/json.h"

namespace tarvo::json {

// True when some object in the text names one key twice. Text that is not
// JSON gives false (parse() reports it).
bool has_duplicate_keys(std::string_view text, std::size_t max_depth = kDefaultMaxDepth);

}  // namespace tarvo::json
