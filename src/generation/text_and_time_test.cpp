/*
 * Pins down the small text and time rules on which timeline building depends: line ids, subtitle
 * text, parent ids, character filtering and conversion to milliseconds. Most tests run a JSON
 * table row by row, with the case name in the trace so that a failure points to its row. Many rows
 * hold malformed input, such as numbers in place of text or values that are not objects, because
 * these functions must answer with a fallback and not fail.
 */
#include <gtest/gtest.h>

#include <limits>

#include "generation/table_test_support.h"

namespace tarvo::generation {
namespace {

using namespace testing;

TEST(TimelineLineId, OwnIdTrimmedElseNumberedByPosition) {
    const auto table = parse_table(R"T([
      {"name": "line_id trimmed", "line": {"line_id": "  L7 ", "id": "x"}, "position": 0, "expected": "L7"},
      {"name": "id when line_id is absent", "line": {"id": "A1"}, "position": 3, "expected": "A1"},
      {"name": "blank line_id does not fall back to id", "line": {"line_id": " \u3000", "id": "A1"}, "position": 0, "expected": "line_001"},
      {"name": "numeric line_id", "line": {"line_id": 5}, "position": 11, "expected": "line_012"},
      {"name": "no id at position 4", "line": {"text": "x"}, "position": 4, "expected": "line_005"},
      {"name": "four digits", "line": {}, "position": 1233, "expected": "line_1234"},
      {"name": "not an object", "line": "text", "position": 98, "expected": "line_099"}
    ])T");
    for (const auto& row : table) {
        SCOPED_TRACE(case_name(row));
        EXPECT_EQ(timeline_line_id(field(row, "line"), field(row, "position").to_number<std::size_t>()),
                  text_of(field(row, "expected")));
    }
}

TEST(SubtitleTextOf, TrimmedTextElseNonBlankLinesJoined) {
    // "lines" matters only once "text" is missing or blank; in the first row its "x" is ignored.
    // The number 3 among the lines is skipped, not printed.
    const auto table = parse_table(R"T([
      {"name": "text trimmed", "subtitle": {"text": "  你好 ", "lines": ["x"]}, "expected": "你好"},
      {"name": "lines joined, blanks skipped", "subtitle": {"lines": [" 你好 ", "", 3, "世界"]}, "expected": "你好世界"},
      {"name": "blank text falls back to lines", "subtitle": {"text": "   ", "lines": ["a", "b"]}, "expected": "ab"},
      {"name": "blank text, no lines", "subtitle": {"text": "   "}, "expected": ""},
      {"name": "lines not an array", "subtitle": {"lines": "abc"}, "expected": ""},
      {"name": "not an object", "subtitle": [1, 2], "expected": ""}
    ])T");
    for (const auto& row : table) {
        SCOPED_TRACE(case_name(row));
        EXPECT_EQ(subtitle_text_of(field(row, "subtitle")), text_of(field(row, "expected")));
    }
}

TEST(ParentLineIdsOf, TrimmedNonBlankIdsOfBothKeys) {
    const auto table = parse_table(R"T([
      {"name": "both keys, duplicates collapse", "subtitle": {"source_line_id": " L1 ", "source_line_ids": ["L1", "", 3, "L2"]}, "expected": ["L1", "L2"]},
      {"name": "only the list", "subtitle": {"source_line_ids": ["  b", "a"]}, "expected": ["a", "b"]},
      {"name": "blank single id", "subtitle": {"source_line_id": "  "}, "expected": []},
      {"name": "line_id is not a parent", "subtitle": {"line_id": "L1"}, "expected": []},
      {"name": "list not an array", "subtitle": {"source_line_ids": "L1"}, "expected": []}
    ])T");
    for (const auto& row : table) {
        SCOPED_TRACE(case_name(row));
        json::Array got;
        // Ids arrive in the order of the set, so the expected arrays are sorted: "  b" and "a"
        // come out as a, b.
        for (const auto& id : parent_line_ids_of(field(row, "subtitle"))) got.emplace_back(id);
        EXPECT_JSON_EQ(got, field(row, "expected"));
    }
}

