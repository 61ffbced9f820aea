/*
 * Sends complete save requests through compute_delete_ranges and compares the resulting ranges,
 * with durations and reasons, as JSON. The helper run stands in for the save: it converts the
 * times to seconds, builds the typed inputs and makes the call, so a case states only what the
 * page would send. The last two tests take normalize_time_range and normalize_review_line by
 * themselves, since run depends on both to prepare its input. Expected durations are exact
 * doubles, rounding errors included.
 */
#include "workbench/delete_ranges.h"

#include <gtest/gtest.h>

#include "app/outside_time.h"
#include "workbench/save_request.h"

namespace tarvo::workbench {
namespace {

json::Value j(std::string_view text) { return *json::parse(text); }

// The defaults describe a save with nothing deleted, so a case names only the fields it is about.
// Designated initializers must follow the order of declaration, so moving a field here breaks the
// cases.
struct Request {
    json::Value body = json::Object{};
    bool light_ip = false;
    json::Value lines = json::Array{};
    std::vector<std::string> deleted_lines;
    std::set<std::int64_t> deleted_words;
};

// As the save reads them: the request (its ranges and its lines) brought to
// seconds once, as one document.
json::Value run(const Request& sent) {
    // Works on a copy, as the request is const and the steps below add and erase members.
    json::Value document = sent.body;
    document.as_object()["review_lines"] = sent.lines;
    normalize_outside_times(document, OutsideTimeContext{});
    Request r = sent;
    // Has to come after the conversion and before the erase: until this line r.lines still holds
    // the times as they were sent.
    r.lines = document.as_object().at("review_lines");
    document.as_object().erase("review_lines");
    // With both keys gone, the body handed on contains neither the lines nor a unit mark.
    document.as_object().erase(kTimeUnitKey);
    r.body = std::move(document);
    std::vector<NormalizedLine> lines;
    for (std::size_t p = 0; p < r.lines.as_array().size(); ++p) lines.push_back(normalize_review_line(r.lines.as_array()[p], p));
    const std::unordered_set<std::string> deleted(r.deleted_lines.begin(), r.deleted_lines.end());
    std::vector<TimeRange> manual;
    std::vector<TimeRange> protect;
    // Elements for which normalize_time_range gives nothing, such as a reversed range or a bare
    // number, are left out. The member itself must be an array if it is present.
    if (const auto* m = r.body.as_object().if_contains("manual_time_ranges")) {
        for (const auto& e : m->as_array()) if (auto n = normalize_time_range(e)) manual.push_back(*n);
    }
    if (const auto* m = r.body.as_object().if_contains("protected_ranges")) {
        for (const auto& e : m->as_array()) if (auto n = normalize_time_range(e)) protect.push_back(*n);
    }
    // Null when the request has no cut_options, which leaves merge_gap_of at its default.
    const json::Value* options = r.body.as_object().if_contains("cut_options");
    // The input is filled by position, so the arguments must keep the member order of
    // DeleteRangeInput. It holds only pointers to the locals above, which outlive the call.
    return ranges_json(compute_delete_ranges(
        DeleteRangeInput{&r.body, r.light_ip, options, &lines, &deleted, &r.deleted_words, &manual, &protect}));
}

// The first line has an id of its own, while the second answers to the generated line_002. Its
// words start at 1.25, after the line's 1.0, so a result shows which of the two times was used.
// They lie 0.1 s apart, which is within the default merge gap.
const char* kTwoLines = R"([
  {"line_id": "L1", "start": 0.5, "end": 1.0, "words": [{"idx": 1, "start": 0.5, "end": 1.0}]},
  {"start": 1.0, "end": 2.0, "words": [{"idx": 5, "start": 1.25, "end": 1.5}, {"idx": 6, "start": 1.6, "end": 2.0}]}])";

