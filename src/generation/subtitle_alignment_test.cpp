/*
 * Checks how subtitles are matched against recognised words and given the times of those words.
 * The first test feeds a hand-made character stream straight to the search; the timeline tests go
 * through the whole builder, which takes its words from speech/segments.json in a task folder, so
 * that file has to be written before the call. Timeline lines refer to those words by number, and
 * the search position moves on from one subtitle to the next, so the order of subtitles in a case
 * matters. The last test also covers the timing records built from the same lines.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "generation/table_test_support.h"
#include "support/temp_data_root.h"

namespace tarvo::generation {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// One word per character of `text`, so that stream positions are character
// positions of the text.
std::vector<AsrWord> words_of(std::string_view text) {
    std::vector<AsrWord> words;
    std::int64_t idx = 0;
    for (const char32_t c : matching_chars(text)) {
        // One counter serves as word number, offset and clock, which works because a word here
        // holds exactly one character: the third character gets idx 2, offset 2 and 200-300 ms.
        words.push_back(AsrWord{.line_id = "L1", .idx = idx, .char_offset = static_cast<std::size_t>(idx),
                                .chars = std::u32string(1, c), .timeline_start_ms = idx * 100,
                                .timeline_end_ms = idx * 100 + 100});
        ++idx;
    }
    return words;
}

TEST(FindSubtitleInCharStream, BestFuzzyCandidateInTheWindow) {
    // Expected pairs are the first and last stream positions, both inclusive: in 今天天气很好 the text
    // 天气很好 covers 2 to 5. Extra characters raise the score, and the lowest score wins before the
    // earliest start does. In 你好啊世界你好世界 the candidate at 0-4 has one extra character and the one
    // at 5-8 has none, so 5-8 is chosen; with the window ending at 5 only 0-4 is left. The
    // tolerance grows with length: nine characters may lose two at the end of the stream but not
    // three, while four may lose none.
    const auto table = parse_table(R"T([
      {"name": "exact", "stream": "今天天气很好我们出去玩吧", "subtitle": "天气很好", "expected": [2, 5]},
      {"name": "four characters may drop none", "stream": "今天天汽很好", "subtitle": "天气很好", "expected": null},
      {"name": "four characters, one extra recognised inside (score 1)", "stream": "天气真很好", "subtitle": "天气很好", "expected": [0, 4]},
      {"name": "five characters, middle one misheard (one dropped, one skipped)", "stream": "我们区公园", "subtitle": "我们去公园", "expected": [0, 4]},
      {"name": "ten characters, two extra inside (score 2)", "stream": "一二三四啊五六七哦八九十", "subtitle": "一二三四五六七八九十", "expected": [0, 11]},
      {"name": "equal candidates: the earlier start", "stream": "你好世界你好世界", "subtitle": "你好世界", "expected": [0, 3]},
      {"name": "a lower score beats an earlier start", "stream": "你好啊世界你好世界", "subtitle": "你好世界", "expected": [5, 8]},
      {"name": "a dropped first character", "stream": "一二三四", "subtitle": "啊一二三四", "expected": [0, 3]},
      {"name": "stream ends two characters short of nine", "stream": "零一二三四五六七", "subtitle": "一二三四五六七八九", "expected": [1, 7]},
      {"name": "stream ends three characters short of nine", "stream": "零一二三四五六", "subtitle": "一二三四五六七八九", "expected": null},
      {"name": "too many extra characters", "stream": "天气啊啊啊啊很好", "subtitle": "天气很好", "expected": null},
      {"name": "window start", "stream": "你好啊世界你好世界", "subtitle": "你好世界", "lo": 6, "expected": null},
      {"name": "window end", "stream": "你好啊世界你好世界", "subtitle": "你好世界", "hi": 5, "expected": [0, 4]},
      {"name": "window end cuts the candidate", "stream": "你好世界", "subtitle": "你好世界", "hi": 3, "expected": null},
      {"name": "empty subtitle", "stream": "你好", "subtitle": "，。", "expected": null},
      {"name": "window beyond the stream", "stream": "你好", "subtitle": "你好", "lo": 2, "expected": null},
      {"name": "empty window", "stream": "你好", "subtitle": "你好", "lo": 1, "hi": 1, "expected": null}
    ])T");
    for (const auto& row : table) {
        SCOPED_TRACE(case_name(row));
        const auto words = words_of(text_of(field(row, "stream")));
        const auto stream = build_char_stream(words);
        // A row without "lo" or "hi" searches the whole stream. The upper bound is exclusive:
        // "hi": 3 leaves positions 0-2, too few for a four-character subtitle.
        const std::size_t lo = field(row, "lo").is_null() ? 0 : field(row, "lo").to_number<std::size_t>();
        const std::size_t hi = field(row, "hi").is_null() ? stream.size() : field(row, "hi").to_number<std::size_t>();
        // The subtitle goes through the same character filter as the stream, so a subtitle of mere
        // punctuation reaches the search empty and must find nothing.
        const auto got = find_subtitle_in_char_stream(stream, matching_chars(text_of(field(row, "subtitle"))), lo, hi);
        // Stays a JSON null when nothing is found, which is what a row with "expected": null
        // compares against.
        json::Value got_json;
        if (got) got_json = json::Array{static_cast<std::int64_t>(got->first), static_cast<std::int64_t>(got->last)};
        EXPECT_JSON_EQ(got_json, field(row, "expected"));
    }
}

// Two lines: L1 今天|天气|很好 from 0 to 1.5 s and L2 我们|出去|玩吧|啊 from 2 to
// 3.23 s; stream positions 0-5 are L1, 6-12 are L2.
constexpr const char* kSpeech = R"({"segments": [{"words": [
    {"idx": 0, "text": "今天", "start": 0.0, "end": 0.5},
    {"idx": 1, "text": "天气", "start": 0.5, "end": 1.0},
    {"idx": 2, "text": "很好。", "start": 1.0, "end": 1.5}]},
  {"words": [
    {"idx": 3, "text": "我们", "start": 2.0, "end": 2.4},
    {"idx": 4, "text": "出去", "start": 2.4, "end": 2.8},
    {"idx": 5, "text": "玩吧", "start": 2.8, "end": 3.2},
    {"idx": 6, "text": "啊", "start": 3.2, "end": 3.23}]}]})";
// The word_indices refer to the "idx" values in kSpeech. These lines have no times or talking
// segments of their own, so in the cases below the placed times equal the source times, apart from
// the minimum display length.
constexpr const char* kTimeline = R"({"lines": [
    {"line_id": "L1", "text": "今天天气很好。", "word_indices": [0, 1, 2]},
    {"line_id": "L2", "text": "我们出去玩吧啊", "word_indices": [3, 4, 5, 6]}]})";

// An aligned subtitle takes the span of whole words, even if its text covers part of one: 玩 gets
// all of 玩吧, 2800-3200 ms, while its text offsets stay 4 to 5. Subtitles that cannot be placed are
// normally passed through untouched. Those whose parent lines have no words are dropped instead,
// but only if some other subtitle was aligned; otherwise the input list is returned as it came.
TEST(BuildVoiceoverLineTimeline, SubtitlesTakeTheTimesOfTheirWords) {
    // In the first case 今天天气 uses positions 0-3, so the next search may start at 2 and finds the 天
    // of word 1, not the one at position 1. In the two-line case 很好 gives L1 two characters and
    // 我们出去 gives L2 four, so L2 becomes the parent and the old text offset 9 is kept. Word numbers
    // 1 to 3 under parent L2 shrink to word 3, since 1 and 2 belong to L1. The last 啊 runs
    // 3200-3230 ms; its shown end is moved to 3280 while source_end_ms keeps 3230.
    const auto table = parse_table(R"T([
      {"name": "within the parent line; the next one from the cursor, two back at most",
       "subtitles": [{"text": "今天天气", "source_line_id": "L1", "style": "x"}, {"text": "天", "source_line_id": "L1"}],
       "expected": [
         {"text": "今天天气", "source_line_id": "L1", "style": "x", "start_ms": 0, "end_ms": 1000, "speech_start_ms": 0, "speech_end_ms": 1000,
          "duration_ms": 1000, "source_start_ms": 0, "source_end_ms": 1000, "source_word_start_idx": 0, "source_word_end_idx": 1,
          "source_text_start": 0, "source_text_end": 4, "source_line_ids": ["L1"], "timing_source": "asr_word_timeline"},
         {"text": "天", "source_line_id": "L1", "start_ms": 500, "end_ms": 1000, "speech_start_ms": 500, "speech_end_ms": 1000,
          "duration_ms": 500, "source_start_ms": 500, "source_end_ms": 1000, "source_word_start_idx": 1, "source_word_end_idx": 1,
          "source_text_start": 2, "source_text_end": 3, "source_line_ids": ["L1"], "timing_source": "asr_word_timeline"}]},
      {"name": "across two lines: the line with more characters, no new text offsets",
       "subtitles": [{"text": "很好，我们出去", "source_line_ids": ["L1", "L2"], "source_text_start": 9}],
       "expected": [
         {"text": "很好，我们出去", "source_line_id": "L2", "source_line_ids": ["L1", "L2"], "source_text_start": 9,
          "start_ms": 1000, "end_ms": 2800, "speech_start_ms": 1000, "speech_end_ms": 2800, "duration_ms": 1800,
          "source_start_ms": 1000, "source_end_ms": 2800, "source_word_start_idx": 2, "source_word_end_idx": 4,
          "timing_source": "asr_word_timeline"}]},
      {"name": "word numbers place a subtitle whatever its text",
       "subtitles": [{"text": "完全不同", "source_word_start_idx": 3, "source_word_end_idx": 4, "source_line_id": "L2"}],
       "expected": [
         {"text": "完全不同", "source_line_id": "L2", "start_ms": 2000, "end_ms": 2800, "speech_start_ms": 2000, "speech_end_ms": 2800,
          "duration_ms": 800, "source_start_ms": 2000, "source_end_ms": 2800, "source_word_start_idx": 3, "source_word_end_idx": 4,
          "source_text_start": 0, "source_text_end": 4, "source_line_ids": ["L2"], "timing_source": "asr_word_timeline"}]},
      {"name": "word numbers only within the parent lines",
       "subtitles": [{"text": "x", "source_word_start_idx": 1, "source_word_end_idx": 3.0, "source_line_id": "L2"}],
       "expected": [
         {"text": "x", "source_line_id": "L2", "start_ms": 2000, "end_ms": 2400, "speech_start_ms": 2000, "speech_end_ms": 2400,
          "duration_ms": 400, "source_start_ms": 2000, "source_end_ms": 2400, "source_word_start_idx": 3, "source_word_end_idx": 3,
          "source_text_start": 0, "source_text_end": 2, "source_line_ids": ["L2"], "timing_source": "asr_word_timeline"}]},
      {"name": "a 30 ms word is shown for 80 ms",
       "subtitles": [{"text": "啊！", "source_line_id": "L2"}],
       "expected": [
         {"text": "啊！", "source_line_id": "L2", "start_ms": 3200, "end_ms": 3280, "speech_start_ms": 3200, "speech_end_ms": 3280,
          "duration_ms": 80, "source_start_ms": 3200, "source_end_ms": 3230, "source_word_start_idx": 6, "source_word_end_idx": 6,
          "source_text_start": 6, "source_text_end": 7, "source_line_ids": ["L2"], "timing_source": "asr_word_timeline"}]},
      {"name": "parents without words drop the subtitle; one without parents stays",
       "subtitles": [{"text": "今天", "source_line_id": "L1"}, {"text": "再见", "source_line_id": "L9"}, {"text": "谢谢"}],
       "expected": [
         {"text": "今天", "source_line_id": "L1", "start_ms": 0, "end_ms": 500, "speech_start_ms": 0, "speech_end_ms": 500,
          "duration_ms": 500, "source_start_ms": 0, "source_end_ms": 500, "source_word_start_idx": 0, "source_word_end_idx": 0,
          "source_text_start": 0, "source_text_end": 2, "source_line_ids": ["L1"], "timing_source": "asr_word_timeline"},
         {"text": "谢谢"}]},
      {"name": "nothing aligned: the list comes back whole",
       "subtitles": [{"text": "再见", "source_line_id": "L9"}, {"text": "谢谢", "start_ms": 0, "end_ms": 100}],
       "expected": [{"text": "再见", "source_line_id": "L9"}, {"text": "谢谢", "start_ms": 0, "end_ms": 100}]},
      {"name": "outside its time window a subtitle is not found",
       "subtitles": [{"text": "玩吧", "start_ms": 0, "end_ms": 500}, {"text": "今天"}],
       "expected": [
         {"text": "玩吧", "start_ms": 0, "end_ms": 500},
         {"text": "今天", "source_line_id": "L1", "start_ms": 0, "end_ms": 500, "speech_start_ms": 0, "speech_end_ms": 500,
          "duration_ms": 500, "source_start_ms": 0, "source_end_ms": 500, "source_word_start_idx": 0, "source_word_end_idx": 0,
          "source_text_start": 0, "source_text_end": 2, "source_line_ids": ["L1"], "timing_source": "asr_word_timeline"}]},
      {"name": "inside its time window it is, with a duration instead of an end",
       "subtitles": [{"text": "玩吧", "start_ms": 2500, "duration_ms": 500}],
       "expected": [
         {"text": "玩吧", "source_line_id": "L2", "start_ms": 2800, "end_ms": 3200, "speech_start_ms": 2800, "speech_end_ms": 3200,
          "duration_ms": 400, "source_start_ms": 2800, "source_end_ms": 3200, "source_word_start_idx": 5, "source_word_end_idx": 5,
          "source_text_start": 4, "source_text_end": 6, "source_line_ids": ["L2"], "timing_source": "asr_word_timeline"}]},
      {"name": "a miss with times moves the cursor past them",
       "subtitles": [{"text": "不在", "start_ms": 2000, "end_ms": 2500}, {"text": "天"}, {"text": "玩"}],
       "expected": [
         {"text": "不在", "start_ms": 2000, "end_ms": 2500},
         {"text": "天"},
         {"text": "玩", "source_line_id": "L2", "start_ms": 2800, "end_ms": 3200, "speech_start_ms": 2800, "speech_end_ms": 3200,
          "duration_ms": 400, "source_start_ms": 2800, "source_end_ms": 3200, "source_word_start_idx": 5, "source_word_end_idx": 5,
          "source_text_start": 4, "source_text_end": 5, "source_line_ids": ["L2"], "timing_source": "asr_word_timeline"}]},
      {"name": "values that are not objects keep their place",
       "subtitles": ["今天", {"text": "今天", "source_line_id": "L1"}],
       "expected": ["今天",
         {"text": "今天", "source_line_id": "L1", "start_ms": 0, "end_ms": 500, "speech_start_ms": 0, "speech_end_ms": 500,
          "duration_ms": 500, "source_start_ms": 0, "source_end_ms": 500, "source_word_start_idx": 0, "source_word_end_idx": 0,
          "source_text_start": 0, "source_text_end": 2, "source_line_ids": ["L1"], "timing_source": "asr_word_timeline"}]}
    ])T");
    // One folder serves all rows, because they differ only in their subtitles; speech and timeline
    // stay the same.
    const fs::path task = tarvo::testing::make_temp_dir("task");
    tarvo::testing::write_text_file(task / "speech" / "segments.json", kSpeech);
    const auto timeline = parse_json(kTimeline);
    for (const auto& row : table) {
        SCOPED_TRACE(case_name(row));
        // The whole list is compared, so a missing or surplus key fails a row just as a wrong time
        // does.
        EXPECT_JSON_EQ(build_voiceover_line_timeline(field(row, "subtitles").as_array(), timeline, task),
                       field(row, "expected"));
    }
}

// The folder holds no speech/segments.json. With speech, 今天 would align to word 0 and start at 0
// ms, so the surviving start_ms of 5 shows that nothing was rewritten.
TEST(BuildVoiceoverLineTimeline, WithoutSpeechTheListIsUnchanged) {
    const auto subtitles = parse_json(R"T([{"text": "今天", "source_line_id": "L1", "start_ms": 5}])T").as_array();
    const auto timeline = parse_json(kTimeline);
    EXPECT_JSON_EQ(build_voiceover_line_timeline(subtitles, timeline, tarvo::testing::make_temp_dir("bare")), subtitles);
}

// Windows by time: a subtitle at 10-11 s is sought among words ending at or
// after 8.5 s and starting no later than 12.5 s (margin 1.5 s); one at 10-20 s
// with a margin of 4 s.
TEST(BuildVoiceoverLineTimeline, TimeMarginBetweenOneAndAHalfAndFourSeconds) {
    // The word 好 once every second from 0 to 29 s, each 0.5 s long.
    json::Array words;
    // Collects the same numbers as the words' "idx", so that the single line owns all thirty
    // words.
    json::Array indices;
    for (int i = 0; i < 30; ++i) {
        words.push_back(json::Object{{"idx", i}, {"text", "好"}, {"start", i}, {"end", i + 0.5}});
        indices.push_back(i);
    }
    const fs::path task = tarvo::testing::make_temp_dir("task");
    tarvo::testing::write_text_file(task / "speech" / "segments.json",
                                    json::write_compact(json::Object{{"segments", json::Array{json::Object{{"words", words}}}}}));
    const json::Value timeline = json::Object{{"lines", json::Array{json::Object{{"line_id", "L"}, {"word_indices", indices}}}}};
    // Since all words read the same, the first one inside the window is taken and its number
    // reveals the lower edge. With a margin of 1.5 s the window opens at 8.5 s: word 7 ends at 7.5
    // s and is out, word 8 ends at 8.5 s and is just in. With 4 s it opens at 6 s, and word 6,
    // ending at 6.5 s, is the first. For 40-41 s it opens at 38.5 s, long after the last word ends
    // at 29.5 s.
    const auto table = parse_table(R"T([
      {"name": "short subtitle: margin 1.5 s", "subtitle": {"text": "好", "start_ms": 10000, "end_ms": 11000}, "expected": 8},
      {"name": "long subtitle: margin 4 s", "subtitle": {"text": "好", "start_ms": 10000, "end_ms": 20000}, "expected": 6},
      {"name": "margin never below 1.5 s", "subtitle": {"text": "好", "start_ms": 10000, "end_ms": 10001}, "expected": 8},
      {"name": "no word in the window", "subtitle": {"text": "好", "start_ms": 40000, "end_ms": 41000}, "expected": null}
    ])T");
    for (const auto& row : table) {
        SCOPED_TRACE(case_name(row));
        // Each row is a call of its own with a single subtitle, so no earlier subtitle can move
        // the point where the search begins.
        const auto got = build_voiceover_line_timeline(json::Array{field(row, "subtitle")}, timeline, task);
        // A subtitle that finds no word still comes back, so one element is expected even in the
        // null row; the assertion also guards the access to got[0].
        ASSERT_EQ(got.size(), 1u);
        // The key is absent on a subtitle that was not aligned, and absence is turned into null
        // for the comparison.
        const auto* idx = got[0].as_object().if_contains("source_word_start_idx");
        EXPECT_JSON_EQ(idx != nullptr ? *idx : json::Value(), field(row, "expected"));
    }
}

// Twenty minutes into the recording: the word times come in milliseconds and
// the line's in seconds; every step keeps them where they are.
TEST(BuildVoiceoverLineTimeline, MediaPastSixteenMinutesFortySecondsKeepsItsTimes) {
    const fs::path task = tarvo::testing::make_temp_dir("task");
    tarvo::testing::write_text_file(task / "speech" / "segments.json", R"({"segments": [{"words": [
        {"idx": 1, "text": "很长", "start_ms": 1200500, "end_ms": 1201000},
        {"idx": 2, "text": "的片", "start_ms": 1201000, "end_ms": 1201600}]}]})");
    // The talking segment puts source second 1200 at second 1100 of the target, a shift of 100 s
    // backwards. The 1200 must be read as seconds, 1200000 ms, although the words beside it carry
    // numbers of that size in milliseconds.
    const auto timeline = parse_json(R"({"lines": [{"line_id": "L1", "text": "很长的片", "word_indices": [1, 2],
        "start": 1200, "end": 1210,
        "talking_segments": [{"source_start": 1200, "source_end": 1210, "target_start": 1100}]}]})");
    // These times lie on the target side of the shift, near 1100 s, while the words lie near 1200
    // s in the source.
    const auto subtitles = parse_json(R"([{"text": "很长的片", "source_line_id": "L1", "start_ms": 1100400, "end_ms": 1101700}])");

    const auto aligned = build_voiceover_line_timeline(subtitles.as_array(), timeline, task);
    ASSERT_EQ(aligned.size(), 1u);
    const auto& subtitle = aligned[0].as_object();
    // Word 1 starts at 1200500 in the source, and 1200500 - 100000 = 1100500; the end goes from
    // 1201600 to 1101600 in the same way. The source fields keep the unshifted values.
    EXPECT_JSON_EQ(subtitle.at("start_ms"), json::Value(1100500));
    EXPECT_JSON_EQ(subtitle.at("end_ms"), json::Value(1101600));
    EXPECT_JSON_EQ(subtitle.at("source_start_ms"), json::Value(1200500));
    EXPECT_JSON_EQ(subtitle.at("source_end_ms"), json::Value(1201600));

    // The line's 1200 and 1210 seconds have to appear as 1200000 and 1210000 ms, and with no
    // further line the last value of the record equals the 1300000 passed in here.
    const auto records = build_line_timing_records(timeline.at("lines").as_array(), 1300000, {});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], (LineTimingRecord{"L1", "很长的片", 1200000, 1200000, 1210000, 1300000}));
}

}  // namespace
}  // namespace tarvo::generation
