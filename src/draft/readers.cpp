/*
 * Turns loosely typed draft JSON into ids, sort keys, activity, groups, texts and style values,
 * with a default wherever a value is missing or of the wrong type. For texts, text_material_text()
 * picks the field, shown_text() decides whether it holds a JSON object, tag markup or plain text,
 * and strip_text_markup() takes markup apart run by run. Records are grouped by start in
 * group_records_by_start_ms(), and group_by_start_ms() hands those groups to a builder. No state
 * is kept between calls; a JsonTextCache, where given, belongs to the caller.
 */
#include "draft/readers.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "app/text.h"
#include "draft/json_text_cache.h"

namespace tarvo::draft {

JsonIdMap collect_json_ids(const Value* bucket) {
    JsonIdMap ids;
    const std::span<const Value> items = elements(bucket);
    ids.reserve(items.size());
    for (const Value& item : items) {
        const Value* id = member(item, "id");
        if (id == nullptr || !id->is_string()) continue;
        const std::string_view text = string_or_empty(id);
        if (is_blank(text)) continue;
        // On a repeated id the value becomes the later element while the key still views the first
        // one's string; both lie in the tree, which must outlive the map.
        ids.insert_or_assign(text, &item);
    }
    return ids;
}

// Unlike collect_json_ids(), the ids are trimmed and owned: " a " and "a" fall together, and the
// set may outlive the tree.
std::unordered_set<std::string> collect_object_ids(const Value* list) {
    std::unordered_set<std::string> ids;
    for (const Value& item : elements(list)) {
        const std::string_view id = trim_unicode(string_or_empty(member(item, "id")));
        if (!id.empty()) ids.emplace(id);
    }
    return ids;
}

// A negative, floating or missing number reads as 0, so such a record sorts with the first ones.
SegmentRef read_segment_ref(const Value& record) {
    return SegmentRef{json_u64(member(record, "start_ms")), json_u64(member(record, "track_index")),
                      json_u64(member(record, "segment_index"))};
}

// The three separators are written even when a part is missing, so the parts keep their places: a
// track_index of -1 with segment 2 and material "m" gives "root||2|m". A missing index thus
// differs from index 0.
std::string segment_locator_key(const Value& record) {
    std::string key;
    const Value* path = member(record, "draft_path");
    key += path != nullptr && path->is_string() ? string_or_empty(path) : std::string_view("root");
    key += '|';
    if (const auto track = unsigned_integer(member(record, "track_index"))) key += std::to_string(*track);
    key += '|';
    if (const auto segment = unsigned_integer(member(record, "segment_index"))) key += std::to_string(*segment);
    key += '|';
    key += string_or_empty(member(record, "material_id"));
    return key;
}

namespace {

// An activity flag in the boolean or integer form; floats and strings say nothing.
bool flag_is(const Value* flag, bool expected) {
    // A missing flag matches neither expectation, which is why an object without flags counts as
    // active.
    if (flag == nullptr) return false;
    if (const bool* b = flag->if_bool()) return *b == expected;
    return is_integer_equal(flag, expected ? 1 : 0);
}

}  // namespace

// One flag is enough to switch the object off: the first list is searched for false or 0, the
// second for true or 1. Other values, such as 2 or "true", change nothing.
bool segment_is_active(const Value* object) {
    for (const std::string_view key : {"enabled", "enable", "is_enabled", "visible"}) {
        if (flag_is(member(object, key), false)) return false;
    }
    for (const std::string_view key : {"disabled", "disable", "is_disabled", "mute", "muted", "is_muted"}) {
        if (flag_is(member(object, key), true)) return false;
    }
    if (const auto volume = number_as_double(member(object, "volume"))) {
        // Written as a negation so that a NaN would count as off too. An integer volume is tested
        // like a floating one.
        if (!(*volume > 0.0)) return false;
    }
    return true;
}

std::vector<StartGroup> group_records_by_start_ms(std::span<const Value> records) {
    // Keys stay where the opening record put them: a group is matched against
    // its opener's start, never against its latest member.
    std::map<std::uint64_t, std::vector<const Value*>> groups;
    for (const Value& record : records) {
        const std::uint64_t start = json_u64(member(record, "start_ms"));
        // The entry before upper_bound is the nearest opener at or below this start. Starts 10, 0,
        // 4, 12 give {0, 4} and {10, 12}: 4 finds 0, and 12 finds 10.
        auto it = groups.upper_bound(start);
        if (it != groups.begin()) {
            --it;
            // Cannot wrap, as the key is at most `start`. In whole milliseconds, below 6 means up
            // to 5.
            if (start - it->first < 6) {
                it->second.push_back(&record);
                continue;
            }
        }
        // No group has this key yet, since an equal start would have joined above. A record just
        // below an opener also lands here: 7 and then 3 make two groups.
        groups[start].push_back(&record);
    }
    std::vector<StartGroup> out;
    out.reserve(groups.size());
    for (auto& [key, members] : groups) out.push_back(StartGroup{key, std::move(members)});
    return out;
}

std::vector<Value> group_by_start_ms(std::span<const Value> records, const ContentGroupBuilder& build_content_group) {
    std::vector<Value> out;
    for (const StartGroup& group : group_records_by_start_ms(records)) {
        // The builder sees every group; one it gives nothing for leaves no gap in the result.
        if (auto record = build_content_group(group.start_ms, group.members)) out.push_back(std::move(*record));
    }
    return out;
}

std::string suggest_chars_range(std::string_view text) {
    const std::size_t n = visible_text_length(text);
    if (n == 0) return "8-12字";
    const double scaled = std::floor(0.9 * static_cast<double>(n));
    // Length 5 gives floor(4.5) = 4, so "4-5字"; length 1 gives 0, raised to 1, so "1-1字".
    const std::size_t lo = std::max<std::size_t>(1, static_cast<std::size_t>(scaled));
    const std::size_t hi = std::max(lo, n);
    return std::to_string(lo) + "-" + std::to_string(hi) + "字";
}

namespace {

// A tag of early-schema markup opens with a letter or "/" ("<font …>",
// "<size=8.0>", "</color>"): "a < b" or "<3" are plain text.
bool opens_tag(std::string_view text, std::size_t at) {
    if (at + 1 >= text.size()) return false;
    const char c = text[at + 1];
    return c == '/' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

namespace {

// Early markup wraps each run's text in one pair of brackets
// ("<color=…>[13:00]</color>"); the words of the material spell it without.
// Only a pair enclosing the whole run goes: "[a] [b]" keeps its own.
void append_run(std::string& out, std::string_view run) {
    if (run.size() >= 2 && run.front() == '[' && run.back() == ']') {
        // The first bracket encloses the run if the depth stays above 0 up to the last byte, which
        // the loop leaves out. "[a] [b]" falls to 0 at its first "]" and is kept; "[x[1]y]" goes
        // 1, 2, 1 and loses the outer pair.
        int depth = 0;
        bool encloses = true;
        for (std::size_t i = 0; i + 1 < run.size() && encloses; ++i) {
            if (run[i] == '[') ++depth;
            if (run[i] == ']') --depth;
            encloses = depth > 0;
        }
        if (encloses) run = run.substr(1, run.size() - 2);
    }
    out += run;
}

}  // namespace

// Characters gather in `run` until a tag ends it, and append_run() then sees that run alone, so
// brackets are matched within a run and not across tags. There is no check here that a "<" opens a
// real tag; shown_text() asks is_text_markup() first.
std::string strip_text_markup(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    std::string run;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '<') {
            // A "<" that no ">" follows is dropped by itself and the text after it stays.
            const std::size_t close = raw.find('>', i + 1);
            if (close != std::string_view::npos) {
                i = close;
                append_run(out, run);
                run.clear();
            }
            continue;
        }
        if (c == '>') continue;
        // The two characters backslash and "n", as written in the text, not a line break already
        // there.
        if (c == '\\' && i + 1 < raw.size() && raw[i + 1] == 'n') {
            run.push_back('\n');
            ++i;
            continue;
        }
        run.push_back(c);
    }
    // The text after the last tag has no tag to end it.
    append_run(out, run);
    return std::string(trim_unicode(out));
}

bool is_text_markup(std::string_view text) {
    // The search for ">" starts past the character opens_tag() has accepted. "1<2>0" fails because
    // "2" opens no tag; "a < b" because a space does not.
    for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
        if (opens_tag(text, at) && text.find('>', at + 2) != std::string_view::npos) return true;
    }
    return false;
}

