/*
 * Table tests that feed JSON text to the hint builder and to the summary. Hints are compared as
 * compact JSON text, so key order and number format count as well as the values; summaries are
 * compared line by line.
 */
#include "templates/text_groups.h"

#include <gtest/gtest.h>

#include "support/json_helpers.h"

namespace tarvo::templates {
namespace {

using testing::parse_json;

std::vector<json::Value> slots_of(std::string_view json_array) {
    std::vector<json::Value> out;
    // Kept in a local so that the array outlives the loop; the elements are copied out and stay
    // valid after it.
    const json::Value parsed = parse_json(json_array);
    for (const auto& v : parsed.as_array()) out.push_back(v);
    return out;
}

std::string hints_text(std::string_view slots) {
    // The slot vector is only a temporary, which suffices because a hint holds its own numbers and
    // strings.
    json::Array out;
    for (auto& hint : build_text_group_hints(slots_of(slots))) out.push_back(hint);
    return json::write_compact(out);
}

TEST(TextGroupHints, Table) {
    // In the first case the bucket is measured from its first start: 6 is near 5 but more than 5
    // from 0, so it falls out, and 6 and 12 are too far apart to pair. In the second, track 1 goes
    // before track 3 although its slot starts later. In the bad-number case start and track are
    // equal at 0, so index 8 precedes 9 against the input order.
    const struct {
        const char* name;
        const char* slots;
        const char* hints;
    } cases[] = {
        {"anchored buckets",
         R"([{"index":1,"start_ms":0,"track_index":0,"segment_index":0},{"index":2,"start_ms":3,"track_index":0,"segment_index":1},)"
         R"({"index":3,"start_ms":5,"track_index":0,"segment_index":2},{"index":4,"start_ms":6,"track_index":0,"segment_index":3},)"
         R"({"index":5,"start_ms":12,"track_index":0,"segment_index":4}])",
         R"([{"basis":"same_or_near_start_ms","end_ms":5,"group_id":"time_group_0","role":"同一出现时间的一级内容组",)"
         R"("slot_indices":[1,2,3],"start_ms":0,"threshold_ms":5}])"},
        {"track order within a group",
         R"([{"index":1,"start_ms":1000,"track_index":3},{"index":2,"start_ms":1004,"track_index":1}])",
         R"([{"basis":"same_or_near_start_ms","end_ms":1004,"group_id":"time_group_1000","role":"同一出现时间的一级内容组",)"
         R"("slot_indices":[2,1],"start_ms":1000,"threshold_ms":5}])"},
        {"only one integer index", R"([{"index":1,"start_ms":7},{"index":"2","start_ms":7}])", "[]"},
        {"out of time order",
         R"([{"index":1,"start_ms":10},{"index":2,"start_ms":0},{"index":3,"start_ms":4}])",
         R"([{"basis":"same_or_near_start_ms","end_ms":4,"group_id":"time_group_0","role":"同一出现时间的一级内容组",)"
         R"("slot_indices":[2,3],"start_ms":0,"threshold_ms":5}])"},
        {"missing and bad numbers count as 0",
         R"([{"index":9,"start_ms":-3,"track_index":2.5},{"index":8}])",
         R"([{"basis":"same_or_near_start_ms","end_ms":0,"group_id":"time_group_0","role":"同一出现时间的一级内容组",)"
         R"("slot_indices":[8,9],"start_ms":0,"threshold_ms":5}])"},
        {"no slots", "[]", "[]"},
    };
    for (const auto& c : cases) EXPECT_EQ(hints_text(c.slots), c.hints) << c.name;
}

TEST(TextGroupSummary, Table) {
    using V = std::vector<std::string>;
    // Covers hints the builder would not make, such as a single index. Of "a", -1, 3 and 2.0 only
    // 3 is usable; a string or an empty array in place of the indices gives no line.
    const struct {
        const char* hints;
        V lines;
    } cases[] = {
        {R"([{"slot_indices":[2,3]},{"slot_indices":[4,5,6]}])", V{"第1组：slot 2 标题，slot 3 内容清单", "第2组：slots 4,5,6"}},
        {R"([{"group_id":"x"},{"slot_indices":[1,2]}])", V{"第2组：slot 1 标题，slot 2 内容清单"}},
        {R"([{"slot_indices":[7]}])", V{"第1组：slots 7"}},
        {R"([{"slot_indices":["a",-1,3,2.0]},{"slot_indices":"1,2"},{"slot_indices":[]}])", V{"第1组：slots 3"}},
    };
    for (const auto& c : cases) EXPECT_EQ(summarize_text_groups(slots_of(c.hints)), c.lines) << c.hints;
}

}  // namespace
}  // namespace tarvo::templates
