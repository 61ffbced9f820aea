#pragma once
// How the timing code reads members of generic JSON values. Each reader says
// what it accepts; everything else counts as absent.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "app/json.h"

namespace tarvo::generation::detail {

inline constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kMinI64 = std::numeric_limits<std::int64_t>::min();

using json::member;

// `a` when present (whatever its type), else `b`.
inline const json::Value* member_else(const json::Value& value, std::string_view a, std::string_view b) {
    if (const auto* found = member(value, a)) return found;
    return member(value, b);
}

inline std::optional<double> as_number(const json::Value* value) {
    if (value == nullptr) return std::nullopt;
    if (const auto* i = value->if_int64()) return static_cast<double>(*i);
    if (const auto* u = value->if_uint64()) return static_cast<double>(*u);
    if (const auto* d = value->if_double()) return *d;
    return std::nullopt;
}

// A JSON integer that fits int64; floats and larger unsigned values do not.
inline std::optional<std::int64_t> as_int64(const json::Value* value) {
    if (value == nullptr) return std::nullopt;
    if (const auto* i = value->if_int64()) return *i;
    if (const auto* u = value->if_uint64()) {
        if (*u <= static_cast<std::uint64_t>(kMaxI64)) return static_cast<std::int64_t>(*u);
    }
    return std::nullopt;
}

inline std::int64_t round_saturating(double value) {
    if (std::isnan(value)) return 0;
    const double r = std::round(value);
    if (r >= 9223372036854775808.0) return kMaxI64;
    if (r < -9223372036854775808.0) return kMinI64;
    return static_cast<std::int64_t>(r);
}

// Integers as they are (a larger unsigned value saturates), floats rounded
// half away from zero with saturation.
inline std::optional<std::int64_t> as_rounded_int(const json::Value* value) {
    if (value == nullptr) return std::nullopt;
    if (const auto* i = value->if_int64()) return *i;
    if (const auto* u = value->if_uint64()) {
        return *u > static_cast<std::uint64_t>(kMaxI64) ? kMaxI64 : static_cast<std::int64_t>(*u);
    }
    if (const auto* d = value->if_double()) return round_saturating(*d);
    return std::nullopt;
}

inline std::optional<std::string_view> as_text(const json::Value* value) {
    if (value == nullptr) return std::nullopt;
    if (const auto* s = value->if_string()) return std::string_view(*s);
    return std::nullopt;
}

inline std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kMaxI64 : kMinI64;
    return out;
}

inline std::int64_t sub_saturating(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? kMaxI64 : kMinI64;
    return out;
}

}  // namespace tarvo::generation::detail
