/*
 * Checks the preset summaries against small drafts built for each case, against drafts saved by
 * the editor, and against folders with several manifests. Most tests write a draft into a fresh
 * temporary preset folder, run the analysis and compare single keys of the result. The tables sit
 * on the limits of the rules, so moving a threshold in the analysis by one step shows up here as a
 * failed row.
 */
#include "presets/analysis.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/draft_fixtures.h"
#include "support/json_helpers.h"
#include "support/preset_fixtures.h"
#include "support/source_dir.h"
#include "support/temp_data_root.h"

namespace tarvo::presets {
namespace {

namespace fs = std::filesystem;
using testing::parse_json;

// Writes the text as given, without checking it, so a test can also plant a draft that is not
// JSON. Each call makes a folder of its own.
fs::path preset_with_draft(const std::string& draft_text) {
    const fs::path dir = testing::make_temp_dir("analysis");
    testing::write_text_file(dir / "preset_draft" / "draft_content.json", draft_text);
    return dir;
}

TEST(PresetAnalysis, MissingOrBrokenDraftGivesTheFallbackWithTheManifestDuration) {
    const fs::path empty = testing::make_temp_dir("analysis");
    const fs::path broken = preset_with_draft("{not json");
    // Gives the first folder some content that is not a preset_draft, so it stands for a folder
    // that exists but holds no draft.
    fs::create_directories(empty / "nodraft");
    for (const auto& dir : {empty, broken}) {
        // The name is a number on purpose: the expected summary shows the slug in its place.
        const auto a = analyze_preset_draft(dir, "slug-1", parse_json(R"({"rough_cut_duration": 4200, "name": 5})"));
        EXPECT_EQ(json::Value(a), parse_json(R"({"schema_version":1,"preset_type":"subtitle","slug":"slug-1",
            "name":"slug-1","slot_count":0,"sample_texts":[],"sample_lengths":[],"slot_max_chars":[],
            "duration_ms":4200,"suggest_duration_ms":4200,"orientation":"portrait","has_animation":false,
            "has_effect":false,"has_sticker":false,"has_audio":false,"fonts":[],"style_tags":["字幕预设"]})"));
        // The key must be absent, not "unspecified": that value is kept for a draft that was read
        // but gives no text heights.
        EXPECT_FALSE(a.contains("subtitle_position"));
    }
    // Written in ascending key order, like every generic document.
    const auto text = json::write_compact(analyze_preset_draft(empty, "s", json::Object{}));
    // rfind with position 0 can match only at the very start, so this is a prefix check.
    EXPECT_EQ(text.rfind(R"({"duration_ms":0,"fonts":[])", 0), 0u) << text;
}

TEST(PresetAnalysis, DurationTakesTheLaterOfRoughCutAndSegmentEnds) {
    testing::DraftBuilder draft;
    const auto track = draft.add_track("text");
    // Start and length are in microseconds: 10,000,000 + 50,000,000 = 60,000,000, which is 60000
    // ms in the summary.
    draft.add_segment(track, draft.add_text("一二三"), 10'000'000, 50'000'000);  // ends at 60000 ms
    const fs::path dir = preset_with_draft(draft.text());
    struct Case {
        const char* manifest;
        std::uint64_t expected;
    };
    // Only the first row holds a usable rough cut, and it is later than the segment's end. The
    // double, the negative number, the string and the manifest that is no object all count as 0,
    // so the segment's end wins.
    for (const Case& c : {Case{R"({"rough_cut_duration": 90000})", 90000}, Case{R"({"rough_cut_duration": 90000.0})", 60000},
                          Case{R"({"rough_cut_duration": -5})", 60000}, Case{R"({"rough_cut_duration": "90000"})", 60000},
                          Case{R"([])", 60000}}) {
        const auto a = analyze_preset_draft(dir, "s", parse_json(c.manifest));
        EXPECT_EQ(a.at("duration_ms"), c.expected) << c.manifest;
        EXPECT_EQ(a.at("suggest_duration_ms"), c.expected) << c.manifest;
    }
}

TEST(PresetAnalysis, SlotsLengthsAndLengthTags) {
    struct Case {
        std::vector<std::string> texts;
        std::vector<std::uint64_t> lengths;
        std::vector<std::string> tags;
    };
    // Lengths 6, 7, 11 and 12 stand on either side of the two tag limits. The row with "ab"
    // expects 1, so a visible length is not a count of characters.
    const std::vector<Case> cases = {
        {{"一二三四五六"}, {6}, {"字幕预设", "短字幕"}},
        {{"一二三四五六七"}, {7}, {"字幕预设"}},
        {{"一二三四五六七八九十一"}, {11}, {"字幕预设"}},
        {{"一二三四五六七八九十一二"}, {12}, {"字幕预设", "短字幕", "长字幕"}},  // with "ab" below
        {{"ab"}, {1}, {"字幕预设", "短字幕"}},
    };
    for (const auto& c : cases) {
        testing::DraftBuilder draft;
        const auto track = draft.add_track("text");
        std::uint64_t start = 0;
        auto texts = c.texts;
        // Only the row of length 12 gets a second, short text, which makes one draft earn both
        // length tags. Its own length stays at index 0, where the check below looks.
        if (c.lengths[0] == 12) texts.push_back("ab");
        for (const auto& t : texts) {
            draft.add_segment(track, draft.add_text(t), start, 1'000'000);
            // Segments lie end to end, one second each, so the end of the last one tells how many
            // there are.
            start += 1'000'000;
        }
        // Placed last, so it moves the end of the track: one text gives one slot but a duration of
        // 2000 ms.
        draft.add_segment(track, draft.add_text("   "), start, 1'000'000);  // blank: no slot
        const auto a = analyze_preset_draft(preset_with_draft(draft.text()), "s", json::Object{});
        EXPECT_EQ(a.at("slot_count"), texts.size()) << texts[0];
        EXPECT_EQ(a.at("sample_lengths").as_array().at(0), c.lengths[0]) << texts[0];
        json::Array tags;
        for (const auto& t : c.tags) tags.emplace_back(t);
        // Arrays compare element by element, so this pins the order of the tags too.
        EXPECT_EQ(a.at("style_tags"), json::Value(tags)) << texts[0];
        // The blank segment still counts for the duration.
        EXPECT_EQ(a.at("duration_ms"), (texts.size() + 1) * 1000) << texts[0];
    }
}

TEST(PresetAnalysis, SubtitlePositionFromTheMeanHeight) {
    struct Case {
        std::vector<double> ys;
        const char* expected;
    };
    // 0.15 and -0.15 belong to the outer positions, 0.1499 does not. The pairs average 0.2 and
    // -0.2, and in each pair one value alone would give another answer than the mean.
    for (const Case& c : {Case{{0.15}, "top"}, Case{{-0.15}, "bottom"}, Case{{0.1499}, "middle"},
                          Case{{0.9, -0.5}, "top"}, Case{{0.1, -0.5}, "bottom"}, Case{{}, "unspecified"}}) {
        testing::DraftBuilder draft;
        const auto track = draft.add_track("text");
        // A segment without a clip has no height to average, yet its draft is read, so the
        // position is "unspecified" and the key is present.
        if (c.ys.empty()) draft.add_segment(track, draft.add_text("无位置"), 0, 1'000'000);
        for (const double y : c.ys) {
            draft.add_segment(track, draft.add_text("字"), 0, 1'000'000,
                              json::Object{{"clip", json::Object{{"transform", json::Object{{"y", y}}}}}});
        }
        const auto a = analyze_preset_draft(preset_with_draft(draft.text()), "s", json::Object{});
        EXPECT_EQ(a.at("subtitle_position"), c.expected) << (c.ys.empty() ? 0 : c.ys[0]);
    }
}

TEST(PresetAnalysis, FontsAreDistinctSortedAndAtMostEight) {
    testing::DraftBuilder draft;
    const auto track = draft.add_track("text");
    // Nine names in reverse order: sorting first and cutting to eight afterwards drops "i", the
    // first one added.
    for (const char* font : {"i", "h", "g", "f", "e", "d", "c", "b", "a"}) {
        draft.add_segment(track, draft.add_text("字", json::Object{{"font_name", font}, {"font_title", font}}), 0, 1000);
    }
    const auto a = analyze_preset_draft(preset_with_draft(draft.text()), "s", json::Object{});
    EXPECT_EQ(a.at("fonts"), parse_json(R"(["a","b","c","d","e","f","g","h"])"));
}

TEST(PresetAnalysis, OrientationFromTheManifestSize) {
    struct Case {
        const char* manifest;
        const char* expected;
    };
    // No draft is passed, so the manifest alone decides. In the third row the string under "width"
    // hides the valid "cover_width", which leaves the width at 0.
    for (const Case& c : {Case{R"({"width":1920,"height":1080})", "landscape"},
                          Case{R"({"cover_width":1920,"cover_height":1080})", "landscape"},
                          Case{R"({"width":"1920","cover_width":1920,"height":1080})", "portrait"},
                          Case{R"({"width":1920,"height":0})", "portrait"}, Case{R"({"width":1080,"height":1080})", "portrait"},
                          Case{R"({})", "portrait"}, Case{R"("text")", "portrait"}}) {
        EXPECT_EQ(orientation_from_size(parse_json(c.manifest)), c.expected) << c.manifest;
    }
}

}  // namespace
}  // namespace tarvo::presets

