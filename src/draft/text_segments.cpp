/*
 * Turns the text tracks of a draft into flat segment records and derives further decisions from
 * such records and from related JSON lists. collect_text_segments joins text segments to their
 * materials by id, taking the vertical offset from read_vertical_offset and the styles from
 * pick_main_text_style. The later functions work on finished records or JSON: they judge language,
 * compare timings, build title slots and find the segment hosting a nested draft. Input of an
 * unexpected shape is generally skipped without an error, and no state is kept between calls.
 */
#include "draft/text_segments.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "app/text.h"
#include "draft/readers.h"
#include "draft/segment_helpers.h"

namespace tarvo::draft {

namespace {

// A decimal number as the whole text: an optional sign, digits with an
// optional fraction and exponent. Infinities and NaN are not positions.
std::optional<double> parse_decimal(std::string_view text) {
    // std::from_chars does not accept a leading plus sign, so it is removed here.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // Looks past a minus sign so that the next test sees the first real character. A lone "-"
    // stays as it is and is rejected there.
    const char first = text.front() == '-' && text.size() > 1 ? text[1] : text.front();
    // std::from_chars would also read words such as "inf" and "nan"; requiring a digit or a point
    // keeps them out.
    if (!((first >= '0' && first <= '9') || first == '.')) return std::nullopt;
    double value = 0.0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed, so "12px" gives nothing because parsing stops at "p". A
    // number too large for a double, such as 1e999, fails through the error code.
    if (result.ec != std::errc() || result.ptr != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// A JSON number is used directly and a string is trimmed before parsing, so " 0.25 " reads as
// 0.25. Other kinds, and null pointers, give nothing.
std::optional<double> number_or_decimal_text(const Value* value) {
    if (const auto number = number_as_double(value)) return number;
    if (value != nullptr && value->is_string()) return parse_decimal(trim_unicode(string_or_empty(value)));
    return std::nullopt;
}

std::size_t count_code_points(std::string_view text) {
    std::size_t count = 0;
    // The loop relies on decode_utf8 moving `pos` forward; the count rises once per decoded
    // character, not per byte.
    for (std::size_t pos = 0; pos < text.size(); ++count) decode_utf8(text, pos);
    return count;
}

}  // namespace

std::optional<double> read_vertical_offset(const Value* value) {
    // The list order is the priority: with /transform/y at 0.2 and /y at 0.9 the result is 0.2.
    for (const std::string_view pointer :
         {"/clip/transform/y", "/transform/y", "/transform/position/y", "/position/y", "/y", "/offset_y", "/fixed_y"}) {
        const Value* found = at_pointer(value, pointer);
        if (found == nullptr) continue;
        // The first place present decides, whatever it holds.
        return number_or_decimal_text(found);
    }
    return std::nullopt;
}

namespace {

// One rich-text style with its range cut to the text length. `style` borrows from the parsed
// document kept in the caller's holder.
struct UsableStyle {
    std::size_t position = 0;
    std::uint64_t start = 0;
    // Can lie below `start` when the range begins past the text: range 12 to 15 over 10 characters
    // gives 10.
    std::uint64_t clipped_end = 0;
    const Value* style = nullptr;
    // The comparison keeps the unsigned subtraction from wrapping in that case, so such a style
    // covers 0.
    std::uint64_t covered() const { return clipped_end > start ? clipped_end - start : 0; }
};

// The rich text is itself a JSON string, so it is parsed a second time here. The parsed document
// goes into `holder`, and the returned entries point into it, so the caller must keep `holder`
// alive and unchanged while using them. Text that is missing, not a string or not valid JSON gives
// an empty list.
std::vector<UsableStyle> usable_styles(const Value* rich_text, std::uint64_t n, std::optional<Value>& holder) {
    std::vector<UsableStyle> usable;
    if (rich_text == nullptr || !rich_text->is_string()) return usable;
    auto parsed = json::parse(string_or_empty(rich_text));
    if (!parsed) return usable;
    // The move has to come before the styles are looked up, so that the stored pointers refer to
    // the document in `holder` and not to the local result.
    holder = std::move(*parsed);
    const std::span<const Value> styles = elements(member(*holder, "styles"));
    for (std::size_t p = 0; p < styles.size(); ++p) {
        const std::span<const Value> range = elements(member(styles[p], "range"));
        if (range.size() < 2) continue;
        const std::uint64_t start = json_u64(&range[0]);
        const std::uint64_t end = json_u64(&range[1]);
        // Empty and reversed ranges are dropped. This tests the unclipped end, so a style lying
        // wholly past the text stays in the list with a coverage of 0.
        if (end <= start) continue;
        usable.push_back(UsableStyle{p, start, std::min(end, n), &styles[p]});
    }
    return usable;
}

double font_size_of(const Value& style) {
    // `font_size` is consulted only when `size` is absent. A `size` that is not a number therefore
    // yields 0 and does not fall through.
    const Value* size = member(style, "size");
    if (size == nullptr) size = member(style, "font_size");
    return number_as_double(size).value_or(0.0);
}

}  // namespace

// Returns the main style first and the highlight style second. Ranges are measured in code points
// of `text`, the length that usable_styles clips to. Both results are empty when the text is empty
// or no style is usable, and the second alone is empty when there is just one usable style.
std::pair<std::optional<Value>, std::optional<Value>> pick_main_text_style(const Value& material,
                                                                          std::string_view text) {
    const std::uint64_t n = count_code_points(text);
    if (n == 0) return {};
    std::optional<Value> holder;
    std::vector<UsableStyle> usable;
    for (const std::string_view key : {"content", "base_content"}) {
        // `base_content` is tried only if `content` gave no usable style. Replacing `holder` on
        // the second round is harmless because the list from the first round was empty and pointed
        // to nothing.
        usable = usable_styles(member(material, key), n, holder);
        if (!usable.empty()) break;
    }
    if (usable.empty()) return {};

    const auto covers_all = [&](const UsableStyle& s) { return s.start == 0 && s.clipped_end == n; };
    std::size_t main = 0;
    for (std::size_t i = 1; i < usable.size(); ++i) {
        const UsableStyle& a = usable[i];
        const UsableStyle& b = usable[main];
        // A style over the whole text beats a partial one; otherwise the larger coverage wins, and
        // equal coverage keeps the earlier style. For 10 characters, ranges 0 to 4 and 4 to 10
        // cover 4 and 6, so the second becomes the main style.
        if (covers_all(a) != covers_all(b)) {
            if (covers_all(a)) main = i;
        } else if (a.covered() > b.covered()) {
            main = i;
        }
    }

    const UsableStyle& main_style = usable[main];
    const double main_size = font_size_of(*main_style.style);
    const auto main_color = text_fill_color(*main_style.style);
    const std::uint64_t main_length = main_style.covered();
    std::optional<std::size_t> highlight;
    double best_score = 0.0;
    std::uint64_t best_span = 0;
    for (std::size_t i = 0; i < usable.size(); ++i) {
        if (i == main) continue;
        const UsableStyle& s = usable[i];
        // Size dominates the score at 10 points per unit, and a smaller size counts against the
        // style. Size 12 against a main size of 10 gives 20; colour 1,0,0 against 1,1,1 adds 2 / 3
        // * 5, about 3.33; being shorter than the main style adds 1, for about 24.33.
        double score = 10.0 * (font_size_of(*s.style) - main_size);
        // Colour counts only when both styles have a readable fill colour; otherwise the size and
        // length parts decide alone.
        if (const auto color = text_fill_color(*s.style); color && main_color) {
            score += (std::fabs((*color)[0] - (*main_color)[0]) + std::fabs((*color)[1] - (*main_color)[1]) +
                      std::fabs((*color)[2] - (*main_color)[2])) /
                     3.0 * 5.0;
        }
        const std::uint64_t span = std::max<std::uint64_t>(1, s.covered());
        if (span < main_length) score += 1.0;
        // Ties: the shorter span, then the later start, then the later style.
        const bool better = !highlight || score > best_score ||
                            (score == best_score &&
                             (span < best_span || (span == best_span && s.start >= usable[*highlight].start)));
        if (better) {
            highlight = i;
            best_score = score;
            best_span = span;
        }
    }
    std::pair<std::optional<Value>, std::optional<Value>> result;
    // The style pointers still lead into `holder`, which lives until the return, so the results
    // have to be built here.
    result.first = strip_style_range(*main_style.style);
    if (highlight) result.second = strip_style_range(*usable[*highlight].style);
    return result;
}

// Appends to `out` and leaves its existing records in place, so several drafts can be gathered
// into one list and told apart by draft_path. A draft without a materials object or without text
// materials adds nothing.
void collect_text_segments(const Value& draft, std::string_view draft_path,
                           std::vector<VideoTemplateTextSegment>& out) {
    const Value* materials = member(draft, "materials");
    if (as_object(materials) == nullptr) return;
    const JsonIdMap texts = collect_json_ids(member(materials, "texts"));
    if (texts.empty()) return;
    const std::span<const Value> tracks = DraftDocument(draft).tracks();
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        const DraftTrack track(&tracks[t]);
        const Value* type = member(tracks[t], "type");
        // The comparison ignores ASCII case, so a track of type "Text" is read too, while a type
        // that is not a string skips the track.
        if (type == nullptr || !type->is_string() || ascii_lower(track.type()) != "text") continue;
        if (as_array(member(tracks[t], "segments")) == nullptr) continue;
        const bool track_excluded = track.excluded_by_attribute();
        const std::span<const Value> segments = track.segments();
        // `t` and `s` are positions in the full track and segment lists. Skipped entries still
        // count, so the stored indexes can be used to look up the draft again.
        for (std::size_t s = 0; s < segments.size(); ++s) {
            const DraftSegment segment(&segments[s]);
            if (track_excluded || segment.excluded_by_attribute()) continue;
            const std::string_view id = trim_unicode(segment.material_id());
            if (id.empty()) continue;
            const auto found = texts.find(id);
            if (found == texts.end()) continue;
            const Value& material = *found->second;
            std::string text = text_material_text(material);
            if (is_blank(text)) continue;

            VideoTemplateTextSegment record;
            record.y = read_vertical_offset(&segments[s]);
            // The material is the fallback both when the segment has no offset and when the first
            // place found in the segment holds something that is not a number.
            if (!record.y) record.y = read_vertical_offset(&material);
            record.material_id = std::string(id);
            record.draft_path = std::string(draft_path);
            const Value* material_type = member(material, "type");
            record.material_type = material_type != nullptr && material_type->is_string()
                                       ? ascii_lower(string_or_empty(material_type))
                                       : std::string("text");
            // Must run before `text` is moved into the record below, because the style ranges are
            // clipped against its length.
            auto [base, highlight] = pick_main_text_style(material, text);
            record.base_style = std::move(base);
            record.highlight_style = std::move(highlight);
            record.text = std::move(text);
            record.track_index = t;
            record.segment_index = s;
            record.start_ms = segment.target_timerange().start_ms();
            record.duration_ms = segment.target_timerange().duration_ms();
            out.push_back(std::move(record));
        }
    }
}

namespace {

// Classifies one line by counting characters per script; digits, spaces and punctuation count for
// none of them.
bool is_foreign_line(std::string_view text) {
    std::size_t cjk = 0, latin = 0, kana = 0, hangul = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = decode_utf8(text, pos);
        if ((c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF)) {
            ++cjk;
        } else if ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z')) {
            ++latin;
        } else if (c >= 0x3040 && c <= 0x30FF) {
            ++kana;
        } else if (c >= 0xAC00 && c <= 0xD7AF) {
            ++hangul;
        }
    }
    // Kana or hangul need at least two characters and must outnumber the CJK ideographs, so
    // Japanese written mostly in kanji is not counted as foreign. Latin needs three letters and at
    // least twice the ideographs: 4 letters with 2 ideographs qualify, 5 letters with 3 do not.
    return (kana >= 2 && kana > cjk) || (hangul >= 2 && hangul > cjk) || (latin >= 3 && latin >= 2 * cjk);
}

}  // namespace

