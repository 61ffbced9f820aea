/*
 * Checks how a cover template's draft becomes text groups, a background flag and a template
 * record, and how its resource paths are rewritten for installation. The group tests call the
 * collector on small JSON drafts and read its two output arguments; the analysis tests build a
 * template folder on disk and inspect the record made from it. The resource tests pass a parsed
 * document that is changed in place, together with source, staging and target folders and a set
 * that gathers warnings. Every test that touches the disk works in a temporary folder of its own.
 */
#include "layout_cover/cover_analysis.h"

#include <gtest/gtest.h>

#include "app/digest.h"
#include "app/text.h"
#include "draft/readers.h"
#include "layout_cover/cover_test_support.h"
#include "support/media_samples.h"
#include "support/json_helpers.h"
#include "support/source_dir.h"
#include "support/temp_data_root.h"

namespace tarvo::layout_cover {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::make_temp_dir;
using tarvo::testing::parse_json;
using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

// Slots as "group@start-end:material,material|…" to compare whole layouts at once.
std::string layout_of(const std::vector<CoverTextGroup>& groups) {
    std::string out;
    for (const auto& g : groups) {
        if (!out.empty()) out += "|";
        // The range is printed as start and end, not start and duration: a segment at 100 lasting
        // 10 gives "root@100-110:".
        out += g.draft_path + "@" + std::to_string(g.source_start_us) + "-" + std::to_string(g.source_end_us) + ":";
        for (std::size_t i = 0; i < g.text_slots.size(); ++i) {
            if (i) out += ",";
            out += g.text_slots[i].material_id;
            // The index is not part of the string, so it is checked here; a comparison through
            // this helper therefore also proves that slots count from 0 within their group.
            EXPECT_EQ(g.text_slots[i].slot_index, i);
        }
    }
    return out;
}

// An ASCII character counts 0.5, a Chinese one 1, and white space nothing, including the
// ideographic space and the tab. "abcde 1" has six counted characters, so 6 × 0.5 = 3.0; "A中b" is
// 0.5 + 1 + 0.5 = 2.0.
TEST(CoverTextWidth, CountsHalvesForAsciiAndSkipsWhiteSpace) {
    const std::pair<const char*, double> cases[] = {
        {"两字", 2.0}, {"abcde 1", 3.0}, {"", 0.0}, {"a", 0.5}, {"　中\t", 1.0}, {"A中b", 2.0},
    };
    // Exact comparison of doubles is sound here, as multiples of one half have an exact binary
    // form.
    for (const auto& [text, width] : cases) EXPECT_EQ(cover_text_width(text), width) << text;
}

// Segments with the same start and end share a group. Inside it a larger y comes first, so "high"
// (0.5) precedes "low" (-0.5), and at equal y the smaller x comes first, so "left" precedes
// "right". Equal heights written as 0.0 and -0.0 must leave "neg" ahead of "later".
TEST(CoverTextGroups, GroupsByTimeRangeAndOrdersByReadingPosition) {
    // "raw" is shown by four segments, of which one makes a slot: a duration that is zero,
    // fractional or absent drops the segment, while the start "x" is read as 0 and gives 0-3.
    // Blank text and a material id without a text are dropped too. The first entry of "drafts"
    // holds no draft but still takes index 0, so the nested path ends in "drafts.1.draft".
    const auto draft = parse_json(R"({
      "materials": {
        "texts": [
          {"id": "low", "text": "下"}, {"id": "high", "content": "{\"text\":\"四个汉字\"}"},
          {"id": "left", "text": "左"}, {"id": "right", "text": "右"}, {"id": "blank", "text": "  "},
          {"id": "raw", "content": "原文", "text": "ignored"}, {"id": 7, "text": "no id"},
          {"id": "later", "text": "x"}, {"id": "neg", "text": "负零"}
        ],
        "drafts": [
          {"other": 1},
          {"draft": {"materials": {"texts": [{"id": "n", "text": "嵌套"}]},
                     "tracks": [{"segments": [{"material_id": "n", "target_timerange": {"start": 50, "duration": 5}}]}]}}
        ]
      },
      "tracks": [
        {"segments": [
          {"material_id": "low", "target_timerange": {"start": 100, "duration": 10}, "clip": {"transform": {"y": -0.5}}},
          {"material_id": "high", "target_timerange": {"start": 100, "duration": 10}, "clip": {"transform": {"y": 0.5}}},
          {"material_id": "right", "target_timerange": {"start": 0, "duration": 10}, "clip": {"transform": {"x": 0.4}}},
          {"material_id": "left", "target_timerange": {"start": 0, "duration": 10}, "clip": {"transform": {"x": -0.4}}},
          {"material_id": "blank", "target_timerange": {"start": 0, "duration": 10}},
          {"material_id": "raw", "target_timerange": {"start": 200, "duration": 0}},
          {"material_id": "raw", "target_timerange": {"start": 200, "duration": 1.5}},
          {"material_id": "raw", "target_timerange": {"start": 200}},
          {"material_id": "raw", "target_timerange": {"start": "x", "duration": 3}},
          {"material_id": "neg", "target_timerange": {"start": 300, "duration": 1}, "clip": {"transform": {"y": 0.0}}},
          {"material_id": "later", "target_timerange": {"start": 300, "duration": 1}, "clip": {"transform": {"y": -0.0}}},
          {"material_id": "unknown", "target_timerange": {"start": 0, "duration": 10}}
        ]}
      ]
    })");
    std::vector<CoverTextGroup> groups;
    bool background = false;
    collect_cover_text_groups(draft, "root", groups, background);
    // Buckets in (start, end) order, then the nested draft's; sorting by start is the analysis's step.
    EXPECT_EQ(layout_of(groups),
              "root@0-3:raw|root@0-10:left,right|root@100-110:high,low|root@300-301:neg,later|"
              "root.materials.drafts.1.draft@50-55:n");
    EXPECT_FALSE(background);
    // The lines below index up to groups[2], so a shorter result has to end the test here.
    ASSERT_GE(groups.size(), 3u);
    EXPECT_EQ(groups[0].text_slots[0].sample_text, "原文");
    EXPECT_EQ(groups[2].text_slots[0].sample_text, "四个汉字");
    // The capacity is the display width of the sample: four Chinese characters at 1 each.
    EXPECT_EQ(groups[2].text_slots[0].max_chars, 4.0);
}