namespace tarvo::presets {
namespace {

// Drafts the editor itself saved: each is read and summarised, never taken for a broken draft.
TEST(PresetAnalysis, ReadsDraftsTheEditorSaved) {
    const fs::path corpus = testing::real_drafts_dir();
    std::size_t seen = 0;
    for (const auto& folder : fs::directory_iterator(corpus)) {
        if (!folder.is_directory()) continue;
        for (const auto& file : fs::directory_iterator(folder.path())) {
            if (file.path().extension() != ".json") continue;
            ++seen;
            // Each saved draft is copied into a preset folder of its own, under the one file name
            // the analysis opens.
            const fs::path preset = testing::make_temp_dir("real");
            fs::create_directories(preset / "preset_draft");
            fs::copy_file(file.path(), preset / "preset_draft" / "draft_content.json");
            const auto a = analyze_preset_draft(preset, "real", json::Object{});
            // The key is set only after the draft has been parsed, so its presence proves that the
            // summary is not the fallback.
            EXPECT_TRUE(a.contains("subtitle_position")) << file.path();
            EXPECT_EQ(a.at("sample_lengths").as_array().size(), a.at("slot_count").to_number<std::size_t>()) << file.path();
            // Only folders with "subtitles" in their name must yield slots and a duration; other
            // drafts may have no text at all.
            if (folder.path().filename().string().find("subtitles") != std::string::npos) {
                EXPECT_GT(a.at("slot_count").to_number<std::size_t>(), 0u) << file.path();
                EXPECT_GT(a.at("duration_ms").to_number<std::uint64_t>(), 0u) << file.path();
            }
        }
    }
    // Without this floor an empty corpus would pass, since the loop would check nothing.
    EXPECT_GE(seen, 4u);
}

TEST(AiPresetAnalysis, TheManifestIsChosenByNameOnlyInsideTheFolder) {
    const fs::path parent = testing::make_temp_dir("ai-analysis");
    // The folder and the name in its manifest differ, so the checks can tell which of the two an
    // answer came from.
    const fs::path folder = testing::write_preset(parent, testing::PresetShape{.folder = "字幕甲", .name = "清单里的名字"});
    testing::write_text_file(folder / "展示名.json", R"({"name":"按展示名找到","rough_cut_duration":7})");
    testing::write_text_file(folder / "坏.json", "{broken");
    // A manifest outside the folder that a name like "../外面" would reach.
    testing::write_text_file(parent / "外面.json", R"({"name":"目录之外"})");
    struct Case {
        std::optional<std::string> preset_name;
        const char* name;
    };
    // A missing or blank name, one without a file and one that is no plain file name all end at
    // the folder's own manifest. The spaces around 展示名 are trimmed before its file is looked up.
    for (const auto& c : {Case{std::nullopt, "清单里的名字"}, Case{"   ", "清单里的名字"},
                          Case{" 展示名 ", "按展示名找到"},
                          // Unparsable first choice: the display name, not the folder's manifest.
                          Case{"坏", "坏"},
                          Case{"没有这个", "清单里的名字"},
                          Case{"../外面", "清单里的名字"}, Case{"a/b", "清单里的名字"}}) {
        // The folder path is padded with spaces as well, which the function has to trim before it
        // looks at the disk.
        const auto a = analyze_ai_preset_from_dir("  " + folder.string() + " ", c.preset_name);
        ASSERT_TRUE(a) << a.error();
        EXPECT_EQ(a->at("name"), c.name) << c.preset_name.value_or("<none>");
        // Whichever manifest is chosen, the slug stays the folder's name.
        EXPECT_EQ(a->at("slug"), "字幕甲");
        EXPECT_EQ(a->at("slot_count"), 1);
    }
    const fs::path bare = testing::make_temp_dir("ai-analysis");
    // One folder exists without a preset_draft, the other does not exist; both get the same
    // refusal.
    for (const auto& dir : {bare, bare / "missing"}) {
        const auto refused = analyze_ai_preset_from_dir(dir.string(), std::nullopt);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "请选择有效的剪映预设目录，目录下需要包含 preset_draft。");
    }
}

}  // namespace
}  // namespace tarvo::presets
