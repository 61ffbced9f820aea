#pragma once
// The user's corrections of a material's analysis (summary, keywords,
// quality), and sending a material back for a new analysis. Both drop the
// material's vectors, since the embedded text comes from that analysis.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::sucai {

inline constexpr std::size_t kSucaiMaxKeywords = 20;

// Trimmed, none empty, no repeats (exact comparison), first appearance
// first, at most 20.
std::vector<std::string> normalize_sucai_keywords(const std::vector<std::string>& keywords);

// {status}.
Result<json::Value> update_sucai_material(std::string_view material_id, std::string_view summary,
                                          const std::vector<std::string>& keywords,
                                          std::optional<double> quality_score);

// {status}.
Result<json::Value> reset_sucai_material_analysis(std::string_view material_id);

}  // namespace tarvo::sucai