TEST(CoverTextGroups, ReadsTextsAsTheTemplateAnalysisDoes) {
    // Each material is shown by one segment; the expected sample, "" for no slot.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"id":"m","content":"{\"text\":\"  新版  \",\"styles\":[]}"})", "新版"},
        {R"({"id":"m","content":"plain words"})", "plain words"},
        {R"({"id":"m","content":"<font id=\"\" path=\"f.ttf\"><size=8.0>[早安]</size></font>"})", "早安"},
        {R"({"id":"m","content":"<size=8.0>第一行\\n第二行</size>"})", "第一行\n第二行"},
        {R"({"id":"m","text":"<color=(1,1,1,1)>只在 text</color>"})", "只在 text"},
        {R"({"id":"m","content":"<size=8.0>   </size>"})", ""},
        {R"({"id":"m","content":"{\"text\":\"\"}"})", ""},
        {R"({"id":"m","content":"1 < 2 > 0"})", "1 < 2 > 0"},
    };
    // The cases cover JSON content, plain content and content in markup tags. In the two-line case
    // the JSON decodes to a backslash followed by "n", which must come out as a real line break.
    // "1 < 2 > 0" contains angle brackets but no tag and has to survive whole.
    for (const auto& [material, sample] : cases) {
        // The preset list and the template analyses read the same text.
        EXPECT_EQ(trim_unicode_copy(draft::text_material_text(parse_json(material))), sample) << material;
        // Wraps the material in the smallest draft that displays it: one text, one track and one
        // segment with a positive duration, so the text alone decides whether a slot appears.
        const auto draft = parse_json(std::string(R"({"materials":{"texts":[)") + material +
                                      R"(]},"tracks":[{"segments":[{"material_id":"m",)"
                                      R"("target_timerange":{"start":0,"duration":5}}]}]})");
        std::vector<CoverTextGroup> groups;
        bool background = false;
        collect_cover_text_groups(draft, "root", groups, background);
        // Without a slot there must be no group either, not an empty one; nothing is left to
        // index, so the case ends here.
        if (std::string_view(sample).empty()) {
            EXPECT_TRUE(groups.empty()) << material;
            continue;
        }
        ASSERT_EQ(groups.size(), 1u) << material;
        EXPECT_EQ(groups[0].text_slots.at(0).sample_text, sample) << material;
    }
}

