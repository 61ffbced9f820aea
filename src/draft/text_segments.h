#pragma once
// Text segments of a draft as the video-template analysis compares them, and
// the readers and builders around them: vertical offsets, the main and
// highlight style of a text, second-language lines, foreign tracks, opening
// compound groups and title occupancies. They never fail.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "draft/draft_model.h"

namespace tarvo::draft {

// One non-blank text segment of a text track. Owns its texts and styles.
struct VideoTemplateTextSegment {
    std::optional<double> y;           // the segment's vertical offset, else its material's
    std::string material_id;           // trimmed
    std::string draft_path;            // "root" or "root.drafts[{i}]"
    std::string material_type;         // ASCII lower-cased `type`; "text" without one
    std::string text;                  // text_material_text, untrimmed
    std::optional<Value> base_style;   // pick_main_text_style, without `range`
    std::optional<Value> highlight_style;
    std::uint64_t track_index = 0;
    std::uint64_t segment_index = 0;
    std::uint64_t start_ms = 0;
    std::uint64_t duration_ms = 0;
};

// A full, independent copy (every member is owned, so a copy is deep).
inline VideoTemplateTextSegment clone_video_template_segment(const VideoTemplateTextSegment& record) {
    return record;
}

// The first of /clip/transform/y, /transform/y, /transform/position/y,
// /position/y, y, offset_y, fixed_y that is present decides: a number, or a
// string holding a decimal number; any other value gives nothing.
std::optional<double> read_vertical_offset(const Value* value);

// The main style and the highlight style of a text material's rich text
// (`content`, else `base_content`), both without `range`.
std::pair<std::optional<Value>, std::optional<Value>> pick_main_text_style(const Value& material,
                                                                          std::string_view text);

// Appends one record per usable text segment of the draft's own tracks
// (nested drafts are passed in by the caller with their own labels).
void collect_text_segments(const Value& draft, std::string_view draft_path, std::vector<VideoTemplateTextSegment>& out);

// At least one foreign line, and foreign lines at least half of the track.
bool is_mostly_foreign_text(std::span<const VideoTemplateTextSegment> segments);

using TextSegmentGroups = std::span<const std::vector<VideoTemplateTextSegment>>;

// The second-language line of a primary line: same draft, start within 150 ms,
// smallest (start gap, duration gap, track_index, segment_index).
std::optional<VideoTemplateTextSegment> find_secondary_segment(const VideoTemplateTextSegment& primary,
                                                               TextSegmentGroups groups);

// Some segment of the groups and some of the list share a draft, start within
// 150 ms and last within max(500, 0.35 × the group segment's duration) ms.
bool matches_track_segments(TextSegmentGroups groups, std::span<const VideoTemplateTextSegment> list);

bool is_unclaimed_id(std::uint64_t position, const std::unordered_set<std::uint64_t>& first,
                     const std::unordered_set<std::uint64_t>& second);

// TitleSlot objects of the enabled title slots with a positive duration, one
// per (position, start, end).
std::vector<Value> build_title_slots(std::span<const Value> title_slots);

// A (start_ms, duration_ms) window: start at most 500 ms, duration at least 500 ms.
struct OpeningWindow {
    std::uint64_t start_ms = 0;
    std::uint64_t duration_ms = 0;
    bool operator==(const OpeningWindow&) const = default;
};
std::optional<OpeningWindow> opening_segment_timing(const Value& segment);

struct OpeningCompoundGroup {
    std::string draft_path;
    std::vector<std::size_t> item_positions;
    std::uint64_t host_start_ms = 0;
    std::uint64_t host_duration_ms = 0;
};
using DraftPathItems = std::vector<std::pair<std::string, std::vector<std::size_t>>>;
// Nested drafts whose 1 to 3 items end together and start early, placed by a
// host segment in the opening window. The nested draft's id is read from
// `ids_draft` and the hosts are searched in `tracks_draft` (both the main
// draft in the draft-template analysis).
std::vector<OpeningCompoundGroup> collect_segment_refs(const DraftPathItems& entries, std::span<const Value> items,
                                                       const Value& ids_draft, const Value& tracks_draft);
inline std::vector<OpeningCompoundGroup> collect_segment_refs(const DraftPathItems& entries,
                                                              std::span<const Value> items, const Value& main_draft) {
    return collect_segment_refs(entries, items, main_draft, main_draft);
}

// The compact form of every enabled line variant.
std::vector<Value> compact_line_variant(std::span<const Value> variants);

// The non-empty `material_id` strings of the presets' `members`, in order.
std::vector<std::string> title_member_material_ids(std::span<const Value> presets);

}  // namespace tarvo::draft