// Page ranges decide alone as long as one is left. In the light-IP case the only one is a silence,
// so the deleted word 1 supplies 0.5–1.0. The empty computed list hides 8–9 from
// manual_delete_ranges, yet lets in 1.5–3.0 from manual_time_ranges.
TEST(DeleteRanges, TheSourcesInTheirOrderOfPreference) {
    // In the case that merges reasons, sorting gives 1–3 A, 2–4 B and 3.5–5 A, a chain that ends
    // at 5 and names A once; the empty range and the two elements without times leave no trace.
    // With a merge_gap of -1, raised to 0, 1–2 and 2–3 join because they touch, while 3.01 stays
    // apart.
    struct Case {
        const char* name;
        Request request;
        // The duration is end minus start in doubles, so 4 - 3.01 appears as 0.9900000000000002.
        // In the last case a protected range splits 1–5, a wider one swallows 20–22, and one that
        // only touches 30–31 leaves it whole.
        const char* expected;
    } cases[] = {
        {"nothing deleted", {}, "[]"},
        {"one deleted word of a line with a generated id",
         {.lines = j(kTwoLines), .deleted_words = {5}},
         R"([{"duration": 0.25, "end": 1.5, "reason": "词级删除", "start": 1.25}])"},
        {"two near words merge under the default gap",
         {.lines = j(kTwoLines), .deleted_words = {5, 6}},
         R"([{"duration": 0.75, "end": 2.0, "reason": "词级删除", "start": 1.25}])"},
        {"a deleted line gives only the line range",
         {.lines = j(kTwoLines), .deleted_lines = {"line_002"}, .deleted_words = {5}},
         R"([{"duration": 0.75, "end": 2.0, "reason": "整句删除", "start": 1.25}])"},
        {"a deleted line without usable words uses its own times",
         {.lines = j(R"([{"start_ms": 3000, "end_ms": 4000, "words": [{"start": 2, "end": 2}]}])"), .deleted_lines = {"line_001"}},
         R"([{"duration": 1.0, "end": 4.0, "reason": "整句删除", "start": 3.0}])"},
        {"page ranges merge their reasons once",
         {.body = j(R"({"computed_delete_ranges": [{"start": 1, "end": 3, "reason": "A"}, {"start": 3.5, "end": 5, "reason": "A"},
                        {"start": 2, "end": 4, "reason": "B"}, {"start": 5, "end": 5}, {"x": 1}, 7]})")},
         R"([{"duration": 4.0, "end": 5.0, "reason": "A；B", "start": 1.0}])"},
        {"page ranges in milliseconds",
         {.body = j(R"({"manual_delete_ranges": [{"start": 2000, "end": 2500}]})")},
         R"([{"duration": 0.5, "end": 2.5, "reason": "手动删除", "start": 2.0}])"},
        {"an empty page list falls back to the manual ranges",
         {.body = j(R"({"computed_delete_ranges": [], "manual_time_ranges": [{"source_start": 1500, "source_end": 3000}],
                        "manual_delete_ranges": [{"start": 8, "end": 9}]})")},
         R"([{"duration": 1.5, "end": 3.0, "reason": "手动时间段", "start": 1.5}])"},
        {"without page ranges the marked ranges and the review's deletions are cut together",
         {.body = j(R"({"manual_time_ranges": [{"start": 7, "end": 8}]})"), .lines = j(kTwoLines),
          .deleted_words = {1}},
         R"([{"duration": 0.5, "end": 1.0, "reason": "词级删除", "start": 0.5},
             {"duration": 1.0, "end": 8.0, "reason": "手动时间段", "start": 7.0}])"},
        {"a marked range over a deleted line joins it",
         {.body = j(R"({"manual_time_ranges": [{"start": 1.9, "end": 2.5}]})"), .lines = j(kTwoLines),
          .deleted_lines = {"line_002"}},
         R"([{"duration": 1.25, "end": 2.5, "reason": "整句删除；手动时间段", "start": 1.25}])"},
        {"light IP drops the page's silences, then the review counts",
         {.body = j(R"({"computed_delete_ranges": [{"start": 1, "end": 2, "reason": "静音自动删除"}]})"), .light_ip = true,
          .lines = j(kTwoLines), .deleted_words = {1}},
         R"([{"duration": 0.5, "end": 1.0, "reason": "词级删除", "start": 0.5}])"},
        {"a negative gap merges only touching ranges",
         {.body = j(R"({"cut_options": {"merge_gap": -1}, "computed_delete_ranges": [{"start": 1, "end": 2}, {"start": 2, "end": 3}, {"start": 3.01, "end": 4}]})")},
         R"([{"duration": 2.0, "end": 3.0, "reason": "手动删除", "start": 1.0}, {"duration": 0.9900000000000002, "end": 4.0, "reason": "手动删除", "start": 3.01}])"},
        {"mergeGap when merge_gap is missing",
         {.body = j(R"({"cut_options": {"mergeGap": 0.3}, "computed_delete_ranges": [{"start": 1, "end": 2}, {"start": 2.25, "end": 3}]})")},
         R"([{"duration": 2.0, "end": 3.0, "reason": "手动删除", "start": 1.0}])"},
        {"protected ranges cut, swallow or leave a range",
         {.body = j(R"({"computed_delete_ranges": [{"start": 1, "end": 5, "reason": "R"}, {"start": 20, "end": 22}, {"start": 30, "end": 31}],
                        "protected_ranges": [{"start": 2, "end": 3}, {"start": 19, "end": 23}, {"start": 31, "end": 32}]})")},
         R"([{"duration": 1.0, "end": 2.0, "reason": "R", "start": 1.0}, {"duration": 2.0, "end": 5.0, "reason": "R", "start": 3.0},
             {"duration": 1.0, "end": 31.0, "reason": "手动删除", "start": 30.0}])"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.request), j(c.expected)) << c.name;
}

