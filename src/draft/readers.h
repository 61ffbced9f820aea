#pragma once
// The small draft readers shared by the slot, audio, preset and template
// analyses. Pure functions over a parsed tree: they never write a draft and
// never fail; bad or missing data yields defaults.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "draft/draft_model.h"
#include "draft/json_text_cache.h"

namespace tarvo::draft {

// Material id (untrimmed, borrowed from the tree) to the material object.
using JsonIdMap = std::unordered_map<std::string_view, const Value*>;

// A bucket array indexed by `id`: elements whose `id` is a string with
// non-blank text, keyed by the untrimmed id; a later element wins.
JsonIdMap collect_json_ids(const Value* bucket);

// The trimmed non-blank `id` strings of the elements of a list.
std::unordered_set<std::string> collect_object_ids(const Value* list);

// The sort key of a slot record: start_ms, track_index, segment_index.
struct SegmentRef {
    std::uint64_t start_ms = 0;
    std::uint64_t track_index = 0;
    std::uint64_t segment_index = 0;
    auto operator<=>(const SegmentRef&) const = default;
};
SegmentRef read_segment_ref(const Value& record);

// "draft_path|track_index|segment_index|material_id" of a slot or segment record.
std::string segment_locator_key(const Value& record);

// False when an activity flag switches the object off or its volume is a
// number not above 0; a missing value is active.
bool segment_is_active(const Value* object);

// Slot records grouped by a start within 5 ms of the record that opened the
// group; groups in ascending key order, members in input order.
struct StartGroup {
    std::uint64_t start_ms = 0;
    std::vector<const Value*> members;
};
std::vector<StartGroup> group_records_by_start_ms(std::span<const Value> records);

// The content-group builder of the template library: a group key and its
// members; gives a record only for groups that deserve one.
using ContentGroupBuilder =
    std::function<std::optional<Value>(std::uint64_t start_ms, std::span<const Value* const> members)>;
// group_records_by_start_ms, each group handed to the builder in key order.
std::vector<Value> group_by_start_ms(std::span<const Value> records, const ContentGroupBuilder& build_content_group);

// "lo-hi字", the suggested length of a replacement text; "8-12字" for a blank one.
std::string suggest_chars_range(std::string_view text);

// The text tag markup shows, as early drafts keep styled text
// (`<font …><color=…>[13:00]</color></font>` shows "[13:00]"): every `<…>`
// tag and stray '>' dropped, a written "\n" read as a line break, trimmed.
std::string strip_text_markup(std::string_view raw);
// A text that holds a tag of early-schema markup ('<', a letter or '/', …, '>').
bool is_text_markup(std::string_view text);

// The text one text holder (a material's `content`, `base_content` or
// `text`) shows, the one way every reader of a draft's texts takes it: the
// string `text` of the rich-text JSON object it holds (as it is); else, for
// early-schema tag markup, the text the markup shows; else the plain text
// as written. The empty text for a holder that is no string.
std::string shown_text(const Value& holder, JsonTextCache* cache = nullptr);

// The visible text of a text material: shown_text of a string `content`;
// without `content`, shown_text of `text`; else the trimmed
// `translate_original_text` (when present) or `name`.
std::string text_material_text(const Value& material, JsonTextCache* cache = nullptr);

// `fill.content.solid.color` of a style run as three doubles.
std::optional<std::array<double, 3>> text_fill_color(const Value& style);

// A copy of a style run without its `range`.
Value strip_style_range(const Value& style);

}  // namespace tarvo::draft
