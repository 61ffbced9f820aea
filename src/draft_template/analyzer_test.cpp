/*
 * Writes template drafts into a temporary folder, runs `analyze_complete_draft_template` on them
 * and checks the manifest, the analysis, the error texts and the files left on disk. Most tests
 * follow one path: build or load a draft, write it below the template folder, analyse it, then
 * look up values by JSON pointer. Several pass the manifest on to `validate_template_manifest`,
 * which must happen while the same draft is still in place. Tests that analyse more than once
 * reuse the folder on purpose, so that later runs meet the package of earlier ones.
 */
#include "draft_template/analyzer.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

#include "app/fs.h"
#include "draft/draft_model.h"
#include "draft_template/analyzer_builders.h"
#include "draft_template/validation.h"
#include "support/draft_fixtures.h"
#include "support/source_dir.h"
#include "support/media_samples.h"
#include "support/temp_data_root.h"
#include "support/template_draft_fixtures.h"

namespace tarvo::draft_template {
namespace {

namespace fs = std::filesystem;
using draft::at_pointer;
using draft::string_or_empty;
using json::Array;
using json::Object;
using json::Value;

// Gives one string per element of the list at `pointer`, in list order. An element still takes its
// place when it has no such text, so comparing with an expected vector also checks the number of
// elements.
std::vector<std::string> strings_at(const Value& doc, std::string_view pointer, std::string_view key) {
    std::vector<std::string> out;
    for (const Value& item : draft::elements(at_pointer(&doc, pointer))) {
        out.emplace_back(string_or_empty(draft::member(item, key)));
    }
    return out;
}

// GoogleTest makes a new fixture object for each test, so every test has a temporary root of its
// own. The root exists from the start, but the template folder `dir()` does not: a test creates
// it, directly or by writing a draft.
class AnalyzerTest : public ::testing::Test {
protected:
    // The template folder and the package inside it are both called `tpl`, which is why paths into
    // the package read `dir() / "tpl"`.
    fs::path dir() const { return temp_.base() / "tpl"; }
    // The folder the analysis fills with copied files. Paths in the manifest start at
    // `Resources/`, relative to `dir() / "tpl"`.
    fs::path generated() const { return dir() / "tpl" / "Resources" / "_ai_package"; }
    // Names of the staging and retired folders left beside the package.
    std::vector<std::string> package_leftovers() const {
        std::vector<std::string> out;
        // A package without a `Resources` folder sets the error and gives an empty list, which is
        // the right answer for a draft that packages nothing.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir() / "tpl" / "Resources", ec)) {
            const std::string name = entry.path().filename().string();
            // The first prefix matches the older fixed name, the second the names that carry a
            // process id. The live `_ai_package` has no leading dot and is not counted.
            if (name.starts_with(".ai_package") || name.starts_with("._ai_package.")) out.push_back(name);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    testing::TempDataRoot temp_;
};

// Runs the one draft that has something of every kind and compares whole lists rather than single
// entries, so an extra, missing or reordered entry fails as well.
TEST_F(AnalyzerTest, ShowcaseTemplateGivesTheExpectedDocuments) {
    const auto show = testing::make_showcase_template(temp_.base() / "media");
    testing::write_template_draft(dir(), "tpl", show.root);
    auto result = analyze_complete_draft_template(dir(), "tpl");
    ASSERT_TRUE(result) << result.error();
    const Value& manifest = result->manifest;
    const Value& analysis = result->analysis;

    EXPECT_EQ(string_or_empty(at_pointer(&manifest, "/source/main_draft_json_path")), show.main_draft_label);
    EXPECT_EQ(string_or_empty(at_pointer(&manifest, "/source/draft_content")), "tpl/preset_draft/draft_content.json");
    EXPECT_EQ(string_or_empty(at_pointer(&manifest, "/template_type")), "complete_draft_template");
    EXPECT_EQ(draft::json_u64(at_pointer(&manifest, "/duration_us")), 10000000u);
    EXPECT_EQ(string_or_empty(at_pointer(&manifest, "/resource_package/base_dir")), "tpl");
    EXPECT_TRUE(at_pointer(&manifest, "/overrides")->as_object().empty());

    // Audio split by type, masks and text assets with their dependencies.
    EXPECT_EQ(strings_at(manifest, "/assets/music", "asset_ref"), std::vector<std::string>{"bgm:tpl:" + show.music_id});
    // The three audio materials are split into three groups, and the prefix of the `asset_ref`
    // follows the group: `bgm`, `sound_effect` or `audio`.
    EXPECT_EQ(strings_at(manifest, "/assets/sound_effects", "asset_ref"),
              std::vector<std::string>{"sound_effect:tpl:" + show.sound_id});
    EXPECT_EQ(strings_at(manifest, "/assets/audio", "asset_ref"),
              std::vector<std::string>{"audio:tpl:" + show.extract_music_id});
    std::vector<std::string> groups;
    for (const auto& item : at_pointer(&manifest, "/assets")->as_object()) groups.emplace_back(item.key());
    // Sorted so that the check is about which groups exist and not about the order of the members
    // in the manifest.
    std::sort(groups.begin(), groups.end());
    EXPECT_EQ(groups, (std::vector<std::string>{"audio", "audio_effects", "audio_fades", "beats", "effects", "masks",
                                                "music", "sound_effects", "stickers", "subtitle_styles",
                                                "text_templates", "transitions", "video_effects"}));
    EXPECT_EQ(strings_at(manifest, "/assets/stickers", "asset_ref"),
              std::vector<std::string>{"sticker:tpl:" + show.sticker_id});
    EXPECT_EQ(strings_at(manifest, "/assets/masks", "asset_ref"), std::vector<std::string>{"mask:tpl:" + show.mask_id});
    EXPECT_EQ(strings_at(manifest, "/assets/text_templates", "material_id"),
              (std::vector<std::string>{show.text_template_id, show.title_text}));
    // Index 0 is the real text template, as the list just checked shows. The second entry is the
    // plain title text, which counts as a text template too.
    const Value& text_template = at_pointer(&manifest, "/assets/text_templates")->as_array()[0];
    EXPECT_EQ(json::write_compact(*draft::member(text_template, "editable_text_material_ids")),
              json::write_compact(Array{Value(show.template_text_1), Value(show.template_text_2)}));
    EXPECT_EQ(string_or_empty(draft::member(text_template, "reuse_mode")), "clone_whole_template");
    EXPECT_EQ(at_pointer(&manifest, "/assets/subtitle_styles")->as_array().size(), 2u);

    // Events: a text, the text template, the video's mask and transition, sticker, effect, every audio.
    const std::vector<std::string> events = strings_at(manifest, "/events", "event_id");
    // An id is built from kind, track index, segment index and material id, in timeline order.
    // `sound_effect:8:1:` is the second segment of track 8. The mask and the transition share
    // `4:0` because they hang on the same video segment.
    EXPECT_EQ(events, (std::vector<std::string>{
                          "text_template:2:0:" + show.title_text, "text_template:3:0:" + show.text_template_id,
                          "mask:4:0:" + show.mask_id, "transition:4:0:" + show.transition_id,
                          "sticker:6:0:" + show.sticker_id, "video_effect:7:0:" + show.effect_id,
                          "bgm:8:0:" + show.music_id, "sound_effect:8:1:" + show.sound_id,
                          "audio:8:2:" + show.extract_music_id}));

    // The bilingual pair, the compound title and what it keeps out of the standalone list.
    EXPECT_EQ(strings_at(manifest, "/semantic_catalog/normal_subtitle_presets", "display_name"),
              std::vector<std::string>{"中英双语字幕"});
    EXPECT_EQ(draft::json_u64(at_pointer(&manifest, "/semantic_catalog/subtitle_policy/bilingual_count")), 3u);
    EXPECT_EQ(strings_at(manifest, "/semantic_catalog/title_presets", "preset_ref"),
              std::vector<std::string>{"compound:" + show.title_compound_id});
    EXPECT_EQ(string_or_empty(at_pointer(&manifest, "/semantic_catalog/highlight_source")), "none");
    const std::vector<std::string> standalone =
        strings_at(manifest, "/semantic_catalog/standalone_elements", "element_ref");
    // The title text is absent because its compound title already offers it, and the music is not
    // listed either. The extracted audio appears here as a `sound_effect`, although its asset
    // reference above starts with `audio:`.
    EXPECT_EQ(standalone, (std::vector<std::string>{"sticker:" + show.sticker_id, "video_effect:" + show.effect_id,
                                                    "transition:" + show.transition_id, "sound_effect:" + show.sound_id,
                                                    "sound_effect:" + show.extract_music_id}));

    // The local file is packaged; the manifest keeps no draft path, the analysis does.
    const Value& resource = at_pointer(&manifest, "/resource_package/resources")->as_array().at(0);
    // The path is relative to the package folder, so `dir() / "tpl"` has to be put in front to
    // find the file.
    const std::string package_path(string_or_empty(draft::member(resource, "package_path")));
    EXPECT_TRUE(package_path.starts_with("Resources/_ai_package/"));
    EXPECT_TRUE(fs::is_regular_file(dir() / "tpl" / package_path));
    EXPECT_EQ(json::write_compact(*at_pointer(&manifest, "/raw_material_buckets")).find("clip.mp4"), std::string::npos);
    // The raw buckets of the manifest leave out transitions but keep masks, while the analysis
    // below lists both.
    EXPECT_EQ(at_pointer(&manifest, "/raw_material_buckets/transitions"), nullptr);
    EXPECT_NE(at_pointer(&manifest, "/raw_material_buckets/masks"), nullptr);
    EXPECT_EQ(string_or_empty(at_pointer(&analysis, "/resource_diagnostics/0/original_path")),
              show.local_file.string());
    EXPECT_EQ(strings_at(analysis, "/material_buckets", "name"),
              (std::vector<std::string>{"audios", "masks", "stickers", "text_templates", "texts", "transitions",
                                        "video_effects", "videos"}));
    EXPECT_EQ(at_pointer(&analysis, "/notes")->as_array().size(), 4u);
    // A successful run must remove its own staging and the package it retired.
    EXPECT_EQ(package_leftovers(), std::vector<std::string>{});
}

// Puts the same id in twice in two ways, once as a material and once as a reference, and expects
// each pair to become one entry. Without the merge the manifest would carry repeated ids.
TEST_F(AnalyzerTest, IdsListedTwiceAreMergedSoTheManifestValidates) {
    const auto show = testing::make_showcase_template(temp_.base() / "media");
    Value root = show.root;
    // The showcase's main draft is the second nested one. The edits go there because the root
    // around it is not the timeline that gets analysed.
    Object& main = root.as_object()["materials"].as_object()["drafts"].as_array()[1].as_object()["draft"].as_object();
    // The same mask in both mask buckets, and one sticker named twice by a segment.
    main["materials"].as_object()["common_mask"] = Array{Object{{"id", show.mask_id}, {"name", "圆形"}}};
    // Track 4 holds the video segment behind the `4:0` events of the showcase. Its references are
    // replaced, so the mask and the transition no longer hang on it, and the sticker is named
    // twice.
    Object& video_segment = main["tracks"].as_array()[4].as_object()["segments"].as_array()[0].as_object();
    video_segment["extra_material_refs"] = Array{Value(show.sticker_id), Value(show.sticker_id)};
    testing::write_template_draft(dir(), "tpl", root);

    auto result = analyze_complete_draft_template(dir(), "tpl");
    ASSERT_TRUE(result) << result.error();
    // Of the two equal masks the one in `common_mask` is kept. The pointer ends in the material's
    // id, not in its index.
    EXPECT_EQ(strings_at(result->manifest, "/assets/masks", "source_pointer"),
              std::vector<std::string>{"/materials/common_mask/" + show.mask_id});
    const std::vector<std::string> events = strings_at(result->manifest, "/events", "event_id");
    EXPECT_EQ(std::count(events.begin(), events.end(), "sticker:4:0:" + show.sticker_id), 1);
    // One repair is noted for the mask and one for the sticker, so merging is not silent.
    EXPECT_EQ(result->repairs.size(), 2u);
    const auto validation = validate_template_manifest(dir(), result->manifest);
    EXPECT_TRUE(validation.errors.empty()) << json::write_compact(validation.to_json());
}

// The second run starts from the package the first one left, so it also shows that existing files
// have no effect on the documents. Comparing text instead of values makes the order of the members
// count.
TEST_F(AnalyzerTest, RepeatedAnalysisGivesIdenticalBytes) {
    const auto show = testing::make_showcase_template(temp_.base() / "media");
    testing::write_template_draft(dir(), "tpl", show.root);
    auto first = analyze_complete_draft_template(dir(), "tpl");
    auto second = analyze_complete_draft_template(dir(), "tpl");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(json::write_pretty(first->manifest), json::write_pretty(second->manifest));
    EXPECT_EQ(json::write_pretty(first->analysis), json::write_pretty(second->analysis));
}

// Lets a good run fill the package, then makes a second run fail on a conflict. The old package
// must survive, since a caller that gets an error still has the earlier manifest pointing at those
// files.
TEST_F(AnalyzerTest, FailedReanalysisKeepsThePreviousPackage) {
    const auto show = testing::make_showcase_template(temp_.base() / "media");
    testing::write_template_draft(dir(), "tpl", show.root);
    auto first = analyze_complete_draft_template(dir(), "tpl");
    ASSERT_TRUE(first) << first.error();
    const std::string package_path(
        string_or_empty(at_pointer(&first->manifest, "/resource_package/resources/0/package_path")));

    // Conflict: two different stickers without an id, next to a file that would be packaged.
    testing::DraftBuilder broken;
    // Gives the failing run a real file to package, so that there is something to leave behind.
    broken.add_video("v", 1, 1, Object{{"path", (temp_.base() / "media" / "clip.mp4").string()}});
    Value conflicting = broken.build();
    // Without an id both stickers get the reference `sticker:tpl:`, which is empty after the last
    // colon. Their names differ, so they can't be merged as one material listed twice, and the run
    // has to refuse them.
    conflicting.as_object()["materials"].as_object()["stickers"] =
        Array{Object{{"name", "a"}}, Object{{"name", "b"}}};
    testing::write_template_draft(dir(), "tpl", conflicting);
    auto second = analyze_complete_draft_template(dir(), "tpl");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "模板素材 asset_ref 重复且内容冲突：sticker:tpl:");
    // The path was read from the first manifest before the failing run, so this asks for the file
    // that manifest promises.
    EXPECT_TRUE(fs::is_regular_file(dir() / "tpl" / package_path));
    EXPECT_EQ(package_leftovers(), std::vector<std::string>{});
}

// A package is replaced as a whole. The second draft here needs no files, so neither the first
// draft's files nor anything added by hand may remain.
TEST_F(AnalyzerTest, ReanalysisDropsFilesTheDraftNoLongerNames) {
    const auto show = testing::make_showcase_template(temp_.base() / "media");
    testing::write_template_draft(dir(), "tpl", show.root);
    ASSERT_TRUE(analyze_complete_draft_template(dir(), "tpl"));
    // Planted in the live package, where no draft names it. It has to go with the rest of the old
    // contents.
    std::ofstream(generated() / "stale.bin") << "x";
    // What an interrupted run left in the staging folder is not carried over,
    // nor kept: an older client's fixed name, and one of a process that ended.
    // A running client's staging (pid 1 always runs) is not touched.
    const pid_t ended = ::fork();
    // `_exit` ends the child at once. A normal return or `exit` would run the rest of the test or
    // its cleanup a second time in the child.
    if (ended == 0) ::_exit(0);
    // A failed fork gives -1, which would make a useless folder name. The wait that follows is
    // needed as well: until the child is reaped its process id still exists and the process would
    // look alive.
    ASSERT_GT(ended, 0);
    ::waitpid(ended, nullptr, 0);
    const fs::path resources = dir() / "tpl" / "Resources";
    const fs::path staging = resources / ".ai_package-staging" / "Resources" / "_ai_package";
    fs::create_directories(staging);
    std::ofstream(staging / "leftover.bin") << "y";
    // Follows the process id in the folder names. For process 4321 the staging folder is
    // `._ai_package.staging-4321-0-0123456789abcdef`.
    const std::string tail = "-0-0123456789abcdef";
    fs::create_directories(resources / ("._ai_package.staging-" + std::to_string(ended) + tail) / "Resources");
    fs::create_directories(resources / ("._ai_package.retired-" + std::to_string(ended) + tail));
    // Differs from the folders of the ended process only in the process id, so it shows that the
    // id decides what is cleaned up.
    fs::create_directories(resources / ("._ai_package.staging-1" + tail));
    testing::write_template_draft(dir(), "tpl", testing::make_plain_template_draft());
    auto again = analyze_complete_draft_template(dir(), "tpl");
    ASSERT_TRUE(again) << again.error();
    // With nothing to package, the folder itself is gone and not merely empty.
    EXPECT_FALSE(fs::exists(generated()));
    EXPECT_EQ(package_leftovers(), std::vector<std::string>{"._ai_package.staging-1" + tail});
    // Cleaning up is limited to generated folders; the draft beside them stays.
    EXPECT_TRUE(fs::exists(dir() / "tpl" / "preset_draft" / "draft_content.json"));
}

// The steps build on each other in one folder: no folder, an empty folder, bad JSON, JSON without
// usable materials, and at last a good draft whose package can't be placed. Each step gets past
// the error of the one before it.
TEST_F(AnalyzerTest, FailuresGiveTheirTexts) {
    EXPECT_EQ(analyze_complete_draft_template(dir(), "tpl").error(),
              "读取模板目录失败：" + os_error_text(ENOENT));
    fs::create_directories(dir());
    EXPECT_EQ(analyze_complete_draft_template(dir(), "tpl").error(),
              "本地 AI 剪辑模板缺少 preset_draft/draft_content.json：" + dir().string());

    testing::write_template_draft_text(dir(), "tpl", "{\"materials\":");
    // Only the start is compared, because the parser's own description of the problem follows it.
    EXPECT_TRUE(analyze_complete_draft_template(dir(), "tpl").error().starts_with("解析完整草稿 JSON 失败："));
    // Nesting past the parser's limit is an error text, not a deep recursion.
    testing::write_template_draft_text(dir(), "tpl", std::string(5000, '[') + std::string(5000, ']'));
    EXPECT_TRUE(analyze_complete_draft_template(dir(), "tpl").error().starts_with("解析完整草稿 JSON 失败："));

    // `materials` is present but is an array. That is reported with the same text as a missing
    // one.
    testing::write_template_draft_text(dir(), "tpl", R"({"materials":[]})");
    EXPECT_EQ(analyze_complete_draft_template(dir(), "tpl").error(), "完整草稿缺少 materials 对象。");
    // Every candidate's draft is a text: the last one is taken, and it has no materials.
    testing::write_template_draft_text(dir(), "tpl", R"({"materials":{"drafts":[{"draft":"a"},{"draft":"b"}]}})");
    EXPECT_EQ(analyze_complete_draft_template(dir(), "tpl").error(), "完整草稿缺少 materials 对象。");

    testing::write_template_draft(dir(), "tpl", testing::make_plain_template_draft());
    fs::create_directories(generated().parent_path());
    // Puts a plain file where the package folder belongs. The draft is fine here, so the error
    // comes from the path alone. The unnamed stream is closed at the end of the statement, which
    // puts the file on disk before the analysis.
    std::ofstream(generated()) << "not a folder";
    EXPECT_EQ(analyze_complete_draft_template(dir(), "tpl").error(),
              "模板生成资源路径不是目录，无法重新分析：" + generated().string());
}

// Each step adds a draft in a better place and leaves the earlier ones where they are. The answer
// changes each time only because the new place is preferred.
TEST_F(AnalyzerTest, DraftIsLocatedInTheOrderOfThePlaces) {
    auto named = [](std::string_view name) {
        testing::DraftBuilder builder;
        builder.add_material("texts", Object{{"id", "t"}, {"name", name}});
        return builder.build();
    };
    // Gives either the path of the chosen draft or the error text, so both outcomes can be
    // compared in the same way.
    auto analysed = [&]() -> std::string {
        auto result = analyze_complete_draft_template(dir(), "tpl");
        if (!result) return result.error();
        return std::string(string_or_empty(at_pointer(&result->manifest, "/source/draft_content")));
    };
    // This folder lies three levels below the template folder, which is deeper than the search
    // goes. The draft at `a/x` below, two levels down, is found.
    testing::write_template_draft(dir(), "tpl", named("deep"), "a/b/c/preset_draft");
    EXPECT_EQ(analysed(), "本地 AI 剪辑模板缺少 preset_draft/draft_content.json：" + dir().string());
    testing::write_template_draft(dir(), "tpl", named("b"), "b/preset_draft");
    // `a/x` is written after `b` and lies deeper, yet it is chosen, so neither time nor depth
    // decides between the two. The order of the names does.
    testing::write_template_draft(dir(), "tpl", named("a"), "a/x/preset_draft");
    EXPECT_EQ(analysed(), "a/x/preset_draft/draft_content.json");
    // The folder with the package's own name comes before the others, although `tpl` sorts after
    // both `a` and `b`.
    testing::write_template_draft(dir(), "tpl", named("package"));
    EXPECT_EQ(analysed(), "tpl/preset_draft/draft_content.json");
    testing::write_template_draft(dir(), "tpl", named("own"), "preset_draft");
    EXPECT_EQ(analysed(), "preset_draft/draft_content.json");
}

TEST_F(AnalyzerTest, MainDraftIsTheRootUnlessOneCompoundClipWrapsIt) {
    // Makes a draft whose richness is its number of texts, which is what the choice between nested
    // drafts is tested on.
    auto nested = [](std::size_t texts) {
        testing::DraftBuilder builder;
        for (std::size_t i = 0; i < texts; ++i) builder.add_text("t");
        return builder.build();
    };
    auto clip_refs = [](std::string_view id) { return Object{{"extra_material_refs", Array{Value(id)}}}; };
    // A root with two compound clips, "poor" (no text) and "rich", and the
    // segments `place` lays out on its timeline.
    auto root_with = [&](const std::function<void(testing::DraftBuilder&)>& place) {
        testing::DraftBuilder builder;
        builder.duration(6000000);
        // The order gives the indexes in the expected labels: "poor" is `drafts[0]` and "rich" is
        // `drafts[1]`.
        builder.add_nested_draft("poor", nested(0)).add_nested_draft("rich", nested(2));
        place(builder);
        return builder.build();
    };
    // Returns the chosen draft's label or, on failure, the error text, so a failing analysis shows
    // up as a readable mismatch.
    auto label_of = [&](const Value& root) {
        testing::write_template_draft(dir(), "tpl", root);
        auto result = analyze_complete_draft_template(dir(), "tpl");
        return result ? std::string(string_or_empty(at_pointer(&result->manifest, "/source/main_draft_json_path")))
                      : result.error();
    };
    struct Case {
        const char* name;
        std::function<void(testing::DraftBuilder&)> place;
        const char* label;
    };
    // The root lasts 6000000 microseconds. A lone clip counts as the template when it starts at 0
    // and lasts at least that long: 7000000 passes and 5000000 does not. A start at 1000000 fails
    // even though the clip is as long as the root.
    const std::vector<Case> cases = {
        {"one clip over the whole root is the template, rich or not",
         [&](auto& b) { b.add_segment(b.add_track("video"), "poor", 0, 6000000, clip_refs("poor")); },
         "root.materials.drafts[0].draft"},
        {"a clip longer than the root still covers it",
         [&](auto& b) { b.add_segment(b.add_track("video"), "rich", 0, 7000000, clip_refs("rich")); },
         "root.materials.drafts[1].draft"},
        {"a clip named by its material id alone",
         [&](auto& b) { b.add_segment(b.add_track("video"), "rich", 0, 6000000); },
         "root.materials.drafts[1].draft"},
        {"a clip shorter than the root is a part of it",
         [&](auto& b) { b.add_segment(b.add_track("video"), "rich", 0, 5000000, clip_refs("rich")); }, "root"},
        {"a clip that starts later is a part of it",
         [&](auto& b) { b.add_segment(b.add_track("video"), "rich", 1000000, 6000000, clip_refs("rich")); }, "root"},
        {"a clip beside a subtitle is a part of the timeline",
         [&](auto& b) {
             // The clip covers the whole root here, as in the first cases. The subtitle on the
             // second track is the one thing that keeps the root as the main draft.
             b.add_segment(b.add_track("video"), "rich", 0, 6000000, clip_refs("rich"));
             b.add_segment(b.add_track("text"), b.add_text("字幕"), 0, 1000000);
         },
         "root"},
        {"one segment that shows no compound clip",
         [&](auto& b) { b.add_segment(b.add_track("video"), b.add_video("a.mp4", 10, 10), 0, 6000000); }, "root"},
        {"a root that shows nothing: the richest nested draft",
         [&](auto& b) { b.add_track("video"); }, "root.materials.drafts[1].draft"},
    };
    for (const Case& c : cases) EXPECT_EQ(label_of(root_with(c.place)), c.label) << c.name;

    // With nothing on the root's timeline, a tie goes to the later draft; an element without a draft still counts.
    testing::DraftBuilder tie;
    // Takes index 0 without offering a draft. The two equal drafts are then 1 and 2, and the later
    // one gives the label `drafts[2]`.
    tie.add_material("drafts", Object{{"id", "no-draft"}});
    tie.add_nested_draft("a", nested(1)).add_nested_draft("b", nested(1));
    EXPECT_EQ(label_of(tie.value()), "root.materials.drafts[2].draft");

    EXPECT_EQ(label_of(testing::make_plain_template_draft()), "root");
}

// An app-saved draft used as a compound clip on a timeline of subtitles and
// music, as the app keeps one: the root is the template, its subtitles,
// music and sound effect are read, and the clip's own media are packaged.
TEST_F(AnalyzerTest, DraftWithCompoundClipsIsAnalysedAsItsOwnTimeline) {
    const fs::path saved = testing::shared_fixtures_dir() / "real-drafts" / "jy590-photo-group-anim" / "draft_content.json";
    auto clip = json::parse(*read_file(saved));
    ASSERT_TRUE(clip);
    // The clip's photo, wherever the app saw it, lies beside the draft here.
    std::size_t photos = 0;
    // A relative path is looked up beside the draft, where the photo is written below. The path
    // saved by the app would point to a place that need not exist here.
    for (Value& video : clip->as_object()["materials"].as_object()["videos"].as_array()) {
        video.as_object()["path"] = "photo.jpg";
        ++photos;
    }
    // Without a video entry in the saved draft, the check on packaged files further down would
    // have nothing to find.
    ASSERT_GT(photos, 0u);
    testing::DraftBuilder root;
    root.duration(20000000);
    root.add_nested_draft("clip-1", std::move(*clip), Object{{"name", "复合片段1"}});
    const std::size_t clips = root.add_track("video");
    // The clip fills the whole 20 seconds, which on its own would make it the main draft. The
    // subtitle and audio tracks added next are what make the root the template.
    root.add_segment(clips, "clip-1", 0, 20000000, Object{{"extra_material_refs", Array{Value("clip-1")}}});
    const std::size_t subtitles = root.add_track("text");
    // The subtitles start at 0, 5, 10 and 15 seconds and last 4 seconds each, so they don't
    // overlap and fit in the 20 seconds.
    for (int i = 0; i < 4; ++i) {
        root.add_segment(subtitles, root.add_text("第" + std::to_string(i) + "句字幕"), i * 5000000ull, 4000000);
    }
    const std::string music = root.add_audio("music", Object{{"name", "配乐"}, {"music_id", "7001"}});
    const std::string sound = root.add_audio("sound", Object{{"name", "叮"}, {"effect_id", "7002"}});
    const std::size_t audio = root.add_track("audio");
    root.add_segment(audio, music, 0, 20000000).add_segment(audio, sound, 1000000, 500000);
    // Gives the path of the written draft file; its folder is where the relative `photo.jpg` has
    // to lie.
    const fs::path draft_path = testing::write_template_draft(dir(), "tpl", root.value());
    std::ofstream(draft_path.parent_path() / "photo.jpg", std::ios::binary) << "jpeg bytes";

    auto result = analyze_complete_draft_template(dir(), "tpl");
    ASSERT_TRUE(result) << result.error();
    const Value& manifest = result->manifest;
    EXPECT_EQ(string_or_empty(at_pointer(&manifest, "/source/main_draft_json_path")), "root");
    EXPECT_EQ(draft::json_u64(at_pointer(&manifest, "/duration_us")), 20000000u);
    // Three tracks are those of the root: clip, subtitles and audio. The tracks inside the
    // compound clip are not added to them.
    EXPECT_EQ(at_pointer(&manifest, "/tracks")->as_array().size(), 3u);
    EXPECT_EQ(strings_at(manifest, "/assets/music", "asset_ref"), std::vector<std::string>{"bgm:tpl:" + music});
    EXPECT_EQ(strings_at(manifest, "/assets/sound_effects", "asset_ref"),
              std::vector<std::string>{"sound_effect:tpl:" + sound});
    // Four subtitles of the same look share one style.
    EXPECT_EQ(at_pointer(&manifest, "/assets/subtitle_styles")->as_array().size(), 1u);
    const Value& resources = *at_pointer(&manifest, "/resource_package/resources");
    // The photo is named inside the clip and not by the root itself, so this entry shows that
    // nested drafts are searched for files as well. It is also the sole resource, since the two
    // audio materials name no file.
    ASSERT_EQ(resources.as_array().size(), 1u);
    const std::string package_path(string_or_empty(draft::member(resources.as_array()[0], "package_path")));
    EXPECT_TRUE(fs::is_regular_file(dir() / "tpl" / package_path)) << package_path;
}

TEST_F(AnalyzerTest, TextReferenceLoopEndsAndFallsBackToOwnContent) {
    // Text "a" refers to "b", and "b" refers back to "a". Only "a" is on the timeline, and "b" has
    // empty content, so following the reference yields no text and the example has to come from
    // "a" itself.
    testing::DraftBuilder builder;
    builder.add_material("texts", Object{{"id", "a"},
                                         {"content", "甲"},
                                         {"text_info_resources", Array{Object{{"text_material_id", "b"}}}}});
    builder.add_material("texts", Object{{"id", "b"},
                                         {"content", ""},
                                         {"text_info_resources", Array{Object{{"text_material_id", "a"}}}}});
    const std::size_t track = builder.add_track("text");
    builder.add_segment(track, "a", 0, 1000000);
    testing::write_template_draft(dir(), "tpl", builder.value());
    auto result = analyze_complete_draft_template(dir(), "tpl");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(string_or_empty(at_pointer(&result->manifest, "/assets/text_templates/0/example_text")), "甲");
    // From "a" the walk reaches "b", then "a" again, and ends there because "a" was met before.
    // Each id is listed once, in the order it was reached.
    EXPECT_EQ(json::write_compact(*at_pointer(&result->manifest, "/assets/text_templates/0/dependency_ids")),
              R"(["b","a"])");
}

TEST_F(AnalyzerTest, DurationAndCanvasFallBackToDefaults) {
    // A negative number, a fraction and a number in quotes: none is a whole count of microseconds,
    // so each becomes 0 instead of failing the analysis.
    for (const char* duration : {"-5", "2.5", "\"9\""}) {
        // Written as text so that the value reaches the parser exactly as spelled. The draft also
        // has no canvas and no materials, which gives the empty results checked below.
        testing::write_template_draft_text(dir(), "tpl", std::string(R"({"materials":{},"duration":)") + duration + "}");
        auto result = analyze_complete_draft_template(dir(), "tpl");
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(json::write_compact(*at_pointer(&result->manifest, "/duration_us")), "0") << duration;
        EXPECT_EQ(json::write_compact(*at_pointer(&result->manifest, "/canvas")), "{}");
        EXPECT_EQ(json::write_compact(*at_pointer(&result->manifest, "/raw_material_buckets")), "{}");
        EXPECT_EQ(json::write_compact(*at_pointer(&result->analysis, "/material_buckets")), "[]");
    }
}

// An event refers to a text asset, so the two must be chosen by the same rule. Each case counts
// both sides and expects the same number.
TEST_F(AnalyzerTest, TextEventsAndTextAssetsFollowOneTrackRule) {
    struct Case {
        const char* name;
        // A JSON value and not a string, because the last case needs a number here.
        Value type;
        std::size_t texts;
        std::size_t template_texts;  // both events and assets
    };
    // Two texts on a `text` track are template texts, while three make it a subtitle track with
    // none. `Text` gives none either, so the type is compared with its exact letters. An empty or
    // numeric type is accepted and yields no template texts.
    const Case cases[] = {
        {"a text track", "text", 2, 2},
        {"a standard subtitle track", "text", 3, 0},
        {"a type in other letters", "Text", 2, 0},
        {"a sticker track", "sticker", 1, 0},
        {"an empty type", "", 1, 0},
        {"a number as type", 5, 1, 0},
    };
    for (const Case& c : cases) {
        testing::DraftBuilder builder;
        const std::size_t track = builder.add_track("text", Object{{"type", c.type}});
        for (std::size_t i = 0; i < c.texts; ++i) {
            builder.add_segment(track, builder.add_text("字幕" + std::to_string(i)), i * 1000000, 1000000);
        }
        testing::write_template_draft(dir(), "tpl", builder.build());
        auto result = analyze_complete_draft_template(dir(), "tpl");
        ASSERT_TRUE(result) << c.name << ": " << result.error();
        const std::vector<std::string> kinds = strings_at(result->manifest, "/events", "kind");
        EXPECT_EQ(static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), "text_template")), c.template_texts)
            << c.name;
        EXPECT_EQ(at_pointer(&result->manifest, "/assets/text_templates")->as_array().size(), c.template_texts)
            << c.name;
        const auto validation = validate_template_manifest(dir(), result->manifest);
        EXPECT_TRUE(validation.errors.empty()) << c.name << ": " << json::write_compact(validation.to_json());
    }
}

