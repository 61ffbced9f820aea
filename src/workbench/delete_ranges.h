#pragma once
// The spans of source media a workbench save removes: the page's ranges, the
// manual ranges, or the deleted lines and words of the review, sorted,
// merged across small gaps and cut around the protected ranges.

#include <cstdint>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/json.h"
#include "workbench/save_types.h"

namespace tarvo::workbench {

struct DeleteRangeInput {
    const json::Value* body = nullptr;  // the request after the structure edits
    bool light_ip = false;
    const json::Value* cut_options = nullptr;
    const std::vector<NormalizedLine>* lines = nullptr;
    const std::unordered_set<std::string>* deleted_line_ids = nullptr;
    const std::set<std::int64_t>* deleted_words = nullptr;
    const std::vector<TimeRange>* manual = nullptr;
    const std::vector<TimeRange>* protected_ranges = nullptr;
};

std::vector<TimeRange> compute_delete_ranges(const DeleteRangeInput& in);

// Steps of the computation, for their own tests.
std::vector<TimeRange> build_review_delete_ranges(const std::vector<NormalizedLine>& lines,
                                                  const std::unordered_set<std::string>& deleted_line_ids,
                                                  const std::set<std::int64_t>& deleted_words);
double merge_gap_of(const json::Value* cut_options);
std::vector<TimeRange> merge_delete_ranges(std::vector<TimeRange> candidates, double gap);
std::vector<TimeRange> subtract_protected_ranges(std::vector<TimeRange> ranges, const std::vector<TimeRange>& protected_ranges);

}  // namespace tarvo::workbench
