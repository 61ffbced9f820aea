#pragma once
// Looks at and changes JSON documents from outside as a whole: their path
// texts, and how deep text that holds JSON nests.

#include <cstddef>
#include <string_view>

#include "app/json.h"

namespace tarvo::json {

// Every string of the value that is the old path prefix, or starts with it
// followed by "/" or "\\", gets the new prefix instead (a folder moved).
void rewrite_path_prefix(Value& value, std::string_view old_prefix, std::string_view new_prefix);

// Whether the text, read as JSON, opens more than `max_depth` arrays and
// objects inside one another (string literals are skipped). Tells a document
// refused for its depth from text that merely looks like JSON, without a parse.
bool nests_deeper_than(std::string_view text, std::size_t max_depth = kDefaultMaxDepth);

}  // namespace tarvo::json