// The troublesome entries are named `a...` and the good draft lies in `b`, so a search in name
// order meets the trouble first. An error on one entry must be passed over and not end the search.
TEST_F(AnalyzerTest, EntriesThatCannotBeLookedAtDoNotEndTheDraftSearch) {
    struct Case {
        const char* name;
        void (*lay_out)(const fs::path& folder);
    };
    const Case cases[] = {
        {"a link to itself", [](const fs::path& folder) { fs::create_symlink("a", folder / "a"); }},
        {"two links to each other",
         [](const fs::path& folder) {
             // Looking up either link leads to the other without end, which the system reports as
             // an error. The first argument is the target, the second the link to create.
             fs::create_symlink("a2", folder / "a1");
             fs::create_symlink("a1", folder / "a2");
         }},
        {"a dangling link", [](const fs::path& folder) { fs::create_symlink("nowhere", folder / "a"); }},
        {"a link to the folder above",
         [](const fs::path& folder) { fs::create_symlink("..", folder / "a"); }},
        {"a draft file that links to itself",
         [](const fs::path& folder) {
             // The folder itself is sound and looks like a draft's place, but the file in it can't
             // be opened. The search must go on to `b` and not settle for the name.
             fs::create_directories(folder / "a" / "preset_draft");
             fs::create_symlink("draft_content.json", folder / "a" / "preset_draft" / "draft_content.json");
         }},
    };
    std::size_t n = 0;
    for (const Case& c : cases) {
        // A folder for each case keeps the links of one case from being met by the next.
        const fs::path folder = temp_.base() / ("search-" + std::to_string(n++));
        fs::create_directories(folder);
        c.lay_out(folder);
        testing::write_template_draft(folder, "tpl", testing::make_plain_template_draft(), "b/preset_draft");
        auto result = analyze_complete_draft_template(folder, "tpl");
        ASSERT_TRUE(result) << c.name << ": " << result.error();
        EXPECT_EQ(string_or_empty(at_pointer(&result->manifest, "/source/draft_content")),
                  "b/preset_draft/draft_content.json")
            << c.name;
    }
}

