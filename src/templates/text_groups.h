#pragma once
// Content groups of a hot template's text slots: slots that appear within
// 5 ms of each other form one group, which the agent reads as a title and
// the lines that belong to it. The hints only describe; they never change
// which slots are replaced.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/json.h"

namespace tarvo::templates {

// A TextGroupHint for one start bucket, or nothing for a bucket of fewer than
// two slots with an integer "index".
std::optional<json::Value> build_text_group_hint(std::uint64_t start_ms, std::span<const json::Value* const> members);

// The hints of a list of text slots, buckets in ascending start order.
std::vector<json::Value> build_text_group_hints(std::span<const json::Value> slots);

// "第{n}组：slot {a} 标题，slot {b} 内容清单" for a pair, "第{n}组：slots a,b,c" otherwise;
// nothing without usable slot_indices.
std::optional<std::string> describe_text_group(const json::Value& hint, std::size_t n);

// One line per describable hint, hints numbered from 1 by position.
std::vector<std::string> summarize_text_groups(std::span<const json::Value> hints);

}  // namespace tarvo::templates