TEST(AnalyzeCoverTemplate, AcceptsAnAppSavedDraftWithPlainTexts) {
    const auto folder = make_temp_dir("analyze") / "访谈";
    // The copy below does not create its parent folder, so it has to exist first.
    fs::create_directories(folder / "preset_draft");
    fs::copy_file(tarvo::testing::real_drafts_dir() / "helloint-subtitles-v0" / "draft_content.json",
                  folder / "preset_draft" / "draft_content.json");
    auto record = analyze_cover_template(folder, "older");
    ASSERT_TRUE(record) << record.error();
    std::size_t slots = 0;
    // Lines of a subtitle draft may fall into different time ranges, so slots are summed over the
    // groups instead of being read from one.
    for (const auto& group : record->groups) slots += group.text_slots.size();
    EXPECT_EQ(slots, 8u);
    EXPECT_EQ(record->groups.at(0).text_slots.at(0).sample_text, "everybody was saying the tv business was over");
}

// A canvas counts when its colour is not blank, whatever the text says ("red" passes). A video
// counts when it has a path, unless extra_type_option is 2; the value 1 does not exclude it. A
// canvas inside a nested draft sets the flag for the whole template.
TEST(CoverTextGroups, BackgroundComesFromCanvasColourOrVideo) {
    const std::pair<const char*, bool> cases[] = {
        {R"({"materials":{"canvases":[{"color":"#000000"}]}})", true},
        {R"({"materials":{"canvases":[{"color":"  "}]}})", false},
        {R"({"materials":{"videos":[{"path":"/v.mp4"}]}})", true},
        {R"({"materials":{"videos":[{"path":"/v.mp4","extra_type_option":2}]}})", false},
        {R"({"materials":{"videos":[{"path":"/v.mp4","extra_type_option":1}]}})", true},
        {R"({"materials":{"videos":[{"path":""}]}})", false},
        {R"({"materials":{"drafts":[{"draft":{"materials":{"canvases":[{"color":"red"}]}}}]}})", true},
    };
    for (const auto& [text, expected] : cases) {
        // Both outputs start fresh for each case, so a true from an earlier one cannot carry over.
        std::vector<CoverTextGroup> groups;
        bool background = false;
        collect_cover_text_groups(parse_json(text), "root", groups, background);
        EXPECT_EQ(background, expected) << text;
    }
}

TEST(AnalyzeCoverTemplate, RecordOfAFolder) {
    const auto folder = make_temp_dir("analyze") / "春日";
    // The segment at 500 is listed before the one at 0 on purpose: the record must put "a" first,
    // which shows that groups are sorted by start.
    write_text_file(folder / "preset_draft/draft_content.json", R"({"materials":{"texts":[{"id":"a","text":"早"},
        {"id":"b","text":"晚"}]},"tracks":[{"segments":[
        {"material_id":"b","target_timerange":{"start":500,"duration":1}},
        {"material_id":"a","target_timerange":{"start":0,"duration":1}}]}]})");
    write_text_file(folder / "other.jpg", "j");
    write_text_file(folder / "春日.png", "p");
    // The number among the warnings has to be passed over without spoiling the strings around it.
    write_text_file(folder / "cover-import.json", R"({"warnings":["w1",3,"w2"]})");
    auto record = analyze_cover_template(folder, "id-1");
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->template_id, "id-1");
    EXPECT_EQ(record->name, "春日");
    EXPECT_EQ(record->template_dir, folder.string());
    EXPECT_EQ(record->draft_content_file, (folder / "preset_draft/draft_content.json").string());
    EXPECT_EQ(record->preview_path, (folder / "春日.png").string());
    EXPECT_EQ(record->warnings, (std::vector<std::string>{"w1", "w2"}));
    ASSERT_EQ(record->groups.size(), 2u);
    EXPECT_EQ(record->groups[0].text_slots[0].material_id, "a");
    // Indexes follow the sorted order: the group starting at 500 gets 1 although its segment was
    // listed first.
    EXPECT_EQ(record->groups[1].group_index, 1u);

    // Without an image named after the folder, the first image of the listing, any case.
    fs::remove(folder / "春日.png");
    fs::rename(folder / "other.jpg", folder / "Z.JPG");
    // Gives the listing a file that is no image, which must not be taken as the preview.
    write_text_file(folder / "notes.txt", "t");
    EXPECT_EQ(analyze_cover_template(folder, "id-1")->preview_path, (folder / "Z.JPG").string());
    fs::remove(folder / "Z.JPG");
    // A template without an image is still accepted; its preview is just unset.
    EXPECT_FALSE(analyze_cover_template(folder, "id-1")->preview_path.has_value());
}

