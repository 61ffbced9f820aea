/*
 * Runs the timing functions over tables of JSON cases, covering the kept length of a cut plan, the
 * display times of lines and the writing of those times into plan objects. Each table row carries
 * a name, its input and the expected result, and the loop below the table feeds the row to the
 * function and compares. Results are turned into JSON where needed, so that a whole list of
 * records or a whole object is checked at once. The rows share no state, so a case can be added or
 * removed without touching the others.
 */
#include <gtest/gtest.h>

#include "generation/table_test_support.h"

namespace tarvo::generation {
namespace {

using namespace testing;

// The messages are repeated here because the originals have internal linkage in their own source
// file. A change of wording there must be made here too, or the refusal cases fail.
constexpr const char* kInvalidCut = "剪辑区间或播放速度无效，请重新保存 Tab1";
constexpr const char* kInvalidKeepRange = "剪辑保留区间或速度无效，请重新保存 Tab1";

// The rows fall into three groups: plans that give 0 because there is nothing to cut, plans with a
// length in milliseconds, and refusals. Several rows pin down precedence, such as the cut's own
// speed 1 beating an option speed of 4, which gives 10000 and not 2500.
TEST(CutPlanKeptDurationMs, KeptLengthWithSpeedApplied) {
    // In the error column A stands for kInvalidCut and B for kInvalidKeepRange; other text is the
    // message itself. Two ranges of 10 seconds, one at speed 1 and one at speed 2, make 10 + 5
    // seconds, hence 15000.
    const auto table = parse_table(R"T([
      {"name": "no cut plan, whatever else is wrong", "plan": {"keep_ranges": "x", "playback_speed": 0}, "expected": 0},
      {"name": "a cut plan that is no object", "plan": {"cut_plan": [1, 2]}, "expected": 0},
      {"name": "empty keep ranges", "plan": {"cut_plan": {"keep_ranges": []}}, "expected": 0},
      {"name": "ranges at their own speeds", "plan": {"cut_plan": {"keep_ranges": [{"start": 0, "end": 10}, {"start": 20, "end": 30, "speed": 2}]}}, "expected": 15000},
      {"name": "the cut's speed for ranges without one", "plan": {"cut_plan": {"playbackSpeed": 2, "keep_ranges": [{"source_start": 0, "source_end": 10}]}}, "expected": 5000},
      {"name": "speed from the cut options", "plan": {"cut_plan": {"cut_options": {"playback_speed": 4}, "keep_ranges": [{"start": 0, "end": 10}]}}, "expected": 2500},
      {"name": "the cut's own speed comes before the options", "plan": {"cut_plan": {"playback_speed": 1, "cut_options": {"playback_speed": 4}, "keep_ranges": [{"start": 0, "end": 10}]}}, "expected": 10000},
      {"name": "only source_start and end", "plan": {"cut_plan": {"keep_ranges": [{"source_start": 1, "end": 2.5}]}}, "expected": 1500},
      {"name": "seconds beyond 1000 stay seconds", "plan": {"cut_plan": {"keep_ranges": [{"start": 0, "end": 1500}, {"start": 2000.25, "end": 2600}]}}, "expected": 2099750},
      {"name": "total at speed 2, rounded", "plan": {"cut_plan": {"playback_speed": 2, "total_keep_duration": 12.3456}}, "expected": 6173},
      {"name": "a negative total is not refused", "plan": {"cut_plan": {"total_keep_duration": -2}}, "expected": -2000},
      {"name": "no ranges and no total", "plan": {"cut_plan": {"keep_ranges": {"start": 0}}}, "expected": 0},
      {"name": "speed 0 with empty ranges", "plan": {"cut_plan": {"playback_speed": 0, "keep_ranges": []}}, "error": "剪辑播放速度必须大于零"},
      {"name": "negative option speed", "plan": {"cut_plan": {"cut_options": {"playbackSpeed": -1}}}, "error": "剪辑播放速度必须大于零"},
      {"name": "speed as text", "plan": {"cut_plan": {"playback_speed": "2", "keep_ranges": []}}, "error": "A"},
      {"name": "speed null", "plan": {"cut_plan": {"playback_speed": null, "playbackSpeed": 2}}, "error": "A"},
      {"name": "a range that is no object", "plan": {"cut_plan": {"keep_ranges": [{"start": 0, "end": 1}, 5]}}, "error": "A"},
      {"name": "a range without an end", "plan": {"cut_plan": {"keep_ranges": [{"start": 0}]}}, "error": "A"},
      {"name": "a present source_start that is no number", "plan": {"cut_plan": {"keep_ranges": [{"source_start": "0", "start": 0, "end": 1}]}}, "error": "A"},
      {"name": "a range speed that is no number", "plan": {"cut_plan": {"keep_ranges": [{"start": 0, "end": 1, "speed": "fast"}]}}, "error": "A"},
      {"name": "an empty range", "plan": {"cut_plan": {"keep_ranges": [{"start": 5, "end": 5}]}}, "error": "B"},
      {"name": "a negative start", "plan": {"cut_plan": {"keep_ranges": [{"start": -1, "end": 5}]}}, "error": "B"},
      {"name": "a range speed of 0", "plan": {"cut_plan": {"keep_ranges": [{"start": 0, "end": 5, "speed": 0}]}}, "error": "B"},
      {"name": "the first failing range decides", "plan": {"cut_plan": {"keep_ranges": [{"start": 5, "end": 1}, {"start": "x", "end": 1}]}}, "error": "B"},
      {"name": "a total that is no number", "plan": {"cut_plan": {"total_keep_duration": "12"}}, "error": "A"}
    ])T");
    for (const auto& row : table) {
        SCOPED_TRACE(case_name(row));
        const auto got = cut_plan_kept_duration_ms(field(row, "plan"));
        // A row without an error key is a success row, which must then have an expected number.
        const std::string error = text_of(field(row, "error"));
        if (error.empty()) {
            // An ASSERT, because reading the value of a failed result on the next line would be
            // undefined behaviour; the message shows which refusal came instead.
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, field(row, "expected").to_number<std::int64_t>());
        } else {
            ASSERT_FALSE(got.has_value());
            // The comparison is on the exact text, so a refusal for the wrong reason fails the
            // case as well.
            EXPECT_EQ(got.error(), error == "A" ? kInvalidCut : error == "B" ? kInvalidKeepRange : error);
        }
    }
}

