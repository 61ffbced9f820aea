// Subtitle lines rebuilt from the workbench's line timeline, when no subtitle
// plan is bound to the lines: each timeline line becomes one subtitle and
// borrows the short pieces of the plan subtitle it matches.

#include <algorithm>
#include <deque>
#include <map>

#include "app/paths.h"
#include "app/text.h"
#include "generation/values.h"
#include "generation/video_template.h"

namespace tarvo::generation {

namespace {

using detail::member;

// Turns timeline lines into the plan's new subtitles: wording and times come from the line, style,
// highlights and short pieces from the old subtitle it is paired with.
// build_timeline_subtitle_lines indexes the old subtitles by id and by compact text, walks the
// lines once, and has line_pieces decide how each text is split. The same pass fills a lookup that
// the material alignment reads, so the old `subtitles` stay in the plan until that has succeeded.
// Lines with an invalid match or time, and choices left without a line, are recorded on the plan.
std::vector<std::string> pieces_of(const json::Value& subtitle) {
    std::vector<std::string> pieces;
    const auto* lines = member(subtitle, "lines");
    if (lines == nullptr || !lines->is_array()) return pieces;
    for (const auto& line : lines->get_array()) {
        const auto text = detail::as_text(&line);
        if (!text) continue;
        const auto trimmed = trim_unicode(*text);
        if (!trimmed.empty()) pieces.emplace_back(trimmed);
    }
    return pieces;
}

// Cuts are made on code points, because slicing the UTF-8 bytes could split a Chinese character,
// which takes several bytes.
std::u32string code_points(std::string_view text) {
    std::u32string out;
    for (std::size_t pos = 0; pos < text.size();) out.push_back(decode_utf8(text, pos));
    return out;
}

std::string utf8_of(std::u32string_view chars) {
    std::string out;
    for (const char32_t c : chars) append_utf8(out, c);
    return out;
}

// The line's own text cut into as many pieces as the borrowed ones, each as
// long as its counterpart without white space; the last takes the rest.
std::vector<std::string> recut(const std::string& text, const std::vector<std::string>& borrowed) {
    // With the text "今天天气很好" and the borrowed pieces "今天" and "天气好", the lengths are 2 and 3: the
    // first cut takes [0, 2), and the last runs to the end, giving "今天" and "天气很好".
    const std::u32string chars = code_points(text);
    std::vector<std::size_t> lengths;
    for (const auto& piece : borrowed) {
        std::size_t count = 0;
        for (const char32_t c : code_points(piece)) count += is_unicode_whitespace(c) ? 0 : 1;
        if (count > 0) lengths.push_back(count);
    }
    // One usable length gives no place to cut, so the text stays whole.
    if (lengths.size() < 2) return {text};
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t j = 0; j < lengths.size(); ++j) {
        // The clamp keeps `end` inside a text shorter than the borrowed pieces together.
        const std::size_t end = j + 1 == lengths.size() ? chars.size() : std::min(start + lengths[j], chars.size());
        std::string piece = trim_unicode_copy(utf8_of(std::u32string_view(chars).substr(start, end - start)));
        if (!piece.empty()) pieces.push_back(std::move(piece));
        start = end;
        // Once the text is used up the remaining counterparts get nothing, so the result may hold
        // fewer pieces than were borrowed.
        if (end == chars.size()) break;
    }
    return pieces;
}

// Splits the line's text as its matched subtitle was split. Pieces are used for style "03" alone;
// with another style, or with nothing to borrow, the whole text is the single piece. Pieces are
// kept as they stand when the compact texts are equal or when each piece still occurs in the line;
// one piece that no longer occurs makes recut divide the new text by the old lengths.
std::vector<std::string> line_pieces(const json::Value& matched, const std::string& text, const std::string& compact) {
    const auto borrowed = pieces_of(matched);
    const auto* style = member(matched, "style_level");
    // `style_id` counts when `style_level` is absent, not when it is present with another type.
    if (style == nullptr) style = member(matched, "style_id");
    const auto style_text = detail::as_text(style);
    if (borrowed.empty() || !style_text || *style_text != "03") return {text};
    if (compact_text(subtitle_text_of(matched)) == compact) return borrowed;
    for (const auto& piece : borrowed) {
        const std::string own = compact_text(piece);
        // A piece that compacts to nothing, such as a lone "|", proves no change of wording and is
        // passed over.
        if (!own.empty() && compact.find(own) == std::string::npos) return recut(text, borrowed);
    }
    return borrowed;
}

// Tells a real id from the "line_NNN" that timeline_line_id makes up. Without this test the third
// subtitle, having no id, would be indexed as "line_003" and could capture an unrelated timeline
// line of that name.
bool has_text_id(const json::Value& subtitle) {
    const auto* id = detail::member_else(subtitle, "line_id", "id");
    const auto text = detail::as_text(id);
    return text && !is_blank(*text);
}

// The plan subtitle spoken most within the line's span of the source.
std::optional<std::size_t> spoken_in(const json::Value& line, const std::vector<std::optional<MsRange>>& spans) {
    // Yields an index into `spans`, which the caller uses on the subtitles, so both lists must run
    // in the same order. For a line at 2.0 to 5.0 seconds, the spans 1000–3000 and 3000–6000
    // overlap it by 1000 and 2000 ms, and the second wins.
    const auto start = detail::as_number(member(line, "source_start"));
    const auto end = detail::as_number(member(line, "source_end"));
    if (!start || !end) return std::nullopt;
    const std::int64_t from = seconds_to_ms(*start);
    const std::int64_t to = seconds_to_ms(*end);
    std::optional<std::size_t> best;
    std::int64_t best_overlap = 0;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        if (!spans[i]) continue;
        const std::int64_t overlap = std::min(to, spans[i]->end) - std::max(from, spans[i]->start);
        // Starting from 0 with a strict comparison, spans that merely touch do not match, and of
        // equal overlaps the earlier subtitle is kept.
        if (overlap > best_overlap) {
            best = i;
            best_overlap = overlap;
        }
    }
    return best;
}