// The segment itself is valid, so the blank text alone leaves the template without slots. That
// must be an error, not a record with no groups.
TEST(AnalyzeCoverTemplate, RefusesADraftWithoutSlots) {
    const auto folder = make_temp_dir("analyze") / "t";
    write_text_file(folder / "preset_draft/draft_content.json",
                    R"({"materials":{"texts":[{"id":"a","text":"   "}]},"tracks":[{"segments":[
                        {"material_id":"a","target_timerange":{"start":0,"duration":1}}]}]})");
    auto record = analyze_cover_template(folder, "t");
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error(), "封面模板没有可编辑文字槽，请检查模板草稿。");
    fs::remove_all(folder / "preset_draft");
    // Only the start of the message is compared, since the rest depends on why the read failed.
    EXPECT_TRUE(analyze_cover_template(folder, "t").error().starts_with("读取封面模板失败："));
}

// Folders for one resource test. Members are initialised in the order declared, so `base` must
// stay first. Staging and target are siblings under "lib", like the folders an installation
// renames from and to. The paths below `base` exist only once a test creates them.
struct ResourceDirs {
    fs::path base = make_temp_dir("resources");
    fs::path source = base / "src";
    fs::path staging = base / "lib/.import-x";
    fs::path target = base / "lib/x";
    fs::path outside = base / "outside";
};

TEST(ResolveCoverResources, RewritesReferencesIntoTheInstalledFolder) {
    ResourceDirs d;
    write_text_file(d.source / "sub/a.png", "a");
    write_text_file(d.source / "fonts/f.ttf", "f");
    write_text_file(d.outside / "clip.MP4", tarvo::testing::kMp4);  // copied only as the video it shows itself to be
    fs::create_directories(d.source / "effects/e1");
    // Staging starts empty: references to files in the source are rewritten without their copies
    // being there, and what appears in it later comes from the call under test.
    fs::create_directories(d.staging);
    const std::string clip = (d.outside / "clip.MP4").string();
    // One entry per kind of reference: a draft placeholder with backslashes, paths relative to the
    // source, an absolute path inside it, files outside it, a folder, a missing file that has a
    // resource id, and JSON nested in a string.
    auto value = parse_json(R"({
      "placeholder": {"path": "##_draftpath_placeholder_x##\\sub\\a.png"},
      "relative": {"path": "sub/a.png"},
      "font": {"font_path": ")" + (d.source / "fonts/f.ttf").string() + R"("},
      "outside_font": {"font_path": "/nowhere/font.ttf"},
      "video1": {"type": "video", "path": ")" + clip + R"("},
      "video2": {"media_path": ")" + clip + R"("},
      "dir": {"path": "effects/e1"},
      "builtin": {"type": "video", "path": "/missing/cache.mp4", "resource_id": "7"},
      "text": {"content": "{\"z\":1,\"styles\":[{\"font\":{\"path\":\"fonts/f.ttf\"}}],\"a\":2}"},
      "plain_content": {"content": "not json"}
    })");
    std::set<std::string> warnings;
    ASSERT_TRUE(resolve_cover_resources(value, d.source, d.staging, d.target, warnings));

    // The copy is named by the hash of the canonical source path plus the extension in its
    // original case. Hashing the path as spelled would give another name where the temporary
    // folder is reached through a link.
    const std::string copy_name = sha256_hex(fs::canonical(d.outside / "clip.MP4").string()) + ".MP4";
    // Paths name the target although it does not exist yet: files are gathered in staging, and the
    // references become valid once that folder is renamed.
    EXPECT_EQ(value.at("placeholder").at("path"), json::Value((d.target / "sub/a.png").string()));
    EXPECT_EQ(value.at("relative").at("path"), json::Value((d.target / "sub/a.png").string()));
    EXPECT_EQ(value.at("font").at("font_path"), json::Value((d.target / "fonts/f.ttf").string()));
    // A missing font outside the source keeps its path and adds no warning, unlike missing media.
    EXPECT_EQ(value.at("outside_font").at("font_path"), "/nowhere/font.ttf");
    EXPECT_EQ(value.at("video1").at("path"), json::Value((d.target / "Resources" / copy_name).string()));
    EXPECT_EQ(value.at("video2").at("media_path"), value.at("video1").at("path"));
    EXPECT_EQ(value.at("dir").at("path"), json::Value((d.target / "effects/e1").string()));
    // The resource id makes the missing video acceptable: its path stays and the one expected
    // warning comes from it.
    EXPECT_EQ(value.at("builtin").at("path"), "/missing/cache.mp4");
    // The nested JSON is parsed, rewritten and stored as a string again, with keys now sorted: "z"
    // came first in the input and is last here.
    EXPECT_EQ(value.at("text").at("content"),
              json::Value(R"({"a":2,"styles":[{"font":{"path":")" + (d.target / "fonts/f.ttf").string() + R"("}}],"z":1})"));
    EXPECT_EQ(value.at("plain_content").at("content"), "not json");
    EXPECT_EQ(warnings, (std::set<std::string>{kCoverBuiltinResourceWarning}));
    // One copy for both references.
    EXPECT_EQ(read_text_file(d.staging / "Resources" / copy_name), tarvo::testing::kMp4);
    EXPECT_EQ(std::distance(fs::directory_iterator(d.staging / "Resources"), fs::directory_iterator()), 1);
}

