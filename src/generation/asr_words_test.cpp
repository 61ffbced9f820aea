/*
 * Runs the word mapping from single times up to whole task folders. Most cases are rows of JSON
 * tables holding input and expected result, so a new case usually needs only a new row. Rows for
 * the word timeline are first written to disk as a task's speech file and then read back through
 * the real reader, which brings unit normalisation and broken files into the test. The last test
 * checks the start map built on top of that timeline, including a task folder with no speech file.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "generation/table_test_support.h"
#include "support/temp_data_root.h"

namespace tarvo::generation {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// A task folder whose speech/segments.json holds `segments` (a JSON value
// written out, or raw text when it is a string).
fs::path task_with_segments(const json::Value& segments) {
    // Each call makes its own folder, so the speech file of one row cannot leak into the next.
    const fs::path task = tarvo::testing::make_temp_dir("task");
    // A JSON null writes no file at all, which is how a row stands for a task without speech data.
    if (!segments.is_null()) {
        // A string goes to disk as it is, without JSON quoting. That lets a row hold text that
        // does not parse, such as an object cut off after its opening bracket, which could not be
        // expressed as a JSON value.
        tarvo::testing::write_text_file(task / "speech" / "segments.json",
                                        segments.is_string() ? std::string(segments.get_string())
                                                             : json::write_compact(segments));
    }
    return task;
}

// Covers both ways a time is mapped and the order between them: a matching talking segment
// decides, and the line's own range counts only when no segment matches.
TEST(MapSourceTimeToTimeline, TalkingSegmentsThenLineRange) {
    // The expected values follow from the formulas. Speed 2 at t = 11 gives 3 + (11 - 10) / 2 =
    // 3.5. At 12.001 the segment no longer matches, so the line range gives 5 * 2.001 / 10 =
    // 1.0005. In the row with target start "x", the source start 10 takes its place and the result
    // is 10 + (30 - 10) * 0.5 = 20, although a valid `start` of 0 is there. A null expectation
    // means that no mapping exists, which differs from a mapping to 0.
    const auto table = parse_table(R"T([
      {"name": "segment with speed 2", "line": {"talking_segments": [{"source_start": 10, "source_end": 12, "target_start": 3, "speed": 2}]}, "t": 11, "expected": 3.5},
      {"name": "half a millisecond past the end still maps", "line": {"talking_segments": [{"source_start": 10, "source_end": 12, "target_start": 3, "speed": 2}]}, "t": 12.0004, "expected": 4.0002},
      {"name": "past the tolerance falls back to the line",
       "line": {"source_start": 10, "source_end": 20, "target_start": 0, "target_end": 5,
                "talking_segments": [{"source_start": 10, "source_end": 12, "target_start": 3, "speed": 2}]},
       "t": 12.001, "expected": 1.0005},
      {"name": "just before the start maps to the segment start", "line": {"talking_segments": [{"source_start": 10, "source_end": 12, "target_start": 3}]}, "t": 9.9996, "expected": 3},
      {"name": "speed 0 counts as 0.1", "line": {"talking_segments": [{"source_start": 10, "source_end": 12, "target_start": 3, "speed": 0}]}, "t": 11, "expected": 13},
      {"name": "first matching segment wins; empty segment skipped",
       "line": {"talking_segments": [{"source_start": 5, "source_end": 5, "target_start": 100}, {"source_start": 0, "source_end": 20, "target_start": 1}, {"source_start": 0, "source_end": 20, "target_start": 50}]},
       "t": 6, "expected": 7},
      {"name": "seconds beyond 1000 stay seconds",
       "line": {"talking_segments": [{"source_start": 1200, "source_end": 1210, "target_start": 1100}]}, "t": 1205, "expected": 1105},
      {"name": "line range, middle", "line": {"source_start": 10, "source_end": 20, "target_start": 0, "target_end": 5}, "t": 15, "expected": 2.5},
      {"name": "line range, after the end", "line": {"source_start": 10, "source_end": 20, "target_start": 0, "target_end": 5}, "t": 25, "expected": 5},
      {"name": "line range, before the start", "line": {"source_start": 10, "source_end": 20, "target_start": 0, "target_end": 5}, "t": 5, "expected": 0},
      {"name": "start and end when the target keys are absent", "line": {"source_start": 10, "source_end": 20, "start": 1, "end": 2}, "t": 15, "expected": 1.5},
      {"name": "a target start that is no number is the source start", "line": {"source_start": 10, "source_end": 20, "target_start": "x", "start": 0, "target_end": 30}, "t": 15, "expected": 20},
      {"name": "no target end", "line": {"source_start": 10, "source_end": 20, "target_start": 0}, "t": 15, "expected": null},
      {"name": "target end present but not a number", "line": {"source_start": 10, "source_end": 20, "target_end": null, "end": 5}, "t": 15, "expected": null},
      {"name": "empty source range", "line": {"source_start": 10, "target_end": 5}, "t": 10, "expected": null},
      {"name": "reversed target range", "line": {"source_start": 0, "source_end": 10, "target_start": 5, "target_end": 5}, "t": 1, "expected": null}
    ])T");
    for (const auto& row : table) {
        // Adds the row's name to failure messages, since all rows share the same assertions.
        SCOPED_TRACE(case_name(row));
        // Some rows write t as an integer and others as a fraction; to_number<double> takes both.
        const auto got = map_source_time_to_timeline(field(row, "line"), field(row, "t").to_number<double>());
        if (field(row, "expected").is_null()) {
            EXPECT_FALSE(got.has_value());
        } else {
            // Fatal on purpose of the next line, which dereferences the result. A failure here
            // leaves the test body, so the rows after it do not run.
            ASSERT_TRUE(got.has_value());
            // The mapping divides and multiplies doubles, so results such as 4.0002 are compared
            // within a small margin and not bit for bit.
            EXPECT_NEAR(*got, field(row, "expected").to_number<double>(), 1e-9);
        }
    }
}

// Checks the whole path from speech file to entries: which words survive, in what order, with
// which offsets, and with both timeline and source times in milliseconds.
TEST(ReadAsrWordTimeline, WordsInLineOrderWithDraftTimes) {
    // Offsets count only the matching characters of kept words, restarting at 0 on each line. In
    // the row of unusable words, idx 4.0 and "5" are no integers, and idx 7 is lost because its
    // numeric `text` hides `word`. Word -8 has no start and so runs from 0 to 500. In the two-line
    // row, word 1 at 2 s lands on 100 + 2 = 102 s under L1 and on 50 + 2 / 2 = 51 s under L2.
    // Generated line ids count from one over every array element, so the object after "x" is
    // line_002.
    const auto table = parse_table(R"T([
      {"name": "a speech document in milliseconds, with _ms keys",
       "segments": {"segments": [{"words": [
          {"idx": 1, "text": "你好", "start": 1500, "end": 2100},
          {"idx": 2, "text": "世界", "start": 12500, "end": 13000},
          {"idx": 3, "word": "再见", "start_ms": 800, "end_ms": 950}]}]},
       "timeline": {"lines": [{"line_id": "L1", "word_indices": [1, 2, 3]}]},
       "expected": [
          {"line_id": "L1", "idx": 1, "char_offset": 0, "chars": "你好", "timeline_start_ms": 1500, "timeline_end_ms": 2100, "source_start_ms": 1500, "source_end_ms": 2100},
          {"line_id": "L1", "idx": 2, "char_offset": 2, "chars": "世界", "timeline_start_ms": 12500, "timeline_end_ms": 13000, "source_start_ms": 12500, "source_end_ms": 13000},
          {"line_id": "L1", "idx": 3, "char_offset": 4, "chars": "再见", "timeline_start_ms": 800, "timeline_end_ms": 950, "source_start_ms": 800, "source_end_ms": 950}]},
      {"name": "unusable words are skipped one by one",
       "segments": {"segments": [{"words": [
          {"idx": 1, "text": "零", "start": 1, "end": 1},
          {"idx": 2, "text": "，。", "start": 1, "end": 2},
          {"idx": 3, "text": "  ", "start": 1, "end": 2},
          {"idx": 4.0, "text": "浮", "start": 1, "end": 2},
          {"idx": "5", "text": "串", "start": 1, "end": 2},
          {"idx": 6, "text": "无", "start": 1},
          {"idx": 7, "text": 7, "word": "字", "start": 1, "end": 2},
          {"idx": -8, "text": " 负 ", "end": 0.5},
          {"idx": 9, "text": "旧", "start": 1, "end": 2},
          {"idx": 9, "text": "新", "start": 3, "end": 4},
          {"idx": 10, "text": "空", "start": "1", "end": 2}]},
          {"words": "none"}, "not a segment"]},
       "timeline": {"lines": [{"line_id": "L1", "word_indices": [1, 2, 3, 4, 5, 6, 7, -8, 9, 9.0, "10", 10, 99]}]},
       "expected": [
          {"line_id": "L1", "idx": -8, "char_offset": 0, "chars": "负", "timeline_start_ms": 0, "timeline_end_ms": 500, "source_start_ms": 0, "source_end_ms": 500},
          {"line_id": "L1", "idx": 9, "char_offset": 1, "chars": "新", "timeline_start_ms": 3000, "timeline_end_ms": 4000, "source_start_ms": 3000, "source_end_ms": 4000},
          {"line_id": "L1", "idx": 10, "char_offset": 2, "chars": "空", "timeline_start_ms": 0, "timeline_end_ms": 2000, "source_start_ms": 0, "source_end_ms": 2000}]},
      {"name": "a word under two lines, each with its own offset and mapping",
       "segments": {"segments": [{"words": [
          {"idx": 1, "text": "好", "start": 2, "end": 3},
          {"idx": 2, "text": "的", "start": 3, "end": 4}]}]},
       "timeline": {"lines": [
          {"line_id": "L1", "word_indices": [1], "source_start": 0, "source_end": 10, "target_start": 100, "target_end": 110},
          {"line_id": "L2", "word_indices": [2, 1], "talking_segments": [{"source_start": 0, "source_end": 10, "target_start": 50, "speed": 2}]}]},
       "expected": [
          {"line_id": "L1", "idx": 1, "char_offset": 0, "chars": "好", "timeline_start_ms": 102000, "timeline_end_ms": 103000, "source_start_ms": 2000, "source_end_ms": 3000},
          {"line_id": "L2", "idx": 2, "char_offset": 0, "chars": "的", "timeline_start_ms": 51500, "timeline_end_ms": 52000, "source_start_ms": 3000, "source_end_ms": 4000},
          {"line_id": "L2", "idx": 1, "char_offset": 1, "chars": "好", "timeline_start_ms": 51000, "timeline_end_ms": 51500, "source_start_ms": 2000, "source_end_ms": 3000}]},
      {"name": "line ids by position, every element counted",
       "segments": {"segments": [{"words": [{"idx": 1, "text": "甲", "start": 0, "end": 1}]}]},
       "timeline": {"lines": ["x", {"word_indices": [1]}, 3, {"id": " L7 ", "word_indices": [1]}, {"word_indices": [1]}]},
       "expected": [
          {"line_id": "line_002", "idx": 1, "char_offset": 0, "chars": "甲", "timeline_start_ms": 0, "timeline_end_ms": 1000, "source_start_ms": 0, "source_end_ms": 1000},
          {"line_id": "L7", "idx": 1, "char_offset": 0, "chars": "甲", "timeline_start_ms": 0, "timeline_end_ms": 1000, "source_start_ms": 0, "source_end_ms": 1000},
          {"line_id": "line_005", "idx": 1, "char_offset": 0, "chars": "甲", "timeline_start_ms": 0, "timeline_end_ms": 1000, "source_start_ms": 0, "source_end_ms": 1000}]},
      {"name": "a mapping that collapses the word drops it",
       "segments": {"segments": [{"words": [{"idx": 1, "text": "甲", "start": 30, "end": 31}, {"idx": 2, "text": "乙", "start": 5, "end": 6}]}]},
       "timeline": {"lines": [{"line_id": "L1", "word_indices": [1, 2], "source_start": 0, "source_end": 10, "target_start": 0, "target_end": 5}]},
       "expected": [
          {"line_id": "L1", "idx": 2, "char_offset": 0, "chars": "乙", "timeline_start_ms": 2500, "timeline_end_ms": 3000, "source_start_ms": 5000, "source_end_ms": 6000}]},
      {"name": "media past 16 min 40 s keeps its times",
       "segments": {"segments": [{"words": [
          {"idx": 1, "text": "开始", "start_ms": 1200500, "end_ms": 1201000},
          {"idx": 2, "text": "结束", "start_ms": 1209000, "end_ms": 1209800}]}]},
       "timeline": {"lines": [{"line_id": "L1", "word_indices": [1, 2],
          "talking_segments": [{"source_start": 1200, "source_end": 1210, "target_start": 5, "speed": 1}]}]},
       "expected": [
          {"line_id": "L1", "idx": 1, "char_offset": 0, "chars": "开始", "timeline_start_ms": 5500, "timeline_end_ms": 6000, "source_start_ms": 1200500, "source_end_ms": 1201000},
          {"line_id": "L1", "idx": 2, "char_offset": 2, "chars": "结束", "timeline_start_ms": 14000, "timeline_end_ms": 14800, "source_start_ms": 1209000, "source_end_ms": 1209800}]},
      {"name": "a talk past 16 min 40 s in seconds",
       "segments": {"segments": [{"words": [
          {"idx": 1, "text": "开始", "start": 1200.5, "end": 1201},
          {"idx": 2, "text": "结束", "start": 1209, "end": 1209.8}]}]},
       "timeline": {"lines": [{"line_id": "L1", "word_indices": [1, 2],
          "talking_segments": [{"source_start": 1200, "source_end": 1210, "target_start": 5, "speed": 1}]}]},
       "expected": [
          {"line_id": "L1", "idx": 1, "char_offset": 0, "chars": "开始", "timeline_start_ms": 5500, "timeline_end_ms": 6000, "source_start_ms": 1200500, "source_end_ms": 1201000},
          {"line_id": "L1", "idx": 2, "char_offset": 2, "chars": "结束", "timeline_start_ms": 14000, "timeline_end_ms": 14800, "source_start_ms": 1209000, "source_end_ms": 1209800}]},
      {"name": "no speech file", "segments": null, "timeline": {"lines": [{"word_indices": [1]}]}, "expected": []},
      {"name": "a broken speech file", "segments": "{\"segments\": [", "timeline": {"lines": [{"word_indices": [1]}]}, "expected": []},
      {"name": "segments not an array", "segments": {"segments": {"words": []}}, "timeline": {"lines": [{"word_indices": [1]}]}, "expected": []},
      {"name": "timeline without lines",
       "segments": {"segments": [{"words": [{"idx": 1, "text": "甲", "start": 0, "end": 1}]}]},
       "timeline": {"lines": {"word_indices": [1]}}, "expected": []}
    ])T");
    for (const auto& row : table) {
        SCOPED_TRACE(case_name(row));
        // A null `segments` in the row reaches the helper as JSON null, so that row reads from a
        // folder without the file.
        const auto task = task_with_segments(field(row, "segments"));
        json::Array got;
        // The media length is left to its default, so no row tells the reader how long the media
        // is. Each entry is turned into JSON to be compared with the row as a whole, which also
        // catches extra, missing or reordered words.
        for (const auto& word : read_asr_word_timeline(task, field(row, "timeline"))) got.push_back(word_json(word));
        EXPECT_JSON_EQ(got, field(row, "expected"));
    }
}

// Word 1 is listed under two lines that map it differently, so the result shows which listing the
// map keeps.
TEST(BuildWordStartMap, LaterListingOfAWordWins) {
    const auto task = task_with_segments(parse_json(R"({"segments": [{"words": [
        {"idx": 1, "text": "好", "start": 2, "end": 3}, {"idx": 2, "text": "的", "start": 3, "end": 4}]}]})"));
    // L1 has no ranges, so its words keep their source times: 2000 for word 1 and 3000 for word 2.
    // L2 maps word 1 again through its segment, 50 + (2 - 0) / 1 = 52 s.
    const auto timeline = parse_json(R"({"lines": [
        {"line_id": "L1", "word_indices": [1, 2]},
        {"line_id": "L2", "word_indices": [1], "talking_segments": [{"source_start": 0, "source_end": 10, "target_start": 50}]}]})");
    // The 52000 from L2 has replaced the 2000 from L1, while word 2, listed once, keeps 3000.
    // Swapping the two lines would change the value for word 1.
    const WordStartMap expected{{1, 52000}, {2, 3000}};
    EXPECT_EQ(build_word_start_map(timeline, task), expected);
    // The timeline still lists words here, but with no speech file to look them up in, the map
    // comes out empty and no error is raised.
    EXPECT_TRUE(build_word_start_map(timeline, tarvo::testing::make_temp_dir("empty")).empty());
}

}  // namespace
}  // namespace tarvo::generation
