/*
 * Checks the line helpers on small JSON literals, with no files or task behind them. The helper j
 * turns a literal into a value, and tables hold the cases where one function meets many shapes of
 * input. The weight lies on odd input, such as reversed times, doubles as indices and blank ids,
 * which must end in a fallback. time_seconds is tested first because the span and latest-end
 * functions read their times through it.
 */
#include "workbench/lines.h"
#include "workbench/edit_times.h"

#include <gtest/gtest.h>

namespace tarvo::workbench {
namespace {

// A literal that does not parse is reported with its text, and the test goes on with a null value.
json::Value j(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

TEST(TimeValue, SecondNameOnlyWhenFirstIsMissing) {
    // A plain member that is there but no number hides its `_ms` twin.
    EXPECT_EQ(time_seconds(j(R"({"start": "x", "start_ms": 2000})"), "start", "start_ms"), 0);
    EXPECT_EQ(time_seconds(j(R"({"start_ms": 2000})"), "start", "start_ms"), 2);
    // A large number is not taken for milliseconds because of its size; the name alone sets the
    // unit.
    EXPECT_EQ(time_seconds(j(R"({"start": 1500.5, "start_ms": 2000})"), "start", "start_ms"), 1500.5);
}

TEST(WordsTimeSpan, ReversedWordsNeverCountEmptyOnesOnlyWhenAsked) {
    // The first case mixes units: 500 ms and 3 s span 0.5 to 3. The second and third hold the same
    // words, and the flag alone moves the end from 2 to 4.
    struct Case {
        const char* words;
        bool empty_words_count;
        std::optional<std::pair<double, double>> span;
    } cases[] = {
        {R"([{"start": 2, "end": 3}, {"start_ms": 500, "end_ms": 1500}])", false, std::pair{0.5, 3.0}},
        {R"([{"start": 4, "end": 4}, {"start": 1, "end": 2}])", false, std::pair{1.0, 2.0}},
        {R"([{"start": 4, "end": 4}, {"start": 1, "end": 2}])", true, std::pair{1.0, 4.0}},
        {R"([{"start": 5, "end": 1}])", true, std::nullopt},
        {R"([{"start": 3, "end": 3}])", false, std::nullopt},
        {R"([])", true, std::nullopt},
        {R"({"start": 1, "end": 2})", true, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto words = j(c.words);
        EXPECT_EQ(words_time_span(&words, c.empty_words_count), c.span) << c.words << " " << c.empty_words_count;
    }
    EXPECT_EQ(words_time_span(nullptr, true), std::nullopt);
}

TEST(ReviewLineId, TakesTrimmedIdsOrGeneratesOne) {
    // Positions count from 0, so 3 gives "line_004" when the index of -1 is passed over, while a
    // stored index of 0 beats position 7.
    struct Case {
        const char* line;
        std::size_t position;
        const char* id;
    } cases[] = {
        {R"({"line_id": "  a1 "})", 0, "a1"},
        {R"({"line_id": "   ", "id": "a"})", 0, "line_001"},
        {R"({"line_id": 5, "id": "a"})", 2, "line_003"},
        {R"({"id": "a"})", 0, "a"},
        {R"({"index": 0})", 7, "line_000"},
        {R"({"index": 12})", 0, "line_012"},
        {R"({"index": -1})", 3, "line_004"},
        {R"({"index": 2.0})", 41, "line_042"},
        {R"({})", 999, "line_1000"},
        {R"("not an object")", 0, "line_001"},
    };
    for (const auto& c : cases) EXPECT_EQ(review_line_id(j(c.line), c.position), c.id) << c.line;
}

TEST(LineWords, IndicesSkipNonIntegers) {
    // The last idx is 2^64 - 1, a JSON integer that does not fit int64, so it goes the way of the
    // double and the string; -2 stays.
    const auto line = j(R"({"words": [{"idx": 3}, {"idx": 12.0}, {"idx": "4"}, {"idx": -2}, {}, 7,
                                      {"idx": 18446744073709551615}]})");
    EXPECT_EQ(line_word_indices(line), (std::vector<std::int64_t>{3, -2}));
    EXPECT_TRUE(line_word_indices(j(R"({"words": {}})")).empty());
}

TEST(LineWords, TextTakesStringOverridesOnly) {
    const auto words = j(R"([{"idx": 7, "text": "你"}, {"idx": 8, "text": "好"}, {"idx": 9, "word": "!"},
                             {"idx": 12.0, "text": "?"}])").as_array();
    EXPECT_EQ(words_text(words, j(R"({"8": "们"})").as_object()), "你们!?");
    // The override is a number, so the word keeps its own text.
    EXPECT_EQ(words_text(words, j(R"({"8": 1})").as_object()), "你好!?");
    // A word without an integer idx has the empty key.
    EXPECT_EQ(words_text(words, j(R"({"": "X"})").as_object()), "你好!X");
    const auto negative = j(R"([{"idx": -4, "text": "a"}])").as_array();
    EXPECT_EQ(words_text(negative, j(R"({"-4": "b"})").as_object()), "b");
}

TEST(LineWords, OverridesOfARunKeepAnyValue) {
    const auto words = j(R"([{"idx": 7}, {"idx": 8}, {"idx": 1.5}])").as_array();
    // "9" belongs to no word of this run, and the word with idx 1.5 has no key, so the override
    // under "" is not picked.
    const auto picked = line_word_text_overrides(words, j(R"({"8": 1, "7": "x", "9": "y", "": "z"})").as_object());
    ASSERT_EQ(picked.size(), 2u);
    EXPECT_EQ(picked.at("7"), json::Value("x"));
    EXPECT_EQ(picked.at("8"), json::Value(1));
}

TEST(LatestSpeechEnd, LooksAtEveryDepth) {
    // The word ends after its own segment, so looking at segments alone would give 3.5.
    EXPECT_DOUBLE_EQ(latest_speech_end(j(R"({"segments": [{"end": 3.5, "words": [{"end_ms": 4200}]}]})")), 4.2);
    // Past 1000 s a plain end is seconds as it stands.
    EXPECT_DOUBLE_EQ(latest_speech_end(j(R"({"segments": [{"end": 1979.5, "words": [{"end": 1980}]}]})")), 1980);
    // The second end is no number and hides its end_ms, so the 20 s are not seen and 9 wins.
    EXPECT_DOUBLE_EQ(latest_speech_end(j(R"([{"end_ms": 9000}, {"end": "x", "end_ms": 20000}])")), 9);
    EXPECT_EQ(latest_speech_end(j("[]")), 0);
    // A small `_ms` value is still milliseconds, not seconds.
    EXPECT_DOUBLE_EQ(latest_speech_end(j(R"([{"end_ms": 800}, {"end": 0.5}])")), 0.8);
    // Deep nesting is walked without recursion.
    std::string deep;
    for (int i = 0; i < 100; ++i) deep += R"({"a":)";
    deep += R"({"end": 5})";
    // Closes the 100 objects opened above; the innermost one closes itself.
    for (int i = 0; i < 100; ++i) deep += "}";
    EXPECT_EQ(latest_speech_end(j(deep)), 5);
}

}  // namespace
}  // namespace tarvo::workbench
