/*
 * Checks the subtitle test against parent lines and the timing of later material segments, using
 * tables of JSON rows. Subtitle rows are split in two tests, one for calls that succeed and one
 * for calls that must fail with the mismatch message. The appearance rows share one line range and
 * one small word map, and each names only what differs from that. Expected values are whole JSON
 * documents, so an untouched field is checked along with the changed ones.
 */
#include <gtest/gtest.h>

#include "generation/table_test_support.h"

namespace tarvo::generation {
namespace {

using namespace testing;

// The fixed text on both sides of the id set. It has to match the message in
// check_short_subtitle_parents to the character.
constexpr const char* kMismatchStart = "口播正文已删改，短字幕与当前 Tab1 不一致（父句 ";
constexpr const char* kMismatchEnd = "）；请重新分析字幕后再生成";

// None of these rows may give an error, including those in which a subtitle is dropped.
TEST(CheckShortSubtitleParents, SubtitlesMustStillFitTheirLines) {
    // In the first row the subtitle lists line_004 first, but the texts join in timeline order, so
    // "今天" at the end of one line meets "天气" at the start of the next. In the second row both
    // lines with id A count and B between them is left out. In the last row the lines have no id
    // and are found as line_001 and line_002 by position. The bare 7 has no parents and is kept as
    // it is.
    const auto table = parse_table(R"T([
      {"name": "parents joined in timeline order before the test",
       "lines": [{"line_id": "line_003", "text": "明天和今天"}, {"line_id": "line_004", "text": "天气，很好"}],
       "subtitles": [{"text": "今天天气", "source_line_ids": ["line_004", "line_003"]}],
       "expected": [{"text": "今天天气", "source_line_ids": ["line_004", "line_003"]}]},
      {"name": "every line of a repeated id counts, in timeline order",
       "lines": [{"line_id": "A", "text": "今天"}, {"line_id": "B", "text": "下雨"}, {"line_id": "A", "text": "天气"}],
       "subtitles": [{"text": "今天天气", "source_line_id": "A"}],
       "expected": [{"text": "今天天气", "source_line_id": "A"}]},
      {"name": "punctuation and spaces never matter",
       "lines": [{"line_id": "L1", "text": "你好世界。"}],
       "subtitles": [{"text": "你好， 世界", "source_line_id": "L1"}],
       "expected": [{"text": "你好， 世界", "source_line_id": "L1"}]},
      {"name": "parents gone: dropped, the next one still checked",
       "lines": [{"line_id": "L1", "text": "你好"}],
       "subtitles": [{"text": "再见", "source_line_id": "L9"}, {"text": "你好", "source_line_id": "L1"}],
       "expected": [{"text": "你好", "source_line_id": "L1"}]},
      {"name": "no parents or no matching characters always pass",
       "lines": [{"line_id": "L1", "text": "你好"}],
       "subtitles": [{"text": "随便"}, {"text": "！？", "source_line_id": "L1"}, 7],
       "expected": [{"text": "随便"}, {"text": "！？", "source_line_id": "L1"}, 7]},
      {"name": "ids by position; a line text that is no text is empty",
       "lines": [{"text": "你好"}, {"text": 5}],
       "subtitles": [{"text": "你好", "source_line_id": "line_001"}, {"text": "", "source_line_id": "line_002"}],
       "expected": [{"text": "你好", "source_line_id": "line_001"}, {"text": "", "source_line_id": "line_002"}]}
    ])T");
    for (const auto& row : table) {
        SCOPED_TRACE(case_name(row));
        const auto got = check_short_subtitle_parents(field(row, "subtitles").as_array(), field(row, "lines").as_array());
        ASSERT_TRUE(got.has_value()) << got.error();
        // The kept subtitles must come back unchanged and in their old order.
        EXPECT_JSON_EQ(*got, field(row, "expected"));
    }
}

// The message must list every parent of the failing subtitle, not only the line whose wording
// changed.
TEST(CheckShortSubtitleParents, ChangedWordingNamesTheWholeParentSet) {
    // In the second row the first subtitle passes, "明天天气" is not in "今天天气" and stops the check,
    // and "错" is never reached. Its ids are listed as 004, 003 but reported in sorted order. The
    // ids column is escaped twice, once for the message and once for the JSON around it, so the
    // parsed text still shows \" and \n as two characters each.
    const auto table = parse_table(R"T([
      {"name": "letter case counts",
       "lines": [{"line_id": "L1", "text": "hello world"}],
       "subtitles": [{"text": "Hello", "source_line_id": "L1"}],
       "ids": "{\"L1\"}"},
      {"name": "the first failing subtitle, with both its parents",
       "lines": [{"line_id": "line_003", "text": "今天"}, {"line_id": "line_004", "text": "天气"}],
       "subtitles": [{"text": "今天", "source_line_id": "line_003"}, {"text": "明天天气", "source_line_ids": ["line_004", "line_003"]},
                     {"text": "错", "source_line_id": "line_003"}],
       "ids": "{\"line_003\", \"line_004\"}"},
      {"name": "quotes, backslashes and control characters escaped",
       "lines": [{"line_id": "a\"b\\c\nd", "text": "你好"}],
       "subtitles": [{"text": "再见", "source_line_id": "a\"b\\c\nd"}],
       "ids": "{\"a\\\"b\\\\c\\nd\"}"}
    ])T");
    for (const auto& row : table) {
        SCOPED_TRACE(case_name(row));
        const auto got = check_short_subtitle_parents(field(row, "subtitles").as_array(), field(row, "lines").as_array());
        ASSERT_FALSE(got.has_value());
        // Rows hold only the set, and the fixed text is added here, so the full message is
        // compared.
        EXPECT_EQ(got.error(), kMismatchStart + text_of(field(row, "ids")) + kMismatchEnd);
    }
}

