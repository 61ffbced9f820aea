/*
 * Tests the analysis from both ends: some cases call the language, track, source and
 * secondary-subtitle functions directly, the others write a draft into a temporary preset folder
 * and check the finished JSON. Synthetic drafts come from DraftBuilder and run through `analyze`,
 * while drafts saved by the editor run through `analyze_real`, which also compares repeated runs.
 * Helpers take milliseconds and scale them on the way into the draft. Most tables change one
 * condition at a time, with values right beside the limits in the analysis.
 */
#include "templates/video_template_analysis.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <set>

#include "app/fs.h"
#include "support/draft_fixtures.h"
#include "support/json_helpers.h"
#include "support/source_dir.h"
#include "support/temp_data_root.h"
#include "templates/template_test_support.h"

namespace tarvo::templates {
namespace {

namespace fs = std::filesystem;
using json::Object;
using json::Value;
using testing::DraftBuilder;
using testing::write_text_file;

// Segment times in a draft are a thousand times finer than the milliseconds in the analysis, so a
// start of 200 ms is stored as 200000.
constexpr std::uint64_t kMs = 1000;

// The manifest is named after the folder because the analysis looks it up by that name. Without
// manifest text no such file is written, which leaves the analysis to its defaults.
fs::path write_preset(const Value& draft, const std::string& manifest = {}, const std::string& name = "preset") {
    const fs::path folder = testing::make_temp_dir("vt") / name;
    write_text_file(folder / "preset_draft" / "draft_content.json", json::write_compact(draft));
    if (!manifest.empty()) write_text_file(folder / (name + ".json"), manifest);
    return folder;
}

// Sends a draft through the file system, so writing, reading and parsing are part of what the
// callers test. A failed analysis is recorded as a test failure and gives a null value.
Value analyze(const Value& draft, const std::string& manifest = {}) {
    auto result = analyze_video_template(write_preset(draft, manifest), "slug-a", "模板 A");
    EXPECT_TRUE(result) << result.error();
    return result ? std::move(*result) : Value();
}

// Keeps the order of the list, so comparing the result checks the sorting as well as the texts.
std::vector<std::string> sample_texts(const Value& list) {
    std::vector<std::string> out;
    for (const Value& item : list.as_array()) out.emplace_back(item.at("sample_text").as_string());
    return out;
}

// A subtitle track of lines, one second apart from `first_start_ms`, each lasting 800 ms.
std::size_t add_subtitle_track(DraftBuilder& draft, const std::vector<std::string>& lines,
                               std::uint64_t first_start_ms = 0, std::uint64_t gap_ms = 1000) {
    const std::size_t track = draft.add_track("text");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The type makes this a subtitle track; texts from add_text_line lack it and stay plain.
        const std::string id = draft.add_text(lines[i], Object{{"type", "subtitle"}});
        draft.add_segment(track, id, (first_start_ms + i * gap_ms) * kMs, 800 * kMs);
    }
    return track;
}

// Each call opens a track of its own, so two lines added this way never share a track index.
std::size_t add_text_line(DraftBuilder& draft, const std::string& text, std::uint64_t start_ms,
                          std::uint64_t duration_ms, Object segment_extra = {}) {
    const std::size_t track = draft.add_track("text");
    draft.add_segment(track, draft.add_text(text), start_ms * kMs, duration_ms * kMs, std::move(segment_extra));
    return track;
}

// Serves as the main language in these tests: such a track is not mostly foreign and goes ahead of
// an English one.
std::vector<std::string> chinese_lines(std::size_t n) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < n; ++i) lines.push_back("第" + std::to_string(i) + "句中文字幕");
    return lines;
}

// Stands for the second language: the tests expect such a track to count as mostly foreign.
std::vector<std::string> english_lines(std::size_t n) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < n; ++i) lines.push_back("english line number " + std::to_string(i));
    return lines;
}

