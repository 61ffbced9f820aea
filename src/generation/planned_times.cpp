// The agent's plan speaks of the source as recorded; a workbench save cuts
// it. These helpers find where a planned time went: the kept line it falls
// in and its place on the edited timeline.

#include <algorithm>
#include <cmath>

#include "app/text.h"
#include "generation/values.h"
#include "generation/video_template.h"

namespace tarvo::generation {

namespace {

using detail::member;

// Gives nothing for a missing, non-numeric or non-finite value. Infinity and NaN have to be
// stopped here, as they have no whole millisecond to round to.
std::optional<std::int64_t> ms_of_seconds(const json::Value* value) {
    const auto number = detail::as_number(value);
    if (!number || !std::isfinite(*number)) return std::nullopt;
    return seconds_to_ms(*number);
}

// The millisecond member wins when it holds a finite number, rounded to a whole one: 1500.4 gives
// 1500. Otherwise, also when it is a boolean, the seconds member is read.
std::optional<std::int64_t> ms_member(const json::Value& object, std::string_view ms_key, std::string_view seconds_key) {
    if (const auto* value = member(object, ms_key); value != nullptr && !value->is_bool()) {
        if (const auto number = detail::as_number(value); number && std::isfinite(*number)) {
            return static_cast<std::int64_t>(std::llround(*number));
        }
    }
    return ms_of_seconds(member(object, seconds_key));
}

// The end is not part of the range, so with lines at 0-1000 and 1000-2000 the time 1000 belongs to
// the second one only.
bool holds(const MsRange& range, std::int64_t at) { return range.start <= at && at < range.end; }

std::vector<TalkingPiece> talking_pieces(const json::Value& line) {
    std::vector<TalkingPiece> pieces;
    const auto* segments = member(line, "talking_segments");
    if (segments == nullptr || !segments->is_array()) return pieces;
    for (const auto& segment : segments->get_array()) {
        const auto start = ms_of_seconds(member(segment, "source_start"));
        const auto end = ms_of_seconds(member(segment, "source_end"));
        const auto target = ms_of_seconds(member(segment, "target_start"));
        // A piece without all three times, or with no length, is left out. The rest keep the order
        // of the document, and edited_time relies on that being the order of the source.
        if (!start || !end || !target || *start >= *end) continue;
        const double speed = detail::as_number(member(segment, "speed")).value_or(1.0);
        // A missing, non-finite or very small speed becomes 1.0, so edited_time can divide by it
        // without a check for zero.
        pieces.push_back({{*start, *end}, *target, std::isfinite(speed) && speed >= 0.1 ? speed : 1.0});
    }
    return pieces;
}

}  // namespace

std::vector<SourceLine> source_lines_of(const json::Array& timeline_lines) {
    std::vector<SourceLine> lines;
    for (std::size_t p = 0; p < timeline_lines.size(); ++p) {
        const auto& line = timeline_lines[p];
        // Skipped lines still count in p, so the id made from a line's position does not shift
        // when a blank line stands before it.
        if (!line.is_object() || is_blank(detail::as_text(member(line, "text")).value_or(""))) continue;
        const auto start = ms_of_seconds(member(line, "start"));
        const auto end = ms_of_seconds(member(line, "end"));
        if (!start || !end || *start >= *end) continue;
        // A timeline without source times is the source itself.
        const auto source_start = ms_of_seconds(member(line, "source_start"));
        const auto source_end = ms_of_seconds(member(line, "source_end"));
        const bool has_source = source_start && source_end && *source_start < *source_end;
        lines.push_back({timeline_line_id(line, p),
                         has_source ? MsRange{*source_start, *source_end} : MsRange{*start, *end},
                         {*start, *end},
                         talking_pieces(line)});
    }
    return lines;
}

const SourceLine* line_holding(const std::vector<SourceLine>& lines, MsRange planned) {
    // The start is tried on all lines before the middle is. A plan of 900-1500 whose start was cut
    // away is still found through 1200 if a line holds that. The result points into lines and is
    // good only as long as that vector is unchanged.
    for (const std::int64_t at : {planned.start, planned.start + (planned.end - planned.start) / 2}) {
        for (const auto& line : lines) {
            if (holds(line.source, at)) return &line;
        }
    }
    return nullptr;
}

std::int64_t edited_time(const SourceLine& line, std::int64_t source_ms) {
    const std::int64_t at = std::clamp(source_ms, line.source.start, line.source.end);
    std::int64_t edited = line.target.start + (at - line.source.start);
    if (!line.pieces.empty()) {
        // A deleted word inside the line: a time in it goes to the next kept piece.
        edited = line.target.end;
        // Take pieces 1000-2000 placed at 0 and 3000-4000 placed at 1000. The time 2500 lies
        // between them and goes to 1000; 3500 gives 1500 at speed 1 and 1250 at speed 2. A time
        // behind the last piece keeps the line's end set above.
        for (const auto& piece : line.pieces) {
            if (at < piece.source.start) {
                edited = piece.target_start;
                break;
            }
            // Here the end does belong to the piece, so a time right at a cut stays at the end of
            // what was kept before it.
            if (at <= piece.source.end) {
                edited = piece.target_start +
                         static_cast<std::int64_t>(std::llround(static_cast<double>(at - piece.source.start) / piece.speed));
                break;
            }
        }
    }
    // Rounding, speed or odd piece times cannot carry the result out of the line's own place on
    // the timeline.
    return std::clamp(edited, line.target.start, line.target.end);
}

std::optional<MsRange> planned_item_span(const json::Value& item) {
    const auto start = ms_member(item, "target_start_ms", "target_start");
    const auto end = ms_member(item, "target_end_ms", "target_end");
    if (!start || !end || *start < 0 || *start >= *end) return std::nullopt;
    return MsRange{*start, *end};
}

std::vector<std::optional<MsRange>> planned_subtitle_spans(const json::Array& subtitles,
                                                           const std::optional<std::filesystem::path>& task_dir,
                                                           std::optional<double> media_seconds) {
    std::vector<std::optional<MsRange>> spans;
    bool untimed = false;
    for (const auto& subtitle : subtitles) {
        spans.push_back(engine_subtitle_span_ms(subtitle));
        // A subtitle without text does not count as untimed, so it alone does not cause the speech
        // lookup below.
        untimed = untimed || (!spans.back() && !subtitle_text_of(subtitle).empty());
    }
    if (!untimed || !task_dir) return spans;
    const auto timed = speech_timed_subtitles(subtitles, *task_dir, media_seconds);
    if (!timed) return spans;
    // The timed list is read by the same index, so it must have an entry for each subtitle in the
    // same order. Only gaps are filled; a subtitle's own times stay.
    for (std::size_t i = 0; i < spans.size(); ++i) {
        if (!spans[i]) spans[i] = engine_subtitle_span_ms((*timed)[i]);
    }
    return spans;
}

void record_plan_warning(json::Object& plan, std::string warning) {
    auto& list = plan[kPlanWarningsKey];
    // A missing member, or one that holds something other than a list, starts as an empty list
    // here.
    if (!list.is_array()) list = json::Array();
    list.get_array().emplace_back(std::move(warning));
}

json::Array take_plan_warnings(json::Object& plan) {
    json::Array warnings;
    if (const auto* recorded = plan.if_contains(kPlanWarningsKey); recorded != nullptr && recorded->is_array()) {
        for (const auto& warning : recorded->get_array()) {
            if (warning.is_string()) warnings.push_back(warning);
        }
    }
    // Erased whatever it held, so a second call returns nothing. The texts were copied out before,
    // as they live in the plan.
    plan.erase(kPlanWarningsKey);
    return warnings;
}

}  // namespace tarvo::generation
