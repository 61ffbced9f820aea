/*
 * Reads times, line ids, word indices and displayed text out of review lines, plans and speech
 * documents held as JSON. The functions keep no state, and input of the wrong shape gives an empty
 * or fallback result. Overrides hang on one shared rule: index_key turns a word's integer idx into
 * the string key of its replacement, and words_text and line_word_text_overrides both look words
 * up by it. For the media length the plan comes first, and known_media_seconds, the one function
 * here that reads a file, turns to the peaks document when the plan gives none.
 */
#include "workbench/lines.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/outside_time.h"
#include "app/text.h"
#include "workbench/edit_times.h"
#include "workbench/registry.h"

namespace tarvo::workbench {

namespace {

// Gives "7" for an idx of 7 and "-4" for -4, and an empty key for a word without an integer idx,
// 12.0 included. The callers differ on the empty key: words_text looks it up like the rest,
// line_word_text_overrides skips the word.
std::string index_key(const json::Value& word) {
    if (!word.is_object()) return {};
    const auto* idx = word.as_object().if_contains("idx");
    if (idx == nullptr) return {};
    if (idx->is_int64()) return std::to_string(idx->as_int64());
    if (idx->is_uint64()) return std::to_string(idx->as_uint64());
    return {};
}

}  // namespace

std::optional<double> plan_media_seconds(const json::Value& plan) {
    std::optional<double> longest;
    // Lengths that are missing, not finite, zero or negative stay out; an infinity would beat
    // every real length.
    auto raise = [&](std::optional<double> v) {
        if (v && std::isfinite(*v) && *v > 0 && (!longest || *v > *longest)) longest = v;
    };
    for (const char* key : {"source_video", "source_audio"}) {
        if (const auto* media = json::member(plan, key)) {
            raise(seconds_value(json::member(*media, "duration")));
            // Read even when duration is there, and the longer one wins: 12.5 beside a duration_ms
            // of 13000 gives 13.
            if (const auto ms = seconds_value(json::member(*media, "duration_ms"))) raise(*ms / 1000);
        }
    }
    return longest;
}

std::optional<double> known_media_seconds(const json::Value& plan, const std::filesystem::path& task_dir) {
    if (auto from_plan = plan_media_seconds(plan)) return from_plan;
    // speech_peaks_document writes this duration as the sample count over the sample rate, so it
    // is measured from the decoded audio.
    const auto peaks = try_read_json_file(task_dir / "speech" / "peaks.json");
    if (!peaks) return std::nullopt;
    const auto measured = seconds_value(json::member(*peaks, "duration"));
    // A decode without samples stores 0, which counts here as not known.
    if (measured && std::isfinite(*measured) && *measured > 0) return measured;
    return std::nullopt;
}

// An earlier save is recognised by having no time unit mark but all three of schema_version,
// updated_at and timeline_revision; lacking one of them clears the flag. No time is converted
// here, the context just carries the flag and the media length.
OutsideTimeContext saved_file_times(const json::Value& document, std::optional<double> media_seconds) {
    const bool earlier_save = json::member(document, kTimeUnitKey) == nullptr &&
                              json::member(document, "schema_version") != nullptr &&
                              json::member(document, "updated_at") != nullptr &&
                              json::member(document, "timeline_revision") != nullptr;
    return OutsideTimeContext{.media_seconds = media_seconds, .old_own_file = earlier_save};
}

std::optional<std::pair<double, double>> words_time_span(const json::Value* words, bool empty_words_count) {
    if (words == nullptr || !words->is_array()) return std::nullopt;
    std::optional<std::pair<double, double>> span;
    for (const auto& word : words->as_array()) {
        const double start = time_seconds(word, "start", "start_ms");
        const double end = time_seconds(word, "end", "end_ms");
        // A word from 4 to 4 passes with empty_words_count and is skipped without it; one from 5
        // to 1 is skipped either way.
        if (empty_words_count ? start > end : !(start < end)) continue;
        if (!span) {
            // Seeded from the first word that counts and not from zero, which would pull each
            // line's start to 0.
            span = std::pair{start, end};
        } else {
            span->first = std::min(span->first, start);
            span->second = std::max(span->second, end);
        }
    }
    return span;
}

// The pointer leads into object, so it is good only while that value lives unchanged.
const json::Value* member_or(const json::Value& object, std::string_view key, std::string_view fallback_key) {
    if (!object.is_object()) return nullptr;
    const auto& o = object.as_object();
    if (const auto* v = o.if_contains(key)) return v;
    return o.if_contains(fallback_key);
}

std::optional<std::int64_t> integer_index(const json::Value& value) {
    if (value.is_int64()) return value.as_int64();
    // The bound is tested before the cast, so a larger value gives nothing instead of turning into
    // a negative index.
    if (value.is_uint64() && value.as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<std::int64_t>(value.as_uint64());
    }
    return std::nullopt;
}

std::string review_line_id(const json::Value& line, std::size_t position) {
    if (line.is_object()) {
        const auto& o = line.as_object();
        const json::Value* id = o.if_contains("line_id");
        // A line_id that is present hides id even when it is unusable: {"line_id": 5, "id": "a"}
        // at position 2 becomes "line_003".
        if (id == nullptr) id = o.if_contains("id");
        if (id != nullptr && id->is_string()) {
            const std::string_view trimmed = trim_unicode(std::string_view(id->as_string()));
            if (!trimmed.empty()) return std::string(trimmed);
        }
    }
    std::uint64_t number = static_cast<std::uint64_t>(position) + 1;
    if (line.is_object()) {
        if (const auto* index = line.as_object().if_contains("index")) {
            // A stored index is used without adding 1, so index 0 gives "line_000". A negative one
            // or a double such as 2.0 leaves the number made from the position.
            if (auto i = integer_index(*index); i && *i >= 0) number = static_cast<std::uint64_t>(*i);
            else if (index->is_uint64()) number = index->as_uint64();
        }
    }
    // "line_", at most 20 digits and the closing NUL take 26 bytes. The width of three pads but
    // does not cut: 1000 gives "line_1000".
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "line_%03llu", static_cast<unsigned long long>(number));
    return buffer;
}

