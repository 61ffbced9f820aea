#pragma once
// Narrow searches over the segments of one or more track lists that the
// video-template analysis asks: where a compound clip sits in the opening,
// when slot members end, which line pairs with a line, where the first
// standard subtitle lies and which material a group starts with. Walks go
// track by track, segment by segment; "not found" is a normal result.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "draft/draft_model.h"
#include "draft/material_index.h"
#include "draft/style_pairing.h"
#include "draft/text_segments.h"

namespace tarvo::draft {

// Each element is a `tracks` array (anything else contributes nothing).
using TrackLists = std::span<const Value* const>;

// The opening window of the first segment whose `extra_material_refs` hold
// the id exactly (only a segment's first such element counts).
std::optional<OpeningWindow> first_opening_ref_segment(TrackLists track_lists, std::string_view material_id);

struct OpeningRefBest {
    std::uint64_t key = 0;  // the start_ms that later segments must beat
    OpeningWindow window;
};
// Continues a walk seeded with the first match: a matching segment in the
// opening window replaces the best only with a smaller start.
OpeningRefBest earliest_opening_ref_segment(TrackLists track_lists, std::string_view material_id, OpeningRefBest best);

// The two together: the matching segment in the opening window with the
// smallest start, the first one in walk order on ties.
std::optional<OpeningWindow> opening_ref_segment(TrackLists track_lists, std::string_view material_id);

// start_ms + duration_ms (saturating) of the item at each position; a position
// outside the list gives 0.
std::vector<std::uint64_t> slot_end_times(std::span<const std::size_t> positions, std::span<const Value> items);

// The candidate in the same draft, starting within 150 ms of the target, with
// the smallest (start gap, duration gap, track_index, segment_index); a
// candidate replaces the best only with a smaller key.
std::optional<VideoTemplateTextSegment> closest_paired_text_segment(
    const VideoTemplateTextSegment& target, TextSegmentGroups candidates,
    std::optional<VideoTemplateTextSegment> best);

// The first segment time span (microseconds) on a standard subtitle track.
std::optional<TimeSpan> first_standard_subtitle_range(TrackLists track_lists, const DraftMaterialIndex& index);

// The first member `material_id` that is a non-empty string.
std::optional<std::string> first_member_material_id(std::span<const Value> groups);

}  // namespace tarvo::draft
