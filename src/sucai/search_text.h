#pragma once
// The text rules of the material search: case mapping and character counts.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvo::sucai {

// The full Unicode lower-case mapping (a capital sigma at the end of a word
// becomes the final sigma).
std::string lower_search_text(std::string_view text);
// The same, appended to `out`.
void append_lower_search_text(std::string& out, std::string_view text);

// Unicode scalar values in UTF-8 text.
std::size_t search_char_count(std::string_view text);

}  // namespace tarvo::sucai