// Covers the three outcomes: a start taken from the word or the line, an item marked for
// realignment, and an item left alone. Numbers count only as integers, so 2.0 as segment_index is
// treated like a missing one, and 2.0 as segment_count leaves the item untouched. The item with
// word 999 still gets its times, because a first segment without a source video never looks the
// word up.
TEST(RealignItemAppearance, LaterSegmentsAppearWithTheirFirstWord) {
    // Word 41 starts at 13350 ms unless a case says otherwise; the line shows from 12000 to 15000 ms.
    const auto table = parse_table(R"T([
      {"name": "a later segment from its word", "item": {"segment_count": 3, "segment_index": 2, "source_word_start_idx": 41},
       "expected": {"segment_count": 3, "segment_index": 2, "source_word_start_idx": 41, "appearance_start_ms": 13350, "appearance_end_ms": 15000, "timing_source": "word_alignment"}},
      {"name": "a word before the line starts at the line", "word_start": 11800,
       "item": {"segment_count": 3, "segment_index": 2, "source_word_start_idx": 41},
       "expected": {"segment_count": 3, "segment_index": 2, "source_word_start_idx": 41, "appearance_start_ms": 12000, "appearance_end_ms": 15000, "timing_source": "word_alignment"}},
      {"name": "a word at the line end keeps one millisecond", "word_start": 15000,
       "item": {"segment_count": 3, "segment_index": 2, "source_word_start_idx": 41},
       "expected": {"segment_count": 3, "segment_index": 2, "source_word_start_idx": 41, "appearance_start_ms": 14999, "appearance_end_ms": 15000, "timing_source": "word_alignment"}},
      {"name": "first segment without a source video starts at the line", "item": {"segment_count": 2, "segment_index": 1, "source_word_start_idx": 41},
       "expected": {"segment_count": 2, "segment_index": 1, "source_word_start_idx": 41, "appearance_start_ms": 12000, "appearance_end_ms": 15000, "timing_source": "word_alignment"}},
      {"name": "no segment_index is the first segment", "item": {"segment_count": 2, "source_word_start_idx": 999},
       "expected": {"segment_count": 2, "source_word_start_idx": 999, "appearance_start_ms": 12000, "appearance_end_ms": 15000, "timing_source": "word_alignment"}},
      {"name": "first segment with a source video is realigned", "has_video": true, "item": {"segment_count": 2, "segment_index": 0, "source_word_start_idx": 41},
       "expected": {"segment_count": 2, "segment_index": 0, "source_word_start_idx": 41, "appearance_start_ms": 13350, "appearance_end_ms": 15000, "timing_source": "word_alignment"}},
      {"name": "a word not in the map", "item": {"segment_count": 3, "segment_index": 3, "source_word_start_idx": 7, "appearance_start_ms": 1, "appearance_end_ms": 2},
       "expected": {"segment_count": 3, "segment_index": 3, "source_word_start_idx": 7, "timing_source": "workbench_realign_required"}},
      {"name": "a float segment_index counts as the first segment", "item": {"segment_count": 3, "segment_index": 2.0, "source_word_start_idx": 41.0},
       "expected": {"segment_count": 3, "segment_index": 2.0, "source_word_start_idx": 41.0, "appearance_start_ms": 12000, "appearance_end_ms": 15000, "timing_source": "word_alignment"}},
      {"name": "a later segment without a word number", "item": {"segment_count": 3, "segment_index": 2},
       "expected": {"segment_count": 3, "segment_index": 2, "timing_source": "workbench_realign_required"}},
      {"name": "one segment is not touched", "item": {"segment_count": 1, "segment_index": 2, "source_word_start_idx": 41},
       "expected": {"segment_count": 1, "segment_index": 2, "source_word_start_idx": 41}},
      {"name": "a float segment count is not touched", "item": {"segment_count": 2.0, "segment_index": 2, "source_word_start_idx": 41},
       "expected": {"segment_count": 2.0, "segment_index": 2, "source_word_start_idx": 41}}
    ])T");
    for (const auto& row : table) {
        SCOPED_TRACE(case_name(row));
        const auto& start = field(row, "word_start");
        // A row without word_start reads as null and gets the usual 13350.
        const std::int64_t word_start = start.is_null() ? 13350 : start.to_number<std::int64_t>();
        // Word 40 starts long before the line. A lookup that took the wrong entry would end at
        // 12000 after clamping instead of 13350.
        const WordStartMap words{{41, word_start}, {40, 100}};
        // The item is copied because realigning changes it in place, while the table stays
        // constant.
        json::Object item = field(row, "item").as_object();
        // The test is for the type of has_video, not its value, so false would also count as a
        // source video. Rows without one must leave the key out.
        realign_item_appearance(item, 12000, 15000, words, field(row, "has_video").is_bool());
        // Comparing the whole item also proves that old times were erased, as in the row that
        // starts with times 1 and 2.
        EXPECT_JSON_EQ(item, field(row, "expected"));
    }
}

}  // namespace
}  // namespace tarvo::generation