// Paths are resolved from the folder of the draft file, not from the template folder or the
// working directory. `media/clip.mp4` lies below it, and `../shared/logo.png` leaves it but stays
// inside the package.
TEST_F(AnalyzerTest, RelativeResourcePathsAreTakenBesideTheDraft) {
    const fs::path draft_dir = dir() / "tpl" / "preset_draft";
    fs::create_directories(draft_dir / "media");
    fs::create_directories(dir() / "tpl" / "shared");
    std::ofstream(draft_dir / "media" / "clip.mp4", std::ios::binary) << "beside the draft";
    std::ofstream(dir() / "tpl" / "shared" / "logo.png", std::ios::binary) << "one folder up";
    testing::DraftBuilder builder;
    builder.add_video("clip", 1, 1, Object{{"path", "media/clip.mp4"}});
    builder.add_material("stickers", Object{{"id", "s"}, {"type", "sticker"}, {"path", "../shared/logo.png"}});
    testing::write_template_draft(dir(), "tpl", builder.build());

    auto result = analyze_complete_draft_template(dir(), "tpl");
    ASSERT_TRUE(result) << result.error();
    std::vector<std::string> packaged;
    // Compares contents and not names, since the package gives its files paths of its own. Sorting
    // removes the order in which they were packaged.
    for (const Value& entry : draft::elements(at_pointer(&result->manifest, "/resource_package/resources"))) {
        const fs::path file = dir() / "tpl" / std::string(string_or_empty(draft::member(entry, "package_path")));
        packaged.push_back(testing::read_text_file(file));
    }
    std::sort(packaged.begin(), packaged.end());
    EXPECT_EQ(packaged, (std::vector<std::string>{"beside the draft", "one folder up"}));
    // The analysis file keeps the paths as the draft stores them.
    std::vector<std::string> originals = strings_at(result->analysis, "/resource_diagnostics", "original_path");
    std::sort(originals.begin(), originals.end());
    EXPECT_EQ(originals, (std::vector<std::string>{"../shared/logo.png", "media/clip.mp4"}));
    const auto validation = validate_template_manifest(dir(), result->manifest);
    EXPECT_TRUE(validation.errors.empty()) << json::write_compact(validation.to_json());
}