// Most cases lie close to a limit. "中文かなカ" has 3 kana against 2 ideographs and is Japanese,
// "四个汉字かな" has 2 against 4 and is nothing. "中文ab" and "ab" fall short of three Latin letters,
// while "abc中文" has three but would need four.
TEST(TextLanguage, CountsDecide) {
    const struct {
        const char* text;
        std::optional<std::string_view> expected;
    } cases[] = {
        {"Hello World", "en"},        {"ひらがなカ漢字", "ja"},   {"안녕하세요", "ko"},
        {"中文ab", std::nullopt},     {"abc中文", std::nullopt}, {"中文かなカ", "ja"},
        {"四个汉字かな", std::nullopt}, {"ab", std::nullopt},      {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_text_language(c.text), c.expected) << c.text;
}

TEST(VideoTemplateAnalysis, MissingOrBrokenDraftFileFails) {
    const fs::path empty = testing::make_temp_dir("vt") / "p";
    fs::create_directories(empty / "preset_draft");
    const fs::path folder_in_place = testing::make_temp_dir("vt") / "q";
    // This makes a directory with the name of the draft file. Mere existence is not enough, so it
    // fails with the same message as the absent file.
    fs::create_directories(folder_in_place / "preset_draft" / "draft_content.json");
    for (const fs::path& folder : {empty, folder_in_place}) {
        const auto result = analyze_video_template(folder, "s", "n");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "预设缺少 preset_draft/draft_content.json，无法分析为视频模板。");
    }
    const fs::path broken = testing::make_temp_dir("vt") / "r";
    write_text_file(broken / "preset_draft" / "draft_content.json", "{not json");
    const auto result = analyze_video_template(broken, "s", "n");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("解析视频模板 draft_content.json 失败：")) << result.error();
    // A text longer than the prefix shows that the parser's own reason was appended.
    EXPECT_GT(result.error().size(), std::string("解析视频模板 draft_content.json 失败：").size());
}

// An empty object is a valid draft: each list is empty, the duration is 0, and the language fields
// still carry their English defaults.
TEST(VideoTemplateAnalysis, EmptyDraftGivesEmptyBrief) {
    const Value result = analyze(Value(Object{}));
    const std::string written = json::write_pretty(result);
    std::vector<std::string> keys;
    for (const auto& entry : result.as_object()) keys.emplace_back(entry.key());
    // Counts the top-level keys of the analysis, so adding or dropping one there has to change
    // this number.
    EXPECT_EQ(keys.size(), 18u);
    EXPECT_EQ(result.at("duration_ms"), 0);
    EXPECT_EQ(result.at("orientation"), "portrait");
    EXPECT_EQ(result.at("subtitle_style_count"), 0);
    EXPECT_TRUE(result.at("subtitle_style_groups").as_array().empty());
    EXPECT_TRUE(result.at("title_slots").as_array().empty());
    EXPECT_TRUE(result.at("excluded_title_slots").as_array().empty());
    EXPECT_EQ(result.at("secondary_subtitle").at("enabled"), false);
    EXPECT_EQ(result.at("secondary_subtitle").at("language_name"), "英语");
    EXPECT_EQ(result.at("template_slug"), "slug-a");
    EXPECT_EQ(result.at("template_name"), "模板 A");
    EXPECT_EQ(result.at("schema_version"), 1);
    EXPECT_EQ(result.at("runtime").at("skill_name"), "tarvo-video-template-skill");
    EXPECT_FALSE(result.as_object().contains("media_slots"));
    // Written with its keys in byte order.
    EXPECT_LT(written.find("\"duration_ms\""), written.find("\"excluded_media_slots\""));
    EXPECT_LT(written.find("\"title_slots\""), written.find("\"title_template_duration_mode\""));
}

TEST(VideoTemplateAnalysis, DurationFromContentOrManifest) {
    // Content end 12000 ms: a title line of 0..12000 ms.
    DraftBuilder draft;
    add_text_line(draft, "标题", 0, 12000);
    // With content of 12000 ms the limit is 20 × 12000 = 240000. That value is still kept as it
    // is, one more is divided by 1000 and gives 240, and 15000000 gives 15000. Negative,
    // fractional and quoted values are no unsigned integers, so the content end is used.
    const struct {
        const char* manifest;
        std::uint64_t expected;
    } cases[] = {
        {R"({"rough_cut_duration": 15000})", 15000},
        {R"({"rough_cut_duration": 240000})", 240000},
        {R"({"rough_cut_duration": 240001})", 240},
        {R"({"rough_cut_duration": 15000000})", 15000},
        {R"({"rough_cut_duration": -5})", 12000},
        {R"({"rough_cut_duration": 12.5})", 12000},
        {R"({"rough_cut_duration": "15000"})", 12000},
        {"{}", 12000},
    };
    for (const auto& c : cases) EXPECT_EQ(analyze(draft.value(), c.manifest).at("duration_ms"), c.expected) << c.manifest;
    // No content: the manifest value as it is.
    EXPECT_EQ(analyze(Value(Object{}), R"({"rough_cut_duration": 15000000})").at("duration_ms"), 15000000);
    // The size in the manifest decides the orientation here; 1920 by 1080 is wider than high.
    EXPECT_EQ(analyze(draft.value(), R"({"width": 1920, "height": 1080})").at("orientation"), "landscape");
}

