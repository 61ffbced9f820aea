/*
 * Turns text segment records into the JSON entries of titles and subtitle style groups. Title and
 * subtitle entries start from the same base object; subtitle lines add a label and any styles. The
 * group builders sort a copy of a track's lines by length first, because index and label both come
 * from the sorted position. Kept groups also pair lines with second-language candidates, while
 * extra groups are written as disabled and can be switched on later.
 */
#include "templates/video_template_variants.h"

#include <cstdio>

#include "app/text.h"
#include "draft/readers.h"
#include "draft/slots.h"
#include "templates/slot_orders.h"

namespace tarvo::templates {

using json::Object;
using json::Value;

namespace {

// Expects the index already counted from 1. The original and sample texts start out equal.
Object line_entry(std::size_t index, const VideoTemplateTextSegment& record) {
    Object entry;
    entry["index"] = static_cast<std::uint64_t>(index);
    entry["material_id"] = record.material_id;
    entry["track_index"] = record.track_index;
    entry["segment_index"] = record.segment_index;
    entry["draft_path"] = record.draft_path;
    entry["start_ms"] = record.start_ms;
    entry["duration_ms"] = record.duration_ms;
    // A missing y is written as null, so the key is present either way.
    entry["y"] = record.y ? Value(*record.y) : Value(nullptr);
    entry["original_text"] = record.text;
    entry["sample_text"] = record.text;
    entry["sample_chars"] = static_cast<std::uint64_t>(visible_text_length(record.text));
    entry["suggest_chars"] = draft::suggest_chars_range(record.text);
    return entry;
}

// Sorts clones because the group is const and its records must stay in segment order.
std::vector<VideoTemplateTextSegment> sorted_copy(const TextTrackGroup& group) {
    std::vector<VideoTemplateTextSegment> records;
    records.reserve(group.records.size());
    for (const auto& record : group.records) records.push_back(draft::clone_video_template_segment(record));
    sort_by_line_length_order(records);
    return records;
}

Value variants_array(std::vector<Value> variants) {
    json::Array array;
    for (Value& variant : variants) array.push_back(std::move(variant));
    return array;
}

}  // namespace

Value build_title_slot_entry(std::size_t position, const VideoTemplateTextSegment& record) {
    return line_entry(position + 1, record);
}

// Expects position < size and does not check it: with size 2, any position but 0 gives "long".
std::string variant_label(std::size_t position, std::size_t size) {
    switch (size) {
        case 1: return "default";
        case 2: return position == 0 ? "short" : "long";
        case 3: return position == 0 ? "short" : position == 1 ? "medium" : "long";
        default: return "variant_" + std::to_string(position + 1);
    }
}

std::string style_level(std::size_t number) {
    // Room for the 20 digits of the largest 64-bit number and the terminator.
    char text[24];
    std::snprintf(text, sizeof text, "%02zu", number);
    return text;
}

Value build_subtitle_line_variants(std::size_t position, std::size_t size, const VideoTemplateTextSegment& record) {
    Object variant = line_entry(position + 1, record);
    variant["variant"] = variant_label(position, size);
    // Unlike y, absent styles leave their keys out.
    if (record.base_style) variant["base_style"] = *record.base_style;
    if (record.highlight_style) variant["highlight_style"] = *record.highlight_style;
    return variant;
}

std::vector<Value> build_subtitle_style_groups(std::span<const TextTrackGroup> kept,
                                               std::span<const TextTrackGroup> secondary) {
    // Keeps one inner list per second-language track.
    std::vector<std::vector<VideoTemplateTextSegment>> candidates;
    for (const TextTrackGroup& group : secondary) candidates.push_back(group.records);
    static const char* const kNames[] = {"普通字幕", "重点字幕", "强重点字幕"};
    std::vector<Value> groups;
    for (const TextTrackGroup& group : kept) {
        // Taken before the group is added, so the first is 1. The name table covers 1 to 3; a
        // fourth group gets "字幕样式4" and level "04".
        const std::size_t number = groups.size() + 1;
        const auto records = sorted_copy(group);
        Object object;
        object["style_level"] = style_level(number);
        object["name"] = number <= 3 ? std::string(kNames[number - 1]) : "字幕样式" + std::to_string(number);
        object["track_index"] = group.track_index;
        // The callback builds the entry for position i of n lines, so paired lines can take the
        // same shape as the main ones.
        object["variants"] = variants_array(draft::attach_secondary_variants(
            records, records.size(), candidates,
            [](std::size_t i, std::size_t n, const VideoTemplateTextSegment& r) {
                return build_subtitle_line_variants(i, n, r);
            }));
        groups.emplace_back(std::move(object));
    }
    return groups;
}

// Needs its input in line length order, since the labels follow the position; unsorted lines could
// put "short" on the longest.
std::vector<Value> build_excluded_line_variants(std::span<const VideoTemplateTextSegment> sorted) {
    std::vector<Value> variants;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        Value variant = build_subtitle_line_variants(i, sorted.size(), sorted[i]);
        variant.get_object()["enabled"] = false;
        variant.get_object()["exclude_reason"] = "extra_subtitle_track";
        variants.push_back(std::move(variant));
    }
    return variants;
}

std::vector<Value> build_extra_track_style_groups(std::span<const TextTrackGroup> extra, std::size_t kept_count) {
    std::vector<Value> groups;
    for (const TextTrackGroup& group : extra) {
        // Continues after the kept groups: with one kept, the first extra is 2, level "02". The
        // name is numbered even for 1 to 3, and no second-language lines are paired.
        const std::size_t number = kept_count + groups.size() + 1;
        const auto records = sorted_copy(group);
        Object object;
        object["style_level"] = style_level(number);
        object["name"] = "字幕样式" + std::to_string(number);
        object["track_index"] = group.track_index;
        object["enabled"] = false;
        object["exclude_reason"] = "extra_subtitle_track";
        object["variants"] = variants_array(build_excluded_line_variants(records));
        groups.emplace_back(std::move(object));
    }
    return groups;
}

// Writes only enabled. A group that is not an object is left as it is.
void mark_style_group_enabled(Value& group) {
    Object* object = group.if_object();
    if (object == nullptr) return;
    (*object)["enabled"] = true;
    // Checks for the key first, because indexing an Object creates a missing key.
    if (json::Array* variants = object->contains("variants") ? (*object)["variants"].if_array() : nullptr) {
        for (Value& variant : *variants) {
            if (Object* v = variant.if_object()) (*v)["enabled"] = true;
        }
    }
}

}  // namespace tarvo::templates