// Values that refer to the parsed draft's memory would point into it once it
// is gone: every value of a document is in the document's own memory.
std::size_t values_outside_the_documents_memory(const Value& document) {
    std::size_t count = 0;
    // The walk keeps its own stack instead of recursing, so the depth of the document doesn't
    // matter. The root is compared with itself and so adds nothing.
    std::vector<const Value*> stack{&document};
    while (!stack.empty()) {
        const Value* value = stack.back();
        stack.pop_back();
        // Compares the memory a value belongs to, not its address. A subtree taken over from the
        // draft without a copy into the document's memory is found here.
        if (*value->storage() != *document.storage()) ++count;
        if (const Array* array = value->if_array()) {
            for (const Value& element : *array) stack.push_back(&element);
        } else if (const Object* object = value->if_object()) {
            for (const auto& item : *object) stack.push_back(&item.value());
        }
    }
    return count;
}

TEST_F(AnalyzerTest, DocumentsHoldNothingOfTheParsedDraft) {
    const auto show = testing::make_showcase_template(temp_.base() / "media");
    // Large enough that the parser builds the tree in one arena of its own.
    Value root = show.root;
    // 256 KiB of text that no builder needs; it is there to change how the draft is parsed, not
    // what comes out.
    root.as_object()["padding"] = std::string(256 * 1024, 'x');
    testing::write_template_draft(dir(), "tpl", root);
    auto result = analyze_complete_draft_template(dir(), "tpl");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(values_outside_the_documents_memory(result->manifest), 0u);
    EXPECT_EQ(values_outside_the_documents_memory(result->analysis), 0u);

    // Repeats the check on a generated draft with many more values, where one forgotten copy in a
    // less common branch is likelier to show.
    testing::write_template_draft_text(dir(), "tpl", testing::make_large_draft_text(40));
    auto large = analyze_complete_draft_template(dir(), "tpl");
    ASSERT_TRUE(large) << large.error();
    EXPECT_EQ(values_outside_the_documents_memory(large->manifest), 0u);
    EXPECT_EQ(values_outside_the_documents_memory(large->analysis), 0u);
}