// Each case makes one part of the ordering key decide, with the parts before it equal. In the
// first the Chinese track wins although it is shorter and starts later, which shows that language
// outranks both line count and start.
TEST(SubtitleTracks, MainTrackChoice) {
    struct Case {
        const char* what;
        std::function<void(DraftBuilder&)> build;
        std::uint64_t main_track;
    };
    const Case cases[] = {
        {"Chinese before a longer English track",
         [](DraftBuilder& d) {
             add_subtitle_track(d, english_lines(12), 0);
             add_subtitle_track(d, chinese_lines(10), 5000);
         },
         1},
        {"more lines first",
         [](DraftBuilder& d) {
             add_subtitle_track(d, chinese_lines(9), 0);
             add_subtitle_track(d, chinese_lines(10), 5000);
         },
         1},
        {"earlier start first",
         [](DraftBuilder& d) {
             add_subtitle_track(d, chinese_lines(10), 500);
             add_subtitle_track(d, chinese_lines(10), 0);
         },
         1},
        {"lower index on a tie",
         [](DraftBuilder& d) {
             add_subtitle_track(d, chinese_lines(10), 0);
             add_subtitle_track(d, chinese_lines(10), 0);
         },
         0},
    };
    for (const Case& c : cases) {
        DraftBuilder draft;
        c.build(draft);
        std::vector<VideoTemplateTextSegment> records;
        // The records come from a built draft rather than by hand, so the track indexes are the
        // ones the collector assigns.
        draft::collect_text_segments(draft.value(), "root", records);
        const SubtitleTracks tracks = classify_subtitle_tracks(std::move(records));
        ASSERT_TRUE(tracks.main) << c.what;
        EXPECT_EQ(tracks.main->track_index, c.main_track) << c.what;
        // The losing track is claimed as well, whether as secondary or as extra.
        EXPECT_EQ(tracks.claimed.size(), 2u) << c.what;
    }
}

// Every refusal misses one limit only. A first line of 0 to 3000 ms asks for a second at 3800, so
// 3799 fails; 2499 is 1 ms short of the required length. For the start at 201 the second line sits
// at 201 + 3000 + 800 = 4001, so the gap is still met and the late start alone decides.
TEST(SubtitleTracks, LeadingTitle) {
    struct Case {
        const char* what;
        std::uint64_t first_start, first_duration, second_start;
        std::size_t lines;
        bool taken;
    };
    const Case cases[] = {
        {"apart from the rest", 0, 3000, 3800, 6, true},
        {"second line 1 ms too early", 0, 3000, 3799, 6, false},
        {"first line too short", 0, 2499, 3800, 6, false},
        {"first line too late", 201, 3000, 4001, 6, false},
        {"only three lines", 0, 3000, 3800, 3, false},
    };
    for (const Case& c : cases) {
        std::vector<VideoTemplateTextSegment> records;
        for (std::size_t i = 0; i < c.lines; ++i) {
            VideoTemplateTextSegment r;
            r.material_id = "m" + std::to_string(i);
            r.draft_path = "root";
            r.material_type = "subtitle";
            r.text = "字幕" + std::to_string(i);
            r.segment_index = i;
            // The first line takes its own times; the others follow from second_start at
            // one-second steps and are too short to be titles themselves.
            r.start_ms = i == 0 ? c.first_start : c.second_start + (i - 1) * 1000;
            r.duration_ms = i == 0 ? c.first_duration : 900;
            records.push_back(r);
        }
        const SubtitleTracks tracks = classify_subtitle_tracks(records);
        EXPECT_EQ(tracks.leading_title.has_value(), c.taken) << c.what;
        // A title that was taken no longer counts among the main lines: 6 become 5.
        EXPECT_EQ(tracks.main->records.size(), c.taken ? c.lines - 1 : c.lines) << c.what;
    }
}

