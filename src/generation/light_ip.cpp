// Lookups in the light IP plan: where it ends and which segment shows a line.

#include "app/text.h"
#include "generation/timing.h"
#include "generation/values.h"

namespace tarvo::generation {

namespace {

// Returns a pointer into the plan, so it is valid only while the plan lives unchanged. It is null
// when the light IP plan is missing or no object, or when its segments are no array.
const json::Array* light_ip_segments(const json::Value& plan) {
    const auto* light_ip = detail::member(plan, "light_ip_plan");
    if (light_ip == nullptr || !light_ip->is_object()) return nullptr;
    const auto* segments = detail::member(*light_ip, "segments");
    return segments != nullptr ? segments->if_array() : nullptr;
}

}  // namespace

std::int64_t light_ip_plan_end_ms(const json::Value& plan) {
    const auto* segments = light_ip_segments(plan);
    if (segments == nullptr) return 0;
    // Starting empty instead of at 0 lets the first integer end count whatever its value. The 0 is
    // returned only when no segment has one.
    std::optional<std::int64_t> best;
    for (const auto& segment : *segments) {
        const auto end = detail::as_int64(detail::member(segment, "target_end_ms"));
        if (end && (!best || *end > *best)) best = end;
    }
    return best.value_or(0);
}

LineRanges light_ip_line_ranges(const json::Value& plan) {
    LineRanges ranges;
    const auto* segments = light_ip_segments(plan);
    if (segments == nullptr) return ranges;
    for (const auto& segment : *segments) {
        const auto* object = segment.if_object();
        if (object == nullptr || object->empty()) continue;
        // A missing or non-integer bound becomes -1, which the range check below always rejects,
        // whichever of the two it is.
        const std::int64_t start = detail::as_int64(object->if_contains("target_start_ms")).value_or(-1);
        const std::int64_t end = detail::as_int64(object->if_contains("target_end_ms")).value_or(-1);
        if (!(start >= 0 && start < end)) continue;
        const auto* ids = object->if_contains("script_line_ids");
        if (ids == nullptr || !ids->is_array()) continue;
        for (const auto& id : ids->get_array()) {
            const auto text = detail::as_text(&id);
            if (!text) continue;
            const auto trimmed = trim_unicode(*text);
            // Overwriting lets the later segment win: a line listed under 0 to 4000 and again
            // under 4000 to 8000 ends with 4000 to 8000.
            if (!trimmed.empty()) ranges.insert_or_assign(std::string(trimmed), MsRange{start, end});
        }
    }
    return ranges;
}

}  // namespace tarvo::generation