// A large draft's builders run on threads of their own: the documents are
// those of the same builders one after another, byte for byte, and hold
// nothing of the draft's tree or of another thread's cache.
TEST_F(AnalyzerTest, BuildersBesideEachOtherGiveTheDocumentsOfBuildersInTurn) {
    const std::string text = testing::make_large_draft_text(400);
    // If the generated draft shrank below 1 MiB, the run that chooses by size might no longer use
    // threads, and the comparison would cover less than it claims.
    ASSERT_GT(text.size(), std::size_t{1} << 20);  // large enough for threads of its own
    testing::write_template_draft_text(dir(), "tpl", text);
    // `async` forces the threads, `deferred` on the next run forces the builders one after
    // another, and the third run leaves the choice to the analysis. The one in turn is the
    // reference for the other two.
    auto beside = analyze_complete_draft_template(dir(), "tpl", PackageUse::refill, std::launch::async);
    ASSERT_TRUE(beside) << beside.error();
    auto in_turn = analyze_complete_draft_template(dir(), "tpl", PackageUse::refill, std::launch::deferred);
    ASSERT_TRUE(in_turn) << in_turn.error();
    auto by_size = analyze_complete_draft_template(dir(), "tpl");
    ASSERT_TRUE(by_size) << by_size.error();
    for (const auto* result : {&*beside, &*by_size}) {
        EXPECT_EQ(json::write_compact(result->manifest), json::write_compact(in_turn->manifest));
        EXPECT_EQ(json::write_compact(result->analysis), json::write_compact(in_turn->analysis));
        EXPECT_EQ(result->repairs, in_turn->repairs);
        EXPECT_EQ(values_outside_the_documents_memory(result->manifest), 0u);
        EXPECT_EQ(values_outside_the_documents_memory(result->analysis), 0u);
    }
    // The parts the threads built are all there.
    const std::size_t segments = 400;
    EXPECT_EQ(draft::elements(at_pointer(&beside->manifest, "/tracks")).size(), 3u);
    // Two in five of the 400 segments are subtitles, so 160 slots are expected. These counts
    // matter because three equally empty results would pass the comparisons above.
    EXPECT_EQ(draft::elements(at_pointer(&beside->manifest, "/slots/subtitle")).size(), segments * 2 / 5);
    EXPECT_FALSE(draft::elements(at_pointer(&beside->manifest, "/events")).empty());
    EXPECT_FALSE(draft::elements(at_pointer(&beside->analysis, "/resource_diagnostics")).empty());
}

