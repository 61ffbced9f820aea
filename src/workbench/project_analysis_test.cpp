/*
 * Pins down how select_favorite_presets() completes an analysis from the preset index and the
 * folders on disk, and what get_project_analysis() answers for a query. The FavoritePresets tests
 * put an index under a temporary data root, then compare the analysis object that the call edits
 * in place. PreviewMedia drives detect_preview_media() on real folders, and the
 * ProjectAnalysisAnswer tests work on files at the paths AnalysisProject names.
 */
#include "workbench/project_analysis.h"

#include <gtest/gtest.h>

#include "presets/ai_preset_index.h"
#include "support/json_helpers.h"
#include "support/temp_data_root.h"
#include "workbench/project_analysis_save.h"

namespace tarvo::workbench {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::make_temp_dir;
using tarvo::testing::parse_json;
using tarvo::testing::write_text_file;

void write_index(const std::string& text) { write_text_file(presets::ai_preset_index_path(), text); }

// Writes text as a quoted JSON string, so a path can be spliced into a raw document; a quote or
// backslash in the path would otherwise break the parse.
std::string q(std::string_view text) { return json::write_compact(json::Value(text)); }

json::Value analysis_with_candidates(const std::string& candidates) {
    return parse_json(R"({"favorite_selection": {"candidates": )" + candidates + "}}");
}

std::vector<std::string> candidate_ids(const json::Value& analysis) {
    std::vector<std::string> ids;
    for (const auto& c : analysis.at("favorite_selection").at("candidates").as_array()) {
        ids.emplace_back(c.at("preset_id").as_string());
    }
    return ids;
}

// Of the four candidates only a survives: b is indexed but not enabled, x is not indexed and the
// last has no id. The enabled c and d are then appended.
TEST(FavoritePresets, CandidatesAreFilteredByTheIndexAndEnabledPresetsAreAddedOnce) {
    tarvo::testing::TempDataRoot root;
    const fs::path folder = make_temp_dir("preset");
    write_text_file(folder / "art" / "cover.png", "png");
    // Mixed in are entries that must not count: a numeric enabled id, an empty preset id and a
    // preset without one. The second c has slot_count 9, so the 3 expected below shows that the
    // first entry wins.
    write_index(R"({"enabled_preset_ids": ["a", "c", "d", 7],
                   "presets": [{"preset_id": "a"}, {"preset_id": "b"},
                               {"preset_id": "c", "slot_count": 3, "preset_path": )" + q(folder.string()) + R"(},
                               {"preset_id": "c", "slot_count": 9},
                               {"preset_id": "d", "slot_count": 2.0}, {"preset_id": ""}, {"name": "no id"}]})");
    auto analysis = analysis_with_candidates(R"([{"preset_id": "a", "kept": true}, {"preset_id": "b"}, {"preset_id": "x"}, {"name": "no id"}])");
    select_favorite_presets(analysis);
    EXPECT_EQ(candidate_ids(analysis), (std::vector<std::string>{"a", "c", "d"}));
    const auto& list = analysis.at("favorite_selection").at("candidates").as_array();
    EXPECT_EQ(list[0].at("kept"), json::Value(true));
    EXPECT_FALSE(list[0].as_object().contains("preset_path_source")) << "a candidate that was there is not rewritten";
    EXPECT_EQ(list[1].at("text_slot_count"), json::Value(3));
    EXPECT_EQ(list[1].at("preset_path_exists"), json::Value(true));
    EXPECT_EQ(list[1].at("preset_path_source"), json::Value("latest_ai_preset_index"));
    EXPECT_EQ(list[1].at("detected_image_path"), json::Value((folder / "art" / "cover.png").string()));
    EXPECT_EQ(list[2].at("text_slot_count"), json::Value(0)) << "2.0 is not an integer written as one";
    EXPECT_EQ(list[2].at("preset_path_exists"), json::Value(false));
}

