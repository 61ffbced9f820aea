// The recognised words of a task laid onto the edited timeline.

#include <algorithm>
#include <unordered_map>

#include "app/fs.h"
#include "app/outside_time.h"
#include "app/text.h"
#include "generation/timing.h"
#include "generation/values.h"

namespace tarvo::generation {

namespace {

// One usable word in source media time. Only words with non-empty trimmed text and start strictly
// before end are ever stored, so later code need not check either again.
struct RecognisedWord {
    std::string text;
    double start = 0;  // seconds
    double end = 0;
};

// A word time: the plain key holds seconds (the document was brought to
// seconds when read), the `_ms` key milliseconds. The plain key wins whenever
// it is present.
std::optional<double> word_time(const json::Value& word, std::string_view plain, std::string_view ms) {
    // A plain key that is present but holds no number gives no time at all; the `_ms` key is not
    // tried as a second chance.
    if (const auto* v = detail::member(word, plain)) return detail::as_number(v);
    if (const auto number = detail::as_number(detail::member(word, ms))) return *number / 1000.0;
    return std::nullopt;
}

// Gathers the usable words of all segments, keyed by idx. An absent or unreadable file, or a
// `segments` that is no array, gives an empty map; a bad segment or word is skipped alone.
std::unordered_map<std::int64_t, RecognisedWord> read_recognised_words(const std::filesystem::path& task_dir,
                                                                       std::optional<double> media_seconds) {
    std::unordered_map<std::int64_t, RecognisedWord> words;
    auto document = read_json_file(task_dir / "speech" / "segments.json");
    if (!document) return words;
    // Must run before any word is read, since word_time takes plain keys as seconds: a `start` of
    // 1500 in a millisecond document has to be 1.5 by then.
    normalize_outside_times(*document, OutsideTimeContext{.media_seconds = media_seconds});
    const auto* segments = detail::member(*document, "segments");
    if (segments == nullptr || !segments->is_array()) return words;
    for (const auto& segment : segments->get_array()) {
        const auto* list = detail::member(segment, "words");
        if (list == nullptr || !list->is_array()) continue;
        for (const auto& word : list->get_array()) {
            const auto idx = detail::as_int64(detail::member(word, "idx"));
            if (!idx) continue;
            const auto text = detail::as_text(detail::member_else(word, "text", "word"));
            const auto trimmed = trim_unicode(text.value_or(""));
            if (trimmed.empty()) continue;
            const double start = word_time(word, "start", "start_ms").value_or(0.0);
            const auto end = word_time(word, "end", "end_ms");
            // A missing start counts as 0 but a missing end drops the word. The negated comparison
            // also rejects NaN.
            if (!end || !(start < *end)) continue;
            // A repeated idx keeps its last usable word; an unusable repeat was skipped above and
            // leaves the earlier one in place.
            words.insert_or_assign(*idx, RecognisedWord{std::string(trimmed), start, *end});
        }
    }
    return words;
}

// A plain seconds member, or the fallback.
double seconds_or(const json::Value& object, std::string_view key, double fallback) {
    return detail::as_number(detail::member(object, key)).value_or(fallback);
}

}  // namespace

// Tries the talking segments in listed order and takes the first that holds t, then falls back to
// stretching the line's whole source range over its target range. Gives nullopt when neither
// yields a usable range.
std::optional<double> map_source_time_to_timeline(const json::Value& line, double t) {
    constexpr double kTolerance = 0.0005;
    if (const auto* segments = detail::member(line, "talking_segments"); segments != nullptr && segments->is_array()) {
        for (const auto& segment : segments->get_array()) {
            const double source_start = seconds_or(segment, "source_start", 0.0);
            const double source_end = seconds_or(segment, "source_end", source_start);
            // Half a millisecond of slack on both sides absorbs rounding: with a segment end of
            // 12, 12.0004 still matches and 12.001 does not. Empty segments, including those
            // without a source_end, never match.
            if (t - kTolerance > source_end || source_start > t + kTolerance || source_start >= source_end) continue;
            const double target_start = seconds_or(segment, "target_start", 0.0);
            double speed = 1.0;
            if (const auto number = detail::as_number(detail::member(segment, "speed"))) {
                // The floor keeps the division below finite: speed 0 becomes 0.1, so one source
                // second takes ten on the timeline.
                speed = std::max(*number, 0.1);
            }
            return target_start + std::max(t - source_start, 0.0) / speed;
        }
    }
    const double source_start = seconds_or(line, "source_start", 0.0);
    const double source_end = seconds_or(line, "source_end", source_start);
    double target_start = source_start;
    // The key is chosen by presence, not by type: a `target_start` of "x" hides a valid `start`,
    // and the source start stays in use.
    if (const auto number = detail::as_number(detail::member_else(line, "target_start", "start"))) {
        target_start = *number;
    }
    const auto end_number = detail::as_number(detail::member_else(line, "target_end", "end"));
    if (!end_number) return std::nullopt;
    const double target_end = *end_number;
    if (!(source_start < source_end) || !(target_start < target_end)) return std::nullopt;
    // The check above rules out a zero divisor. Clamping pins times outside the line to its edges:
    // for source 10 to 20 and target 0 to 5, t = 25 gives 5.
    const double r = std::clamp((t - source_start) / (source_end - source_start), 0.0, 1.0);
    return target_start + (target_end - target_start) * r;
}

// Entries follow the order of lines and their word_indices, not time, and a word listed under two
// lines appears twice, each mapped through its own line.
std::vector<AsrWord> read_asr_word_timeline(const std::filesystem::path& task_dir, const json::Value& line_timeline,
                                            std::optional<double> media_seconds) {
    std::vector<AsrWord> timeline;
    const auto words = read_recognised_words(task_dir, media_seconds);
    if (words.empty()) return timeline;
    const auto* lines = detail::member(line_timeline, "lines");
    if (lines == nullptr || !lines->is_array()) return timeline;
    const auto& line_array = lines->get_array();
    for (std::size_t position = 0; position < line_array.size(); ++position) {
        const auto& line = line_array[position];
        const auto* indices = detail::member(line, "word_indices");
        if (indices == nullptr || !indices->is_array()) continue;
        const std::string line_id = timeline_line_id(line, position);
        std::size_t offset = 0;
        for (const auto& element : indices->get_array()) {
            const auto idx = detail::as_int64(&element);
            if (!idx) continue;
            const auto found = words.find(*idx);
            if (found == words.end()) continue;
            auto chars = matching_chars(found->second.text);
            if (chars.empty()) continue;
            // Without a mapping the source time stands in. Start and end are mapped separately, so
            // they may fall in different segments.
            const double start = map_source_time_to_timeline(line, found->second.start).value_or(found->second.start);
            const double end = map_source_time_to_timeline(line, found->second.end).value_or(found->second.end);
            // Clamping can push both ends onto the same edge; such a word is dropped and takes up
            // no offset.
            if (!(start < end)) continue;
            // Taken before chars is moved into the entry, because the moved-from container can no
            // longer be relied on for its size.
            const std::size_t count = chars.size();
            timeline.push_back(AsrWord{
                .line_id = line_id,
                .idx = *idx,
                .char_offset = offset,
                .chars = std::move(chars),
                .timeline_start_ms = seconds_to_ms(start),
                .timeline_end_ms = seconds_to_ms(end),
                .source_start_ms = seconds_to_ms(found->second.start),
                .source_end_ms = seconds_to_ms(found->second.end),
            });
            offset += count;
        }
    }
    return timeline;
}

// Keeps one start per idx; when several lines list a word, the last entry in timeline order wins.
WordStartMap build_word_start_map(const json::Value& line_timeline, const std::filesystem::path& task_dir,
                                  std::optional<double> media_seconds) {
    WordStartMap map;
    for (const auto& word : read_asr_word_timeline(task_dir, line_timeline, media_seconds)) {
        map.insert_or_assign(word.idx, word.timeline_start_ms);
    }
    return map;
}

}  // namespace tarvo::generation
