/*
 * Folds over parsed draft JSON: one picks a nested draft by its number of text records, the others
 * reduce slots and style groups to a latest end time, a set of locator keys or a union of tracks.
 * The set-building folds add to the caller's set without clearing it, so several calls can
 * accumulate.
 */
#include "templates/text_segment_folds.h"

#include <algorithm>

#include "draft/draft_model.h"
#include "draft/readers.h"
#include "draft/text_segments.h"

namespace tarvo::templates {

using draft::json_u64;
using draft::member;

std::optional<NestedTextDraft> pick_nested_text_draft(std::span<const NestedDraftEntry> entries,
                                                      std::optional<NestedTextDraft> kept) {
    for (const NestedDraftEntry& entry : entries) {
        const json::Value* nested = member(entry.entry, "draft");
        if (nested == nullptr) continue;
        NestedTextDraft candidate;
        candidate.label = "root.drafts[" + std::to_string(entry.position) + "]";
        std::vector<draft::VideoTemplateTextSegment> records;
        // The records serve only for the count and are dropped after each entry.
        draft::collect_text_segments(*nested, candidate.label, records);
        candidate.count = records.size();
        // Points into the entry's JSON, which must outlive the returned value.
        candidate.draft = nested;
        // With counts 2, 5, 5 the third entry wins. A draft without texts is still kept when
        // nothing was kept before, and a `kept` passed in loses a tie.
        if (!kept || candidate.count >= kept->count) kept = std::move(candidate);
    }
    return kept;
}

namespace {

std::uint64_t end_of(const json::Value& object) {
    // Saturation keeps a huge start plus duration at the maximum; a wrapped sum would be small and
    // lose the comparison.
    return draft::saturating_add(json_u64(member(object, "start_ms")), json_u64(member(object, "duration_ms")));
}

}  // namespace

std::uint64_t max_segment_end_ms(std::uint64_t start, std::span<const json::Value> slots,
                                 std::span<const json::Value> style_groups) {
    // With start 500, a slot of 1000 + 2000 and a variant of 2500 + 1000, the result goes 500,
    // 3000, 3500.
    std::uint64_t latest = start;
    for (const json::Value& slot : slots) latest = std::max(latest, end_of(slot));
    for (const json::Value& group : style_groups) {
        for (const json::Value& variant : draft::elements(member(group, "variants"))) {
            latest = std::max(latest, end_of(variant));
        }
    }
    return latest;
}

void collect_locator_keys(std::unordered_set<std::string>& keys, std::span<const json::Value> slots,
                          std::span<const json::Value> first_groups, std::span<const json::Value> second_groups) {
    for (const json::Value& slot : slots) keys.insert(draft::segment_locator_key(slot));
    for (const auto groups : {first_groups, second_groups}) {
        // Only the variants give keys, not the group object itself; a segment found twice stays
        // one key.
        for (const json::Value& group : groups) {
            for (const json::Value& variant : draft::elements(member(group, "variants"))) {
                keys.insert(draft::segment_locator_key(variant));
            }
        }
    }
}

void union_track_sets(std::unordered_set<std::uint64_t>& result, const std::unordered_set<std::uint64_t>& a,
                      const std::unordered_set<std::uint64_t>& b, const std::unordered_set<std::uint64_t>& c) {
    // Pointers avoid copying the sets. `result` must not be one of the three, since insert may not
    // take iterators into its own container.
    for (const auto* set : {&a, &b, &c}) result.insert(set->begin(), set->end());
}

}  // namespace tarvo::templates