// Every row meets the same candidates, a and b, so the expected ids show the effect of the index
// alone. With b and n indexed and an empty enabled list, a is dropped, b stays and n is added.
TEST(FavoritePresets, TheIndexDecidesHowMuchIsFiltered) {
    tarvo::testing::TempDataRoot root;
    struct Case {
        const char* name;
        std::string index;
        std::vector<std::string> ids;
    };
    const std::vector<Case> cases = {
        {"no index file", "", {"a", "b"}},
        {"empty presets keep the candidates whatever is enabled", R"({"enabled_preset_ids": ["zz"], "presets": []})", {"a", "b"}},
        {"presets without a string id remove every candidate", R"({"presets": [{"preset_id": 5}, {"name": "n"}]})", {}},
        {"an empty enabled list enables every preset", R"({"enabled_preset_ids": [], "presets": [{"preset_id": "b"}, {"preset_id": "n"}]})", {"b", "n"}},
        {"an index that is not JSON is an empty one", "{not json", {"a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts without an index file. An empty index text leaves it absent, which is
        // another case than a file that exists and is empty.
        fs::remove(presets::ai_preset_index_path());
        if (!c.index.empty()) write_index(c.index);
        auto analysis = analysis_with_candidates(R"([{"preset_id": "a"}, {"preset_id": "b"}])");
        select_favorite_presets(analysis);
        EXPECT_EQ(candidate_ids(analysis), c.ids);
    }
    // Candidates written as something else than a list are left alone.
    write_index(R"({"presets": [{"preset_id": "n"}]})");
    auto bare = parse_json(R"({"favorite_selection": {"candidates": {}}})");
    select_favorite_presets(bare);
    EXPECT_EQ(bare, parse_json(R"({"favorite_selection": {"candidates": {}}})"));
    // An analysis that names no candidates is offered the enabled presets.
    for (const char* given : {R"({"subtitles": []})", R"({"favorite_selection": {"selected_for_03": null}})"}) {
        auto offered = parse_json(given);
        select_favorite_presets(offered);
        EXPECT_EQ(candidate_ids(offered), (std::vector<std::string>{"n"})) << given;
    }
    // With no preset enabled nothing is added to it.
    fs::remove(presets::ai_preset_index_path());
    auto untouched = parse_json(R"({"subtitles": []})");
    select_favorite_presets(untouched);
    EXPECT_EQ(untouched, parse_json(R"({"subtitles": []})"));
}

TEST(FavoritePresets, PreviewsAreFoundForTheChosenPresetAndTheTemplate) {
    tarvo::testing::TempDataRoot root;
    const fs::path preset = make_temp_dir("chosen");
    write_text_file(preset / "Poster.WEBM", "v");
    write_text_file(preset / "a.png", "i");
    const fs::path empty_template = make_temp_dir("empty");
    // The spaces around the preset path must be trimmed before the folder can be found, and the
    // old image path is there to be overwritten.
    auto analysis = parse_json(R"({"favorite_selection": {"selected_for_03": {"preset_path": )" + q(" " + preset.string() + " ") +
                               R"(, "detected_image_path": "old"}}, "template_dir": )" + q(empty_template.string()) +
                               R"(, "template_preview": {"detected_image_path": "kept"}})");
    select_favorite_presets(analysis);
    const auto& chosen = analysis.at("favorite_selection").at("selected_for_03");
    EXPECT_EQ(chosen.at("detected_video_path"), json::Value((preset / "Poster.WEBM").string()));
    EXPECT_EQ(chosen.at("detected_image_path"), json::Value((preset / "a.png").string()));
    EXPECT_EQ(analysis.at("template_preview"), parse_json(R"({"detected_image_path": "kept"})")) << "nothing found: unchanged";

    // The second run works on the analysis the first one edited. Only a video is found now, and
    // the earlier image path must vanish with the old object.
    write_text_file(empty_template / "clip.mov", "v");
    select_favorite_presets(analysis);
    EXPECT_EQ(analysis.at("template_preview"), parse_json(R"({"detected_video_path": )" + q((empty_template / "clip.mov").string()) + "}"))
        << "replaced whole";
}

TEST(PreviewMedia, MarkedFilesWinAndTheWalkStopsAfterFiveHundredEntries) {
    const fs::path dir = make_temp_dir("media");
    // a.png lies higher, yet the picture with cover in its name wins from a subfolder and with an
    // upper-case extension. std::filesystem reads .png as a stem without an extension. b.mp4
    // carries no marker and is still taken, being the only video.
    write_text_file(dir / "a.png", "");
    write_text_file(dir / "deeper" / "the-cover.JPG", "");
    write_text_file(dir / ".png", "");
    write_text_file(dir / "noext", "");
    write_text_file(dir / "b.mp4", "");
    auto found = detect_preview_media(dir.string());
    EXPECT_EQ(found.image, (dir / "deeper" / "the-cover.JPG").string());
    EXPECT_EQ(found.video, (dir / "b.mp4").string());

    EXPECT_FALSE(detect_preview_media((dir / "a.png").string()).image) << "a file is not a folder";
    EXPECT_FALSE(detect_preview_media("").image);

    // The only picture sits below a folder of 600 entries: it is never reached.
    const fs::path crowded = make_temp_dir("crowded");
    for (int i = 0; i < 600; ++i) write_text_file(crowded / ("note" + std::to_string(i) + ".txt"), "");
    write_text_file(crowded / "zz" / "cover.png", "");
    EXPECT_FALSE(detect_preview_media(crowded.string()).image);
}

// Members are initialised in declaration order: the data root is set up first, and analysis is
// built from dir. Writing the files is left to each test.
struct AnalysisProject {
    tarvo::testing::TempDataRoot root;
    fs::path dir = make_temp_dir("vt-task") / "output";
    fs::path analysis = dir / "video_template_analysis.json";
    // The key is given twice, once percent-encoded: %5F decodes to an underscore, and the first
    // value must win over the second.
    std::string query() const { return "analysis%5Ffile=" + analysis.string() + "&analysis_file=ignored"; }
};

TEST(ProjectAnalysisAnswer, AnswersTheAnalysisThePlansAndTheRevisionOfOneState) {
    AnalysisProject p;
    write_text_file(p.analysis, R"({"subtitles": [{"text": "你好"}]})");
    write_text_file(p.dir / "subtitle_plan.json", R"({"kind": "subtitle_plan"})");
    const auto reply = get_project_analysis(p.query());
    ASSERT_EQ(reply.status, 200) << json::write_compact(reply.body);
    EXPECT_EQ(reply.body.at("analysis"), parse_json(R"({"subtitles": [{"text": "你好"}]})"));
    EXPECT_EQ(reply.body.at("analysis_file"), json::Value(p.analysis.string()));
    EXPECT_EQ(reply.body.at("revision"), json::Value(project_analysis_revision(p.analysis).value()));
    EXPECT_EQ(reply.body.at("sidecar_plans"),
              parse_json(R"({"material_plan": {"missing": true}, "subtitle_plan": {"kind": "subtitle_plan"}})"));
    // These 12 characters are the opening brace, the quoted key and the colon, so analysis must be
    // the first key written; comparing values would not show that.
    EXPECT_EQ(json::write_compact(json::Value(reply.body)).substr(0, 12), R"({"analysis":)");
}

// The rows share one project and run in order. The missing-file row must precede the one that
// writes the file, and the plan row replaces the broken analysis with {} so that the plan is what
// fails.
TEST(ProjectAnalysisAnswer, EveryFailureIsA400WithItsMessage) {
    AnalysisProject p;
    struct Case {
        const char* name;
        void (*prepare)(const AnalysisProject&);
        std::string query;
        std::string error;
    };
    const std::string file = "analysis_file=" + p.analysis.string();
    const std::vector<Case> cases = {
        {"no key", [](const AnalysisProject&) {}, "other=1", "缺少 analysis_file 参数。"},
        {"an empty value names no file", [](const AnalysisProject&) {}, "analysis_file", "读取分析文件失败："},
        {"no such file", [](const AnalysisProject&) {}, file, "读取分析文件失败："},
        {"not JSON", [](const AnalysisProject& p) { write_text_file(p.analysis, "{"); }, file, "解析分析 JSON 失败："},
        {"a plan that is not JSON",
         [](const AnalysisProject& p) {
             write_text_file(p.analysis, "{}");
             write_text_file(p.dir / "subtitle_plan.json", "nope");
         },
         file, "读取保存快照失败：subtitle_plan.json："},
        {"a plan folder where the revision reads a file",
         [](const AnalysisProject& p) {
             // The bad plan of the previous row goes first, so that only the folder can cause this
             // failure.
             fs::remove(p.dir / "subtitle_plan.json");
             fs::create_directories(p.dir / "material_plan.json");
         },
         file, "读取项目保存版本失败：material_plan.json："},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare(p);
        const auto reply = get_project_analysis(c.query);
        EXPECT_EQ(reply.status, 400);
        // Only the start is compared, because what follows the prefix can be detail from the
        // reader or the parser.
        EXPECT_TRUE(std::string(reply.body.at("error").as_string()).starts_with(c.error)) << reply.body.at("error");
        EXPECT_EQ(reply.body.at("ok"), json::Value(false));
        // Just error and ok: a failed answer must carry no partial analysis or plan.
        EXPECT_EQ(reply.body.size(), 2u);
    }
}

}  // namespace
}  // namespace tarvo::workbench
