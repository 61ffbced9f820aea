/*
 * Table-driven checks of three timing passes that rewrite JSON arrays in place: one spreads
 * subtitle display times over the timeline, one sorts items by target start, and one stretches
 * material items until they meet. The first and last read named rows from a JSON table, copy the
 * input array out of the row, run the pass and compare the whole array with the expected one.
 * Order, added keys and untouched entries therefore all count. The rows share no state, so each
 * can be read or changed alone.
 */
#include <gtest/gtest.h>

#include "generation/table_test_support.h"

namespace tarvo::generation {
namespace {

using namespace testing;

// The speech span is resolved first and kept in speech_start_ms and speech_end_ms; the display
// span then runs from the previous boundary to the next subtitle's start. In the first row, "a" is
// spoken from 500 to 1500 but shown from 0 to 2000, because "b" starts at 2000, and "b" is held
// until the timeline end at 5000.
TEST(ApplyContinuousSubtitleDisplay, EachSubtitleStaysUntilTheNextBegins) {
    // Speech is clamped to the timeline but keeps at least 1 ms: 7000 to 9000 on a 5000 ms
    // timeline becomes 5000 to 5001. The text "800" is not taken as a duration, so that speech is
    // 1200 to 1201. With ranges, the outer bounds come from the segment: 1000 to 8000, split at
    // 4000 where the second line begins. An end of 0 turns the pass off, while -100 still runs it
    // and yields 0 to 1. The source mark is added when display or duration differs from what was
    // given, so an existing "manual" survives an exact match.
    const auto table = parse_table(R"T([
      {"name": "gaps closed, the first from 0 and the last to the end",
       "subtitles": [{"text": "b", "start_ms": 2000, "end_ms": 2600}, {"text": "a", "start_ms": 500, "end_ms": 1500}],
       "timeline_end": 5000,
       "expected": [
         {"text": "a", "speech_start_ms": 500, "speech_end_ms": 1500, "display_start_ms": 0, "start_ms": 0, "display_end_ms": 2000, "end_ms": 2000, "duration_ms": 2000, "display_timing_source": "continuous_subtitle_display"},
         {"text": "b", "speech_start_ms": 2000, "speech_end_ms": 2600, "display_start_ms": 2000, "start_ms": 2000, "display_end_ms": 5000, "end_ms": 5000, "duration_ms": 3000, "display_timing_source": "continuous_subtitle_display"}]},
      {"name": "no timeline end: untouched and unsorted",
       "subtitles": [{"text": "b", "start_ms": 2000, "end_ms": 2600}, {"text": "a", "start_ms": 500, "end_ms": 1500}],
       "timeline_end": 0,
       "expected": [{"text": "b", "start_ms": 2000, "end_ms": 2600}, {"text": "a", "start_ms": 500, "end_ms": 1500}]},
      {"name": "a duration instead of an end",
       "subtitles": [{"start_ms": 1200, "duration_ms": 800}],
       "timeline_end": 5000,
       "expected": [{"speech_start_ms": 1200, "speech_end_ms": 2000, "display_start_ms": 0, "start_ms": 0, "display_end_ms": 5000, "end_ms": 5000, "duration_ms": 5000, "display_timing_source": "continuous_subtitle_display"}]},
      {"name": "neither end nor duration: 1 ms of speech",
       "subtitles": [{"start_ms": 1200, "duration_ms": "800"}],
       "timeline_end": 5000,
       "expected": [{"speech_start_ms": 1200, "speech_end_ms": 1201, "display_start_ms": 0, "start_ms": 0, "display_end_ms": 5000, "end_ms": 5000, "duration_ms": 5000, "display_timing_source": "continuous_subtitle_display"}]},
      {"name": "speech after the timeline end is pulled back",
       "subtitles": [{"start_ms": 7000, "end_ms": 9000}],
       "timeline_end": 5000,
       "expected": [{"speech_start_ms": 5000, "speech_end_ms": 5001, "display_start_ms": 0, "start_ms": 0, "display_end_ms": 5000, "end_ms": 5000, "duration_ms": 5000, "display_timing_source": "continuous_subtitle_display"}]},
      {"name": "two subtitles of one segment share its bounds",
       "subtitles": [{"source_line_id": " L1 ", "start_ms": 2000, "end_ms": 3000}, {"line_id": "L2", "start_ms": 4000, "end_ms": 5000}],
       "ranges": {"L1": [1000, 8000], "L2": [1000, 8000]},
       "timeline_end": 10000,
       "expected": [
         {"source_line_id": " L1 ", "speech_start_ms": 2000, "speech_end_ms": 3000, "display_start_ms": 1000, "start_ms": 1000, "display_end_ms": 4000, "end_ms": 4000, "duration_ms": 3000, "display_timing_source": "continuous_subtitle_display"},
         {"line_id": "L2", "speech_start_ms": 4000, "speech_end_ms": 5000, "display_start_ms": 4000, "start_ms": 4000, "display_end_ms": 8000, "end_ms": 8000, "duration_ms": 4000, "display_timing_source": "continuous_subtitle_display"}]},
      {"name": "a display equal to the speech keeps what was there and adds nothing",
       "subtitles": [{"text": "a", "speech_start_ms": 0, "end_ms": 1000, "duration_ms": 1000, "display_timing_source": "manual"},
                     {"text": "b", "start_ms": 1000, "speech_end_ms": 3000.4, "duration_ms": 2000}],
       "timeline_end": 3000,
       "expected": [
         {"text": "a", "speech_start_ms": 0, "speech_end_ms": 1000, "display_start_ms": 0, "start_ms": 0, "display_end_ms": 1000, "end_ms": 1000, "duration_ms": 1000, "display_timing_source": "manual"},
         {"text": "b", "speech_start_ms": 1000, "speech_end_ms": 3000, "display_start_ms": 1000, "start_ms": 1000, "display_end_ms": 3000, "end_ms": 3000, "duration_ms": 2000}]},
      {"name": "an unusable duration marks the subtitle",
       "subtitles": [{"start_ms": 0, "end_ms": 3000, "duration_ms": 0}],
       "timeline_end": 3000,
       "expected": [{"speech_start_ms": 0, "speech_end_ms": 3000, "display_start_ms": 0, "start_ms": 0, "display_end_ms": 3000, "end_ms": 3000, "duration_ms": 3000, "display_timing_source": "continuous_subtitle_display"}]},
      {"name": "overlapping speech is cut back to the next start; non-objects sort as 0 and are not written",
       "subtitles": [{"start_ms": 1000, "end_ms": 4000}, "x", {"start_ms": 2000, "end_ms": 3000}],
       "timeline_end": 5000,
       "expected": ["x",
         {"speech_start_ms": 1000, "speech_end_ms": 4000, "display_start_ms": 1000, "start_ms": 1000, "display_end_ms": 2000, "end_ms": 2000, "duration_ms": 1000, "display_timing_source": "continuous_subtitle_display"},
         {"speech_start_ms": 2000, "speech_end_ms": 3000, "display_start_ms": 2000, "start_ms": 2000, "display_end_ms": 5000, "end_ms": 5000, "duration_ms": 3000, "display_timing_source": "continuous_subtitle_display"}]}
,
      {"name": "a negative timeline end keeps every range forward",
       "subtitles": [{"start_ms": 500, "end_ms": 900}],
       "timeline_end": -100,
       "expected": [{"speech_start_ms": 0, "speech_end_ms": 1, "display_start_ms": 0, "start_ms": 0, "display_end_ms": 1, "end_ms": 1, "duration_ms": 1, "display_timing_source": "continuous_subtitle_display"}]}
    ])T");
    for (const auto& row : table) {
        SCOPED_TRACE(case_name(row));
        // A copy, because the pass changes the array in place and the row is const.
        json::Array subtitles = field(row, "subtitles").as_array();
        // A single row gives ranges; the others depend on field and ranges_of coping with the
        // missing key.
        apply_continuous_subtitle_display(subtitles, field(row, "timeline_end").to_number<std::int64_t>(),
                                          ranges_of(field(row, "ranges")));
        EXPECT_JSON_EQ(subtitles, field(row, "expected"));
    }
}

// A start that is not an integer fitting in signed 64 bits sorts as 0, and equal starts keep their
// input order.
TEST(SortByTargetStartMs, StableByIntegerStart) {
    // The float 1000.0, the missing start, the value too large for a signed 64-bit integer and the
    // bare "x" all count as 0. They land between -5 and 1000 in the order they came: 2, 3, 5, "x".
    // The values themselves must come out unchanged.
    auto items = parse_json(R"T([
      {"id": 1, "target_start_ms": 3000}, {"id": 2, "target_start_ms": 1000.0}, {"id": 3}, {"id": 4, "target_start_ms": 1000},
      {"id": 5, "target_start_ms": 18446744073709551615}, "x", {"id": 6, "target_start_ms": -5}
    ])T").as_array();
    sort_by_target_start_ms(items);
    EXPECT_JSON_EQ(items, parse_json(R"T([
      {"id": 6, "target_start_ms": -5}, {"id": 2, "target_start_ms": 1000.0}, {"id": 3},
      {"id": 5, "target_start_ms": 18446744073709551615}, "x", {"id": 4, "target_start_ms": 1000}, {"id": 1, "target_start_ms": 3000}
    ])T"));
}