// What the agent or the user chose for a subtitle beyond the template's own
// look, in words; nothing for a plain one.
std::optional<std::string> chosen_for(const json::Value& subtitle) {
    std::string chosen;
    const auto level = detail::as_text(member(subtitle, "style_level"));
    // Level "01" counts as the plain look and is not reported. Level "03" with the terms A and B
    // reads "样式 03 和重点词「A、B」".
    if (level && *level != "01" && !is_blank(*level)) chosen = "样式 " + std::string(*level);
    std::string terms;
    if (const auto* given = member(subtitle, "highlight_terms"); given != nullptr && given->is_array()) {
        for (const auto& term : given->get_array()) {
            if (const auto text = detail::as_text(&term); text && !is_blank(*text)) {
                terms += (terms.empty() ? "" : "、") + std::string(*text);
            }
        }
    }
    if (!terms.empty()) chosen += (chosen.empty() ? "" : " 和") + std::string("重点词「") + terms + "」";
    if (chosen.empty()) return std::nullopt;
    return chosen;
}

}  // namespace

Status build_timeline_subtitle_lines(json::Object& plan, const json::Value& line_timeline,
                                     const std::filesystem::path& line_timeline_file, const LineRanges& ranges,
                                     const MaterialMode& mode,
                                     const std::vector<std::optional<MsRange>>& subtitle_spans) {
    // A copy, because the plan's own list is replaced at the end while this one is still indexed
    // by position.
    json::Array subtitles;
    if (const auto* given = plan.if_contains("subtitles"); given != nullptr && given->is_array()) {
        subtitles = given->get_array();
    }
    std::map<std::string, std::size_t> by_key;
    std::map<std::string, std::deque<std::size_t>> by_text;
    std::unordered_map<std::string, std::string> key_texts;
    for (std::size_t i = 0; i < subtitles.size(); ++i) {
        const auto& subtitle = subtitles[i];
        const std::string key = timeline_line_id(subtitle, i);
        const std::string compact = compact_text(subtitle_text_of(subtitle));
        // Of subtitles sharing an id, the last one is found.
        if (has_text_id(subtitle)) by_key.insert_or_assign(key, i);
        if (!compact.empty()) {
            // Positions queue up in plan order, so sentences with the same wording are handed out
            // one after another instead of all meeting the first.
            by_text[compact].push_back(i);
            key_texts.insert_or_assign(key, compact);
        }
    }
    std::vector<bool> taken(subtitles.size(), false);

    // Precondition: the timeline has a `lines` array; the pointer is used without a test.
    const json::Array& lines = member(line_timeline, "lines")->get_array();
    json::Array built;
    LineLookup lookup;
    lookup.key_texts = &key_texts;
    std::int64_t duration = 0;
    json::Array dropped;
    for (std::size_t p = 0; p < lines.size(); ++p) {
        const auto& line = lines[p];
        const std::string key = timeline_line_id(line, p);
        const std::string text = trim_unicode_copy(detail::as_text(member(line, "text")).value_or(""));
        if (text.empty()) continue;
        const std::string compact = compact_text(text);
        std::optional<std::size_t> match;
        // The surest evidence is tried first: id, then equal text, then time in the source. A
        // match by source time uses nothing up, so two lines cut from one sentence can both borrow
        // from its subtitle.
        if (auto it = by_key.find(key); it != by_key.end()) {
            match = it->second;
        } else if (auto same = by_text.find(compact); same != by_text.end() && !same->second.empty()) {
            match = same->second.front();
            same->second.pop_front();
        } else if (auto spoken = spoken_in(line, subtitle_spans)) {
            match = spoken;
        } else if (subtitles.size() == lines.size()) {
            match = p;
        }
        // Marked before the checks below, so a line dropped there does not also raise the warning
        // about lost choices.
        if (match) taken[*match] = true;
        const json::Value matched = match ? subtitles[*match] : json::Value(json::Object());
        const auto pieces = line_pieces(matched, text, compact);
        if (!matched.is_object()) {
            dropped.emplace_back(dropped_line(key, text, "字幕计划中对应的字幕无效"));
            continue;
        }
        const double start = detail::as_number(member(line, "start")).value_or(0.0);
        // A missing end becomes the start, which the next test rejects.
        const double end = detail::as_number(member(line, "end")).value_or(start);
        // Written as a negation so that a NaN time is refused too.
        if (!(start < end)) {
            dropped.emplace_back(dropped_line(key, text, "时间轴上的时间无效"));
            continue;
        }
        const std::int64_t start_ms = seconds_to_ms(start);
        const std::int64_t end_ms = seconds_to_ms(end);
        duration = std::max(duration, end_ms);

        json::Object subtitle;
        subtitle["line_id"] = key;
        // Counts timeline positions, so skipped lines leave gaps in the numbering.
        subtitle["index"] = static_cast<std::int64_t>(p + 1);
        subtitle["text"] = text;
        json::Array texts;
        for (const auto& piece : pieces) texts.emplace_back(piece);
        subtitle["lines"] = std::move(texts);
        subtitle["start_ms"] = start_ms;
        subtitle["end_ms"] = end_ms;
        subtitle["speech_start_ms"] = start_ms;
        subtitle["speech_end_ms"] = end_ms;
        // Times of 1.0001 and 1.0004 seconds both round to 1000 ms; the floor of 1 keeps the
        // duration above zero.
        subtitle["duration_ms"] = std::max<std::int64_t>(detail::sub_saturating(end_ms, start_ms), 1);
        for (const char* copied : {"source_start", "source_end"}) {
            if (const auto* value = member(line, copied)) subtitle[copied] = *value;
        }
        // What the user and the agent chose for the sentence goes with it
        // onto the edited line; the core checks the words against the new text.
        for (const char* chosen : {"style_level", "category_id", "preset_match", "highlight_terms", "highlight_ranges"}) {
            if (const auto* value = member(matched, chosen)) subtitle[chosen] = *value;
        }
        built.emplace_back(std::move(subtitle));
        if (!compact.empty()) lookup.line_of_text.insert_or_assign(compact, key);
        lookup.line_ids.insert(key);
    }

    const json::Value plan_view(plan);
    // The timeline lasts as long as the longest of its parts: the last built line, the kept cuts
    // or the light IP plan.
    duration = std::max({duration, TRY(cut_plan_kept_duration_ms(plan_view)), light_ip_plan_end_ms(plan_view)});
    apply_continuous_subtitle_display(built, duration, ranges);
    for (auto& record : build_line_timing_records(lines, duration, ranges)) {
        // Copied first, since the record itself is moved away in the next statement.
        const std::string id = record.line_id;
        lookup.records.insert_or_assign(id, std::move(record));
    }
    // Comes before the early return, so the reasons are kept even when no line could be built.
    record_dropped_lines(plan, std::move(dropped));
    // With nothing built, the plan keeps the subtitles it had.
    if (built.empty()) return {};
    for (std::size_t i = 0; i < subtitles.size(); ++i) {
        if (taken[i]) continue;
        if (auto lost = chosen_for(subtitles[i])) {
            record_plan_warning(plan, "字幕「" + subtitle_text_of(subtitles[i]) + "」在工作台保存后已不在时间轴上，它的" +
                                          *lost + "没有用上");
        }
    }
    lookup.source_lines = source_lines_of(lines);
    // Runs before the keys below are written, so a failure here does not leave the plan marked as
    // applied.
    TRY(align_material_items(plan, lookup, duration, mode));
    plan.insert_or_assign("line_timeline_file", display_path(line_timeline_file));
    plan.insert_or_assign("subtitles", std::move(built));
    plan.insert_or_assign("timeline_duration_ms", duration);
    // show_generated_subtitles looks for this flag before it shows the rebuilt subtitles.
    plan.insert_or_assign("workbench_applied", true);
    return {};
}

}  // namespace tarvo::generation
