#pragma once
// The small folds the video-template analysis runs over its text segment
// records and the slot objects built from them: which nested draft holds the
// most texts, the latest end time, the locator keys of placed segments and
// the union of track sets.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/json.h"

namespace tarvo::templates {

// The nested draft a fold keeps: its text record count, label and `draft`.
struct NestedTextDraft {
    std::size_t count = 0;
    std::string label;
    const json::Value* draft = nullptr;  // borrowed from the root draft
};

// One element of materials.drafts with its position in that array.
struct NestedDraftEntry {
    std::size_t position = 0;
    const json::Value* entry = nullptr;
};

// Goes through the entries in order; an entry with a `draft` member is
// counted under "root.drafts[<position>]" and replaces the kept one when its
// count is at least the kept count (so the last of equals wins).
std::optional<NestedTextDraft> pick_nested_text_draft(std::span<const NestedDraftEntry> entries,
                                                      std::optional<NestedTextDraft> kept);

// The largest start_ms + duration_ms over the slots, then over the `variants`
// of every style group, and at least `start`.
std::uint64_t max_segment_end_ms(std::uint64_t start, std::span<const json::Value> slots,
                                 std::span<const json::Value> style_groups);

// Inserts the segment locator key of every slot and of every variant of the
// two lists of style groups.
void collect_locator_keys(std::unordered_set<std::string>& keys, std::span<const json::Value> slots,
                          std::span<const json::Value> first_groups, std::span<const json::Value> second_groups);

void union_track_sets(std::unordered_set<std::uint64_t>& result, const std::unordered_set<std::uint64_t>& a,
                      const std::unordered_set<std::uint64_t>& b, const std::unordered_set<std::uint64_t>& c);

}  // namespace tarvo::templates