// The JSON reading goes first, since the JSON of a rich text may itself contain what looks like
// tags.
std::string shown_text(const Value& holder, JsonTextCache* cache) {
    const std::string_view raw = string_or_empty(&holder);
    const std::string_view trimmed = trim_unicode(raw);
    // Only an object can carry `text`; anything else needs no parse.
    if (!trimmed.empty() && trimmed.front() == '{') {
        std::optional<Value> scratch;
        if (const Value* parsed = json_in_text(holder, JsonTextCache::Margin::unicode_space, cache, scratch)) {
            const Value* inner = member(*parsed, "text");
            // Copied out while `scratch` or the cache still holds the document. When `text` is
            // missing or no string, the holder is read on as markup or plain text, so {"text":5}
            // shows as itself.
            if (inner != nullptr && inner->is_string()) return std::string(string_or_empty(inner));
        }
    }
    if (is_text_markup(raw)) return strip_text_markup(raw);
    return std::string(raw);
}

// Presence decides, not usefulness: a `content` of null is present, so `text` is not tried and the
// name fields follow. Likewise a null `translate_original_text` hides `name` and yields the empty
// text.
std::string text_material_text(const Value& material, JsonTextCache* cache) {
    const Value* content = member(material, "content");
    if (content != nullptr && content->is_string()) return shown_text(*content, cache);
    // Drafts written by other tools keep a text without rich text in `text`.
    if (content == nullptr) {
        if (const Value* text = member(material, "text")) return shown_text(*text, cache);
    }
    const Value* translated = member(material, "translate_original_text");
    const Value* chosen = translated != nullptr ? translated : member(material, "name");
    return trim_unicode_copy(string_or_empty(chosen));
}

// A missing path and a list of fewer than three both give nothing. A component that is no number
// becomes 0, and a fourth one is ignored.
std::optional<std::array<double, 3>> text_fill_color(const Value& style) {
    const std::span<const Value> color = elements(at_pointer(&style, "/fill/content/solid/color"));
    if (color.size() < 3) return std::nullopt;
    std::array<double, 3> rgb{};
    for (std::size_t i = 0; i < 3; ++i) rgb[i] = number_as_double(&color[i]).value_or(0.0);
    return rgb;
}

// Works on a copy, so the run in the tree keeps its `range`; a value that is no object comes back
// as it was.
Value strip_style_range(const Value& style) {
    Value copy = copy_value(style);
    if (Object* object = copy.if_object()) object->erase("range");
    return copy;
}

}  // namespace tarvo::draft