TEST(DeleteRanges, PositionsPastSixteenMinutesStaySeconds) {
    // The page sends milliseconds for a long interview; the settled seconds
    // are merged and cut without being read as milliseconds again.
    Request r{.body = j(R"({"computed_delete_ranges": [{"start": 1200000, "end": 1201000}, {"start": 1201100, "end": 1202000}],
                            "protected_ranges": [{"start_ms": 0, "start": 1201500, "end": 1201600}]})")};
    // The two cuts lie 0.1 s apart and first join to 1200–1202, which the protected 1201.5–1201.6
    // then splits. Its start_ms of 0 is passed over in favour of start; taken instead, it would
    // protect everything up to 1201.6 and leave only the second piece.
    EXPECT_EQ(run(r), j(R"([{"duration": 1.5, "end": 1201.5, "reason": "手动删除", "start": 1200.0},
                            {"duration": 0.40000000000009095, "end": 1202.0, "reason": "手动删除", "start": 1201.6}])"));
    // Manual ranges also pass through normalize_time_range after the conversion. A second division
    // there would turn 1300 into 1.3.
    Request manual{.body = j(R"({"manual_time_ranges": [{"start": 1300000, "end": 1310000}]})")};
    EXPECT_EQ(run(manual), j(R"([{"duration": 10.0, "end": 1310.0, "reason": "手动时间段", "start": 1300.0}])"));
}

TEST(NormalizeTimeRange, KeepsReasonsAndDropsEmptyRanges) {
    // The unknown member x is dropped, and a missing reason becomes the one for marked time
    // ranges, not the default that page ranges get.
    EXPECT_EQ(json::Value(range_json(*normalize_time_range(j(R"({"start": 1.5, "end": 3, "x": 1})")))),
              j(R"({"duration": 1.5, "end": 3.0, "reason": "手动时间段", "start": 1.5})"));
    EXPECT_FALSE(normalize_time_range(j(R"({"source_start": 2, "source_end": 1})")));
    EXPECT_FALSE(normalize_time_range(j("5")));
    // An empty reason counts as given and is not replaced.
    EXPECT_EQ(normalize_time_range(j(R"({"start": 2, "end": 3, "reason": ""})"))->reason, "");
}

// A repair moves start and end to the span of the words and adds a line_id counted from 1, so
// position 2 gives line_003. The first line is reversed and the third lies wholly before its
// words, so both are repaired; the third keeps its id and its old start_ms.
TEST(NormalizeReviewLine, RepairsOnlyALineOutsideItsWords) {
    // The second line encloses its words and stays untouched, without even a line_id. The fourth
    // is reversed too, but its only word runs from 2 to 1 and offers no span to repair from, so it
    // also stays as it was.
    struct Case {
        const char* line;
        std::size_t position;
        const char* expected;
    } cases[] = {
        {R"({"start": 10, "end": 5, "words": [{"start": 1.0, "end": 1.5}, {"start": 1.5, "end": 2.0}]})", 2,
         R"({"start": 1.0, "end": 2.0, "line_id": "line_003", "words": [{"start": 1.0, "end": 1.5}, {"start": 1.5, "end": 2.0}]})"},
        {R"({"start": 1, "end": 2, "words": [{"start": 1.2, "end": 1.8}]})", 0, R"({"start": 1, "end": 2, "words": [{"start": 1.2, "end": 1.8}]})"},
        {R"({"id": "k", "start": 1, "end": 2, "start_ms": 1, "words": [{"start": 5.0, "end": 6.0}]})", 0,
         R"({"id": "k", "start": 5.0, "end": 6.0, "start_ms": 1, "line_id": "line_001", "words": [{"start": 5.0, "end": 6.0}]})"},
        {R"({"start": 3, "end": 1, "words": [{"start": 2, "end": 1}]})", 0, R"({"start": 3, "end": 1, "words": [{"start": 2, "end": 1}]})"},
    };
    for (const auto& c : cases) {
        const auto out = normalize_review_line(j(c.line), c.position);
        EXPECT_EQ(out.line, j(c.expected)) << c.line;
    }
    // Words in milliseconds past 16 min 40 s: the repaired times are settled seconds.
    const auto long_line = normalize_review_line(j(R"({"start": 0, "end": 0, "words": [{"start_ms": 1200500, "end_ms": 1201000}]})"), 0);
    // Fatal on failure, because the values checked below depend on the repair having settled the
    // times.
    ASSERT_TRUE(long_line.settled);
    // 1200500 ms divided once gives 1200.5; dividing again would give 1.2005.
    EXPECT_EQ(long_line.start(true), 1200.5);
    EXPECT_EQ(long_line.end(false), 1201.0);
    // Written back in seconds, as every time of our files.
    EXPECT_EQ(long_line.line.at("start"), json::Value(1200.5));
}

}  // namespace
}  // namespace tarvo::workbench
