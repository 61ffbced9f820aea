/*
 * Checks how a document's time unit is decided and how its times are then brought to seconds.
 * Small JSON texts go through j(), and whole documents are compared after normalizing, so a member
 * changed by mistake fails the test too. The cases cover a declared unit, a known or unknown media
 * length, and files under the old per-value rule.
 */
#include "app/outside_time.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

// A text that does not parse records a failure but does not stop the test, which goes on with a
// default Value.
json::Value j(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

// Comparing names rather than enum values makes a failure print a readable unit.
const char* unit_name(TimeUnit unit) {
    switch (unit) {
        case TimeUnit::seconds: return "seconds";
        case TimeUnit::milliseconds: return "milliseconds";
        case TimeUnit::old_per_value: return "old_per_value";
    }
    return "?";
}

TEST(OutsideTimeUnit, IsDecidedOncePerDocument) {
    struct Case {
        const char* name;
        const char* document;
        // nullopt leaves the length unknown, so only the whole-number rule can decide an
        // undeclared document.
        std::optional<double> media_seconds;
        TimeUnit unit;
    } cases[] = {
        {"a talk past 1000 s in seconds, length known", R"({"lines":[{"start":0.5,"end":3},{"start":1978.2,"end":1980}]})",
         1980.0, TimeUnit::seconds},
        {"a talk past 1000 s in seconds with whole numbers, length known",
         R"({"lines":[{"start":0,"end":5},{"start":1975,"end":1980}]})", 1980.0, TimeUnit::seconds},
        {"a talk past 1000 s in seconds, length unknown", R"({"lines":[{"start":0.5,"end":3},{"start":1978.2,"end":1980}]})",
         std::nullopt, TimeUnit::seconds},
        {"milliseconds of a 3 s clip with a 500 ms word", R"({"segments":[{"words":[{"start":0,"end":500},{"start":500,"end":2900}]}]})",
         3.0, TimeUnit::milliseconds},
        {"milliseconds, length unknown: whole numbers above 1000",
         R"({"segments":[{"words":[{"start":0,"end":500},{"start":500,"end":2900}]}]})", std::nullopt,
         TimeUnit::milliseconds},
        {"whole numbers all under 1000 and no length stay seconds", R"({"lines":[{"start":0,"end":500}]})", std::nullopt,
         TimeUnit::seconds},
        {"milliseconds with fractions against the length", R"({"lines":[{"start":12.5,"end":1980000.25}]})", 1980.0,
         TimeUnit::milliseconds},
        {"too large either way falls back to the whole-number rule", R"({"lines":[{"start":0,"end":9000000}]})", 10.0,
         TimeUnit::milliseconds},
        {"_ms keys take no part", R"({"lines":[{"start_ms":0,"end_ms":1980000},{"start":1.5,"end":2.5}]})", std::nullopt,
         TimeUnit::seconds},
        {"the declared unit wins", R"({"time_unit":"seconds","lines":[{"start":0,"end":1980}]})", 3.0, TimeUnit::seconds},
        {"a declared millisecond unit", R"({"time_unit":"ms","lines":[{"start":0.5,"end":1.5}]})", std::nullopt,
         TimeUnit::milliseconds},
        {"no times at all", R"({"lines":[{"text":"x"}]})", std::nullopt, TimeUnit::seconds},
    };
    // The bound is four times the length plus 5. For 1980 s it is 7925, so 1980 fits as seconds,
    // while 1980000.25 fits only after dividing by 1000. For 3 s it is 17, so 2900 must be
    // milliseconds. For 10 s it is 45, and 9000000 fits neither way, even as 9000.
    for (const auto& c : cases) {
        EXPECT_STREQ(unit_name(decide_time_unit(j(c.document), OutsideTimeContext{.media_seconds = c.media_seconds})),
                     unit_name(c.unit))
            << c.name;
    }
}

TEST(OutsideTimeUnit, NormalizingBringsEveryPlainTimeToSecondsAndMarksTheDocument) {
    auto doc = j(R"({"segments":[{"start":0,"end":2900,"id":7,"words":[{"idx":1,"start":0,"end":500,"end_ms":500},
                  {"idx":2,"start":500,"end":2900}]}],"talking_segments":[{"source_start":1000,"target_end":2000,"speed":2}]})");
    // The largest plain value, 2900, is over the bound of 17 but 2.9 is not, so the short 500 is
    // divided as well and becomes 0.5. The id, idx and speed numbers stay, as their keys are not
    // plain time keys.
    EXPECT_EQ(normalize_outside_times(doc, OutsideTimeContext{.media_seconds = 3.0}), TimeUnit::milliseconds);
    const auto want = j(R"({"segments":[{"start":0.0,"end":2.9,"id":7,"words":[{"idx":1,"start":0.0,"end":0.5,"end_ms":500},
                  {"idx":2,"start":0.5,"end":2.9}]}],"talking_segments":[{"source_start":1.0,"target_end":2.0,"speed":2}],
                  "time_unit":"seconds"})");
    // Only `_ms` given: the plain member joins it, in seconds; a plain one present wins.
    auto only_ms = j(R"({"lines":[{"start_ms":1980000,"end_ms":1981000,"target_end":3.5,"target_end_ms":9}]})");
    // The one plain value, 3.5, has a fraction, so the unit is seconds and it stays. start_ms
    // 1980000 adds start 1980.0, but target_end_ms 9 adds nothing because target_end is already
    // there.
    normalize_outside_times(only_ms, OutsideTimeContext{});
    EXPECT_EQ(only_ms, j(R"({"lines":[{"start_ms":1980000,"end_ms":1981000,"target_end":3.5,"target_end_ms":9,
                            "start":1980.0,"end":1981.0}],"time_unit":"seconds"})"))
        << json::write_compact(only_ms);
    EXPECT_EQ(doc, want) << json::write_compact(doc);
    // Read again, the marked document is left as it is.
    auto again = doc;
    // The mark left by the first pass answers before the media length is looked at.
    EXPECT_EQ(normalize_outside_times(again, OutsideTimeContext{.media_seconds = 0.001}), TimeUnit::seconds);
    EXPECT_EQ(again, doc);
}

TEST(OutsideTimeUnit, AnOldFileOfOursKeepsItsPerValueTimes) {
    // Written before the unit member: seconds up to 1000, milliseconds past it.
    auto doc = j(R"({"lines":[{"start":12.25,"end":999.5},{"start":1000500.0,"end":1979000.0}]})");
    // old_own_file is consulted before the length. By the length alone the whole document would be
    // milliseconds and 12.25 would shrink to 0.01225; per value, 999.5 stays and 1000500 becomes
    // 1000.5.
    normalize_outside_times(doc, OutsideTimeContext{.media_seconds = 1980.0, .old_own_file = true});
    EXPECT_EQ(doc, j(R"({"lines":[{"start":12.25,"end":999.5},{"start":1000.5,"end":1979.0}],"time_unit":"seconds"})"))
        << json::write_compact(doc);
}

}  // namespace
}  // namespace tarvo
