#pragma once
// Reading the stored text of an embedding vector (a JSON array of numbers).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::sucai {

// The elements of a JSON array of numbers, with JSON white space around the
// array and its elements; nothing for any other text.
std::optional<std::vector<double>> parse_vector_text(std::string_view text);

// The float copy of a vector that the search scans, kept beside its text:
// the vector divided by its length, as float32s in little-endian order. Empty
// for a vector no cosine can be taken of (missing, not `dimension` long, an
// element not finite, all zeros); one byte for one whose squared length lies
// so far out that only its text gives its cosine.
std::string vector_float_copy(const std::optional<std::vector<double>>& values, std::int64_t dimension);

// The squared lengths within which dividing by the length keeps a float copy
// within float rounding of the vector's direction.
inline constexpr double kFloatCopyMinNormSq = 1e-290;
inline constexpr double kFloatCopyMaxNormSq = 1e290;

// What a float copy holds: nothing usable, a vector to read from its text, or
// the floats (count = bytes / 4).
enum class FloatCopyKind { unusable, text_only, floats };
inline FloatCopyKind float_copy_kind(std::string_view copy) {
    if (copy.empty()) return FloatCopyKind::unusable;
    return copy.size() % 4 == 0 ? FloatCopyKind::floats : FloatCopyKind::text_only;
}

// Writes the floats of a copy of kind `floats` to `out`.
void read_float_copy(std::string_view copy, float* out);
// The copy of `count` unit-length floats.
std::string float_copy_bytes(const float* unit, std::size_t count);

namespace detail {
// The quick reading of a flat array of numbers, as the general JSON parser
// would read it; nothing where the text is anything else or a number does
// not fit a double, and the general parser then decides.
std::optional<std::vector<double>> read_number_array(std::string_view text);
}  // namespace detail

}  // namespace tarvo::sucai
