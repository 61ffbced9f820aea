#pragma once
// Reading the stored text of an embedding vector (a JSON array of numbers).

#include <optional>
#include <string_view>
#include <vector>

namespace tarvo::sucai {

// The elements of a JSON array of numbers, with JSON white space around the
// array and its elements; nothing for any other text.
std::optional<std::vector<double>> parse_vector_text(std::string_view text);

namespace detail {
// The quick reading of a flat array of numbers, as the general JSON parser
// would read it; nothing where the text is anything else or a number does
// not fit a double, and the general parser then decides.
std::optional<std::vector<double>> read_number_array(std::string_view text);
}  // namespace detail

}  // namespace tarvo::sucai
