/*
 * Pins the observable results of SRT parsing, cue decoration, title choice, slot-sized sample
 * texts and material rotation. Inputs are string literals, apart from one test that reads files
 * from a temporary directory. Many checks compare compact JSON, so a changed key, value or key
 * order in a record fails them. Cues parsed from SRT text are passed on to the decorating test,
 * while the slot tests build their slots from JSON snippets.
 */
#include "template_test/test_texts.h"

#include <gtest/gtest.h>

#include "support/temp_data_root.h"

namespace tarvo::template_test {
namespace {

// Dereferences the parse result without checking it, so the literal passed in must be valid JSON.
json::Value parse(std::string_view text) { return *json::parse(text); }

TEST(SrtCues, ReadsBlocksIntoCueRecords) {
    auto cues = parse_srt_cues("1\n00:00:01,500 --> 00:00:03,000\n你好\n世界\n\n2\n00:00:04,000 --> 00:00:05,000\n再见\n");
    ASSERT_TRUE(cues) << cues.error();
    ASSERT_EQ(cues->size(), 2u);
    // The cue keeps its lines apart in "lines" and joins them with one space in "text". The
    // duration is the end minus the start: 3000 - 1500 = 1500.
    EXPECT_EQ(json::write_compact((*cues)[0]),
              R"({"duration_ms":1500,"end_ms":3000,"index":1,"line_id":"line_001","lines":["你好","世界"],"start_ms":1500,"text":"你好 世界"})");
    EXPECT_EQ((*cues)[1].at("line_id").as_string(), "line_002");
}

TEST(SrtCues, LineEndsOfEveryKindGiveTheSameCues) {
    const std::string lf = "1\n00:00:01,000 --> 00:00:02,000\na\n\n2\n00:00:03,000 --> 00:00:04,000\nb\n";
    std::string crlf;
    std::string cr;
    for (char c : lf) {
        // Both branches must be strings, because a line end grows to two characters here. The
        // lone-CR variant below swaps one character for another and can stay with char.
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        cr += c == '\n' ? '\r' : c;
    }
    const auto expected = json::write_compact(json::Value(*parse_srt_cues(lf)));
    EXPECT_EQ(json::write_compact(json::Value(*parse_srt_cues(crlf))), expected);
    EXPECT_EQ(json::write_compact(json::Value(*parse_srt_cues(cr))), expected);
}

// The first cue starts and ends at 2000 ms and the second has no text, so both are dropped without
// an error. The survivor was numbered 3 in the input but gets index 1, which shows that numbers
// come from the kept cues.
TEST(SrtCues, DropsBadOrderAndEmptyCuesAndRenumbers) {
    auto cues = parse_srt_cues(
        "1\n00:00:02,000 --> 00:00:02,000\nsame\n\n2\n00:00:03,000 --> 00:00:04,000\n\n3\n00:00:05,000 --> 00:00:06,000\nkept\n");
    ASSERT_TRUE(cues) << cues.error();
    ASSERT_EQ(cues->size(), 1u);
    EXPECT_EQ((*cues)[0].at("text").as_string(), "kept");
    EXPECT_EQ((*cues)[0].at("index"), 1);
}

TEST(SrtCues, FailuresCarryTheirTexts) {
    // A trailing block without a time line fails the whole parse instead of being skipped, and
    // coordinates after the end time count as part of that time. The byte-order mark is a separate
    // literal because a hex escape takes in all hex digits that follow, so "\xBF" and "00" must
    // not touch.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "SRT 字幕中没有可用字幕。"},
        {"\n\n   \n\n", "SRT 字幕中没有可用字幕。"},
        {"1\n00:00:01,000 --> 00:00:02,000\na\n\nnote", "SRT 字幕格式不正确，缺少时间轴。"},
        {"1\n00:01,000 --> 00:00:02,000\na\n", "SRT 开始时间解析失败：00:01,000"},
        {"1\n00:00:01,000 --> 00:00:04,000 X1:100 X2:600\na\n", "SRT 结束时间解析失败：00:00:04,000 X1:100 X2:600"},
        {"\xEF\xBB\xBF" "00:00:01,000 --> 00:00:02,000\na\n", "SRT 开始时间解析失败：\xEF\xBB\xBF" "00:00:01,000"},
    };
    for (const auto& c : cases) {
        auto cues = parse_srt_cues(c.text);
        ASSERT_FALSE(cues) << c.text;
        EXPECT_EQ(cues.error(), c.error) << c.text;
    }
    // A byte-order mark before a cue number is harmless.
    EXPECT_TRUE(parse_srt_cues("\xEF\xBB\xBF" "1\n00:00:01,000 --> 00:00:02,000\na\n"));
}

// The line of two spaces does not end the first cue, so the second cue's number and time line
// become text of the first. The spaces themselves leave no trace in the joined text.
TEST(SrtCues, ASpaceOnlyLineDoesNotSeparateBlocks) {
    auto cues = parse_srt_cues("1\n00:00:01,000 --> 00:00:02,000\na\n  \n2\n00:00:03,000 --> 00:00:04,000\nb\n");
    ASSERT_TRUE(cues) << cues.error();
    ASSERT_EQ(cues->size(), 1u);
    EXPECT_EQ((*cues)[0].at("text").as_string(), "a 2 00:00:03,000 --> 00:00:04,000 b");
}

TEST(SrtCues, ReadingAFileReportsTheSystemError) {
    const auto dir = testing::make_temp_dir("srt");
    auto missing = read_srt_cues(dir / "none.srt");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("读取 SRT 字幕失败：")) << missing.error();
    // The byte 0xFF never occurs in valid UTF-8. Such a file fails with the same prefix as a
    // missing one, although its cue is otherwise well formed.
    testing::write_text_file(dir / "bad.srt", "1\n00:00:01,000 --> 00:00:02,000\n\xff\n");
    auto bad = read_srt_cues(dir / "bad.srt");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("读取 SRT 字幕失败：")) << bad.error();
}