// Flattens each record to an array in a fixed order, with the display start before the speech
// times and the display end after them. The expected rows rely on this order, so a field added
// here must be added to all of them.
json::Value records_json(const std::vector<LineTimingRecord>& records) {
    json::Array out;
    for (const auto& r : records) {
        out.push_back(json::Array{json::Value(r.line_id), json::Value(r.text), json::Value(r.display_start_ms),
                                  json::Value(r.speech_start_ms), json::Value(r.speech_end_ms),
                                  json::Value(r.display_end_ms)});
    }
    return out;
}

// The cases cover the rules for a display end: hold until the next speech, until the timeline end,
// until the segment end, or until the line's own speech end when nothing else applies. In the
// segment case the line spoken from 4000 to 5000 is shown until 6000, when the next one starts,
// and the last until 9000, the segment's end and not the timeline's 12000.
TEST(BuildLineTimingRecords, SpeechTimesAndContinuousDisplay) {
    // Records as [line_id, text, display_start, speech_start, speech_end, display_end].
    const auto table = parse_table(R"T([
      {"name": "outside segments: until the next line, the last until the timeline end",
       "lines": [{"line_id": "a", "text": "一", "start": 0, "end": 1}, {"line_id": "b", "text": "二", "start": 1.5, "end": 2.5}],
       "timeline_end": 4000,
       "expected": [["a", "一", 0, 0, 1000, 1500], ["b", "二", 1500, 1500, 2500, 4000]]},
      {"name": "without a timeline end the last keeps its speech end",
       "lines": [{"line_id": "a", "text": "一", "start": 0, "end": 1}, {"line_id": "b", "text": "二", "start": 1.5, "end": 2.5}],
       "timeline_end": 0,
       "expected": [["a", "一", 0, 0, 1000, 1500], ["b", "二", 1500, 1500, 2500, 2500]]},
      {"name": "three lines of one segment share its bounds",
       "lines": [{"line_id": "a", "text": "一", "start": 2, "end": 3}, {"line_id": "b", "text": "二", "start": 4, "end": 5}, {"line_id": "c", "text": "三", "start": 6, "end": 7}],
       "ranges": {"a": [1000, 9000], "b": [1000, 9000], "c": [1000, 9000]},
       "timeline_end": 12000,
       "expected": [["a", "一", 1000, 2000, 3000, 4000], ["b", "二", 4000, 4000, 5000, 6000], ["c", "三", 6000, 6000, 7000, 9000]]},
      {"name": "overlapping speech keeps its own end",
       "lines": [{"line_id": "a", "text": "一", "start": 0, "end": 3}, {"line_id": "b", "text": "二", "start": 1, "end": 2}],
       "timeline_end": 0,
       "expected": [["a", "一", 0, 0, 3000, 3000], ["b", "二", 1000, 1000, 2000, 2000]]},
      {"name": "a segment that ends before its line: at least 1 ms on screen",
       "lines": [{"line_id": "a", "text": "一", "start": 5, "end": 6}],
       "ranges": {"a": [0, 100]},
       "timeline_end": 0,
       "expected": [["a", "一", 0, 5000, 6000, 100]]},
      {"name": "seconds as they stand, past 1000 s too; unusable lines skipped",
       "lines": [{"line_id": "x", "text": "跳", "start": 1001, "end": 999},
                 {"text": "二", "start": 2, "end": 3.5},
                 {"line_id": "n", "text": "无终", "start": 1},
                 {"line_id": "s", "text": "  ", "start": 1, "end": 2},
                 "not a line",
                 {"line_id": "t", "text": 5, "start": 1, "end": 2},
                 {"line_id": " z ", "text": " 长 ", "start": 1200, "end": 1205}],
       "timeline_end": 0,
       "expected": [["line_002", "二", 2000, 2000, 3500, 1200000], ["z", "长", 1200000, 1200000, 1205000, 1205000]]}
    ])T");
    for (const auto& row : table) {
        SCOPED_TRACE(case_name(row));
        // Rows without a ranges key still go through ranges_of, and stand for lines outside all
        // segments.
        const auto records = build_line_timing_records(field(row, "lines").as_array(),
                                                       field(row, "timeline_end").to_number<std::int64_t>(),
                                                       ranges_of(field(row, "ranges")));
        EXPECT_JSON_EQ(records_json(records), field(row, "expected"));
    }
}