// Keeps the order and the duplicates of the words. Skipped words leave no gap, so a place in the
// result need not be the same place in words.
std::vector<std::int64_t> line_word_indices(const json::Value& line) {
    std::vector<std::int64_t> out;
    if (!line.is_object()) return out;
    const auto* words = line.as_object().if_contains("words");
    if (words == nullptr || !words->is_array()) return out;
    for (const auto& word : words->as_array()) {
        if (!word.is_object()) continue;
        const auto* idx = word.as_object().if_contains("idx");
        if (idx == nullptr) continue;
        if (auto i = integer_index(*idx)) out.push_back(*i);
    }
    return out;
}

namespace {

bool has_whitespace(std::string_view text) {
    // decode_utf8 moves pos past the character it reads, which is why the loop has no step of its
    // own.
    for (std::size_t pos = 0; pos < text.size();) {
        if (is_unicode_whitespace(decode_utf8(text, pos))) return true;
    }
    return false;
}

}  // namespace

std::string words_text(const json::Array& words, const json::Object& overrides, std::string_view spelled) {
    // The recognised text says whether its words stand apart: a space goes
    // between two words wherever the text has white space between them (a
    // word it does not hold follows a space when the text has any).
    const bool spaced = has_whitespace(spelled);
    std::string out;
    // Marks how far spelled has been matched. For "hello world", "hello" is found at 0 and moves
    // it to 5; "world" is found at 6, and the space in between sets the two apart.
    std::size_t cursor = 0;
    for (const auto& word : words) {
        const auto* text = member_or(word, "text", "word");
        const std::string_view own = text != nullptr && text->is_string() ? std::string_view(text->as_string()) : "";
        bool apart = spaced;
        if (spaced && !own.empty()) {
            const std::size_t found = spelled.find(own, cursor);
            // The recognised word is searched for, not its override, since spelled holds the
            // former. A word that is not found leaves the cursor alone, so later words can still
            // match.
            if (found != std::string_view::npos) {
                apart = has_whitespace(spelled.substr(cursor, found - cursor));
                cursor = found + own.size();
            }
        }
        std::string_view piece = own;
        const std::string key = index_key(word);
        if (const auto* replaced = overrides.if_contains(key); replaced != nullptr && replaced->is_string()) {
            piece = std::string_view(replaced->as_string());
        }
        // An override of "" removes the word from the text, though the cursor has already moved
        // past it.
        if (piece.empty()) continue;
        // A piece that brings its own space, such as an override of " there", gets no second one.
        if (apart && !out.empty() && !has_whitespace(out.substr(out.size() - 1)) && !has_whitespace(piece.substr(0, 1))) {
            out += ' ';
        }
        out += piece;
    }
    return out;
}

// Narrows the overrides to those of this run of words. Values are copied whatever their type,
// whereas words_text applies strings alone.
std::map<std::string, json::Value> line_word_text_overrides(const json::Array& words, const json::Object& overrides) {
    std::map<std::string, json::Value> out;
    for (const auto& word : words) {
        const std::string key = index_key(word);
        if (key.empty()) continue;
        if (const auto* value = overrides.if_contains(key)) out[key] = *value;
    }
    return out;
}

double latest_speech_end(const json::Value& document) {
    // Iterative, so a deep document cannot exhaust the stack.
    double latest = 0;
    std::vector<const json::Value*> pending{&document};
    while (!pending.empty()) {
        const json::Value* v = pending.back();
        pending.pop_back();
        if (v->is_array()) {
            for (const auto& e : v->as_array()) pending.push_back(&e);
        } else if (v->is_object()) {
            // Any object may carry an end, not just words: a segment ending at 3.5 with a word
            // ending at 4200 ms gives 4.2. An end that is no number reads as 0 and cannot raise
            // the result.
            const double seconds = time_seconds(*v, "end", "end_ms");
            if (seconds > latest) latest = seconds;
            for (const auto& member : v->as_object()) pending.push_back(&member.value());
        }
    }
    return latest;
}

}  // namespace tarvo::workbench
