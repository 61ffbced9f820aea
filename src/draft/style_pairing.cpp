/*
 * Finds which primary and secondary subtitle styles are shown over the same time span and turns
 * each such pair into one bilingual preset. Slots are reduced to SubtitleItems, grouped by exact
 * start and duration, and counted per pair of style refs. pair_bilingual_subtitles then looks both
 * refs up in a StyleIndex and adds the count to the caller's PairedUsage. The index points into
 * the presets it was built from, so these must stay in place until pairing is done. The remaining
 * functions sort presets and answer small questions about materials, tracks, segments and template
 * slots.
 */
#include "draft/style_pairing.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

namespace tarvo::draft {

// An unreadable start counts as 0, but an unreadable duration stays unset, which makes
// count_bilingual_pairs skip the item.
SubtitleItem subtitle_item(const Value& slot) {
    const Value* range = member(slot, "target_timerange");
    return SubtitleItem{unsigned_integer(member(range, "start")).value_or(0),
                        unsigned_integer(member(range, "duration")), string_or_empty(member(slot, "subtitle_role")),
                        string_or_empty(member(slot, "style_ref"))};
}

std::vector<BilingualPair> count_bilingual_pairs(const Value* subtitle_items) {
    std::vector<SubtitleItem> items;
    for (const Value& item : elements(subtitle_items)) items.push_back(subtitle_item(item));
    return count_bilingual_pairs(items);
}

// Each time span contributes at most one occurrence, taken from its first primary and first
// secondary item. If the spans 0+1000 and 2000+1000 both show styles P and S, the result is one
// pair with count 2; a primary at 0+1000 and a secondary at 0+900 never meet. Pairs come out in
// the order in which their time spans first appear.
std::vector<BilingualPair> count_bilingual_pairs(std::span<const SubtitleItem> items) {
    struct Group {
        const SubtitleItem* primary = nullptr;
        const SubtitleItem* secondary = nullptr;
    };
    // The map only gives a span's position in groups; the vector keeps first-appearance order,
    // which iterating the map would replace by time order.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> group_positions;
    std::vector<Group> groups;
    for (const SubtitleItem& item : items) {
        if (!item.duration || *item.duration == 0) continue;
        const auto [it, inserted] = group_positions.try_emplace({item.start, *item.duration}, groups.size());
        if (inserted) groups.emplace_back();
        Group& group = groups[it->second];
        if (item.subtitle_role == "primary" && group.primary == nullptr) group.primary = &item;
        if (item.subtitle_role == "secondary" && group.secondary == nullptr) group.secondary = &item;
    }
    std::vector<BilingualPair> pairs;
    // The keys are views into the style refs of items, which stay untouched for the whole call;
    // the returned pairs hold their own copies.
    std::map<std::pair<std::string_view, std::string_view>, std::size_t> pair_positions;
    for (const Group& group : groups) {
        if (group.primary == nullptr || group.secondary == nullptr) continue;
        const std::string_view primary = group.primary->style_ref;
        const std::string_view secondary = group.secondary->style_ref;
        if (primary.empty() || secondary.empty()) continue;
        const auto [it, inserted] = pair_positions.try_emplace({primary, secondary}, pairs.size());
        // A new pair starts at 0 because the increment below also runs for its first occurrence.
        if (inserted) pairs.push_back(BilingualPair{std::string(primary), std::string(secondary), 0});
        ++pairs[it->second].count;
    }
    return pairs;
}

// When two presets share a style_ref the later one wins. The stored pointers go stale if the
// presets are sorted, resized or destroyed, so index after sorting.
StyleIndex index_presets_by_style_ref(std::span<const Value> presets) {
    StyleIndex index;
    for (const Value& preset : presets) {
        const Value* ref = member(preset, "style_ref");
        if (ref != nullptr && ref->is_string()) index.insert_or_assign(string_or_empty(ref), &preset);
    }
    return index;
}

// The record has the same keys for every style, with a fallback where the style lacks one.
// subtitle_role is the requested role and not a value read from the style.
Value build_subtitle_style_preset(const Value& style, std::string_view role) {
    const auto copied = [&](std::string_view key, Value fallback) {
        const Value* value = member(style, key);
        return value != nullptr ? copy_value(*value) : std::move(fallback);
    };
    Value language(nullptr);
    for (const Value& variant : elements(member(style, "language_variants"))) {
        const Value* variant_role = member(variant, "subtitle_role");
        if (variant_role != nullptr && variant_role->is_string() && string_or_empty(variant_role) == role) {
            if (const Value* found = member(variant, "language")) language = *found;
            // The first variant with the role ends the search even without a language, so the
            // language then stays null and later variants are not consulted.
            break;
        }
    }
    Object record;
    record["style_ref"] = copied("style_ref", nullptr);
    record["material_id"] = copied("material_id", nullptr);
    record["subtitle_role"] = role;
    record["language"] = std::move(language);
    record["sample_text"] = copied("sample_text", nullptr);
    record["display_name"] = copied("display_name", nullptr);
    record["recommended_min_chars"] = copied("recommended_min_chars", nullptr);
    record["recommended_max_chars"] = copied("recommended_max_chars", nullptr);
    record["has_animation"] = copied("has_animation", false);
    record["supports_keyword_highlight"] = copied("supports_keyword_highlight", false);
    record["keyword_highlight_colors"] = copied("keyword_highlight_colors", Array());
    return record;
}

// Both styles are looked up before paired_usage is touched, so a pair that gives no preset leaves
// the usage unchanged. Usage is added under the primary ref only: P paired with S three times and
// with T twice adds 5 to P. The addition saturates instead of wrapping.
std::optional<Value> pair_bilingual_subtitles(const BilingualPair& pair, const StyleIndex& styles,
                                              PairedUsage& paired_usage) {
    const auto primary = styles.find(pair.primary);
    if (primary == styles.end()) return std::nullopt;
    const auto secondary = styles.find(pair.secondary);
    if (secondary == styles.end()) return std::nullopt;
    std::uint64_t& usage = paired_usage[pair.primary];
    usage = saturating_add(usage, pair.count);
    Object preset;
    preset["preset_ref"] = "normal:bilingual:" + pair.primary + ":" + pair.secondary;
    preset["display_name"] = "中英双语字幕";
    preset["members"] = Array{build_subtitle_style_preset(*primary->second, "primary"),
                              build_subtitle_style_preset(*secondary->second, "secondary")};
    preset["text_count"] = std::uint64_t{2};
    preset["sample_count"] = pair.count;
    preset["bilingual"] = true;
    preset["atomic"] = true;
    preset["classification_source"] = "paired_subtitle_occurrences";
    preset["classification_confidence"] = "high";
    return Value(std::move(preset));
}

namespace {

// Sorts positions first and then moves each preset once, so comparisons never see a moved-from
// value. For the refs c, a, b the order becomes 1, 2, 0. Presets with equal keys keep their
// relative order. The container's storage is replaced, which invalidates pointers into it.
template <class Container>
void stable_sort_by_member(Container& presets, std::string_view key) {
    std::vector<std::size_t> order(presets.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return string_or_empty(member(presets[a], key)) < string_or_empty(member(presets[b], key));
    });
    Container sorted;
    sorted.reserve(presets.size());
    for (const std::size_t i : order) sorted.push_back(std::move(presets[i]));
    presets = std::move(sorted);
}

}  // namespace

