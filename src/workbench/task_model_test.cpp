/*
 * Exercises the task model end to end on real files. The fixture registers a temporary task folder
 * with open_workbench_task, a test writes the JSON documents it needs below that folder, and
 * model() returns the body that get_workbench_task answers. Since the model follows what is on
 * disk at the time of the call, the table-driven tests rewrite one file and ask again within a
 * single test. The expected values pin down defaults, the order of fallbacks, time units,
 * orientation and the merging of selected words.
 */
#include "workbench/task_model.h"

#include <gtest/gtest.h>

#include "app/fs.h"
#include "workbench/registry.h"
#include "support/temp_data_root.h"

namespace tarvo::workbench {
namespace {

namespace fs = std::filesystem;
using testing::make_temp_dir;
using testing::write_text_file;

// The parse result is dereferenced without a check, so pass only text known to be valid JSON.
json::Value j(std::string_view text) { return *json::parse(text); }

// Members are initialised in declaration order, so root must stay first: the index path and the
// task folder are made while the temporary data root exists, and it is destroyed after them.
class TaskModel : public ::testing::Test {
protected:
    testing::TempDataRoot root;
    fs::path index = workbench_task_index_path();
    // The blank in the folder name matters: the task name keeps it ("clip one") while the task id
    // is expected as "clip_one".
    fs::path dir = make_temp_dir("model") / "clip one";

    void SetUp() override {
        fs::create_directories(dir);
        json::Object open{{"task_dir", dir.string()}};
        // A fatal failure here keeps the test body from running, so no test works on an
        // unregistered folder.
        ASSERT_EQ(open_workbench_task(json::write_compact(open), "http://127.0.0.1:17651/", index).status, 200);
    }
    json::Object model() {
        // The path goes into the query unencoded, which works as long as the temporary path holds
        // no '&', '%' or '+'.
        const auto r = get_workbench_task("task_dir=" + dir.string(), index);
        // ASSERT_EQ needs a function returning void, so a helper that returns the body has to use
        // EXPECT_EQ.
        EXPECT_EQ(r.status, 200);
        return r.body;
    }
};

TEST_F(TaskModel, AnEmptyFolderGetsEveryDefault) {
    const auto m = model();
    // Lists each default except task_dir, which changes with every run and is compared on its own
    // below.
    const json::Object expected = j(R"({
        "ai_selected_word_indices": [], "analysis_file": null, "line_timeline": {"lines": [], "time_unit": "seconds"},
        "material_plan": {"items": [], "kind": "material_plan", "missing": true, "schema_version": 1},
        "ok": true, "peaks": null, "plan": {}, "review_revision": "review-none",
        "review_state": {"deleted_line_ids": [], "deleted_word_indices": [], "manual_time_ranges": [],
                         "protected_ranges": [], "review_lines": [], "schema_version": 1, "word_text_overrides": {},
                         "time_unit": "seconds"},
        "segments": {"segments": [], "time_unit": "seconds"}, "silence_periods": {"periods": [], "time_unit": "seconds"},
        "source_audio_path": null,
        "source_video_path": null,
        "subtitle_plan": {"kind": "subtitle_plan", "missing": true, "schema_version": 1, "subtitles": []},
        "task_id": null, "task_name": "clip one"})").as_object();
    for (const auto& member : expected) EXPECT_EQ(m.at(member.key()), member.value()) << member.key();
    // Compared with the canonical path because the temporary directory may itself be reached
    // through a symbolic link.
    EXPECT_EQ(fs::path(std::string(m.at("task_dir").as_string())), fs::canonical(dir));
    // The extra one is task_dir. The loop above only visits expected members, so this count is
    // what catches a member added to the model.
    EXPECT_EQ(m.size(), expected.size() + 1);
}

TEST_F(TaskModel, ByIdCarriesTheIdAndAMissingTaskIsTheFinderAnswer) {
    json::Object body;
    body["task_dir"] = dir.string();
    // Opens the folder that SetUp has already opened, this time with a base address without the
    // trailing slash; a repeated open must also answer 200.
    ASSERT_EQ(open_workbench_task(json::write_compact(body), "http://127.0.0.1:17651", index).status, 200);
    // Each %20 decodes to a blank, so the id is found only if the value is trimmed after decoding.
    const auto r = get_workbench_task("task_id=%20clip_one%20", index);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.at("task_id"), json::Value("clip_one"));
    // No parameter at all is a bad request, while an id that matches nothing is told apart by its
    // error name.
    EXPECT_EQ(get_workbench_task("", index).status, 400);
    EXPECT_EQ(get_workbench_task("task_id=nope", index).body.at("error"), json::Value("task_id_not_found"));
}