TEST(MatchingChars, AlphanumericAndIdeographsOnlyCaseKept) {
    // Letters and digits are meant in the Unicode sense, so ①, ½ and ٣ stay, as do accented
    // letters and kana, while emoji and signs such as + are removed.
    const auto table = parse_table(R"T([
      {"name": "latin, punctuation, ideographs, digits", "text": "Hello, 世界! 2024…", "expected": "Hello世界2024"},
      {"name": "full-width punctuation and spaces", "text": "你好，\u3000世界。", "expected": "你好世界"},
      {"name": "extension A ideograph", "text": "㐀-㐁", "expected": "㐀㐁"},
      {"name": "accented letters and other scripts", "text": "Café Ωμέγα Привет", "expected": "CaféΩμέγαПривет"},
      {"name": "numbers beyond ASCII digits", "text": "①½٣", "expected": "①½٣"},
      {"name": "kana counts, emoji and symbols do not", "text": "かな😀+=$", "expected": "かな"},
      {"name": "only punctuation", "text": "，。！？", "expected": ""}
    ])T");
    for (const auto& row : table) {
        SCOPED_TRACE(case_name(row));
        EXPECT_EQ(utf8(matching_chars(text_of(field(row, "text")))), text_of(field(row, "expected")));
    }
    // Counts characters, not bytes: five letters and two ideographs make 7, although the UTF-8
    // text is 11 bytes long.
    EXPECT_EQ(matching_chars("Hello世界").size(), 7u);
}

TEST(CompactText, WhiteSpaceAndBarsRemovedCaseKept) {
    // Unlike the matching filter, this one keeps punctuation: the comma and exclamation mark in
    // the last row survive.
    const auto table = parse_table(R"T([
      {"name": "spaces, ideographic space, tabs", "text": " A b\u3000c\td\n", "expected": "Abcd"},
      {"name": "both bars", "text": "今天|天气｜好", "expected": "今天天气好"},
      {"name": "punctuation stays", "text": "你好，世界！", "expected": "你好，世界！"}
    ])T");
    for (const auto& row : table) {
        SCOPED_TRACE(case_name(row));
        EXPECT_EQ(compact_text(text_of(field(row, "text"))), text_of(field(row, "expected")));
    }
}

TEST(SecondsToMs, RoundsHalfAwayFromZeroAndSaturates) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // 1.0625 is exact in binary, so 1062.5 is a true half and goes to 1063, and its negative to
    // -1063. The huge and infinite values must end at the limits of the type, and NaN at 0.
    const struct {
        double seconds;
        std::int64_t ms;
    } cases[] = {
        {1.0625, 1063},   {-1.0625, -1063}, {0.0005, 1}, {6.1728, 6173}, {1200.5, 1200500},
        {1e300, kMax},    {-1e300, kMin}, {std::numeric_limits<double>::quiet_NaN(), 0},
        {std::numeric_limits<double>::infinity(), kMax},
    };
    for (const auto& c : cases) EXPECT_EQ(seconds_to_ms(c.seconds), c.ms) << c.seconds;
}

TEST(MaxLineEndMs, LargestEndOverObjects) {
    // An end of 1980.5 is still read as seconds and gives 1980500; large numbers are not taken for
    // milliseconds. The text "5" is not converted, and the bare 7 is passed over.
    const auto table = parse_table(R"T([
      {"name": "empty", "lines": [], "expected": 0},
      {"name": "seconds as they stand", "lines": [{"end": 12.5}, {"end": 30}, {"end": 9.99}], "expected": 30000},
      {"name": "no numeric end counts 0", "lines": [{"end": "5"}, {}, 7], "expected": 0},
      {"name": "seconds beyond 1000 s", "lines": [{"end": 1980.5}, {"end": 20}], "expected": 1980500}
    ])T");
    for (const auto& row : table) {
        SCOPED_TRACE(case_name(row));
        EXPECT_EQ(max_line_end_ms(field(row, "lines").as_array()), field(row, "expected").to_number<std::int64_t>());
    }
}

}  // namespace
}  // namespace tarvo::generation
