// The text and time rules that every step of the plan assembly shares.

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "app/text.h"
#include "generation/timing.h"
#include "generation/values.h"

namespace tarvo::generation {

namespace {

bool is_matching_char(char32_t c) {
    // The main block of CJK ideographs and Extension A are accepted by range, without asking the
    // general alphanumeric test.
    if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF)) return true;
    return is_unicode_alphanumeric(c);
}

}  // namespace

std::u32string matching_chars(std::string_view text) {
    std::u32string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Decoding moves pos past the character it read; the loop relies on that to end.
        const char32_t c = decode_utf8(text, pos);
        if (is_matching_char(c)) out.push_back(c);
    }
    return out;
}

std::string compact_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t c = decode_utf8(text, pos);
        if (is_unicode_whitespace(c) || c == U'|' || c == U'｜') continue;
        // Copies the original bytes of the character instead of encoding it again.
        out.append(text.substr(start, pos - start));
    }
    return out;
}


// Halves round away from zero, so 1.0625 s gives 1063 ms; values too large for the type stop at
// its limits, and NaN gives 0.
std::int64_t seconds_to_ms(double seconds) { return detail::round_saturating(seconds * 1000.0); }

std::int64_t max_line_end_ms(const json::Array& lines) {
    std::int64_t best = 0;
    bool any = false;
    for (const auto& line : lines) {
        if (!line.is_object()) continue;
        std::int64_t end = 0;
        if (const auto* v = detail::member(line, "end")) {
            if (const auto seconds = detail::as_number(v)) end = seconds_to_ms(*seconds);
        }
        // The first object sets the result even when its end is negative: a lone end of -2 gives
        // -2000, not 0. Objects without a numeric end count as 0.
        best = any ? std::max(best, end) : end;
        any = true;
    }
    return best;
}

std::string timeline_line_id(const json::Value& line, std::size_t position) {
    // "id" is consulted only when "line_id" is absent; a blank or non-text "line_id" leads
    // straight to the numbered name.
    if (const auto text = detail::as_text(detail::member_else(line, "line_id", "id"))) {
        const auto trimmed = trim_unicode(*text);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    char buffer[32];
    // Positions count from 0 and names from 1, with at least three digits: position 4 gives
    // line_005, position 1233 gives line_1234.
    std::snprintf(buffer, sizeof buffer, "line_%03zu", position + 1);
    return buffer;
}

std::string subtitle_text_of(const json::Value& subtitle) {
    if (const auto text = detail::as_text(detail::member(subtitle, "text"))) {
        const auto trimmed = trim_unicode(*text);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    // Pieces are joined without a separator, so " 你好 " and "世界" become 你好世界.
    std::string out;
    if (const auto* lines = detail::member(subtitle, "lines"); lines != nullptr && lines->is_array()) {
        for (const auto& element : lines->get_array()) {
            if (const auto text = detail::as_text(&element)) out.append(trim_unicode(*text));
        }
    }
    return out;
}

std::set<std::string> parent_line_ids_of(const json::Value& subtitle) {
    // The set removes duplicates across both keys and returns the ids sorted, not in input order.
    std::set<std::string> ids;
    if (const auto text = detail::as_text(detail::member(subtitle, "source_line_id"))) {
        const auto trimmed = trim_unicode(*text);
        if (!trimmed.empty()) ids.emplace(trimmed);
    }
    if (const auto* list = detail::member(subtitle, "source_line_ids"); list != nullptr && list->is_array()) {
        for (const auto& element : list->get_array()) {
            if (const auto text = detail::as_text(&element)) {
                const auto trimmed = trim_unicode(*text);
                if (!trimmed.empty()) ids.emplace(trimmed);
            }
        }
    }
    return ids;
}

}  // namespace tarvo::generation
