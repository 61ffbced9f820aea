// Subtitles that would not reach the draft: timed from the recognised words
// when the task has no line timeline, and otherwise named in the generator's
// answer, so the agent can tell the user which line is missing.

#include <cmath>

#include "app/fs.h"
#include "app/text.h"
#include "generation/values.h"
#include "generation/video_template.h"

namespace tarvo::generation {

namespace {

using detail::member;

constexpr const char* kNoTime = "没有时间";

// Microseconds of a non-negative number of `unit` milliseconds, as the engine
// rounds them; anything else is no time.
std::optional<std::int64_t> engine_us(const json::Value* value, double ms_per_unit) {
    if (value == nullptr || value->is_bool()) return std::nullopt;
    const auto number = detail::as_number(value);
    if (!number || std::isnan(*number) || *number < 0) return std::nullopt;
    return detail::round_saturating(*number * ms_per_unit * 1000);
}

// `key` when the subtitle has it (whatever it holds), else `fallback`.
const json::Value* first_present(const json::Value& subtitle, std::string_view key, std::string_view fallback) {
    return detail::member_else(subtitle, key, fallback);
}

}  // namespace

std::optional<MsRange> engine_subtitle_span_ms(const json::Value& subtitle) {
    if (!subtitle.is_object() || subtitle_text_of(subtitle).empty()) return std::nullopt;
    auto start = engine_us(first_present(subtitle, "target_start_ms", "start_ms"), 1);
    auto end = engine_us(first_present(subtitle, "target_end_ms", "end_ms"), 1);
    if (!start) start = engine_us(member(subtitle, "start"), 1000);
    if (!end) end = engine_us(member(subtitle, "end"), 1000);
    if (!end && start) {
        if (const auto duration = engine_us(member(subtitle, "duration_ms"), 1)) end = *start + *duration;
    }
    if (!start || !end || *end <= *start) return std::nullopt;
    return MsRange{*start / 1000, *end / 1000};
}

json::Object dropped_line(std::string line_id, std::string text, std::string reason) {
    json::Object o;
    o["line_id"] = std::move(line_id);
    o["reason"] = std::move(reason);
    o["text"] = std::move(text);
    return o;
}

void record_dropped_lines(json::Object& plan, json::Array lines) {
    if (lines.empty()) return;
    auto& list = plan[kDroppedLinesKey];
    if (!list.is_array()) list = json::Array();
    for (auto& line : lines) list.get_array().emplace_back(std::move(line));
}

json::Array take_dropped_subtitles(json::Object& plan) {
    json::Array dropped;
    if (const auto* recorded = plan.if_contains(kDroppedLinesKey); recorded != nullptr && recorded->is_array()) {
        dropped = recorded->get_array();
    }
    plan.erase(kDroppedLinesKey);
    const auto* subtitles = plan.if_contains("subtitles");
    if (subtitles == nullptr || !subtitles->is_array()) return dropped;
    const auto& list = subtitles->get_array();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string text = subtitle_text_of(list[i]);
        if (text.empty() || engine_subtitle_span_ms(list[i])) continue;
        dropped.emplace_back(dropped_line(timeline_line_id(list[i], i), text, kNoTime));
    }
    return dropped;
}

std::optional<json::Array> speech_timed_subtitles(const json::Array& subtitles, const std::filesystem::path& task_dir,
                                                 std::optional<double> media_seconds) {
    const auto speech = read_json_file(task_dir / "speech" / "segments.json");
    const auto* segments = speech ? member(*speech, "segments") : nullptr;
    if (segments == nullptr || !segments->is_array()) return std::nullopt;
    // Each recognised segment stands for a line: its words, and no target
    // times, so a word's source time is its draft time.
    json::Array lines;
    const auto& segment_list = segments->get_array();
    for (std::size_t p = 0; p < segment_list.size(); ++p) {
        const auto* words = member(segment_list[p], "words");
        if (words == nullptr || !words->is_array()) continue;
        json::Array indices;
        for (const auto& word : words->get_array()) {
            if (const auto idx = detail::as_int64(member(word, "idx"))) indices.emplace_back(*idx);
        }
        json::Object line;
        line["line_id"] = timeline_line_id(segment_list[p], p);
        line["word_indices"] = std::move(indices);
        lines.emplace_back(std::move(line));
    }
    json::Object timeline;
    timeline["lines"] = std::move(lines);
    json::Array aligned = build_voiceover_line_timeline(subtitles, json::Value(std::move(timeline)), task_dir,
                                                        media_seconds);
    // The alignment leaves out a subtitle whose named lines have no words;
    // only a list that keeps every subtitle in its place is of use.
    if (aligned.size() != subtitles.size()) return std::nullopt;
    return aligned;
}

void time_subtitles_from_speech(json::Object& plan, const std::filesystem::path& task_dir,
                                std::optional<double> media_seconds) {
    const auto* given = plan.if_contains("subtitles");
    if (given == nullptr || !given->is_array() || given->get_array().empty()) return;
    const json::Array& subtitles = given->get_array();
    bool untimed = false;
    for (const auto& subtitle : subtitles) {
        untimed = untimed || (!subtitle_text_of(subtitle).empty() && !engine_subtitle_span_ms(subtitle));
    }
    if (!untimed) return;
    if (const auto* cut = plan.if_contains("cut_plan"); cut != nullptr && cut->is_object()) return;
    if (const auto* light = plan.if_contains("light_ip_plan"); light != nullptr && light->is_object()) return;
    if (auto aligned = speech_timed_subtitles(subtitles, task_dir, media_seconds)) {
        plan.insert_or_assign("subtitles", std::move(*aligned));
    }
}

}  // namespace tarvo::generation