// One draft serves twice: first for the split into main, secondary and extra tracks, then for what
// the finished analysis makes of each.
TEST(SubtitleTracks, SecondaryAndExtraTracks) {
    DraftBuilder draft;
    add_subtitle_track(draft, chinese_lines(6), 0);                 // 0: main
    add_subtitle_track(draft, english_lines(6), 40);                // 1: aligned English: secondary
    add_subtitle_track(draft, english_lines(3), 60000);             // 2: English far away: extra
    add_subtitle_track(draft, chinese_lines(3), 0);                 // 3: a third Chinese track: extra
    add_text_line(draft, "普通文字很多很多很多很多很多很多", 9000, 1000);  // 4: plain text: no subtitle track
    std::vector<VideoTemplateTextSegment> records;
    draft::collect_text_segments(draft.value(), "root", records);
    const SubtitleTracks tracks = classify_subtitle_tracks(std::move(records));
    // Tracks 0 and 3 are both Chinese and start at 0; six lines against three decide for track 0.
    EXPECT_EQ(tracks.main->track_index, 0u);
    ASSERT_EQ(tracks.secondary.size(), 1u);
    EXPECT_EQ(tracks.secondary[0].track_index, 1u);
    ASSERT_EQ(tracks.extra.size(), 2u);
    EXPECT_EQ(tracks.extra[0].track_index, 2u);
    EXPECT_EQ(tracks.extra[1].track_index, 3u);
    // The plain text on track 4 is absent, which leaves it open to title detection and to the
    // excluded texts.
    EXPECT_EQ(tracks.claimed, (std::unordered_set<std::uint64_t>{0, 1, 2, 3}));

    const Value result = analyze(draft.value());
    EXPECT_EQ(result.at("subtitle_style_count"), 1);
    const Value& group = result.at("subtitle_style_groups").at(0);
    EXPECT_EQ(group.at("enabled"), true);
    for (const Value& v : group.at("variants").as_array()) {
        EXPECT_EQ(v.at("enabled"), true);
        // The aligned English lines are attached to the main variants as well as listed under
        // secondary_subtitle.
        EXPECT_TRUE(v.as_object().contains("secondary_variant"));
    }
    EXPECT_EQ(result.at("excluded_subtitle_style_groups").as_array().size(), 2u);
    // The extra groups continue the numbering after the one main group, so the first of them is
    // number 2.
    EXPECT_EQ(result.at("excluded_subtitle_style_groups").at(0).at("name"), "字幕样式2");
    const Value& secondary = result.at("secondary_subtitle");
    EXPECT_EQ(secondary.at("enabled"), true);
    EXPECT_EQ(secondary.at("track_indexes"), testing::parse_json("[1]"));
    EXPECT_EQ(secondary.at("variants").as_array().size(), 6u);
    // Placed lines are not excluded; the plain text is.
    EXPECT_EQ(sample_texts(result.at("excluded_title_slots")),
              (std::vector<std::string>{"普通文字很多很多很多很多很多很多"}));
    // Starting at 9000 ms, the text is far too late for a title and stays fixed content.
    EXPECT_EQ(result.at("excluded_title_slots").at(0).at("exclude_reason"), "fixed_content");
}

TEST(SubtitleTracks, TypeIsComparedLowerCased) {
    DraftBuilder draft;
    const std::size_t track = draft.add_track("text");
    for (int i = 0; i < 5; ++i) {
        // The capital letter is the point: classification compares with "subtitle" exactly, so the
        // type must have been lowered when the records were collected.
        draft.add_segment(track, draft.add_text("字幕行" + std::to_string(i), Object{{"type", "Subtitle"}}),
                          (1000 + i * 1000) * kMs, 800 * kMs);
    }
    EXPECT_EQ(analyze(draft.value()).at("subtitle_style_count"), 1);
}

TEST(TextSourceDraft, RootNestedReferencedOrRichest) {
    // Builds a nested draft with one text on each of its tracks, so the argument is also the count
    // the choice compares.
    const auto nested = [](int texts) {
        DraftBuilder inner;
        for (int i = 0; i < texts; ++i) add_text_line(inner, "嵌套文字" + std::to_string(i), i * 1000, 500);
        return inner.build();
    };
    {
        // One text in the root beats five in a nested draft.
        DraftBuilder root;
        add_text_line(root, "根文字", 0, 1000);
        root.add_nested_draft("A", nested(5));
        const Value value = root.build();
        EXPECT_EQ(choose_text_source_draft(value).label, "root");
    }
    {
        // B wins with a single text because a video segment refers to it; A has five but nothing
        // points to it.
        DraftBuilder root;
        root.add_nested_draft("A", nested(5));
        root.add_nested_draft("B", nested(1));
        const std::size_t video = root.add_track("video");
        root.add_segment(video, root.add_video("复合片段1", 1080, 1920), 0, 5000 * kMs,
                         Object{{"extra_material_refs", json::Array{"B"}}});
        const Value value = root.build();
        EXPECT_EQ(choose_text_source_draft(value).label, "root.drafts[1]");
    }
    {
        // Nothing is referenced here, so the counts decide: A and B tie at three, and the later
        // one is taken.
        DraftBuilder root;
        root.add_nested_draft("A", nested(3));
        root.add_nested_draft("B", nested(3));
        root.add_nested_draft("C", nested(2));
        const Value value = root.build();
        EXPECT_EQ(choose_text_source_draft(value).label, "root.drafts[1]");
    }
}