bool is_mostly_foreign_text(std::span<const VideoTemplateTextSegment> segments) {
    std::size_t foreign = 0;
    for (const VideoTemplateTextSegment& segment : segments) {
        if (is_foreign_line(segment.text)) ++foreign;
    }
    // Half is enough: 2 foreign lines of 4 qualify, 1 of 3 does not. The first test makes an empty
    // list false, since 0 >= 0 would otherwise hold.
    return foreign > 0 && 2 * foreign >= segments.size();
}

std::optional<VideoTemplateTextSegment> find_secondary_segment(const VideoTemplateTextSegment& primary,
                                                               TextSegmentGroups groups) {
    return closest_paired_text_segment(primary, groups, std::nullopt);
}

// True as soon as one segment of one group has a counterpart in `list` from the same draft, with
// starts at most 150 ms apart and similar durations. An empty side gives false.
bool matches_track_segments(TextSegmentGroups groups, std::span<const VideoTemplateTextSegment> list) {
    for (const auto& group : groups) {
        for (const VideoTemplateTextSegment& s : group) {
            // The allowed duration difference is 35 percent of the group segment's duration but at
            // least 500 ms: 1000 ms gives 350 and is raised to 500, 4000 ms gives 1400.
            const std::uint64_t tolerance =
                std::max<std::uint64_t>(500, static_cast<std::uint64_t>(std::round(0.35 * static_cast<double>(
                                                                                              s.duration_ms))));
            for (const VideoTemplateTextSegment& c : list) {
                if (c.draft_path == s.draft_path && abs_diff(c.start_ms, s.start_ms) <= 150 &&
                    abs_diff(c.duration_ms, s.duration_ms) <= tolerance) {
                    return true;
                }
            }
        }
    }
    return false;
}

