#pragma once
// The rest of a template draft: every text and media segment of the draft
// and of its nested compound drafts that the calling analysis did not take
// as a slot, as ExcludedTextSlot / ExcludedMediaSlot records.

#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/json.h"

namespace tarvo::templates {

inline constexpr std::string_view kRuleExcluded = "rule_excluded";
inline constexpr std::string_view kFixedContent = "fixed_content";
inline constexpr std::string_view kNestedCompound = "nested_compound";

// Appends the records of the draft's own text and video tracks (track then
// segment order) with `exclude_reason`, then those of every nested draft of
// materials.drafts, depth first, labelled "<path>.drafts[<i>]" and with the
// reason "nested_compound". Records whose segment locator key is in `skip`
// are left out. Reads only the tree; never fails.
void scan_draft_texts_and_media(const json::Value& draft, std::vector<json::Value>& excluded_texts,
                                std::vector<json::Value>& excluded_media, std::string_view draft_path,
                                const std::unordered_set<std::string>& skip, std::string_view exclude_reason);

// The same in two steps: the draft's levels (itself and its nested drafts,
// in the order above), then their records, of one kind or both (a list left
// null is not scanned). The levels hold the members of each draft, not the
// draft's own value: a scan of them stays good while the tree's root value
// is moved, as long as the tree itself stays unchanged.
struct DraftLevel {
    const json::Value* materials;
    std::span<const json::Value> tracks;
    std::string path;
    std::string_view reason;
};
std::vector<DraftLevel> draft_levels(const json::Value& draft, std::string_view draft_path,
                                     std::string_view exclude_reason);
void scan_draft_levels(std::span<const DraftLevel> levels, std::vector<json::Value>* excluded_texts,
                       std::vector<json::Value>* excluded_media, const std::unordered_set<std::string>& skip);

}  // namespace tarvo::templates
