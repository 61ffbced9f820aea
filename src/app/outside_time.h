#pragma once
// Time rule for the whole client: plain time members (`start`, `end`,
// `source_start`, ...) of documents written outside this process are
// seconds, and such a value above 1000 was written in milliseconds. A value
// this process computed is never read through the rule again, so media
// longer than 1000 s keeps its times.

#include <optional>

#include "app/json.h"

namespace tarvo {

inline double outside_seconds_rule(double value) { return value > 1000.0 ? value / 1000.0 : value; }

// A JSON number through the rule; anything else (or missing) gives nothing.
inline std::optional<double> outside_time_seconds(const json::Value* value) {
    if (value == nullptr) return std::nullopt;
    if (const auto* i = value->if_int64()) return outside_seconds_rule(static_cast<double>(*i));
    if (const auto* u = value->if_uint64()) return outside_seconds_rule(static_cast<double>(*u));
    if (const auto* d = value->if_double()) return outside_seconds_rule(*d);
    return std::nullopt;
}

}  // namespace tarvo
