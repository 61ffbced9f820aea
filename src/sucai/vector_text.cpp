/*
 * Turns the stored JSON text of an embedding into doubles, scales those to a unit-length float
 * copy, and converts such copies between bytes and floats. parse_vector_text tries the quick
 * scanner first and passes whatever it refuses to the general JSON parser. A refusal therefore
 * costs time but not correctness, while a value the scanner accepts is final and must equal the
 * parser's.
 */
#include "sucai/vector_text.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "app/json.h"

namespace tarvo::sucai {

namespace {

using json::is_json_space;
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The parser stores numbers as double, int64 or uint64, so each kind is converted here; integers
// beyond 2^53 may round. One element of another kind rejects the whole array.
std::optional<std::vector<double>> parse_with_json(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    std::vector<double> out;
    out.reserve(parsed->as_array().size());
    for (const auto& v : parsed->as_array()) {
        if (v.is_double()) {
            out.push_back(v.as_double());
        } else if (v.is_int64()) {
            out.push_back(static_cast<double>(v.as_int64()));
        } else if (v.is_uint64()) {
            out.push_back(static_cast<double>(v.as_uint64()));
        } else {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace

namespace detail {

std::optional<std::vector<double>> read_number_array(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    auto skip_space = [&] {
        while (p != end && is_json_space(*p)) ++p;
    };
    // Reports whether it moved, which is how "1." and "1e+" are refused.
    auto skip_digits = [&] {
        const char* const from = p;
        while (p != end && is_digit(*p)) ++p;
        return p != from;
    };
    skip_space();
    if (p == end || *p != '[') return std::nullopt;
    ++p;
    std::vector<double> out;
    // Commas plus one is the element count of a valid flat array, so the vector allocates once:
    // "[1,2.5,-3e2]" has two commas and reserves three.
    out.reserve(static_cast<std::size_t>(std::count(p, end, ',')) + 1);
    skip_space();
    if (p != end && *p == ']') {
        ++p;
        skip_space();
        if (p != end) return std::nullopt;
        return out;
    }
    for (;;) {
        // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
        const char* const start = p;
        if (p != end && *p == '-') ++p;
        if (p == end) return std::nullopt;
        // Nothing more is consumed after a leading zero, so "01" stops at the 1, which is neither
        // comma nor bracket, and is refused below.
        if (*p == '0') {
            ++p;
        } else if (!skip_digits()) {
            return std::nullopt;
        }
        // Cleared by a fraction or an exponent, so "-0.0" keeps its sign while "-0" loses it.
        bool whole = true;
        if (p != end && *p == '.') {
            ++p;
            whole = false;
            if (!skip_digits()) return std::nullopt;
        }
        if (p != end && (*p == 'e' || *p == 'E')) {
            ++p;
            whole = false;
            if (p != end && (*p == '+' || *p == '-')) ++p;
            if (!skip_digits()) return std::nullopt;
        }
        double value = 0;
        const auto [stop, ec] = std::from_chars(start, p, value);
        if (ec != std::errc() || stop != p) return std::nullopt;  // beyond a double's range: the parser decides
        // The parser reads a whole number as an integer, so "-0" is plain 0.
        if (whole && value == 0) value = 0;
        out.push_back(value);
        skip_space();
        if (p == end) return std::nullopt;
        if (*p == ',') {
            ++p;
            skip_space();
            continue;
        }
        if (*p != ']') return std::nullopt;
        ++p;
        skip_space();
        if (p != end) return std::nullopt;
        return out;
    }
}

}  // namespace detail

// With {3, 4} and dimension 2, the squared length is 25 and the result is the 8 bytes of 0.6 and
// 0.8.
std::string vector_float_copy(const std::optional<std::vector<double>>& values, std::int64_t dimension) {
    if (!values || values->empty() || std::ssize(*values) != dimension) return {};
    double norm_sq = 0;
    for (double v : *values) {
        if (!std::isfinite(v)) return {};
        norm_sq += v * v;
    }
    if (norm_sq == 0) return {};
    // One byte is no multiple of 4, so float_copy_kind reads it as text_only. Finite elements can
    // still overflow the sum: {1e200} squares to infinity and ends here.
    if (!(norm_sq >= kFloatCopyMinNormSq && norm_sq <= kFloatCopyMaxNormSq)) return std::string(1, 'x');
    const double norm = std::sqrt(norm_sq);
    std::vector<float> unit(values->size());
    for (std::size_t i = 0; i < values->size(); ++i) unit[i] = static_cast<float>((*values)[i] / norm);
    return float_copy_bytes(unit.data(), unit.size());
}

std::string float_copy_bytes(const float* unit, std::size_t count) {
    std::string out(count * 4, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        auto bits = std::bit_cast<std::uint32_t>(unit[i]);
        if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
        std::memcpy(out.data() + i * 4, &bits, 4);
    }
    return out;
}

// The caller provides room for copy.size() / 4 floats; memcpy is used because the bytes need not
// be aligned for float.
void read_float_copy(std::string_view copy, float* out) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, copy.data(), copy.size());
    } else {
        for (std::size_t i = 0; i < copy.size() / 4; ++i) {
            std::uint32_t bits;
            std::memcpy(&bits, copy.data() + i * 4, 4);
            out[i] = std::bit_cast<float>(std::byteswap(bits));
        }
    }
}

std::optional<std::vector<double>> parse_vector_text(std::string_view text) {
    if (auto values = detail::read_number_array(text)) return values;
    return parse_with_json(text);
}

}  // namespace tarvo::sucai
