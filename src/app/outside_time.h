#pragma once
// Time rule for the whole client. A member whose key ends in `_ms` is
// milliseconds whatever its size. The plain time members (`start`, `end`,
// `source_start`, `source_end`, `target_start`, `target_end`) of a document
// share one unit, decided once for the whole document, never value by value:
// a talk past 16 min 40 s has plain seconds above 1000, and a millisecond
// document has words shorter than a second, so no single value tells its
// unit.
//
// The decision, in order:
//  1. A top-level `time_unit` member ("seconds"/"s" or "milliseconds"/"ms")
//     is honoured. Our own writers always put "seconds" there.
//  2. A document of ours written before the member existed (the caller tells,
//     from the file's place and shape) keeps the old rule its writer used:
//     each plain value above 1000 was written in milliseconds.
//  3. When the source media's length L is known: seconds when the largest
//     plain value M fits the media as seconds (M <= 4 L + 5, room for slowed
//     playback), else milliseconds when M / 1000 fits, else as in 4.
//  4. Otherwise milliseconds only when every plain value is an integer and
//     the largest is above 1000; seconds in every other case.
//
// Readers bring a document to seconds once (normalize_outside_times) and
// then read its plain members as they are.

#include <cmath>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"

namespace tarvo {

enum class TimeUnit { seconds, milliseconds, old_per_value };

inline constexpr std::string_view kTimeUnitKey = "time_unit";
inline constexpr std::string_view kTimeUnitSeconds = "seconds";

inline constexpr std::string_view kPlainTimeKeys[] = {"start",      "end",          "source_start",
                                                     "source_end", "target_start", "target_end"};

inline bool is_plain_time_key(std::string_view key) {
    for (const auto plain : kPlainTimeKeys) {
        if (key == plain) return true;
    }
    return false;
}

// What a reader knows about the document besides its text.
struct OutsideTimeContext {
    std::optional<double> media_seconds;  // the source media's length, when known and above 0
    bool old_own_file = false;            // written by this client before `time_unit` existed
};

namespace outside_time_detail {

inline std::optional<double> number_of(const json::Value& v) {
    if (const auto* i = v.if_int64()) return static_cast<double>(*i);
    if (const auto* u = v.if_uint64()) return static_cast<double>(*u);
    if (const auto* d = v.if_double()) return *d;
    return std::nullopt;
}

inline std::optional<TimeUnit> declared_unit(const json::Value& document) {
    const auto* unit = json::member(document, kTimeUnitKey);
    if (unit == nullptr || !unit->is_string()) return std::nullopt;
    const std::string_view text = unit->as_string();
    if (text == "seconds" || text == "s") return TimeUnit::seconds;
    if (text == "milliseconds" || text == "ms") return TimeUnit::milliseconds;
    return std::nullopt;
}

// Every object of the document, depth first without recursion so a deep
// document cannot exhaust the stack. `visit` sees an object before its
// members are queued, so it may add members to it (adding may move them).
template <typename Visit>
void for_each_object(json::Value& document, Visit&& visit) {
    std::vector<json::Value*> pending{&document};
    while (!pending.empty()) {
        json::Value* v = pending.back();
        pending.pop_back();
        if (auto* a = v->if_array()) {
            for (auto& e : *a) pending.push_back(&e);
        } else if (auto* o = v->if_object()) {
            visit(*o);
            for (auto& m : *o) {
                // A plain time member is a number: nothing below it to visit.
                if (!is_plain_time_key(m.key())) pending.push_back(&m.value());
            }
        }
    }
}

// Every plain time member of the document that holds a number.
template <typename Visit>
void for_each_plain_time(json::Value& document, Visit&& visit) {
    for_each_object(document, [&](json::Object& object) {
        for (auto& m : object) {
            if (is_plain_time_key(m.key()) && number_of(m.value())) visit(m.value());
        }
    });
}

}  // namespace outside_time_detail

// Whether the document names its unit (rule 1): its times are then read
// the same whatever else is known.
inline bool declares_time_unit(const json::Value& document) {
    return outside_time_detail::declared_unit(document).has_value();
}

// The unit of the document's plain time members (see the rule above).
inline TimeUnit decide_time_unit(const json::Value& document, const OutsideTimeContext& context) {
    if (const auto declared = outside_time_detail::declared_unit(document)) return *declared;
    if (context.old_own_file) return TimeUnit::old_per_value;
    double largest = 0;
    bool all_integers = true;
    bool any = false;
    outside_time_detail::for_each_plain_time(const_cast<json::Value&>(document), [&](const json::Value& v) {
        const double x = *outside_time_detail::number_of(v);
        if (!std::isfinite(x)) return;
        any = true;
        largest = std::max(largest, x);
        if (v.is_double() && x != std::floor(x)) all_integers = false;
    });
    if (!any) return TimeUnit::seconds;
    if (context.media_seconds && *context.media_seconds > 0) {
        const double bound = 4 * *context.media_seconds + 5;
        if (largest <= bound) return TimeUnit::seconds;
        if (largest / 1000 <= bound) return TimeUnit::milliseconds;
    }
    return all_integers && largest > 1000 ? TimeUnit::milliseconds : TimeUnit::seconds;
}

// A plain value of a document of that unit, in seconds.
inline double plain_time_seconds(double value, TimeUnit unit) {
    switch (unit) {
        case TimeUnit::seconds: return value;
        case TimeUnit::milliseconds: return value / 1000;
        case TimeUnit::old_per_value: return value > 1000 ? value / 1000 : value;
    }
    return value;
}

// Brings a part of a document of that unit to seconds, in place: every
// plain time member, and an object that gives a time only as its `_ms` twin
// gets the plain member too, so every later reader finds seconds under the
// plain key.
inline void normalize_times_in(json::Value& part, TimeUnit unit) {
    if (unit != TimeUnit::seconds) {
        outside_time_detail::for_each_plain_time(part, [&](json::Value& v) {
            v = plain_time_seconds(*outside_time_detail::number_of(v), unit);
        });
    }
    constexpr std::size_t kPlainCount = std::size(kPlainTimeKeys);
    outside_time_detail::for_each_object(part, [](json::Object& object) {
        // One look at each member's key: most objects have no twin at all.
        std::optional<double> twins[kPlainCount];
        bool any = false;
        for (const auto& m : object) {
            const std::string_view key = m.key();
            if (key.size() < 4 || !key.ends_with("_ms")) continue;
            const std::string_view plain = key.substr(0, key.size() - 3);
            for (std::size_t k = 0; k < kPlainCount; ++k) {
                if (plain != kPlainTimeKeys[k]) continue;
                twins[k] = outside_time_detail::number_of(m.value());
                any = any || twins[k].has_value();
            }
        }
        if (!any) return;
        for (std::size_t k = 0; k < kPlainCount; ++k) {
            if (twins[k] && !object.contains(kPlainTimeKeys[k])) object.insert_or_assign(kPlainTimeKeys[k], *twins[k] / 1000);
        }
    });
}

// Brings a whole outside document to seconds (normalize_times_in). The
// document's top is marked `time_unit: "seconds"` so a later reader (the
// page, the generator) never decides again. Gives the unit found.
inline TimeUnit normalize_outside_times(json::Value& document, const OutsideTimeContext& context) {
    const TimeUnit unit = decide_time_unit(document, context);
    normalize_times_in(document, unit);
    if (auto* o = document.if_object()) o->insert_or_assign(kTimeUnitKey, kTimeUnitSeconds);
    return unit;
}

// Marks a document this client writes: its plain times are seconds.
inline void mark_times_in_seconds(json::Object& document) { document.insert_or_assign(kTimeUnitKey, kTimeUnitSeconds); }

// A plain member of a document already brought to seconds; anything but a
// number (or missing) gives nothing.
inline std::optional<double> seconds_value(const json::Value* value) {
    if (value == nullptr) return std::nullopt;
    return outside_time_detail::number_of(*value);
}

}  // namespace tarvo
