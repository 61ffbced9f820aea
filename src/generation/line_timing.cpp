// The kept length of a cut plan and the per-line display times.

#include <cmath>

#include "app/text.h"
#include "generation/timing.h"
#include "generation/values.h"

namespace tarvo::generation {

namespace {

// For values of the wrong type, values that are not finite and ranges lacking a bound;
// kInvalidKeepRange is for proper numbers that form no usable range.
constexpr const char* kInvalidCut = "剪辑区间或播放速度无效，请重新保存 Tab1";
constexpr const char* kInvalidKeepRange = "剪辑保留区间或速度无效，请重新保存 Tab1";
constexpr const char* kSpeedNotPositive = "剪辑播放速度必须大于零";

// A present member must be a finite number; absent is fine.
Result<std::optional<double>> finite_member(const json::Value* value) {
    if (value == nullptr) return std::optional<double>();
    const auto number = detail::as_number(value);
    if (!number || !std::isfinite(*number)) return std::unexpected(kInvalidCut);
    return number;
}

// The first key present decides, even when its value is unusable: a null playback_speed beside a
// playbackSpeed of 2 is refused and does not fall through to the 2. With no key at all the speed
// is 1.0, so a returned speed is above zero and can be divided by.
Result<double> cut_speed(const json::Object& cut) {
    const json::Value* speed = cut.if_contains("playback_speed");
    if (speed == nullptr) speed = cut.if_contains("playbackSpeed");
    if (speed == nullptr) {
        if (const auto* options = cut.if_contains("cut_options")) {
            speed = detail::member_else(*options, "playback_speed", "playbackSpeed");
        }
    }
    const auto value = TRY(finite_member(speed));
    if (value && *value <= 0) return std::unexpected(kSpeedNotPositive);
    return value.value_or(1.0);
}

// The range's own speed replaces the cut's speed and is not multiplied with it: 20 to 30 at speed
// 2 gives 5 seconds, whatever the cut says.
Result<double> keep_range_seconds(const json::Value& range, double cut_speed) {
    if (!range.is_object()) return std::unexpected(kInvalidCut);
    const auto* start_value = detail::member_else(range, "source_start", "start");
    const auto* end_value = detail::member_else(range, "source_end", "end");
    // finite_member accepts an absent value, so both bounds must be known to exist before they are
    // dereferenced below.
    if (start_value == nullptr || end_value == nullptr) return std::unexpected(kInvalidCut);
    const auto start = TRY(finite_member(start_value));
    const auto end = TRY(finite_member(end_value));
    const auto speed = TRY(finite_member(detail::member(range, "speed")));
    const double range_speed = speed.value_or(cut_speed);
    if (*start < 0 || *start >= *end || range_speed <= 0) return std::unexpected(kInvalidKeepRange);
    return (*end - *start) / range_speed;
}

// Segments are compared by their bounds, not by identity, as each line has its own entry in the
// map. A missing segment equals nothing, so a line without a neighbour counts as the edge of its
// segment.
bool same_segment(const MsRange* a, const MsRange* b) { return a != nullptr && b != nullptr && *a == *b; }

const MsRange* segment_of(const LineRanges& ranges, const std::string& line_id) {
    const auto it = ranges.find(line_id);
    return it == ranges.end() ? nullptr : &it->second;
}

}  // namespace

// No cut plan means 0, not an error. The speed is checked before the ranges are looked at, so a
// speed of 0 is refused even with an empty keep_ranges.
Result<std::int64_t> cut_plan_kept_duration_ms(const json::Value& plan) {
    const auto* cut_value = detail::member(plan, "cut_plan");
    if (cut_value == nullptr || !cut_value->is_object()) return 0;
    const auto& cut = cut_value->get_object();
    const double speed = TRY(cut_speed(cut));
    double seconds = 0;
    // An array decides alone: an empty one gives 0 and total_keep_duration is not read.
    if (const auto* ranges = cut.if_contains("keep_ranges"); ranges != nullptr && ranges->is_array()) {
        for (const auto& range : ranges->get_array()) {
            const double kept = TRY(keep_range_seconds(range, speed));
            seconds += kept;
        }
    } else {
        const auto total = TRY(finite_member(cut.if_contains("total_keep_duration")));
        // The total is a length before the speed is applied: 12.3456 at speed 2 is 6.1728 seconds,
        // returned as 6173 ms.
        seconds = total.value_or(0.0) / speed;
    }
    return seconds_to_ms(seconds);
}

// Works in two passes, because a line's display end depends on the speech start of the next usable
// line, which is known only once the unusable ones are gone.
std::vector<LineTimingRecord> build_line_timing_records(const json::Array& lines, std::int64_t timeline_end_ms,
                                                        const LineRanges& ranges) {
    std::vector<LineTimingRecord> records;
    // The position counts skipped lines too, so an id made from it does not shift when an earlier
    // line is dropped: the second entry stays line_002.
    for (std::size_t p = 0; p < lines.size(); ++p) {
        const auto& line = lines[p];
        if (!line.is_object()) continue;
        const auto text = trim_unicode(detail::as_text(detail::member(line, "text")).value_or(""));
        if (text.empty()) continue;
        const double start = detail::as_number(detail::member(line, "start")).value_or(0.0);
        // A line without an end gets its start as end and is dropped by the next check.
        const double end = detail::as_number(detail::member(line, "end")).value_or(start);
        if (!(start < end)) continue;
        const std::int64_t start_ms = seconds_to_ms(start);
        const std::int64_t end_ms = seconds_to_ms(end);
        records.push_back(LineTimingRecord{timeline_line_id(line, p), std::string(text), start_ms, start_ms, end_ms,
                                           end_ms});
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        auto& record = records[i];
        const MsRange* cur = segment_of(ranges, record.line_id);
        const MsRange* prev = i > 0 ? segment_of(ranges, records[i - 1].line_id) : nullptr;
        const bool has_next = i + 1 < records.size();
        const MsRange* next = has_next ? segment_of(ranges, records[i + 1].line_id) : nullptr;
        // Only the first line of a segment is pulled to the segment's start; later ones begin with
        // their own speech. In a segment of 1000 to 9000 with speech at 2000, 4000 and 6000, the
        // display starts are 1000, 4000 and 6000.
        if (cur != nullptr && !same_segment(prev, cur)) record.display_start_ms = cur->start;
        std::int64_t candidate = record.speech_end_ms;
        // The last line of a segment holds until the segment ends, even if the next line begins
        // earlier or later.
        if (cur != nullptr && !same_segment(next, cur)) {
            candidate = cur->end;
        } else if (has_next) {
            // Holding until the next speech leaves no gap, and the maximum keeps a line that
            // overlaps the next one on screen until its own speech ends.
            candidate = std::max(record.speech_end_ms, records[i + 1].speech_start_ms);
        } else if (timeline_end_ms != 0) {
            candidate = std::max(record.speech_end_ms, timeline_end_ms);
        }
        // The end stays after the start, by at least 1 ms; the saturating addition keeps a start
        // near the integer limit from overflowing.
        record.display_end_ms = std::max(candidate, detail::add_saturating(record.display_start_ms, 1));
    }
    return records;
}

// Keys already in the target are overwritten and unrelated ones stay. Only start and end are in
// seconds; the other times are whole milliseconds.
void apply_line_timing(json::Object& target, const LineTimingRecord& record) {
    const std::int64_t s = record.display_start_ms;
    const std::int64_t e = record.display_end_ms;
    const std::int64_t span = detail::sub_saturating(e, s);
    target.insert_or_assign("target_start_ms", s);
    target.insert_or_assign("target_end_ms", e);
    target.insert_or_assign("target_duration_ms", span >= 2 ? span : 1);
    target.insert_or_assign("start", static_cast<double>(s) / 1000.0);
    target.insert_or_assign("end", static_cast<double>(e) / 1000.0);
    target.insert_or_assign("layout_start_ms", s);
    target.insert_or_assign("layout_end_ms", e);
    target.insert_or_assign("speech_start_ms", record.speech_start_ms);
    target.insert_or_assign("speech_end_ms", record.speech_end_ms);
    target.insert_or_assign("display_start_ms", s);
    target.insert_or_assign("display_end_ms", e);
}

// A member that is no array is left as it is; in an array, entries that are no object or name no
// known line are dropped.
void retime_line_layouts_and_subtitles(json::Object& material_plan, const LineTimingRecords& records) {
    for (const bool subtitles : {false, true}) {
        auto* member = material_plan.if_contains(subtitles ? "line_subtitles" : "line_layouts");
        if (member == nullptr || !member->is_array()) continue;
        json::Array kept;
        for (auto& entry : member->get_array()) {
            auto* object = entry.if_object();
            if (object == nullptr) continue;
            // source_line_id wins whenever it is present, so a blank one drops the entry even if
            // line_id names a known line.
            const auto reference = detail::as_text(detail::member_else(entry, "source_line_id", "line_id"));
            if (!reference) continue;
            const std::string id(trim_unicode(*reference));
            if (id.empty()) continue;
            const auto record = records.find(id);
            if (record == records.end()) continue;
            object->insert_or_assign("line_id", id);
            if (subtitles) {
                object->insert_or_assign("source_line_id", id);
                object->insert_or_assign("source_text", record->second.text);
            }
            apply_line_timing(*object, record->second);
            // The move comes last because object points into entry.
            kept.push_back(std::move(entry));
        }
        *member = std::move(kept);
    }
}

}  // namespace tarvo::generation