TEST(SrtTimes, ParsesTheAcceptedForms) {
    EXPECT_EQ(parse_srt_time_ms("00:00:01.5"), 1500u);
    // Single digits are accepted: 1 * 3600 + 2 * 60 + 3 = 3723 seconds.
    EXPECT_EQ(parse_srt_time_ms("1:2:3"), 3'723'000u);
    EXPECT_EQ(parse_srt_time_ms("00:00:01"), 1000u);
    // Minutes are not capped at 59, so 75 of them give 4500 seconds.
    EXPECT_EQ(parse_srt_time_ms("00:75:00,000"), 4'500'000u);
    EXPECT_EQ(parse_srt_time_ms(" +1:+2:+3,004 "), 3'723'004u);
    EXPECT_EQ(parse_srt_time_ms("00:01,000"), std::nullopt);
    EXPECT_EQ(parse_srt_time_ms("aa:00:01"), std::nullopt);
    EXPECT_EQ(parse_srt_time_ms("+:00:01"), std::nullopt);
    EXPECT_EQ(parse_srt_time_ms("99999999999999999999:00:00"), std::nullopt);
    // These hours are 18446744073709551600 seconds, which still fits in 64 bits, but the same time
    // in milliseconds does not. The case above already fails on the hour number itself.
    EXPECT_EQ(parse_srt_time_ms("5124095576030431:00:00"), std::nullopt);  // the sum leaves the range
    // The digits are decimal places, not a count of milliseconds: "5" is 500 and "12" is 120.
    // Digits past the third are cut off, not rounded.
    EXPECT_EQ(srt_fraction_ms("5"), 500u);
    EXPECT_EQ(srt_fraction_ms("12"), 120u);
    EXPECT_EQ(srt_fraction_ms("1234"), 123u);
    EXPECT_EQ(srt_fraction_ms("5a"), 500u);
    EXPECT_EQ(srt_fraction_ms(""), 0u);
}

TEST(TestSubtitles, HighlightTermsAndSecondaryLines) {
    json::Array cues = *parse_srt_cues(
        "1\n00:00:01,000 --> 00:00:02,000\n我们一起去看海吧\n\n2\n00:00:02,000 --> 00:00:03,000\n今天天气\n\n"
        "3\n00:00:03,000 --> 00:00:04,000\n你好，世界朋友\n\n4\n00:00:04,000 --> 00:00:05,000\n你好呀\n");
    // Decoration changes the cues in place, so a copy is needed to show that a disabled or absent
    // "enabled" leaves them alone.
    const json::Array unchanged = cues;
    decorate_test_subtitles(parse(R"({"secondary_subtitle":{"enabled":false},"subtitle_highlight":{}})"), cues);
    EXPECT_EQ(json::write_compact(json::Value(cues)), json::write_compact(json::Value(unchanged)));

    decorate_test_subtitles(parse(R"({"secondary_subtitle":{"enabled":true},"subtitle_highlight":{"enabled":true}})"),
                            cues);
    // The eight-character line yields its third to sixth characters, and the four-character line
    // after it yields its first three. The last cue, with three characters, gets no term at all.
    EXPECT_EQ(json::write_compact(cues[0].at("highlight_terms")), R"(["一起去看"])");
    EXPECT_EQ(json::write_compact(cues[1].at("highlight_terms")), R"(["今天天"])");
    // Inside "世界朋友", not across the comma.
    EXPECT_EQ(json::write_compact(cues[2].at("highlight_terms")), R"(["世界朋"])");
    EXPECT_FALSE(cues[3].as_object().contains("highlight_terms"));
    EXPECT_EQ(cues[2].at("secondary_text").as_string(), "Sample subtitle 3");
}

