/*
 * Turns text slots into group hints and group hints into readable lines. Slots pass through
 * group_by_start_ms, which hands each start bucket to build_text_group_hint; a bucket that gives
 * nothing adds no hint. The summary side reads only the slot_indices of a finished hint.
 */
#include "templates/text_groups.h"

#include <algorithm>
#include <tuple>

#include "app/text.h"
#include "draft/readers.h"
#include "templates/slot_orders.h"

namespace tarvo::templates {

using draft::json_u64;
using draft::member;
using draft::unsigned_integer;

std::optional<json::Value> build_text_group_hint(std::uint64_t start_ms, std::span<const json::Value* const> members) {
    if (members.size() < 2) return std::nullopt;
    std::vector<const json::Value*> sorted(members.begin(), members.end());
    // Sorts a copy of the pointers, so the caller's order stays as it was; slot_indices follows
    // this order, not the input's.
    sort_by_group_member_order(sorted);
    json::Array slot_indices;
    std::uint64_t end_ms = 0;
    for (const json::Value* slot : sorted) {
        if (const auto index = unsigned_integer(member(slot, "index"))) slot_indices.emplace_back(*index);
        // The latest start in the bucket, not the end of a display time: starts 0, 3 and 5 give 5.
        end_ms = std::max(end_ms, json_u64(member(slot, "start_ms")));
    }
    // The first check counts slots, this one usable indices: 1 and "2" leave one index and no
    // hint.
    if (slot_indices.size() < 2) return std::nullopt;
    json::Object hint;
    hint["basis"] = "same_or_near_start_ms";
    hint["end_ms"] = end_ms;
    hint["group_id"] = "time_group_" + std::to_string(start_ms);
    hint["role"] = "同一出现时间的一级内容组";
    hint["slot_indices"] = std::move(slot_indices);
    hint["start_ms"] = start_ms;
    // Only reported here; the bucketing itself happens in group_by_start_ms.
    hint["threshold_ms"] = 5;
    return json::Value(std::move(hint));
}

std::vector<json::Value> build_text_group_hints(std::span<const json::Value> slots) {
    return draft::group_by_start_ms(slots, build_text_group_hint);
}

std::optional<std::string> describe_text_group(const json::Value& hint, std::size_t n) {
    const json::Value* indices = member(hint, "slot_indices");
    if (indices == nullptr || !indices->is_array()) return std::nullopt;
    std::vector<std::string> values;
    for (const json::Value& item : indices->get_array()) {
        if (const auto index = unsigned_integer(&item)) values.push_back(std::to_string(*index));
    }
    if (values.empty()) return std::nullopt;
    const std::string prefix = "第" + std::to_string(n) + "组：";
    // The pair wording goes by the usable indices, not the array's length.
    if (values.size() == 2) return prefix + "slot " + values[0] + " 标题，slot " + values[1] + " 内容清单";
    return prefix + "slots " + join_texts(values, ",");
}

std::vector<std::string> summarize_text_groups(std::span<const json::Value> hints) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < hints.size(); ++i) {
        // A skipped hint still uses up its number, so the lines may start at 第2组.
        if (auto line = describe_text_group(hints[i], i + 1)) lines.push_back(std::move(*line));
    }
    return lines;
}

}  // namespace tarvo::templates