bool is_unclaimed_id(std::uint64_t position, const std::unordered_set<std::uint64_t>& first,
                     const std::unordered_set<std::uint64_t>& second) {
    return !first.contains(position) && !second.contains(position);
}

// Converts title slots to records with an end time and a named position, in input order. Only a
// boolean false in `enabled` switches a slot off; a missing or other value keeps it. A missing
// start counts as 0, but a missing or zero duration drops the slot.
std::vector<Value> build_title_slots(std::span<const Value> title_slots) {
    std::vector<Value> out;
    std::unordered_set<std::string> seen;
    for (const Value& slot : title_slots) {
        const Value* enabled = member(slot, "enabled");
        if (enabled != nullptr && enabled->is_bool() && !enabled->get_bool()) continue;
        const std::uint64_t start_ms = unsigned_integer(member(slot, "start_ms")).value_or(0);
        const auto duration_ms = unsigned_integer(member(slot, "duration_ms"));
        if (!duration_ms || *duration_ms == 0) continue;
        const auto y = number_or_decimal_text(member(slot, "y"));
        // Larger y means higher up. The limits belong to the outer zones, so 0.18 is "top" and
        // -0.18 is "bottom", and a slot without a readable y counts as "top".
        const char* position = !y || *y >= 0.18 ? "top" : *y <= -0.18 ? "bottom" : "middle";
        const std::uint64_t end_ms = saturating_add(start_ms, *duration_ms);
        std::string key = std::string(position) + ":" + std::to_string(start_ms) + ":" + std::to_string(end_ms);
        // Slots that share position, start and end collapse into the first one. With y at 0.2 and
        // 0.5, both from 0 to 3000 ms, the key is "top:0:3000" twice and the second slot is
        // dropped.
        if (!seen.insert(std::move(key)).second) continue;
        Object record;
        record["position"] = position;
        record["start_ms"] = start_ms;
        record["end_ms"] = end_ms;
        record["source"] = "title_slot";
        record["slot_index"] = json_u64(member(slot, "index"));
        const Value* sample = member(slot, "sample_text");
        if (sample == nullptr) sample = member(slot, "original_text");
        record["sample_text"] = copy_or_null(sample);
        // Keeps the source value and not the parsed number, so a y given as the text "0.3" stays
        // text.
        record["y"] = copy_or_null(member(slot, "y"));
        out.emplace_back(std::move(record));
    }
    return out;
}

