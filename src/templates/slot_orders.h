#pragma once
// The orders of the lists the template analyses build and number, and the
// numbering itself. Every order is a stable sort: records whose keys are all
// equal keep the order of the draft's tracks and segments. The hot and the
// video analyses share them, so a position number means the same in both.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/json.h"
#include "draft/text_segments.h"

namespace tarvo::templates {

// JSON slot records by "start_ms", "track_index", "segment_index" (each a
// non-negative integer, else 0).
void sort_by_start_order(std::vector<json::Value>& records);

// Text slots of one content group by "track_index", "segment_index", "index".
void sort_by_group_member_order(std::vector<const json::Value*>& slots);

// Resource reference strings in byte order, a prefix before its extensions.
void sort_by_resource_order(std::vector<std::string>& refs);

// y × 1 000 000 rounded half away from zero and saturated to int64 (0 for
// NaN); a record without y gets the largest value, after every record with one.
std::int64_t vertical_key(const std::optional<double>& y);

// start_ms, vertical key, duration_ms (longer first), track_index, segment_index.
void sort_by_title_line_order(std::vector<draft::VideoTemplateTextSegment>& lines);

// Visible length of the text, start_ms, segment_index.
void sort_by_line_length_order(std::vector<draft::VideoTemplateTextSegment>& lines);

// The records of one subtitle track with the track's position.
struct SubtitleTrackGroup {
    std::uint64_t track_index = 0;
    std::vector<draft::VideoTemplateTextSegment> records;
    // The smallest start_ms of the records; 0 for none.
    std::uint64_t earliest_start_ms() const;
};

// Foreign tracks last; then more records first, the earlier start, the lower
// track index. The foreign flag is computed once per group.
void sort_by_subtitle_track_order(std::vector<SubtitleTrackGroup>& groups);

// A title inside a nested compound draft: the draft's path and the timing of
// the root segment that shows it.
struct CompoundTitleCandidate {
    std::string draft_path;
    std::uint64_t start_ms = 0;
    std::uint64_t duration_ms = 0;
};

// Longer first, then the earlier start, then the draft path in byte order.
void sort_by_compound_title_order(std::vector<CompoundTitleCandidate>& candidates);

// Sets "index" (1-based position) and "enabled" on every object of the list;
// an element that is no object keeps its place and is left as it is.
void number_slots(std::vector<json::Value>& slots);           // "enabled" true
void number_excluded_slots(std::vector<json::Value>& slots);  // "enabled" false

// The largest "start_ms" + "duration_ms" over the records of all lists; 0 for none.
std::uint64_t max_slot_end_ms(std::initializer_list<const std::vector<json::Value>*> lists);

}  // namespace tarvo::templates