// Each case lists plain lines and the titles expected from them, in order. The cases follow the
// score from its first part to its last, so each relies on the earlier parts being equal.
TEST(TitleSlots, FixedTitleGroups) {
    struct Line {
        std::string text;
        std::uint64_t start, duration;
        // Without a value no clip is written, and the line has no position of its own.
        std::optional<double> y;
    };
    struct Case {
        const char* what;
        std::vector<Line> lines;
        std::vector<std::string> titles;
    };
    // Lines group when their ends lie within 100 ms. Ends of 4000 and 4060 make a pair, while 3000
    // and 6100 stay apart and compete. In the last case the ends 3000 and 3200 are also apart, and
    // with equal length and duration the first candidate is kept.
    const Case cases[] = {
        {"a lone text at the start", {{"孤立标题", 0, 3000, {}}}, {"孤立标题"}},
        {"a big title with a small line: the higher one first",
         {{"大标题", 0, 4000, 0.5}, {"小字", 0, 4060, 0.2}},
         {"小字", "大标题"}},
        {"four lines leaving together are no title",
         {{"一", 0, 3000, {}}, {"二", 0, 3020, {}}, {"三", 0, 3040, {}}, {"四", 0, 3060, {}}},
         {}},
        {"too late or without duration", {{"晚到", 501, 3000, {}}, {"无时长", 0, 0, {}}}, {}},
        {"a line feed wins", {{"很长很长的单行标题", 0, 3000, {}}, {"两行\n标题", 100, 6000, {}}}, {"两行\n标题"}},
        {"more visible characters win", {{"短", 0, 3000, {}}, {"长一些", 100, 6000, {}}}, {"长一些"}},
        {"then the longer line", {{"等长", 0, 3000, {}}, {"同长", 100, 6000, {}}}, {"同长"}},
        {"then the earlier candidate", {{"先来", 0, 3000, {}}, {"后到", 200, 3000, {}}}, {"先来"}},
    };
    for (const Case& c : cases) {
        DraftBuilder draft;
        for (const Line& l : c.lines) {
            Object extra;
            if (l.y) extra["clip"] = Object{{"transform", Object{{"x", 0.0}, {"y", *l.y}}}};
            add_text_line(draft, l.text, l.start, l.duration, extra);
        }
        // These subtitles start at 8000 ms, too late for a leading title, and check that titles
        // and a subtitle group are found side by side.
        add_subtitle_track(draft, chinese_lines(5), 8000);
        const Value result = analyze(draft.value());
        EXPECT_EQ(sample_texts(result.at("title_slots")), c.titles) << c.what;
        for (const Value& slot : result.at("title_slots").as_array()) EXPECT_EQ(slot.at("enabled"), true) << c.what;
        EXPECT_EQ(result.at("subtitle_style_count"), 1) << c.what;
        // Whatever does not become a title must turn up as excluded, so no line is lost or listed
        // twice.
        EXPECT_EQ(result.at("excluded_title_slots").as_array().size(), c.lines.size() - c.titles.size()) << c.what;
        EXPECT_EQ(result.at("title_occupancies").as_array().size(), c.titles.size()) << c.what;
    }
}

// The opening line ends at 3000 and the next starts at 4000, past the 3800 required, with five
// lines in all. It is taken off the subtitle track, offered as a title candidate and wins, so it
// must appear neither among the four variants nor among the excluded texts.
TEST(TitleSlots, LeadingTitleThatWinsIsNoSubtitleLine) {
    DraftBuilder draft;
    const std::size_t track = draft.add_track("text");
    draft.add_segment(track, draft.add_text("开场大标题", Object{{"type", "subtitle"}}), 0, 3000 * kMs);
    for (int i = 0; i < 4; ++i) {
        draft.add_segment(track, draft.add_text("字幕" + std::to_string(i), Object{{"type", "subtitle"}}),
                          (4000 + i * 1000) * kMs, 800 * kMs);
    }
    const Value result = analyze(draft.value());
    EXPECT_EQ(sample_texts(result.at("title_slots")), (std::vector<std::string>{"开场大标题"}));
    EXPECT_EQ(result.at("subtitle_style_groups").at(0).at("variants").as_array().size(), 4u);
    EXPECT_TRUE(result.at("excluded_title_slots").as_array().empty());
}

