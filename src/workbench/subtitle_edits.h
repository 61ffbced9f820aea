#pragma once
// The agent's subtitle split and merge operations on the review lines of a
// task. All operations apply or none: the first one that cannot be applied
// gives its Chinese error text and the lines are left as they were.

#include <optional>
#include <string>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::workbench {

// The lines after the operations, each rebuilt from its words (text, times
// in seconds, word indices) with a unique `line_id` and 1-based `index`.
Result<json::Array> apply_subtitle_structure_edits(json::Array lines, const json::Array& operations,
                                                   const json::Object& overrides);

std::optional<std::size_t> find_operation_line(const json::Array& lines, const json::Value& operation);

// Text, `text_authority`, `start`, `end` and `word_indices` from the words.
Status rebuild_line_from_words(json::Value& line, const json::Object& overrides);

}  // namespace tarvo::workbench