// The whole object is compared, so a key too many fails as much as a missing one. The first case
// also shows that an old target_start_ms is replaced while the unrelated keep survives.
TEST(ApplyLineTiming, ElevenKeysFromTheRecord) {
    // The duration comes from the display times, not from the speech: 4000 - 1500 gives 2500,
    // although the speech lasts only 800 ms.
    const auto table = parse_table(R"T([
      {"name": "a span", "record": [1500, 1600, 2400, 4000], "target": {"target_start_ms": 1, "keep": true},
       "expected": {"keep": true, "target_start_ms": 1500, "target_end_ms": 4000, "target_duration_ms": 2500, "start": 1.5, "end": 4.0,
                    "layout_start_ms": 1500, "layout_end_ms": 4000, "speech_start_ms": 1600, "speech_end_ms": 2400,
                    "display_start_ms": 1500, "display_end_ms": 4000}},
      {"name": "a one-millisecond span", "record": [0, 0, 1, 1], "target": {},
       "expected": {"target_start_ms": 0, "target_end_ms": 1, "target_duration_ms": 1, "start": 0.0, "end": 0.001,
                    "layout_start_ms": 0, "layout_end_ms": 1, "speech_start_ms": 0, "speech_end_ms": 1,
                    "display_start_ms": 0, "display_end_ms": 1}}
    ])T");
    for (const auto& row : table) {
        SCOPED_TRACE(case_name(row));
        const auto& r = field(row, "record").as_array();
        // The four numbers are display start, speech start, speech end and display end, matching
        // the order of the record's fields.
        const LineTimingRecord record{"L", "text", r[0].to_number<std::int64_t>(), r[1].to_number<std::int64_t>(),
                                      r[2].to_number<std::int64_t>(), r[3].to_number<std::int64_t>()};
        // A copy, since the table row itself is constant and the function writes into its target.
        json::Object target = field(row, "target").as_object();
        apply_line_timing(target, record);
        EXPECT_JSON_EQ(target, field(row, "expected"));
    }
}

// Checks in one plan which entries stay, how their id is chosen and which keys they receive, and
// that lists under other names are not touched.
TEST(RetimeLineLayoutsAndSubtitles, OnlyEntriesOfLivingLinesStayAndAreRetimed) {
    const LineTimingRecords records{{"L1", LineTimingRecord{"L1", "你好", 0, 100, 900, 1000}}};
    // Each list has one survivor. The layout with the id " L1 " matches after trimming; the one
    // with a blank source_line_id is dropped despite its good line_id, and so is the subtitle
    // whose source_line_id is a number.
    const auto plan = parse_json(R"T({
      "line_layouts": [{"line_id": " L1 ", "layout": "a"}, {"line_id": "L9"}, "x", {"source_line_id": " ", "line_id": "L1"}],
      "line_subtitles": [{"source_line_id": "L1", "line_id": "L9", "style": 1}, {"source_line_id": 3, "line_id": "L1"}, {"source_line_id": "L2"}],
      "other": [{"line_id": "L9"}]
    })T");
    // Only the subtitle gets source_text. Its line_id changes from L9 to L1, because
    // source_line_id decides and both keys are then written with the same id.
    const auto expected = parse_json(R"T({
      "line_layouts": [{"line_id": "L1", "layout": "a", "target_start_ms": 0, "target_end_ms": 1000, "target_duration_ms": 1000,
                        "start": 0.0, "end": 1.0, "layout_start_ms": 0, "layout_end_ms": 1000, "speech_start_ms": 100,
                        "speech_end_ms": 900, "display_start_ms": 0, "display_end_ms": 1000}],
      "line_subtitles": [{"source_line_id": "L1", "line_id": "L1", "source_text": "你好", "style": 1, "target_start_ms": 0,
                          "target_end_ms": 1000, "target_duration_ms": 1000, "start": 0.0, "end": 1.0, "layout_start_ms": 0,
                          "layout_end_ms": 1000, "speech_start_ms": 100, "speech_end_ms": 900, "display_start_ms": 0,
                          "display_end_ms": 1000}],
      "other": [{"line_id": "L9"}]
    })T");
    json::Object got = plan.as_object();
    retime_line_layouts_and_subtitles(got, records);
    EXPECT_JSON_EQ(got, expected);

    // Members of another type must come through unchanged, neither emptied nor replaced by an
    // array.
    json::Object odd = parse_json(R"T({"line_layouts": "x", "line_subtitles": {"a": 1}})T").as_object();
    const json::Object before = odd;
    retime_line_layouts_and_subtitles(odd, records);
    EXPECT_JSON_EQ(odd, before);
}

}  // namespace
}  // namespace tarvo::generation