std::optional<OpeningWindow> opening_segment_timing(const Value& segment) {
    const Value* range = member(segment, "target_timerange");
    if (range == nullptr) return std::nullopt;
    const DraftTimeRange timerange(range);
    const std::uint64_t start_ms = timerange.start_ms();
    const std::uint64_t duration_ms = timerange.duration_ms();
    // Both limits are inclusive: a segment starting at 500 ms and lasting 500 ms still counts as
    // an opening one.
    if (start_ms > 500 || duration_ms < 500) return std::nullopt;
    return OpeningWindow{start_ms, duration_ms};
}

namespace {

// n of "root.drafts[{n}]": digits with at most one leading "+", fitting 64 bits.
std::optional<std::uint64_t> nested_draft_position(std::string_view label) {
    constexpr std::string_view kPrefix = "root.drafts[";
    if (!label.starts_with(kPrefix) || !label.ends_with("]")) return std::nullopt;
    // The two checks above guarantee a label longer than the prefix, since the prefix does not end
    // in "]", so this subtraction cannot wrap.
    std::string_view digits = label.substr(kPrefix.size(), label.size() - kPrefix.size() - 1);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t n = 0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Requiring all characters to be used also rejects deeper labels: "root.drafts[2].drafts[1]"
    // leaves "2].drafts[1", and parsing stops at the first bracket.
    if (result.ec != std::errc() || result.ptr != digits.data() + digits.size()) return std::nullopt;
    return n;
}

}  // namespace

