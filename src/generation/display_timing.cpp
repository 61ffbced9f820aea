// Continuous display: subtitles stay until the next one begins, material
// items close the gaps between them and cover the whole timeline.

#include <algorithm>
#include <vector>

#include "app/text.h"
#include "generation/timing.h"
#include "generation/values.h"

namespace tarvo::generation {

namespace {

using detail::add_saturating;
using detail::as_rounded_int;
using detail::member;

// Unlike a choice by presence, a key whose value gives no number is passed over and the next one
// is tried.
std::optional<std::int64_t> first_rounded(const json::Value& value, std::initializer_list<std::string_view> keys) {
    for (const auto key : keys) {
        if (const auto number = as_rounded_int(member(value, key))) return number;
    }
    return std::nullopt;
}

// speech_start_ms comes first because the display pass overwrites start_ms with the display start;
// a second pass then still sorts by speech.
std::int64_t speech_start_of(const json::Value& subtitle) {
    return first_rounded(subtitle, {"speech_start_ms", "start_ms", "display_start_ms"}).value_or(0);
}

// A material item's integer member; absent, float or out of range counts 0.
std::int64_t item_int(const json::Value& item, std::string_view key) {
    return detail::as_int64(member(item, key)).value_or(0);
}

// The pointer leads into `ranges`, which must stay alive and unchanged while it is used. `line_id`
// is tried only when `source_line_id` is absent, not when it fails to match.
const MsRange* segment_of(const json::Value& subtitle, const LineRanges& ranges) {
    const auto* reference = member(subtitle, "source_line_id");
    if (reference == nullptr) reference = member(subtitle, "line_id");
    const auto text = detail::as_text(reference);
    if (!text) return nullptr;
    const auto it = ranges.find(std::string(trim_unicode(*text)));
    return it == ranges.end() ? nullptr : &it->second;
}

// Compares the ranges by value, so two line ids with equal ranges count as one segment. A subtitle
// without a range matches nothing, not even another one without.
bool same_segment(const MsRange* a, const MsRange* b) { return a != nullptr && b != nullptr && *a == *b; }

void recompute_target_duration(json::Object& item) {
    const auto start = detail::as_int64(item.if_contains("target_start_ms")).value_or(0);
    // An item without an integer end counts as 1 ms long, and the stored duration never falls
    // below 1.
    const auto end = detail::as_int64(item.if_contains("target_end_ms")).value_or(add_saturating(start, 1));
    const std::int64_t span = detail::sub_saturating(end, start);
    item.insert_or_assign("target_duration_ms", span >= 2 ? span : 1);
}

// Keeps the millisecond ends and the `end` in seconds in step. The duration is not touched, so
// callers run recompute_target_duration afterwards.
void set_item_end(json::Object& item, std::int64_t end) {
    item.insert_or_assign("target_end_ms", end);
    item.insert_or_assign("display_end_ms", end);
    item.insert_or_assign("layout_end_ms", end);
    item.insert_or_assign("end", static_cast<double>(end) / 1000.0);
}

}  // namespace

// Sorts the subtitles by speech start, then sets each display span from its neighbours and its
// line range. An end of 0 leaves the array untouched, order included.
void apply_continuous_subtitle_display(json::Array& subtitles, std::int64_t timeline_end_ms,
                                       const LineRanges& ranges) {
    if (subtitles.empty() || timeline_end_ms == 0) return;
    std::stable_sort(subtitles.begin(), subtitles.end(), [](const json::Value& a, const json::Value& b) {
        return speech_start_of(a) < speech_start_of(b);
    });

    struct Speech {
        std::int64_t start;
        std::int64_t end;
        const MsRange* segment;
    };
    // Collected in full before anything is written, since the second loop needs the neighbours'
    // speech times while it replaces the fields they come from.
    std::vector<Speech> speech;
    speech.reserve(subtitles.size());
    for (const auto& subtitle : subtitles) {
        // min before max: a negative timeline end (never expected) gives 0, not a reversed range.
        const std::int64_t s = std::max<std::int64_t>(std::min(speech_start_of(subtitle), timeline_end_ms), 0);
        const std::int64_t floor = add_saturating(s, 1);
        std::int64_t end = floor;
        if (const auto explicit_end = first_rounded(subtitle, {"speech_end_ms", "end_ms"})) {
            end = *explicit_end;
        } else if (const auto duration = as_rounded_int(member(subtitle, "duration_ms")); duration && *duration >= 1) {
            end = add_saturating(s, *duration);
        }
        // Speech lasts at least 1 ms: start 1000 with end 900 becomes 1001. The inner max keeps
        // the bounds in order when speech starts right at the timeline end, as std::clamp
        // requires.
        end = std::clamp(end, floor, std::max(timeline_end_ms, floor));
        speech.push_back({s, end, segment_of(subtitle, ranges)});
    }

    const std::size_t n = subtitles.size();
    for (std::size_t i = 0; i < n; ++i) {
        const MsRange* cur = speech[i].segment;
        const MsRange* prev = i > 0 ? speech[i - 1].segment : nullptr;
        const MsRange* next = i + 1 < n ? speech[i + 1].segment : nullptr;
        std::int64_t d = i == 0 ? 0 : speech[i].start;
        // The first subtitle of a line range opens with that range and the last one holds to its
        // end. With range 500 to 6000 and speech at 1000 and 3000, the displays are 500 to 3000
        // and 3000 to 6000.
        if (cur != nullptr && !same_segment(prev, cur)) d = cur->start;
        const std::int64_t after_d = add_saturating(d, 1);
        std::int64_t g = 0;
        if (cur != nullptr && !same_segment(next, cur)) {
            g = std::max(cur->end, after_d);
        } else if (i + 1 < n) {
            // Subtitles that start together would leave an empty span; after_d gives the earlier
            // one 1 ms.
            g = std::max(speech[i + 1].start, after_d);
        } else {
            g = std::max(timeline_end_ms, after_d);
        }
        auto* object = subtitles[i].if_object();
        if (object == nullptr) continue;
        // Read before duration_ms is overwritten below, because the source mark depends on whether
        // the input had a usable duration.
        const auto noted = as_rounded_int(object->if_contains("duration_ms"));
        const std::int64_t span = detail::sub_saturating(g, d);
        object->insert_or_assign("speech_start_ms", speech[i].start);
        object->insert_or_assign("speech_end_ms", speech[i].end);
        object->insert_or_assign("display_start_ms", d);
        object->insert_or_assign("start_ms", d);
        object->insert_or_assign("display_end_ms", g);
        object->insert_or_assign("end_ms", g);
        object->insert_or_assign("duration_ms", span >= 2 ? span : 1);
        if (!noted || *noted < 1 || d != speech[i].start || g != speech[i].end) {
            object->insert_or_assign("display_timing_source", "continuous_subtitle_display");
        }
    }
}

void sort_by_target_start_ms(json::Array& items) {
    std::stable_sort(items.begin(), items.end(), [](const json::Value& a, const json::Value& b) {
        return item_int(a, "target_start_ms") < item_int(b, "target_start_ms");
    });
}

// Expects items sorted by target_start_ms, as each gap is measured against the next element.
// Overlaps stay as they are: only an end before the next start is moved, say from 2000 to 2500.
void stretch_material_items_over_timeline(json::Array& items, std::int64_t timeline_end_ms) {
    if (items.empty()) return;
    if (auto* first = items.front().if_object()) {
        const auto start = detail::as_int64(first->if_contains("target_start_ms"));
        // Done before the loop so that the first item's duration is computed from its new start of
        // 0.
        if (start && *start > 0) {
            first->insert_or_assign("target_start_ms", 0);
            first->insert_or_assign("display_start_ms", 0);
            first->insert_or_assign("layout_start_ms", 0);
            first->insert_or_assign("start", 0.0);
        }
    }
    for (std::size_t i = 0; i + 1 < items.size(); ++i) {
        auto* item = items[i].if_object();
        if (item == nullptr) continue;
        const std::int64_t next_start = item_int(items[i + 1], "target_start_ms");
        if (next_start > item_int(items[i], "target_end_ms")) set_item_end(*item, next_start);
        recompute_target_duration(*item);
    }
    auto* last = items.back().if_object();
    if (timeline_end_ms == 0 || last == nullptr) return;
    const auto end = detail::as_int64(last->if_contains("target_end_ms"));
    // The last item is only ever lengthened; an end already past the timeline end is kept.
    if (!end || *end < timeline_end_ms) set_item_end(*last, timeline_end_ms);
    recompute_target_duration(*last);
}

}  // namespace tarvo::generation
