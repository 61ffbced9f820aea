#pragma once
// The timing kernel of video-template plans: recognised words laid onto the
// edited timeline, subtitles aligned to them, per-line display times, the
// light IP plan lookups and the small plan readers. Pure functions over
// generic JSON values; none of them fails except where a result type says so.
//
// Times (app/outside_time.h): every document these functions take was
// brought to seconds once when it was read (normalize_outside_times), so a
// plain time member (`start`, `end`, `source_start`, `target_end`, ...) is
// seconds as it stands; a member whose key ends in `_ms` is milliseconds.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::generation {

// ---- Text and time rules shared by the plan assembly ----

// The characters of a text that take part in matching: Unicode alphabetic
// and numeric characters and the CJK ideographs; case is kept.
std::u32string matching_chars(std::string_view text);

// The text without Unicode white space and without "|" and "｜".
std::string compact_text(std::string_view text);

// Seconds × 1000 rounded half away from zero, saturated to int64; NaN is 0.
std::int64_t seconds_to_ms(double seconds);

// The largest `end` in milliseconds over the
// object elements; an element without a numeric end counts 0.
std::int64_t max_line_end_ms(const json::Array& lines);

// `line_id`, else `id`, trimmed; "line_NNN" (position + 1, at least three
// digits) when that is not a non-blank text.
std::string timeline_line_id(const json::Value& line, std::size_t position);

// The trimmed `text`, else the trimmed non-blank texts of `lines` joined.
std::string subtitle_text_of(const json::Value& subtitle);

// {line_id, reason, text}: a line that will not reach the draft, as the
// generator's answer names it.
json::Object dropped_line(std::string line_id, std::string text, std::string reason);

// The trimmed `source_line_id` and the trimmed texts of `source_line_ids`.
std::set<std::string> parent_line_ids_of(const json::Value& subtitle);

// ---- ASR word timeline ----

struct AsrWord {
    std::string line_id;
    std::int64_t idx = 0;
    std::size_t char_offset = 0;  // matching characters of the line's earlier words
    std::u32string chars;         // never empty
    std::int64_t timeline_start_ms = 0;
    std::int64_t timeline_end_ms = 0;
    std::int64_t source_start_ms = 0;
    std::int64_t source_end_ms = 0;
};

// The words of `speech/segments.json` in the task folder that the lines of
// the line timeline list, in line order, with their draft times. The speech
// document's unit is decided against `media_seconds`, the source's length
// when known.
std::vector<AsrWord> read_asr_word_timeline(const std::filesystem::path& task_dir,
                                            const json::Value& line_timeline,
                                            std::optional<double> media_seconds = std::nullopt);

// A source time (seconds, never reinterpreted) on the draft's timeline
// through the line's talking segments, else the line's own ranges.
std::optional<double> map_source_time_to_timeline(const json::Value& line, double source_seconds);

using WordStartMap = std::unordered_map<std::int64_t, std::int64_t>;
WordStartMap build_word_start_map(const json::Value& line_timeline, const std::filesystem::path& task_dir,
                                  std::optional<double> media_seconds = std::nullopt);

// ---- Subtitle alignment ----

// One matching character of the word timeline. `word` indexes the words the
// stream was made from.
struct CharEntry {
    std::uint32_t word = 0;
    std::uint32_t offset = 0;  // place in the line's matching text
    char32_t ch = 0;
};

std::vector<CharEntry> build_char_stream(const std::vector<AsrWord>& words);

struct StreamMatch {
    std::size_t first = 0;
    std::size_t last = 0;  // inclusive
    bool operator==(const StreamMatch&) const = default;
};

// The best fuzzy occurrence of `chars` among stream positions [lo, hi).
std::optional<StreamMatch> find_subtitle_in_char_stream(const std::vector<CharEntry>& stream,
                                                        std::u32string_view chars, std::size_t lo,
                                                        std::size_t hi);

// Re-times every subtitle found among the words (an unplaced one keeps its
// times; one whose parent lines have no words is dropped, and named in
// `dropped` when given). When none is found the list comes back unchanged.
json::Array align_subtitles_to_words(const json::Array& subtitles, const std::vector<AsrWord>& words,
                                     json::Array* dropped = nullptr);

json::Array build_voiceover_line_timeline(const json::Array& subtitles, const json::Value& line_timeline,
                                          const std::filesystem::path& task_dir,
                                          std::optional<double> media_seconds = std::nullopt,
                                          json::Array* dropped = nullptr);

// ---- Short-subtitle parents and appearance realignment ----

// The subtitles whose parent lines still hold their text; a subtitle whose
// parents have all left the timeline is dropped. Fails when a wording changed.
Result<json::Array> check_short_subtitle_parents(const json::Array& subtitles, const json::Array& lines);

void realign_item_appearance(json::Object& item, std::int64_t line_start_ms, std::int64_t line_end_ms,
                             const WordStartMap& word_starts, bool has_source_video);

// ---- Light IP plan ----

struct MsRange {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool operator==(const MsRange&) const = default;
};
using LineRanges = std::unordered_map<std::string, MsRange>;

std::int64_t light_ip_plan_end_ms(const json::Value& plan);

// The span the draft engine gives a subtitle, in milliseconds, read as the
// engine reads it: `target_start_ms`, else `start_ms`, else `start` in
// seconds; the end alike, else the start and `duration_ms`. Nothing when the
// engine would leave the subtitle out (no non-blank text, no time, or an end
// not after its start).
std::optional<MsRange> engine_subtitle_span_ms(const json::Value& subtitle);
LineRanges light_ip_line_ranges(const json::Value& plan);

// ---- Cut plan and line timing ----

Result<std::int64_t> cut_plan_kept_duration_ms(const json::Value& plan);

struct LineTimingRecord {
    std::string line_id;
    std::string text;
    std::int64_t display_start_ms = 0;
    std::int64_t speech_start_ms = 0;
    std::int64_t speech_end_ms = 0;
    std::int64_t display_end_ms = 0;
    bool operator==(const LineTimingRecord&) const = default;
};
using LineTimingRecords = std::unordered_map<std::string, LineTimingRecord>;

std::vector<LineTimingRecord> build_line_timing_records(const json::Array& lines, std::int64_t timeline_end_ms,
                                                        const LineRanges& ranges);
void apply_line_timing(json::Object& target, const LineTimingRecord& record);
void retime_line_layouts_and_subtitles(json::Object& material_plan, const LineTimingRecords& records);

// ---- Plan readers ----

std::optional<std::filesystem::path> task_dir_of_analysis_file(const std::filesystem::path& analysis_file);
std::optional<json::Object> read_line_linked_subtitle_plan(const json::Value& document);
bool has_source_video_file(const json::Value& plan);
bool has_continuous_handwrite_aroll(const json::Value& plan);
std::set<std::string> talking_head_line_ids(const json::Value& plan);
bool material_plan_is_full_cover(const json::Value& material_plan);
void ensure_layout_template_index_file(json::Object& material_plan);

// ---- Continuous display ----

void apply_continuous_subtitle_display(json::Array& subtitles, std::int64_t timeline_end_ms,
                                       const LineRanges& ranges);
void sort_by_target_start_ms(json::Array& items);
void stretch_material_items_over_timeline(json::Array& items, std::int64_t timeline_end_ms);

}  // namespace tarvo::generation