// An end is only ever moved later, to the next item's start or, for the last item, to the timeline
// end. The display, layout and seconds keys are written just for the side that moved, while the
// duration is refreshed even when the end stays.
TEST(StretchMaterialItemsOverTimeline, GapsClosedAndTheLastReachesTheEnd) {
    // In the first row the opening start goes from 300 to 0 and brings its companion keys, while
    // later starts stay and gain none. The float start 300.0 is left in place but counts as 0,
    // hence a duration of 1000 rather than 700. An end of 5000 beyond the next start at 3000 is
    // kept. With a timeline end of 0 the last item is not touched at all, not even given a
    // duration. A float end such as 600.0 is replaced by the integer 700.
    const auto table = parse_table(R"T([
      {"name": "three items over 9 s",
       "items": [{"target_start_ms": 300, "target_end_ms": 1500}, {"target_start_ms": 2000, "target_end_ms": 5000}, {"target_start_ms": 6000, "target_end_ms": 6500}],
       "timeline_end": 9000,
       "expected": [
         {"target_start_ms": 0, "display_start_ms": 0, "layout_start_ms": 0, "start": 0.0, "target_end_ms": 2000, "display_end_ms": 2000, "layout_end_ms": 2000, "end": 2.0, "target_duration_ms": 2000},
         {"target_start_ms": 2000, "target_end_ms": 6000, "display_end_ms": 6000, "layout_end_ms": 6000, "end": 6.0, "target_duration_ms": 4000},
         {"target_start_ms": 6000, "target_end_ms": 9000, "display_end_ms": 9000, "layout_end_ms": 9000, "end": 9.0, "target_duration_ms": 3000}]},
      {"name": "a float first start stays",
       "items": [{"target_start_ms": 300.0, "target_end_ms": 1000}],
       "timeline_end": 1000,
       "expected": [{"target_start_ms": 300.0, "target_end_ms": 1000, "target_duration_ms": 1000}]},
      {"name": "overlaps are not cut",
       "items": [{"target_start_ms": 0, "target_end_ms": 5000}, {"target_start_ms": 3000, "target_end_ms": 4000}],
       "timeline_end": 4000,
       "expected": [{"target_start_ms": 0, "target_end_ms": 5000, "target_duration_ms": 5000}, {"target_start_ms": 3000, "target_end_ms": 4000, "target_duration_ms": 1000}]},
      {"name": "no timeline end: the last item keeps its end",
       "items": [{"target_start_ms": 0, "target_end_ms": 10}, {"target_start_ms": 20, "target_end_ms": 30}],
       "timeline_end": 0,
       "expected": [{"target_start_ms": 0, "target_end_ms": 20, "display_end_ms": 20, "layout_end_ms": 20, "end": 0.02, "target_duration_ms": 20}, {"target_start_ms": 20, "target_end_ms": 30}]},
      {"name": "missing and float members",
       "items": [{"target_end_ms": 100}, "x", {"target_start_ms": 500}, {"target_start_ms": 600, "target_end_ms": 600.0}],
       "timeline_end": 700,
       "expected": [{"target_end_ms": 100, "target_duration_ms": 100}, "x",
                    {"target_start_ms": 500, "target_end_ms": 600, "display_end_ms": 600, "layout_end_ms": 600, "end": 0.6, "target_duration_ms": 100},
                    {"target_start_ms": 600, "target_end_ms": 700, "display_end_ms": 700, "layout_end_ms": 700, "end": 0.7, "target_duration_ms": 100}]}
    ])T");
    for (const auto& row : table) {
        SCOPED_TRACE(case_name(row));
        json::Array items = field(row, "items").as_array();
        stretch_material_items_over_timeline(items, field(row, "timeline_end").to_number<std::int64_t>());
        // Comparing whole arrays also catches companion keys written for a side that did not move.
        EXPECT_JSON_EQ(items, field(row, "expected"));
    }
}

}  // namespace
}  // namespace tarvo::generation