// Covers the fallback used when no fixed title exists: a text inside a nested draft is put on the
// main timeline by way of the video segment that hosts it.
TEST(TitleSlots, TitleInsideANestedCompound) {
    struct Compound {
        std::uint64_t host_start, host_duration, text_start;
    };
    // The expected duration comes from the host, not from the text, which lasts 1000 ms in each
    // case. A host of 5000 ms with the text at 200 gives 5000 - 200 = 4800. Of two usable hosts
    // the one of 6000 ms wins over the one of 5000.
    const struct {
        const char* what;
        std::vector<Compound> compounds;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> title;  // start, duration
    } cases[] = {
        {"shown from the start", {{0, 5000, 200}}, std::pair<std::uint64_t, std::uint64_t>{200, 4800}},
        {"host starts too late", {{600, 5000, 200}}, std::nullopt},
        {"host too short", {{0, 400, 200}}, std::nullopt},
        {"text starts too late", {{0, 5000, 300}}, std::nullopt},
        {"the longer host wins", {{0, 5000, 100}, {0, 6000, 0}}, std::pair<std::uint64_t, std::uint64_t>{0, 6000}},
    };
    for (const auto& c : cases) {
        DraftBuilder draft;
        // Subtitles in the root make the root the source of the texts, so the nested texts arrive
        // only through the level scan. Their track is claimed and starts at 1000 ms, so it offers
        // no fixed title either.
        add_subtitle_track(draft, chinese_lines(5), 1000);
        const std::size_t video = draft.add_track("video");
        for (std::size_t i = 0; i < c.compounds.size(); ++i) {
            DraftBuilder inner;
            add_text_line(inner, "嵌套标题" + std::to_string(i), c.compounds[i].text_start, 1000);
            // The id ties the two halves together: the nested draft is stored under it, and the
            // video segment lists it in extra_material_refs.
            const std::string id = "compound-" + std::to_string(i);
            draft.add_nested_draft(id, inner.build());
            draft.add_segment(video, draft.add_video("复合片段" + std::to_string(i + 1), 1080, 1920),
                              c.compounds[i].host_start * kMs, c.compounds[i].host_duration * kMs,
                              Object{{"extra_material_refs", json::Array{id}}});
        }
        const Value result = analyze(draft.value());
        const auto& titles = result.at("title_slots").as_array();
        if (!c.title) {
            EXPECT_TRUE(titles.empty()) << c.what;
            // A refused text keeps its reason and stays among the excluded ones.
            EXPECT_EQ(result.at("excluded_title_slots").at(0).at("exclude_reason"), "nested_compound") << c.what;
            continue;
        }
        ASSERT_EQ(titles.size(), 1u) << c.what;
        EXPECT_EQ(titles[0].at("start_ms"), c.title->first) << c.what;
        EXPECT_EQ(titles[0].at("duration_ms"), c.title->second) << c.what;
        EXPECT_EQ(titles[0].at("nested_compound_title"), true) << c.what;
        EXPECT_EQ(titles[0].at("enabled"), true) << c.what;
        EXPECT_FALSE(titles[0].as_object().contains("exclude_reason")) << c.what;
        // Only the chosen compound's text moves to the titles; those of the other compounds stay
        // excluded.
        EXPECT_EQ(result.at("excluded_title_slots").as_array().size(), c.compounds.size() - 1) << c.what;
    }
}

// Calls the builder with hand-made groups, which allows exact control over the language and length
// of each line.
TEST(SecondarySubtitle, LanguageAndLines) {
    const auto track = [](std::uint64_t index, std::vector<std::string> lines) {
        TextTrackGroup group{index, {}};
        for (std::size_t i = 0; i < lines.size(); ++i) {
            VideoTemplateTextSegment r;
            r.draft_path = "root";
            r.text = lines[i];
            r.track_index = index;
            r.segment_index = i;
            r.start_ms = i * 1000;
            group.records.push_back(r);
        }
        return group;
    };
    // No tracks still give a complete object, compared as a whole here, including the wording of
    // the rule.
    const Value none = build_secondary_subtitle({});
    EXPECT_EQ(none, testing::parse_json(R"({"enabled": false, "field": "secondary_text",
        "generation_rule": "仅当 enabled=true 时，Agent 为每条主字幕生成简洁副字幕；工作台不展示该字段，生成草稿时写入模板副字幕层。",
        "language_hint": "en", "language_name": "英语", "sample_texts": [], "track_indexes": [], "variants": []})"));

    // The lines are given out of order to show the sorting by length; samples and variant labels
    // must both follow it from short to long.
    const std::vector<TextTrackGroup> english{track(2, {"a longer english line", "tiny", "mid line"})};
    const Value en = build_secondary_subtitle(english);
    EXPECT_EQ(en.at("enabled"), true);
    EXPECT_EQ(en.at("sample_texts"), testing::parse_json(R"(["tiny", "mid line", "a longer english line"])"));
    std::vector<std::string> labels;
    for (const Value& v : en.at("variants").as_array()) labels.emplace_back(v.at("variant").as_string());
    EXPECT_EQ(labels, (std::vector<std::string>{"short", "medium", "long"}));

    // Track 3 is Japanese and track 5 English; the hint follows the last track whose language is
    // recognised, while both indexes are kept.
    const std::vector<TextTrackGroup> two{track(3, {"にほんご", "かたかな"}), track(5, {"english"})};
    const Value later = build_secondary_subtitle(two);
    EXPECT_EQ(later.at("track_indexes"), testing::parse_json("[3, 5]"));
    EXPECT_EQ(later.at("language_hint"), "en");

    // Two English and two Korean lines tie, and the code that comes later in the language table
    // wins.
    const std::vector<TextTrackGroup> tie{track(1, {"hello", "world", "안녕하세요", "감사합니다"})};
    const Value ko = build_secondary_subtitle(tie);
    EXPECT_EQ(ko.at("language_hint"), "ko");
    EXPECT_EQ(ko.at("language_name"), "韩语");
}

