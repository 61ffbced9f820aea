#pragma once
// How the save reads times that come in from outside (the page's request,
// the agent's review lines and words, speech files): a plain member holds
// seconds, and above 1000 it was written in milliseconds; a member whose key
// ends in `_ms` is always milliseconds. Times the save computes are kept as
// doubles and never read through this rule again, so media past 16 min 40 s
// keeps its cuts.

#include <string_view>

#include "app/json.h"
#include "workbench/lines.h"

namespace tarvo::workbench {

inline double ms_value_seconds(const json::Value* value) {
    if (value == nullptr) return 0;
    if (value->is_int64()) return static_cast<double>(value->as_int64()) / 1000;
    if (value->is_uint64()) return static_cast<double>(value->as_uint64()) / 1000;
    if (value->is_double()) return value->as_double() / 1000;
    return 0;
}

// `plain` by the outside rule; only when it is missing, `ms_key` in ms.
inline double outside_time(const json::Value& object, std::string_view plain, std::string_view ms_key) {
    if (!object.is_object()) return 0;
    const auto& o = object.as_object();
    if (const auto* v = o.if_contains(plain)) return time_value_seconds(v);
    return ms_value_seconds(o.if_contains(ms_key));
}

// A plain member only, by the outside rule.
inline double outside_time(const json::Value& object, std::string_view plain) {
    if (!object.is_object()) return 0;
    return time_value_seconds(object.as_object().if_contains(plain));
}

// A member this system wrote in seconds: taken as it is.
inline double seconds_member(const json::Value& object, std::string_view key) {
    if (!object.is_object()) return 0;
    const auto* v = object.as_object().if_contains(key);
    if (v == nullptr) return 0;
    if (v->is_int64()) return static_cast<double>(v->as_int64());
    if (v->is_uint64()) return static_cast<double>(v->as_uint64());
    if (v->is_double()) return v->as_double();
    return 0;
}

// A time in seconds written into a document that its readers (the page, the
// agent, the draft generator) take through the outside rule: above 1000 s it
// is written in milliseconds, so the rule gives the same seconds back.
inline double rule_safe_seconds(double seconds) { return seconds > 1000 ? seconds * 1000 : seconds; }

}  // namespace tarvo::workbench
