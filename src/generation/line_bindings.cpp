// Entries bound to voice-over lines: short subtitles checked against the
// current wording of their parent lines, and the appearance of a line's
// later material segments set from the word start map.

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "generation/timing.h"
#include "generation/values.h"

namespace tarvo::generation {

namespace {

// The ids as a set literal: {"a", "b"}, quotes and backslashes escaped,
// control characters written as escapes.
std::string quoted_id_set(const std::set<std::string>& ids) {
    // The set is already sorted, so the same parents give the same message whatever order the
    // subtitle listed them in.
    std::string out = "{";
    bool first = true;
    for (const auto& id : ids) {
        if (!first) out += ", ";
        first = false;
        out += '"';
        // Read as unsigned, the bytes of UTF-8 text stay at 0x80 or above and are copied as they
        // are. As signed values they could be negative and would be taken for control characters.
        for (const unsigned char c : id) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\0': out += "\\0"; break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        char buffer[16];
                        std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
                        out += buffer;
                    } else {
                        out += static_cast<char>(c);
                    }
            }
        }
        out += '"';
    }
    out += "}";
    return out;
}

}  // namespace

// Keeps a subtitle whose text still occurs in its parents' joined text, drops one whose parents
// are all gone, and fails as a whole on the first mismatch. Subtitles without parents pass
// unchecked.
Result<json::Array> check_short_subtitle_parents(const json::Array& subtitles, const json::Array& lines) {
    // Each line's id and matching text once, so a long timeline is not walked
    // again for every subtitle.
    std::unordered_map<std::string, std::vector<std::size_t>> positions_of;
    std::vector<std::u32string> line_chars;
    line_chars.reserve(lines.size());
    for (std::size_t p = 0; p < lines.size(); ++p) {
        // An id maps to a list because several lines may share it, and all of them count as
        // parents.
        positions_of[timeline_line_id(lines[p], p)].push_back(p);
        line_chars.push_back(matching_chars(detail::as_text(detail::member(lines[p], "text")).value_or("")));
    }

    json::Array kept;
    std::vector<std::size_t> positions;
    for (const auto& subtitle : subtitles) {
        const auto parents = parent_line_ids_of(subtitle);
        if (parents.empty()) {
            kept.push_back(subtitle);
            continue;
        }
        positions.clear();
        for (const auto& parent : parents) {
            if (auto it = positions_of.find(parent); it != positions_of.end()) {
                positions.insert(positions.end(), it->second.begin(), it->second.end());
            }
        }
        if (positions.empty()) continue;  // its lines have left the timeline
        // The parents' texts in timeline order.
        std::sort(positions.begin(), positions.end());
        std::u32string parent_text;
        for (const std::size_t p : positions) parent_text += line_chars[p];
        const auto own = matching_chars(subtitle_text_of(subtitle));
        // Lines "今天" and "天气" join to "今天天气", so a subtitle may run across the line break. One
        // with no matching characters, such as "！？", has nothing to compare and passes.
        if (!own.empty() && parent_text.find(own) == std::u32string::npos) {
            return std::unexpected("口播正文已删改，短字幕与当前 Tab1 不一致（父句 " + quoted_id_set(parents) +
                                   "）；请重新分析字幕后再生成");
        }
        kept.push_back(subtitle);
    }
    return kept;
}

// Only items with an integer segment_count of 2 or more are changed. The end is always the line's
// end; only the start depends on the segment.
void realign_item_appearance(json::Object& item, std::int64_t line_start_ms, std::int64_t line_end_ms,
                             const WordStartMap& word_starts, bool has_source_video) {
    const auto count = detail::as_int64(item.if_contains("segment_count"));
    if (!count || *count < 2) return;
    const auto index = detail::as_int64(item.if_contains("segment_index"));
    const bool first_segment = !index || *index < 2;
    std::int64_t appearance = line_start_ms;
    // A first segment without a source video starts with the line and needs no word, so a bad word
    // number does no harm there.
    if (!first_segment || has_source_video) {
        const auto word = detail::as_int64(item.if_contains("source_word_start_idx"));
        const auto found = word ? word_starts.find(*word) : word_starts.end();
        if (found == word_starts.end()) {
            // Both old times go, so that none is left beside a marker saying the item still has to
            // be realigned.
            item.erase("appearance_start_ms");
            item.erase("appearance_end_ms");
            item.insert_or_assign("timing_source", "workbench_realign_required");
            return;
        }
        appearance = found->second;
    }
    // For a line from 12000 to 15000, a word at 11800 moves to 12000 and one at 15000 to 14999,
    // which leaves one millisecond to show. The upper limit is applied last, so it wins when the
    // line is empty.
    appearance = std::min(std::max(appearance, line_start_ms), detail::sub_saturating(line_end_ms, 1));
    item.insert_or_assign("appearance_start_ms", appearance);
    item.insert_or_assign("appearance_end_ms", line_end_ms);
    item.insert_or_assign("timing_source", "word_alignment");
}

}  // namespace tarvo::generation
