#pragma once
// The per-line entries of a video template: title lines, the sample lines
// (variants) of a subtitle style group with their second-language lines, and
// the style groups of the kept and the extra subtitle tracks.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/json.h"
#include "draft/text_segments.h"

namespace tarvo::templates {

using draft::VideoTemplateTextSegment;

// The text records of one text track, in segment order.
struct TextTrackGroup {
    std::uint64_t track_index = 0;
    std::vector<VideoTemplateTextSegment> records;
};

// A TitleSlotEntry with index = position + 1.
json::Value build_title_slot_entry(std::size_t position, const VideoTemplateTextSegment& record);

// A SubtitleLineVariant for line i of a sorted group of n lines, without
// secondary_variant, enabled or exclude_reason.
json::Value build_subtitle_line_variants(std::size_t position, std::size_t size,
                                         const VideoTemplateTextSegment& record);

// "default"; "short"/"long"; "short"/"medium"/"long"; else "variant_{i+1}".
std::string variant_label(std::size_t position, std::size_t size);

// "01", "02", ... (at least two digits).
std::string style_level(std::size_t number);

// One group per kept track (numbered from 1), lines in line length order,
// each paired with the closest line of the second-language tracks.
std::vector<json::Value> build_subtitle_style_groups(std::span<const TextTrackGroup> kept,
                                                     std::span<const TextTrackGroup> secondary);

// One disabled group per extra track, numbered after the kept groups.
std::vector<json::Value> build_extra_track_style_groups(std::span<const TextTrackGroup> extra, std::size_t kept_count);

// Variants of sorted records, each disabled as an extra subtitle track line.
std::vector<json::Value> build_excluded_line_variants(std::span<const VideoTemplateTextSegment> sorted);

// enabled true on the group and on every object of its variants array.
void mark_style_group_enabled(json::Value& group);

}  // namespace tarvo::templates