TEST(TestTitles, SlotsFirstThenTheFirstCueThenTheDefault) {
    // Sample texts are trimmed, and disabled or empty slots are passed over. A slot without
    // "enabled" counts as enabled.
    const auto slots = parse(R"({"title_slots":[{"sample_text":"  第一 "},{"sample_text":"关","enabled":false},{"sample_text":""},{"sample_text":"第二"}]})");
    EXPECT_EQ(test_title_texts(slots, nullptr, 0), (std::vector<std::string>{"第一", "第二"}));
    const auto disabled = parse(R"({"title_slots":[{"sample_text":"关","enabled":false}]})");
    const auto cue = parse(R"({"text":"这是一个比十八个全角单位还要更长一些的字幕文本内容"})");
    // With no enabled slot left, the first cue supplies the title, cut to 18 full-width characters
    // from 25.
    EXPECT_EQ(test_title_texts(disabled, &cue, 1), (std::vector<std::string>{"这是一个比十八个全角单位还要更长一些"}));
    EXPECT_EQ(test_title_texts(parse("{}"), nullptr, 0), (std::vector<std::string>{"视频模板测试标题"}));
}

TEST(SampleTexts, SizedToTheSlot) {
    // Without a usable number the sample stays whole, and "0" counts as no number. "20字" gives 20
    // characters, and the ten-character original gives ten, within its 8 to 12. For "40-60" the
    // sample runs on into further texts, joined by commas, up to the upper bound: 23 + 1 + 17 + 1
    // + 18 = 60.
    const struct {
        std::string slot;
        std::string text;
    } cases[] = {
        {R"({"index":3})", "本地人也推荐的路线"},
        {R"({"index":1,"suggest_chars":"8-12字","original_text":"一二三四五六七八九十"})", "这是一段用于模板测试"},
        {R"({"index":2,"suggest_chars":"20字"})", "主要检查长文本在剪映草稿中的换行位置和显"},
        {R"({"index":5,"original_text":"一"})", "周"},
        {R"({"index":13,"suggest_chars":"0"})", "本地人也推荐的路线"},
        {R"({"index":8,"suggest_chars":"40-60"})",
         "测试通过后再上传服务器可以减少正式使用时的返工，这是一段用于模板测试的旅行画面文案，主要检查长文本在剪映草稿中的换行位置"},
    };
    for (const auto& c : cases) {
        auto r = sample_text_for_text_slot(parse(c.slot));
        ASSERT_TRUE(r) << c.slot;
        EXPECT_EQ(r->at("text").as_string(), c.text) << c.slot;
        EXPECT_EQ(r->at("slot_index"), parse(c.slot).at("index"));
    }
    // An index must be a positive integer. 2.0 is refused although its value is whole, and a slot
    // that is not an object is refused as well. Both slot functions have to agree on this.
    for (const char* bad : {R"({"index":0})", R"({"index":-1})", R"({"index":2.0})", R"({})", R"("x")"}) {
        EXPECT_FALSE(sample_text_for_text_slot(parse(bad))) << bad;
        EXPECT_FALSE(media_replacement_for_slot({"/m/a.png"}, 0, parse(bad))) << bad;
    }
}

TEST(SampleTexts, FitAndNumbers) {
    // The comma takes the third unit but is then trimmed from the end, so two characters remain.
    EXPECT_EQ(fit_visible_text("你好，世界", 3), "你好");
    // ASCII letters take half a unit each: "abc" uses 1.5, and a full-width comma would exceed 2.
    EXPECT_EQ(fit_visible_text("abc，。", 2), "abc");
    // Spaces take no room, so two letters fill the single unit.
    EXPECT_EQ(fit_visible_text("a b c", 1), "a b");
    // The hyphen separates numbers and is not a minus sign. Zero and a number too large for 64
    // bits are left out without ending the search, so the 7 is still found.
    EXPECT_EQ(positive_integers_in("8-12字 0 x99999999999999999999 7"), (std::vector<std::uint64_t>{8, 12, 7}));
}

TEST(MediaReplacements, MaterialsGoRoundInTurn) {
    const std::vector<std::filesystem::path> materials = {"/m/1.png", "/m/2.png", "/m/3.png"};
    const auto slot = parse(R"({"index":4})");
    std::vector<std::string> got;
    // Position 3 with three materials gives 3 mod 3 = 0, which is the first file again.
    for (std::size_t k = 0; k < 5; ++k) got.emplace_back(media_replacement_for_slot(materials, k, slot)->at("file_path").as_string());
    EXPECT_EQ(got, (std::vector<std::string>{"/m/1.png", "/m/2.png", "/m/3.png", "/m/1.png", "/m/2.png"}));
    EXPECT_EQ(json::write_compact(json::Value(*media_replacement_for_slot(materials, 0, slot))),
              R"({"file_path":"/m/1.png","slot_index":4})");
}

}  // namespace
}  // namespace tarvo::template_test