// The segments are added out of time order and spread over two tracks, so the expected order can
// only come from sorting by start.
TEST(VideoTemplateAnalysis, MediaAreAllExcludedInStartOrder) {
    DraftBuilder draft;
    const std::size_t a = draft.add_track("video");
    const std::size_t b = draft.add_track("video");
    draft.add_segment(a, draft.add_video("clip-3", 1920, 1080), 6000 * kMs, 1000 * kMs);
    draft.add_segment(a, draft.add_video("clip-1", 1920, 1080), 0, 1000 * kMs);
    draft.add_segment(b, draft.add_video("clip-2", 1080, 1920), 2000 * kMs, 1000 * kMs);
    draft.add_segment(b, draft.add_material("images", Object{{"type", "photo"}, {"material_name", "pic"}}), 4000 * kMs,
                      1000 * kMs);
    const Value result = analyze(draft.value());
    const auto& media = result.at("excluded_media_slots").as_array();
    ASSERT_EQ(media.size(), 4u);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < media.size(); ++i) {
        // Slots are numbered from 1, after sorting.
        EXPECT_EQ(media[i].at("index"), i + 1);
        EXPECT_EQ(media[i].at("enabled"), false);
        EXPECT_EQ(media[i].at("exclude_reason"), "fixed_content");
        names.emplace_back(media[i].at("material_name").as_string());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"clip-1", "clip-2", "pic", "clip-3"}));
    // The picture is stored under "images" rather than with the videos, and keeps its own type in
    // the same list.
    EXPECT_EQ(media[2].at("material_type"), "photo");
}

fs::path real_drafts_dir() {
    return testing::real_drafts_dir();
}

// Copies the saved draft to the place and name the analysis expects, whatever it was called, then
// analyses it three times: twice in the plain way and once with the media list made on another
// thread.
Value analyze_real(const std::string& folder, const std::string& file) {
    const fs::path preset = testing::make_temp_dir("real") / folder;
    fs::create_directories(preset / "preset_draft");
    fs::copy_file(real_drafts_dir() / folder / file, preset / "preset_draft" / "draft_content.json");
    auto first = analyze_video_template(preset, folder, folder);
    EXPECT_TRUE(first) << folder << ": " << first.error();
    // Two runs must agree byte for byte, which would catch a result that depends on thread timing
    // or on the order of an unordered set.
    auto second = analyze_video_template(preset, folder, folder);
    EXPECT_TRUE(second && first && json::write_pretty(*first) == json::write_pretty(*second)) << folder;
    // With the excluded media made beside, over a tree whose root value
    // moves meanwhile (as the import hands its tree on): the same analysis
    // once they are put in.
    std::optional<Value> tree = json::parse(read_file(preset / "preset_draft" / "draft_content.json").value()).value();
    std::future<json::Array> media;
    auto beside = analyze_video_template(preset, folder, folder, *tree, media);
    EXPECT_TRUE(beside) << folder;
    EXPECT_TRUE(media.valid()) << folder;
    if (beside && media.valid() && first) {
        EXPECT_TRUE(beside->at("excluded_media_slots").as_array().empty()) << folder;
        // Moves the root value while the media task may still be running. `moved` lives to the end
        // of this block and so past the get() below, which keeps the tree alive for as long as the
        // task reads it.
        std::optional<Value> moved = std::move(tree);
        tree.reset();
        // get() waits for the task; with the list put under its usual key the analysis must equal
        // the plain one exactly.
        beside->as_object()["excluded_media_slots"] = media.get();
        EXPECT_EQ(json::write_pretty(*beside), json::write_pretty(*first)) << folder;
    }
    return first ? std::move(*first) : Value(Object{});
}