// Finds label groups whose items open the video together and end together, then the segment that
// hosts their nested draft. The label's number picks the draft id from `ids_draft`, and
// `tracks_draft` is searched for segments that reference this id. A group without a host is left
// out, and the result follows the order of `entries`.
std::vector<OpeningCompoundGroup> collect_segment_refs(const DraftPathItems& entries, std::span<const Value> items,
                                                       const Value& ids_draft, const Value& tracks_draft) {
    std::vector<OpeningCompoundGroup> groups;
    for (const auto& [label, positions] : entries) {
        if (positions.empty() || positions.size() > 3) continue;
        std::uint64_t min_start = UINT64_MAX, min_end = UINT64_MAX, max_end = 0;
        bool valid = true;
        for (const std::size_t p : positions) {
            if (p >= items.size()) {
                valid = false;
                break;
            }
            const std::uint64_t start = json_u64(member(items[p], "start_ms"));
            const std::uint64_t end = saturating_add(start, json_u64(member(items[p], "duration_ms")));
            min_start = std::min(min_start, start);
            min_end = std::min(min_end, end);
            max_end = std::max(max_end, end);
        }
        // The group must begin within the first 200 ms and its ends may differ by at most 100 ms:
        // ends at 3000 and 3080 pass, 3000 and 3101 do not. One position out of range discards the
        // group.
        if (!valid || max_end - min_end > 100 || min_start > 200) continue;
        const auto n = nested_draft_position(label);
        if (!n) continue;
        const Value* id = at_pointer(&ids_draft, "/materials/drafts/" + std::to_string(*n) + "/id");
        if (id == nullptr || !id->is_string()) continue;
        const std::string_view nested_id = string_or_empty(id);
        std::optional<OpeningWindow> host;
        for (const Value& track : DraftDocument(tracks_draft).tracks()) {
            for (const Value& segment : DraftTrack(&track).segments()) {
                bool names_it = false;
                for (const Value& ref : DraftSegment(&segment).extra_material_refs()) {
                    if (ref.is_string() && string_or_empty(&ref) == nested_id) {
                        names_it = true;
                        break;
                    }
                }
                if (!names_it) continue;
                const auto timing = opening_segment_timing(segment);
                // Among the referencing segments that qualify as opening ones, the earliest start
                // wins, and the first found is kept on a tie.
                if (timing && (!host || timing->start_ms < host->start_ms)) host = timing;
            }
        }
        if (!host) continue;
        // The stored times are those of the host segment, not of the items that were checked
        // above.
        groups.push_back(OpeningCompoundGroup{label, positions, host->start_ms, host->duration_ms});
    }
    return groups;
}

// Reduces each variant that is not switched off to the same six keys, whatever else it holds, and
// keeps the input order.
std::vector<Value> compact_line_variant(std::span<const Value> variants) {
    std::vector<Value> out;
    for (const Value& variant : variants) {
        const Value* enabled = member(variant, "enabled");
        if (enabled != nullptr && enabled->is_bool() && !enabled->get_bool()) continue;
        const auto copy = [&](std::string_view key) { return copy_or_null(member(variant, key)); };
        Object compact;
        compact["index"] = copy("index");
        compact["variant"] = copy("variant");
        compact["suggest_chars"] = copy("suggest_chars");
        compact["sample_chars"] = copy("sample_chars");
        // `original_text` stands in only when `sample_text` is absent, and the output key is the
        // same either way.
        compact["sample_text"] = member(variant, "sample_text") != nullptr ? copy("sample_text") : copy("original_text");
        compact["duration_ms"] = copy("duration_ms");
        out.emplace_back(std::move(compact));
    }
    return out;
}

// Gathers ids by preset and then by member. Empty ids are skipped, but repeated ones are kept, so
// a material used by two presets appears twice.
std::vector<std::string> title_member_material_ids(std::span<const Value> presets) {
    std::vector<std::string> ids;
    for (const Value& preset : presets) {
        for (const Value& m : elements(member(preset, "members"))) {
            const std::string_view id = string_or_empty(member(m, "material_id"));
            if (!id.empty()) ids.emplace_back(id);
        }
    }
    return ids;
}

}  // namespace tarvo::draft
