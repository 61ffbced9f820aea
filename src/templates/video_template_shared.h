#pragma once
// Pieces the video-template analysis shares with the hot-template analysis
// and the preset library: the scan of the segments an analysis did not place,
// the named stable orders of slots and text segments, the small folds over
// records, slot numbering, and the preset manifest and media look-ups. Kept
// together so they can join their owners' files in one move.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/json.h"
#include "draft/text_segments.h"

namespace tarvo::templates {

using draft::VideoTemplateTextSegment;

// Appends an ExcludedTextSlot per text-track segment and an ExcludedMediaSlot
// per video-track segment of the draft and of every nested compound draft
// (depth first, nested levels with the reason "nested_compound"), leaving out
// those whose locator key is in `skip`. Walks with its own stack.
void scan_draft_texts_and_media(const json::Value& draft, std::vector<json::Value>& excluded_texts,
                                std::vector<json::Value>& excluded_media, std::string_view draft_path,
                                const std::unordered_set<std::string>& skip, std::string_view exclude_reason);

// ---- stable orders

// start_ms, track_index, segment_index (unsigned readings, missing as 0).
void sort_by_start_order(std::vector<json::Value>& records);

// start_ms; y (absent last); duration_ms descending; track_index; segment_index.
void sort_by_title_line_order(std::vector<VideoTemplateTextSegment>& records);

// visible length of the text; start_ms; segment_index.
void sort_by_line_length_order(std::vector<VideoTemplateTextSegment>& records);

// y × 1e6 rounded, saturated to int64, NaN as 0; absent as the int64 maximum.
std::int64_t vertical_key(const std::optional<double>& y);

// ---- folds

// The largest start_ms + duration_ms over the slots and over the `variants` of
// the groups, at least `start`.
std::uint64_t max_segment_end_ms(std::uint64_t start, std::span<const json::Value> slots,
                                 std::span<const json::Value> groups);

// Inserts the locator key of every slot and of every variant of both group lists.
void collect_locator_keys(std::unordered_set<std::string>& keys, std::span<const json::Value> slots,
                          std::span<const json::Value> first_groups, std::span<const json::Value> second_groups);

void union_track_sets(std::unordered_set<std::uint64_t>& out, const std::unordered_set<std::uint64_t>& a,
                      const std::unordered_set<std::uint64_t>& b, const std::unordered_set<std::uint64_t>& c);

// The nested draft with the most text records; a later one wins ties.
struct NestedTextDraft {
    std::size_t count = 0;
    std::string label;
    const json::Value* draft = nullptr;
};
NestedTextDraft pick_nested_text_draft(std::span<const json::Value> nested_drafts, NestedTextDraft accumulator);

// ---- numbering

// Sets index 1, 2, ... and enabled (true for slots, false for excluded ones).
void number_slots(std::vector<json::Value>& slots);
void number_excluded_slots(std::vector<json::Value>& slots);

// ---- preset folder look-ups

// <folder>/<stem>.json, else the first *.json (any case) in listing order,
// parsed; an empty object when there is none or it cannot be read.
json::Value read_preset_manifest(const std::filesystem::path& folder, std::string_view stem);

// folder/stem.<ext> for the first extension with an entry there.
std::optional<std::filesystem::path> find_media_file_by_extensions(const std::filesystem::path& folder,
                                                                   std::string_view stem,
                                                                   std::span<const std::string_view> extensions);

}  // namespace tarvo::templates