TEST(VideoTemplateAnalysis, DraftsSavedByTheEditor) {
    // Eight English subtitles on one track, one video under them.
    const Value subtitles = analyze_real("helloint-subtitles-v0", "draft_content.json");
    ASSERT_TRUE(subtitles.is_object());
    EXPECT_EQ(subtitles.at("subtitle_style_count"), 1);
    const auto& variants = subtitles.at("subtitle_style_groups").at(0).at("variants").as_array();
    EXPECT_EQ(variants.size(), 8u);
    EXPECT_EQ(variants[0].at("sample_text"), "and I was like");
    // With eight lines the labels are numbered instead of the short, medium and long used for
    // three.
    EXPECT_EQ(variants[7].at("variant"), "variant_8");
    EXPECT_TRUE(subtitles.at("title_slots").as_array().empty());
    EXPECT_TRUE(subtitles.at("excluded_title_slots").as_array().empty());
    EXPECT_EQ(subtitles.at("excluded_media_slots").as_array().size(), 1u);
    EXPECT_EQ(subtitles.at("secondary_subtitle").at("enabled"), false);
    // The draft runs on after its last subtitle: its own length counts.
    EXPECT_EQ(subtitles.at("duration_ms"), 24933);

    // Four photos, no text.
    const Value photos = analyze_real("jy590-photo-group-anim", "draft_content.json");
    const auto& media = photos.at("excluded_media_slots").as_array();
    ASSERT_EQ(media.size(), 4u);
    for (std::size_t i = 0; i < media.size(); ++i) {
        EXPECT_EQ(media[i].at("material_type"), "photo");
        // The photos follow each other every 5000 ms, at 0, 5000, 10000 and 15000.
        EXPECT_EQ(media[i].at("start_ms"), i * 5000);
    }
    // No text gives an end here, so the length of the draft itself has to supply the duration.
    EXPECT_EQ(photos.at("duration_ms"), 20000);
    EXPECT_EQ(photos.at("orientation"), "portrait");

    // These drafts are saved under another file name, which analyze_real changes on copying. They
    // have no subtitles, and the comparison of the runs inside that helper is the main check.
    for (const auto& [folder, file] : {std::pair{"jy590-photo-group-anim-v1", "v1_draft_content.json"},
                                       std::pair{"jy590-blank", "v1_draft_content.json"}}) {
        const Value result = analyze_real(folder, file);
        EXPECT_EQ(result.at("subtitle_style_count"), 0) << folder;
    }
    // Media of a nested compound draft too.
    const Value compound = analyze_real("jy830-compound-subdraft", "draft_content.json");
    // A set, because only the levels that occur matter here, not how many slots each one has.
    std::set<std::string> levels;
    for (const Value& slot : compound.at("excluded_media_slots").as_array()) {
        levels.insert(std::string(slot.at("draft_path").as_string()));
    }
    EXPECT_EQ(levels, (std::set<std::string>{"root", "root.drafts[0]"}));
}

// The same subtitles written as early versions keep styled text: the
// variants show the plain texts.
TEST(VideoTemplateAnalysis, EarlyTextMarkupGivesTheShownTexts) {
    const fs::path preset = testing::make_temp_dir("early") / "early";
    const auto text = read_file(real_drafts_dir() / "helloint-subtitles-v0" / "draft_content.json");
    ASSERT_TRUE(text) << text.error();
    const Value marked = testing_support::with_early_text_markup(json::parse(*text).value());
    testing::write_text_file(preset / "preset_draft" / "draft_content.json", json::write_compact(marked));
    const auto analysed = analyze_video_template(preset, "early", "early");
    ASSERT_TRUE(analysed) << analysed.error();
    // The unmarked draft provides the reference, so the loop below compares both forms line by
    // line.
    const Value plain = analyze_real("helloint-subtitles-v0", "draft_content.json");
    const auto& marked_variants = analysed->at("subtitle_style_groups").at(0).at("variants").as_array();
    const auto& plain_variants = plain.at("subtitle_style_groups").at(0).at("variants").as_array();
    // Stops the test on unequal counts, since the loop indexes both lists with one counter.
    ASSERT_EQ(marked_variants.size(), plain_variants.size());
    for (std::size_t i = 0; i < marked_variants.size(); ++i) {
        EXPECT_EQ(marked_variants[i].at("sample_text"), plain_variants[i].at("sample_text")) << i;
    }
    // Compares with a literal too, as two lists that are wrong in the same way would still match
    // each other.
    EXPECT_EQ(marked_variants[0].at("sample_text"), "and I was like");
}

}  // namespace
}  // namespace tarvo::templates