// "p.bin" has no media extension, so its type "photo" is what makes it required. The error names
// the path that was tried: a relative one is joined to the source folder, an absolute one is given
// as it stands.
TEST(ResolveCoverResources, MissingMediaWithoutIdentifierFails) {
    ResourceDirs d;
    fs::create_directories(d.source);
    // Neither document has a resource id, the thing that lets the missing video in the previous
    // test pass with a warning.
    const std::pair<const char*, std::string> cases[] = {
        {R"({"type":"photo","path":"gone/p.bin"})", (d.source / "gone/p.bin").string()},
        {R"({"mask_video_path":"/abs/m.webm"})", "/abs/m.webm"},
    };
    for (const auto& [text, candidate] : cases) {
        auto value = parse_json(text);
        std::set<std::string> warnings;
        auto result = resolve_cover_resources(value, d.source, d.staging, d.target, warnings);
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error(), "封面模板缺少资源文件：" + candidate);
    }
    // A missing file that is no media is left alone.
    auto value = parse_json(R"({"path":"gone/readme.txt"})");
    std::set<std::string> warnings;
    ASSERT_TRUE(resolve_cover_resources(value, d.source, d.staging, d.target, warnings));
    EXPECT_EQ(value.at("path"), "gone/readme.txt");
    EXPECT_TRUE(warnings.empty());
}

// Paths with a drive letter cannot be found as they stand, so the file name alone is looked up in
// the template. Both slash styles must yield "bg.png", found under preset_draft/Resources and
// rewritten to the same place in the target.
TEST(ResolveCoverResources, FindsMediaOfAWindowsSavedDraftByFileNameInTheTemplate) {
    ResourceDirs d;
    write_text_file(d.source / "preset_draft/Resources/bg.png", "png");
    fs::create_directories(d.staging);
    auto value = parse_json(R"({"videos":[
      {"type":"photo","path":"C:/Users/ann/AppData/Local/JianyingPro/User Data/Presets/Combination/Presets/x/bg.png"},
      {"type":"photo","path":"D:\\covers\\bg.png"}]})");
    std::set<std::string> warnings;
    ASSERT_TRUE(resolve_cover_resources(value, d.source, d.staging, d.target, warnings));
    const json::Value expected((d.target / "preset_draft/Resources/bg.png").string());
    EXPECT_EQ(value.at("videos").at(0).at("path"), expected);
    EXPECT_EQ(value.at("videos").at(1).at("path"), expected);
    EXPECT_TRUE(warnings.empty());

    // Missing: the refusal names the draft's own path and where the file is expected.
    auto missing = parse_json(R"({"type":"video","path":"C:\\Users\\ann\\Videos\\clip.mp4"})");
    // No "clip.mp4" exists in the source, so the lookup by name fails as well. The message keeps
    // the backslashes of the draft's path and adds the bare file name and the source folder.
    auto result = resolve_cover_resources(missing, d.source, d.staging, d.target, warnings);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "封面模板缺少资源文件：C:\\Users\\ann\\Videos\\clip.mp4（草稿在其他电脑上保存，请把 clip.mp4 放进模板文件夹 " +
                                  d.source.string() + " 后重新导入）");
}

}  // namespace
}  // namespace tarvo::layout_cover