void sort_presets_by_style_ref(std::vector<Value>& presets) { stable_sort_by_member(presets, "style_ref"); }
void sort_presets_by_preset_ref(std::vector<Value>& presets) { stable_sort_by_member(presets, "preset_ref"); }
void sort_presets_by_style_ref(Array& presets) { stable_sort_by_member(presets, "style_ref"); }
void sort_presets_by_preset_ref(Array& presets) { stable_sort_by_member(presets, "preset_ref"); }

bool is_text_material_id(std::string_view id, const DraftMaterialIndex& index) {
    return is_text_material(index.find(id));
}

// The bucket in which the material was indexed decides, not a type field of the material; a failed
// lookup counts as no text.
bool is_text_material(const IndexedMaterial* found) { return found != nullptr && found->bucket == "texts"; }

bool is_text_material_id(const Value* id, const DraftMaterialIndex& index) {
    return id != nullptr && id->is_string() && is_text_material_id(string_or_empty(id), index);
}

// The match is exact, so `Text` is refused here although collect_draft_slots accepts it.
bool is_text_track(const Value& track) {
    const Value* type = member(track, "type");
    return type != nullptr && type->is_string() && string_or_empty(type) == "text";
}

std::optional<Value> entry_package_path(const Value& entry) {
    const Value* path = member(entry, "package_path");
    if (path == nullptr) return std::nullopt;
    return copy_value(*path);
}

// Returns start and end, not start and duration: 500 with duration 1500 gives 500 and 2000. A
// missing start counts as 0, but a missing or zero duration gives no span. The saturating sum
// keeps the end from wrapping to before the start.
std::optional<TimeSpan> segment_time_span(const Value& segment) {
    const Value* range = member(segment, "target_timerange");
    if (as_object(range) == nullptr) return std::nullopt;
    const std::uint64_t start = unsigned_integer(member(range, "start")).value_or(0);
    const auto duration = unsigned_integer(member(range, "duration"));
    if (!duration || *duration == 0) return std::nullopt;
    return TimeSpan{start, saturating_add(start, *duration)};
}

const IndexedMaterial* find_animation_material(const Value* value, const DraftMaterialIndex& index) {
    if (value == nullptr || !value->is_string()) return nullptr;
    return animation_material(index.find(string_or_empty(value)));
}

const IndexedMaterial* animation_material(const IndexedMaterial* found) {
    return found != nullptr && found->bucket == "material_animations" ? found : nullptr;
}

// Empty arrays and values that are not arrays give no entry, so a count is at least 1.
std::optional<Value> material_bucket_entry(std::string_view key, const Value& value) {
    const Array* array = value.if_array();
    if (array == nullptr || array->empty()) return std::nullopt;
    Object entry;
    entry["name"] = key;
    entry["count"] = static_cast<std::uint64_t>(array->size());
    return Value(std::move(entry));
}

std::vector<Value> number_text_template_slots(std::vector<TextTemplateSlot> slots) {
    std::vector<Value> out;
    out.reserve(slots.size());
    std::uint64_t counter = 0;
    for (TextTemplateSlot& slot : slots) {
        if (Object* object = slot.value.if_object()) {
            (*object)["slot_index"] = counter;
            if (slot.start_offset_us) {
                (*object)["start_offset_ms"] = *slot.start_offset_us / 1000;
            } else {
                (*object)["start_offset_ms"] = nullptr;
            }
        }
        // Counted for non-object slots too, so slot_index is the position in the input: object,
        // string, object are numbered 0 and 2, and the string passes through unchanged.
        ++counter;
        out.push_back(std::move(slot.value));
    }
    return out;
}

}  // namespace tarvo::draft
