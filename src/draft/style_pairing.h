#pragma once
// Bilingual subtitle pairing, the style index and orders, and the small
// draft value readers of the draft-template analysis.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "draft/draft_model.h"
#include "draft/material_index.h"

namespace tarvo::draft {

// One (primary style_ref, secondary style_ref) pair with how many timed
// groups it occurred in.
struct BilingualPair {
    std::string primary;
    std::string secondary;
    std::uint64_t count = 0;
};

// What the pairing reads of one subtitle item: its time range (a missing or
// zero duration keeps it out of every group), role and style.
struct SubtitleItem {
    std::uint64_t start = 0;
    std::optional<std::uint64_t> duration;
    std::string_view subtitle_role;
    std::string_view style_ref;
};
// The same read from one item of the slot object's `subtitle` array; the
// views borrow from it.
SubtitleItem subtitle_item(const Value& slot);

// Counts the pairs of the subtitle items (the `subtitle` array of the slot
// object): items grouped by their exact time range, the first "primary" and
// the first "secondary" item of a group forming its pair. Pairs in the order
// they were first met.
std::vector<BilingualPair> count_bilingual_pairs(const Value* subtitle_items);
std::vector<BilingualPair> count_bilingual_pairs(std::span<const SubtitleItem> items);

// style_ref to the last style preset carrying it (borrowed).
using StyleIndex = std::unordered_map<std::string_view, const Value*>;
StyleIndex index_presets_by_style_ref(std::span<const Value> presets);

// Primary style_ref to the number of bilingual samples it is the primary of.
using PairedUsage = std::unordered_map<std::string, std::uint64_t>;

// The "中英双语字幕" preset of a pair; nothing (and the tally untouched) when
// either style is not indexed.
std::optional<Value> pair_bilingual_subtitles(const BilingualPair& pair, const StyleIndex& styles,
                                              PairedUsage& paired_usage);

// The member record of a subtitle style preset for one role.
Value build_subtitle_style_preset(const Value& style, std::string_view role);

// Stable sorts by the string member (a missing one is the empty key), in
// ascending byte order.
void sort_presets_by_style_ref(std::vector<Value>& presets);
void sort_presets_by_preset_ref(std::vector<Value>& presets);
void sort_presets_by_style_ref(Array& presets);
void sort_presets_by_preset_ref(Array& presets);

bool is_text_material_id(std::string_view id, const DraftMaterialIndex& index);
bool is_text_material_id(const Value* id, const DraftMaterialIndex& index);  // a string only
// The same for an id already found in the index (or null).
bool is_text_material(const IndexedMaterial* found);

// `type` is the string "text", case-sensitive.
bool is_text_track(const Value& track);

// A copy of `package_path` whatever its kind; nothing when absent.
std::optional<Value> entry_package_path(const Value& entry);

// (start, start + duration) of `target_timerange` in microseconds, saturating;
// present only for a positive integer duration.
struct TimeSpan {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool operator==(const TimeSpan&) const = default;
};
std::optional<TimeSpan> segment_time_span(const Value& segment);

// The index entry when the value is a string naming a `material_animations` material.
const IndexedMaterial* find_animation_material(const Value* value, const DraftMaterialIndex& index);
// The same for a reference already found in the index (or null).
const IndexedMaterial* animation_material(const IndexedMaterial* found);

// {name, count} for a non-empty array bucket of `materials`.
std::optional<Value> material_bucket_entry(std::string_view key, const Value& value);

// One element of the text-template slot collector's final list.
struct TextTemplateSlot {
    std::optional<std::uint64_t> start_offset_us;
    Value value;
};
// Adds `slot_index` and `start_offset_ms` to every object, counting every element.
std::vector<Value> number_text_template_slots(std::vector<TextTemplateSlot> slots);

}  // namespace tarvo::draft