// The files below a folder, relative to it, with their contents.
std::vector<std::pair<std::string, std::string>> files_below(const fs::path& folder) {
    // Pairs of relative path and content, sorted, so two packages can be compared as a whole. A
    // missing folder gives an empty list and not a failure, so callers that need files check the
    // size themselves.
    std::vector<std::pair<std::string, std::string>> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        out.emplace_back(fs::relative(it->path(), folder).generic_string(), testing::read_text_file(it->path()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// With threads the walk of the materials starts while the rest of the draft
// is still being read. Materials that a later copy of the key replaces were
// walked for nothing: neither their entries nor their files stay. A draft
// that turns out bad after its materials leaves the package as it was.
TEST_F(AnalyzerTest, AWalkBesideTheParseKeepsNothingOfMaterialsTheDraftDoesNotKeep) {
    const fs::path media = temp_.base() / "media";
    fs::create_directories(media);
    std::ofstream(media / "kept.mp4") << testing::kMp4 << "the file the draft keeps";
    // The two files have different contents, so the packaged one can be told apart by reading it.
    std::ofstream(media / "replaced.mp4") << testing::kMp4 << "the file of materials a later copy replaces";
    testing::DraftBuilder builder;
    builder.add_video("kept.mp4", 1, 1, Object{{"path", (media / "kept.mp4").string()}});
    const std::string draft = builder.text();
    std::string replaced_materials;
    // Writes the path as a quoted JSON string, with whatever escapes it needs, before it is set
    // into the surrounding text.
    json::write_string(replaced_materials, (media / "replaced.mp4").string());
    replaced_materials = R"({"materials":{"videos":[{"id":"R","path":)" + replaced_materials + "}]},";
    // A long member after the materials: the walk of the first copy is
    // under way well before the parse is done.
    const std::string filler = R"(,"zz_filler":")" + std::string(8 << 20, 'x') + "\"";
    // The first part ends in a comma and `substr(1)` drops the draft's opening brace, which joins
    // them into one object with `materials` twice. The filler then goes in before the last brace.
    // Parsing keeps the later copy, the one with `kept.mp4`.
    std::string repeated = replaced_materials + draft.substr(1);
    repeated.insert(repeated.size() - 1, filler);

    testing::write_template_draft_text(dir(), "tpl", repeated);
    // The run in turn comes first as the reference: it fixes both the documents and the package
    // that the run with threads must reproduce.
    auto in_turn = analyze_complete_draft_template(dir(), "tpl", PackageUse::refill, std::launch::deferred);
    ASSERT_TRUE(in_turn) << in_turn.error();
    const auto package = files_below(generated());
    ASSERT_EQ(package.size(), 1u);
    EXPECT_EQ(package.front().second, testing::kMp4 + "the file the draft keeps");
    auto beside = analyze_complete_draft_template(dir(), "tpl", PackageUse::refill, std::launch::async);
    ASSERT_TRUE(beside) << beside.error();
    EXPECT_EQ(json::write_compact(beside->manifest), json::write_compact(in_turn->manifest));
    EXPECT_EQ(json::write_compact(beside->analysis), json::write_compact(in_turn->analysis));
    // Equal file lists show that `replaced.mp4`, which the early walk may already have copied, did
    // not reach the package.
    EXPECT_EQ(files_below(generated()), package);

    // Cut in the long member: the materials were read, the draft is bad.
    std::string cut = draft;
    // The filler goes in without its closing quote, and the next line removes the final brace. The
    // text therefore ends inside a string, well after complete materials.
    cut.insert(cut.size() - 1, filler.substr(0, filler.size() - 1));
    cut.pop_back();
    testing::write_template_draft_text(dir(), "tpl", cut);
    for (const std::launch launch : {std::launch::deferred, std::launch::async}) {
        const auto failed = analyze_complete_draft_template(dir(), "tpl", PackageUse::refill, launch);
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().starts_with("解析完整草稿 JSON 失败：")) << failed.error();
        // The package is still the one from the good runs, in paths and contents, whether or not
        // the walk had begun when the parse failed.
        EXPECT_EQ(files_below(generated()), package);
        EXPECT_EQ(package_leftovers(), std::vector<std::string>{});
    }
}

TEST_F(AnalyzerTest, ADraftEditedAfterTheAnalysisIsCaughtByTheCheckThatFollows) {
    const fs::path draft = testing::write_template_draft(dir(), "tpl", testing::make_plain_template_draft());
    auto result = analyze_complete_draft_template(dir(), "tpl");
    ASSERT_TRUE(result) << result.error();
    // Same size, same file, written in place right after the read.
    std::string text = json::write_compact(testing::make_plain_template_draft());
    // Changes the last character before the closing brace to a digit that differs from it: a 1
    // becomes a 2, anything else a 1. The length stays the same.
    text[text.size() - 2] = text[text.size() - 2] == '1' ? '2' : '1';
    {
        // Opening for both reading and writing keeps the file and its length, where a plain output
        // stream would empty it first. The block closes the stream, so the new bytes are written
        // before the size is checked.
        std::fstream out(draft, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(0);
        out << text;
    }
    ASSERT_EQ(fs::file_size(draft), text.size());
    const auto validation = validate_template_manifest(dir(), result->manifest);
    // The size and the file are unchanged, so the difference has to be noticed by other means than
    // those.
    EXPECT_EQ(validation.errors, std::vector<std::string>{"源草稿已变化，请重新分析后再保存。"});
}

fs::path real_drafts_dir() {
    return testing::real_drafts_dir();
}

// Analyses each saved draft in three ways: by size, with threads beside the parse, and from a tree
// that was parsed beforehand. The first result is validated and the other two must equal it byte
// for byte.
TEST_F(AnalyzerTest, DraftsSavedByTheEditorAnalyseAndValidate) {
    std::vector<fs::path> drafts;
    for (const auto& entry : fs::recursive_directory_iterator(real_drafts_dir())) {
        if (entry.is_regular_file() && entry.path().extension() == ".json") drafts.push_back(entry.path());
    }
    // An empty fixture folder would otherwise let the loop pass without a draft.
    ASSERT_FALSE(drafts.empty());
    std::sort(drafts.begin(), drafts.end());
    for (const fs::path& path : drafts) {
        const std::string text = testing::read_text_file(path);
        const fs::path written = testing::write_template_draft_text(dir(), "tpl", text);
        auto result = analyze_complete_draft_template(dir(), "tpl");
        ASSERT_TRUE(result) << path << ": " << result.error();
        const auto validation = validate_template_manifest(dir(), result->manifest);
        EXPECT_TRUE(validation.errors.empty()) << path << ": " << json::write_compact(validation.to_json());
        // Again with the builders on threads of their own, the walk beside
        // the parse: the same documents.
        auto again = analyze_complete_draft_template(dir(), "tpl", PackageUse::refill, std::launch::async);
        ASSERT_TRUE(again) << path << ": " << again.error();
        EXPECT_EQ(json::write_compact(again->manifest), json::write_compact(result->manifest)) << path;
        EXPECT_EQ(json::write_compact(again->analysis), json::write_compact(result->analysis)) << path;
        // And over the tree an import parsed already, the builders on
        // threads: the walk then starts only after it.
        auto parsed = json::parse(text);
        ASSERT_TRUE(parsed) << path << ": " << parsed.error();
        std::optional<json::Value> tree(std::move(*parsed));
        // Written out before the tree is handed over, because the analysis empties `tree`.
        const std::string tree_text = json::write_compact(*tree);
        // The emptied tree handed back whole, for its caller to free.
        std::optional<json::Value> spent;
        auto given = analyze_complete_draft_template(dir(), "tpl", PackageUse::refill,
                                                     ParsedDraftFile{written, &tree, std::launch::async, &spent});
        ASSERT_TRUE(given) << path << ": " << given.error();
        // An emptied `tree` is the sign that the analysis took it. Had it been left filled, the
        // documents would still match, but only because the file was read once more.
        EXPECT_FALSE(tree.has_value()) << path << ": the file was parsed again";
        ASSERT_TRUE(spent.has_value()) << path;
        // The returned tree must equal the one given, so the builders may read it but not change
        // it or move parts out of it.
        EXPECT_EQ(json::write_compact(*spent), tree_text) << path;
        EXPECT_EQ(json::write_compact(given->manifest), json::write_compact(result->manifest)) << path;
        EXPECT_EQ(json::write_compact(given->analysis), json::write_compact(result->analysis)) << path;
    }
}

// Eight subtitles in one font the package leaves out: one note for the
// font, with the number of texts that use it, beside the missing video.
TEST_F(AnalyzerTest, EachFontLeftOutIsToldOnceWithItsTexts) {
    std::string text = testing::read_text_file(real_drafts_dir() / "helloint-subtitles-v0" / "draft_content.json");
    // The editor's own system font is no font left out; one the user installed is.
    for (std::size_t at = text.find("Font/SystemFont/zh-hans.ttf"); at != std::string::npos;
         at = text.find("Font/SystemFont/zh-hans.ttf", at)) {
        // 27 is the length of the text searched for. The replacement doesn't contain that text, so
        // searching on from the same place can't find it again and the loop ends.
        text.replace(at, 27, "Font/Mine/zh-hans.ttf");
    }
    testing::write_template_draft_text(dir(), "tpl", text);
    auto result = analyze_complete_draft_template(dir(), "tpl");
    ASSERT_TRUE(result) << result.error();
    std::vector<std::string> statuses;
    // Points into `result->analysis`, so it must not outlive `result`.
    const Value* font = nullptr;
    for (const Value& d : draft::elements(at_pointer(&result->analysis, "/resource_diagnostics"))) {
        statuses.emplace_back(string_or_empty(draft::member(d, "status")));
        if (statuses.back() == "external_font") font = &d;
    }
    // The whole list is compared: eight texts in one font must not give eight notes, and the
    // missing video comes first.
    EXPECT_EQ(statuses, (std::vector<std::string>{"missing", "external_font"}));
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(draft::json_u64(draft::member(*font, "text_count")), 8u);
    EXPECT_EQ(string_or_empty(draft::member(*font, "original_path")),
              "C:/Users/hello/AppData/Local/JianyingPro/User Data/Resources/Font/Mine/zh-hans.ttf");
    EXPECT_EQ(string_or_empty(draft::member(*font, "message")),
              "字体文件不随模板打包；缺少 font_resource_id 时，目标电脑需要安装同名字体。");
}

TEST_F(AnalyzerTest, TheEditorsOwnSystemFontIsBuiltIn) {
    const std::string text = testing::read_text_file(real_drafts_dir() / "helloint-subtitles-v0" / "draft_content.json");
    testing::write_template_draft_text(dir(), "tpl", text);
    auto result = analyze_complete_draft_template(dir(), "tpl");
    ASSERT_TRUE(result) << result.error();
    for (const Value& d : draft::elements(at_pointer(&result->analysis, "/resource_diagnostics"))) {
        // Fails for a note that names this font with another status than `built_in_id`. A list
        // without such a note passes too, since a built-in font need not be mentioned.
        EXPECT_FALSE(string_or_empty(draft::member(d, "original_path")).ends_with("SystemFont/zh-hans.ttf") &&
                     string_or_empty(draft::member(d, "status")) != "built_in_id")
            << string_or_empty(draft::member(d, "status"));
    }
}

// A text may name its font more than once (its own path and its styles'):
// it counts once for that font, and each font keeps the place and the
// words of its first note.
TEST_F(AnalyzerTest, AFontNamedTwiceByOneTextCountsItOnce) {
    // The quotes carry backslashes because the styles sit inside `content`, which is itself a
    // string holding JSON. The same font is named by two styles.
    const std::string styles = R"(\"styles\":[{\"font\":{\"path\":\"C:/F/a.ttf\"}},{\"font\":{\"path\":\"C:/F/a.ttf\"}}])";
    // "t1" names `a.ttf` three times, by its own path and by two styles. "t3" does the same with
    // its members in the other order, "t4" names it once, and "t2" uses `b.ttf`.
    const std::string text = R"({"materials":{"texts":[)"
                             R"({"id":"t1","font_path":"C:/F/a.ttf","content":"{)" + styles + R"(}"},)"
                             R"({"id":"t2","font_path":"C:/F/b.ttf"},)"
                             R"({"id":"t3","content":"{)" + styles + R"(}","font_path":"C:/F/a.ttf"},)"
                             R"({"id":"t4","font_path":"C:/F/a.ttf"}]},"tracks":[]})";
    testing::write_template_draft_text(dir(), "tpl", text);
    auto result = analyze_complete_draft_template(dir(), "tpl");
    ASSERT_TRUE(result) << result.error();
    std::vector<std::string> notes;
    for (const Value& d : draft::elements(at_pointer(&result->analysis, "/resource_diagnostics"))) {
        notes.push_back(std::string(string_or_empty(draft::member(d, "original_path"))) + " " +
                        std::string(string_or_empty(draft::member(d, "material_id"))) + " " +
                        std::string(string_or_empty(draft::member(d, "source_field"))) + " " +
                        std::to_string(draft::json_u64(draft::member(d, "text_count"))));
    }
    // `a.ttf` counts 3 texts (t1, t3 and t4) and not the 7 places that name it. Its note keeps the
    // first place found, a style inside the content of "t1", where `$json` marks the step into the
    // parsed string. `b.ttf` stays second with 1.
    EXPECT_EQ(notes, (std::vector<std::string>{"C:/F/a.ttf t1 /content/$json/styles/0/font/path 3",
                                               "C:/F/b.ttf t2 /font_path 1"}));
}

}  // namespace
}  // namespace tarvo::draft_template
