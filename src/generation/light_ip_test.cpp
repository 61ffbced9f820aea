/*
 * Feeds small JSON plans to the two light IP lookups and compares the end time or the line ranges
 * they return. Each test is a table: a row holds a name, a plan and the expected value, so a new
 * case needs only a new row. Most rows hold malformed input, because the lookups pass over what
 * they cannot use and report no error.
 */
#include <gtest/gtest.h>

#include "generation/table_test_support.h"

namespace tarvo::generation {
namespace {

using namespace testing;

// The largest end wins, not the last: 9000 stands between 4000 and 7000.
TEST(LightIpPlanEndMs, LatestIntegerEndOfTheSegments) {
    // 9000.0 is stored as a floating value, so it loses to the integer 3000. 18446744073709551615
    // is 2^64 - 1, which fits only an unsigned integer, so that segment is skipped and the 1
    // counts.
    const auto table = parse_table(R"T([
      {"name": "whatever the order", "plan": {"light_ip_plan": {"segments": [{"target_end_ms": 4000}, {"target_end_ms": 9000}, {"target_end_ms": 7000}]}}, "expected": 9000},
      {"name": "a float end does not count", "plan": {"light_ip_plan": {"segments": [{"target_end_ms": 9000.0}, {"target_end_ms": 3000}]}}, "expected": 3000},
      {"name": "only float ends", "plan": {"light_ip_plan": {"segments": [{"target_end_ms": 9000.0}]}}, "expected": 0},
      {"name": "non-objects and text passed over", "plan": {"light_ip_plan": {"segments": [5, {"target_end_ms": "8000"}, {"target_end_ms": 100}]}}, "expected": 100},
      {"name": "beyond the signed range", "plan": {"light_ip_plan": {"segments": [{"target_end_ms": 18446744073709551615}, {"target_end_ms": 1}]}}, "expected": 1},
      {"name": "no light IP plan", "plan": {}, "expected": 0},
      {"name": "light IP plan as text", "plan": {"light_ip_plan": "segments"}, "expected": 0},
      {"name": "segments not an array", "plan": {"light_ip_plan": {"segments": {"target_end_ms": 5}}}, "expected": 0}
    ])T");
    for (const auto& row : table) {
        // Puts the row's name into any failure message, since all rows share one assertion.
        SCOPED_TRACE(case_name(row));
        EXPECT_EQ(light_ip_plan_end_ms(field(row, "plan")), field(row, "expected").to_number<std::int64_t>());
    }
}

TEST(LightIpLineRanges, EachLineTakesTheRangeOfItsLastSegment) {
    // Each id from a to e fails for its own reason: equal bounds, a negative start, a float start,
    // a missing start, and an end before the start. An id list given as plain text is not read as
    // a single id.
    const auto table = parse_table(R"T([
      {"name": "both lines of one segment",
       "plan": {"light_ip_plan": {"segments": [{"target_start_ms": 0, "target_end_ms": 4000, "script_line_ids": ["line_001", "line_002"]}]}},
       "expected": {"line_001": [0, 4000], "line_002": [0, 4000]}},
      {"name": "unusable bounds add nothing",
       "plan": {"light_ip_plan": {"segments": [
          {"target_start_ms": 5000, "target_end_ms": 5000, "script_line_ids": ["a"]},
          {"target_start_ms": -1, "target_end_ms": 5000, "script_line_ids": ["b"]},
          {"target_start_ms": 0.0, "target_end_ms": 5000, "script_line_ids": ["c"]},
          {"target_end_ms": 5000, "script_line_ids": ["d"]},
          {"target_start_ms": 6000, "target_end_ms": 5000, "script_line_ids": ["e"]}]}},
       "expected": {}},
      {"name": "ids trimmed; blank and non-text ids passed over",
       "plan": {"light_ip_plan": {"segments": [{"target_start_ms": 10, "target_end_ms": 20, "script_line_ids": ["  L1 ", "", " ", 3, null]}]}},
       "expected": {"L1": [10, 20]}},
      {"name": "a line listed twice keeps the later segment",
       "plan": {"light_ip_plan": {"segments": [
          {"target_start_ms": 0, "target_end_ms": 4000, "script_line_ids": ["L1"]},
          {"target_start_ms": 4000, "target_end_ms": 8000, "script_line_ids": ["L1"]}]}},
       "expected": {"L1": [4000, 8000]}},
      {"name": "empty objects and other values passed over",
       "plan": {"light_ip_plan": {"segments": [{}, "x", {"target_start_ms": 1, "target_end_ms": 2, "script_line_ids": "L1"}]}},
       "expected": {}},
      {"name": "no light IP plan", "plan": {"light_ip_plan": "x"}, "expected": {}}
    ])T");
    for (const auto& row : table) {
        SCOPED_TRACE(case_name(row));
        // Whole maps are compared, so an extra line fails just as a missing one does.
        EXPECT_EQ(light_ip_line_ranges(field(row, "plan")), ranges_of(field(row, "expected")));
    }
}

}  // namespace
}  // namespace tarvo::generation