TEST_F(TaskModel, FilesAndFallbacksAreRead) {
    // Does not parse, so the search for a plan has to go on to the analysis document written next.
    write_text_file(dir / "output/video_template_plan.json", "{not json");
    write_text_file(dir / "output/video_template_analysis.json",
                    R"({"generation_plan": {"source_video": {"file_path": 42, "path": "a.mp4"},
                                            "source_audio": {"path": "  /x/voice.mp3 "}}})");
    write_text_file(dir / "input/source.mp4", "v");
    // Present only to lose: the audio path named by the plan is expected even though this file
    // exists.
    write_text_file(dir / "speech/voice.mp3", "a");
    write_text_file(dir / "speech/peaks.json", R"({"peaks": [0.5]})");
    write_text_file(dir / "edit/line_timeline.json", R"({"lines": [1]})");
    const auto m = model();
    // The plan itself keeps the blanks around the path; only source_audio_path is trimmed.
    EXPECT_EQ(m.at("plan").as_object().at("source_audio"), j(R"({"path": "  /x/voice.mp3 "})"));
    EXPECT_EQ(m.at("source_video_path"), json::Value((fs::canonical(dir) / "input/source.mp4").string()))
        << "a file_path that is not a string names no video";
    EXPECT_EQ(m.at("source_audio_path"), json::Value("/x/voice.mp3")) << "a plan path is answered unchecked";
    EXPECT_EQ(m.at("analysis_file"), json::Value((fs::canonical(dir) / "output/video_template_analysis.json").string()));
    EXPECT_EQ(m.at("peaks"), j(R"({"peaks": [0.5]})"));
    // The time unit is added although the file has none, and a line that is not an object passes
    // through unchanged.
    EXPECT_EQ(m.at("line_timeline"), j(R"({"lines": [1], "time_unit": "seconds"})"));
}

TEST_F(TaskModel, TheAnalysisNamesTheSourceBesideItsPlan) {
    // As the video-template skill lays a task out: the source beside the plan,
    // not inside it, and no input/source.* file.
    const fs::path recording = make_temp_dir("recordings") / "talk.mp4";
    write_text_file(recording, "v");
    // The %s is a marker for the text replacement below, not a printf format. It sits inside the
    // braces of generation_plan, so a case supplies only the members of that object.
    const std::string analysis = R"({"source_video": {"file_path": ")" + recording.string() + R"(", "duration": 6},
        "source_audio": {"path": "/x/voice.mp3"}, "generation_plan": {%s}})";
    struct Case {
        const char* plan;
        json::Value video;
        json::Value audio;
    };
    // With an empty plan both sources come from the document around it. The other cases each name
    // one source in the plan, which must leave the inheritance of the other one untouched.
    const Case cases[] = {
        {"", json::Value(recording.string()), json::Value("/x/voice.mp3")},
        // The plan's own source wins; a source it names but leaves unusable still counts as named.
        {R"("source_video": {"file_path": "/plan/own.mp4"})", json::Value("/plan/own.mp4"), json::Value("/x/voice.mp3")},
        {R"("source_audio": {"file_path": ""})", json::Value(recording.string()), json::Value(nullptr)},
    };
    for (const auto& c : cases) {
        std::string text = analysis;
        text.replace(text.find("%s"), 2, c.plan);
        // Each round overwrites the same file, so both model() and find_video_template_plan must
        // run after this write.
        write_text_file(dir / "output/video_template_analysis.json", text);
        const auto m = model();
        EXPECT_EQ(m.at("source_video_path"), c.video) << c.plan;
        EXPECT_EQ(m.at("source_audio_path"), c.audio) << c.plan;
        const auto found = find_video_template_plan(dir);
        ASSERT_TRUE(found);
        EXPECT_FALSE(found->as_object().contains("generation_plan")) << "the plan, not the whole analysis";
    }
}

TEST_F(TaskModel, ThePageGetsEveryTimeInSecondsAndMarkedSo) {
    // The workbench measured a 33-minute source.
    write_text_file(dir / "speech/peaks.json", R"({"duration": 1980.0, "peaks": []})");
    // The recogniser wrote milliseconds, a word of half a second among them.
    write_text_file(dir / "speech/segments.json", R"({"segments": [{"start": 0, "end": 1979500, "words": [
        {"idx": 1, "start": 0, "end": 500}, {"idx": 2, "start": 1979000, "end": 1979500}]}]})");
    // A save from before the unit mark: seconds up to 1000 s, milliseconds past it.
    write_text_file(dir / "edit/line_timeline.json", R"({"lines": [{"start": 0.5, "end": 2.25},
        {"start": 1978000.0, "end": 1979500.0}], "schema_version": 1, "timeline_revision": "timeline-0", "updated_at": 1})");
    const auto m = model();
    // One unit holds for the whole recogniser document. 1979500 cannot be seconds in a source of
    // 1980 seconds, so the 500 next to it also becomes 0.5, although 500 seconds would fit the
    // source.
    EXPECT_EQ(m.at("segments"), j(R"({"segments": [{"start": 0.0, "end": 1979.5, "words": [
        {"idx": 1, "start": 0.0, "end": 0.5}, {"idx": 2, "start": 1979.0, "end": 1979.5}]}], "time_unit": "seconds"})"));
    // Here the unit differs within one document: the first line stays at 0.5 to 2.25, while
    // 1978000.0 becomes 1978.0.
    EXPECT_EQ(m.at("line_timeline").at("lines"), j(R"([{"start": 0.5, "end": 2.25}, {"start": 1978.0, "end": 1979.5}])"));
    EXPECT_EQ(m.at("line_timeline").at("time_unit"), json::Value("seconds"));
}

TEST_F(TaskModel, OrientationOfThePlan) {
    const fs::path configs = make_temp_dir("cfg");
    write_text_file(configs / "tall.template.json", R"({"canvas": {"width": 1080, "height": 1920}})");
    // Equal sides are expected as landscape, so portrait needs a height greater than the width.
    // The size is also found under canvas_config.
    write_text_file(configs / "square.template.json", R"({"canvas_config": {"width": 10, "height": 10}})");
    // A zero width yields no orientation, so the answer has to come from the assembly file, whose
    // relative name is looked up beside the template.
    write_text_file(configs / "zero.template.json",
                    R"({"canvas": {"width": 0, "height": 10}, "assembly_config_file": "zero.assembly.json"})");
    // Shows that the blanks are trimmed and that the Chinese word for landscape is understood.
    write_text_file(configs / "zero.assembly.json", R"({"orientation": " 横屏 "})");
    struct Case {
        std::string plan;
        const char* orientation;  // nullptr: the plan is left as it is
    } cases[] = {
        {R"({"output_orientation": "Vertical"})", "portrait"},
        {R"({"template_config_file": ")" + (configs / "tall.template.json").string() + R"("})", "portrait"},
        {R"({"template_config_file": ")" + (configs / "square.template.json").string() + R"("})", "landscape"},
        {R"({"template_config_file": ")" + (configs / "zero.template.json").string() + R"("})", "landscape"},
        {R"({"orientation": "portrait", "orientation_source": "selected_video_template"})", "portrait"},
        {R"({"orientation": "portrait", "orientation_source": "other"})", nullptr},
        {R"({"template_config_file": "/missing.json", "output_orientation": "square"})", nullptr},
    };
    // An orientation already in the plan counts only when its source is selected_video_template.
    // In the last case the template file is absent and "square" is no orientation, so nothing is
    // left to decide from.
    for (const auto& c : cases) {
        write_text_file(dir / "video_template_plan.json", c.plan);
        const auto plan = model().at("plan").as_object();
        if (c.orientation == nullptr) {
            // Comparing the whole plan proves that no orientation member was added or changed.
            EXPECT_EQ(json::Value(plan), j(c.plan)) << c.plan;
            continue;
        }
        EXPECT_EQ(plan.at("orientation"), json::Value(c.orientation)) << c.plan;
        EXPECT_EQ(plan.at("output_orientation"), json::Value(c.orientation)) << c.plan;
        EXPECT_EQ(plan.at("orientation_source"), json::Value("selected_video_template")) << c.plan;
    }
}

TEST_F(TaskModel, SelectedWordIndicesComeFromEveryDocumentOnceAscending) {
    // Of these words 5 and 8 are expected. The explicit false keeps 9 out, neither 2 nor 4 comes
    // from the word whose idx is 2.0, and word_idx 8 counts where no idx stands beside it.
    write_text_file(dir / "speech/segments.json",
                    R"({"segments": [{"words": [{"idx": 5, "ai_selected": true}, {"idx": 9, "ai_selected": false},
                                                {"idx": 2.0, "word_idx": 4, "delete": true},
                                                {"word_idx": 8, "delete": false, "delete_suggested": true}]}]})");
    // The repeated 3 is kept once; 1.5 and the string "7" are not integers and drop out.
    write_text_file(dir / "edit/review_state.json", R"({"ai_selected_word_indices": [3, 1, 3, 1.5, "7"]})");
    // Marks are found at any depth below a top-level array, and a negative index is not filtered
    // out.
    write_text_file(dir / "edit/delete_suggestions.json", R"([{"items": [{"should_delete": true, "idx": -2}]}])");
    write_text_file(dir / "speech/ai_suggestions.json", R"({"selected_word_indices": [20], "delete_word_indices": [21]})");
    EXPECT_EQ(json::Value(model().at("ai_selected_word_indices")), j("[-2, 1, 3, 5, 8, 20, 21]"));
}

}  // namespace
}  // namespace tarvo::workbench
