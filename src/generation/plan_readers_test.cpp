/*
 * Checks the functions that read facts out of plan JSON, such as bound subtitles, a usable source
 * video or a handwritten A-roll. Most cases are rows of JSON tables: a row carries a name, an
 * input and the expected answer, and a loop hands the input to the function under test. Tests that
 * need real files share a fixture, which makes a folder before each test and has its path put into
 * the table text before parsing. The last test works on plans changed in place and depends on the
 * order of its calls.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "layout_cover/library_paths.h"
#include "app/paths.h"
#include "generation/table_test_support.h"
#include "support/temp_data_root.h"

namespace tarvo::generation {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// "$DIR" in a table's text stands for a folder of real files made per test.
std::string with_dir(std::string_view text, const fs::path& dir) {
    std::string out(text);
    const std::string folder = dir.string();
    // The search goes on behind the inserted folder, so a folder whose own name holds the mark is
    // not replaced again and the loop ends. The 4 is the length of the mark: with /tmp/p as the
    // folder, "$DIR/a" becomes "/tmp/p/a" and the next search starts at 6.
    for (std::size_t at = out.find("$DIR"); at != std::string::npos; at = out.find("$DIR", at + folder.size())) {
        out.replace(at, 4, folder);
    }
    return out;
}

// Fixture for the tests whose answer depends on what lies on disk. SetUp has to fill dir_ before
// table() is called, because table() writes that path into the rows.
class PlanReaders : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tarvo::testing::make_temp_dir("plan");
        // Each file holds just "x", so a row that expects true shows that the readers judge a file
        // by its name and kind, not by its content.
        for (const char* name : {"clip.MP4", "clip.mp3", "clip.webm", "a roll.mov", "noext", ".mp4"}) {
            tarvo::testing::write_text_file(dir_ / name, "x");
        }
        // A real folder with a video extension: it exists and its name fits, so only a check for a
        // regular file can turn it down.
        fs::create_directories(dir_ / "folder.mp4");
    }
    json::Array table(std::string_view text) const { return parse_table(with_dir(text, dir_)); }
    fs::path dir_;
};

// The answer is the file's parent folder, or one level higher when that parent is called output in
// upper or lower case; "outputs" is an ordinary folder. Where nothing is left of the path after
// these steps, as with "output/analysis.json", there is no answer.
TEST(TaskDirOfAnalysisFile, OutputFolderBelongsToItsTask) {
    const struct {
        const char* path;
        const char* expected;
    } cases[] = {
        {"/tasks/t1/output/analysis.json", "/tasks/t1"},
        {"/tasks/t1/analysis.json", "/tasks/t1"},
        {"/tasks/t1/Output/analysis.json", "/tasks/t1"},
        {"/tasks/t1/outputs/analysis.json", "/tasks/t1/outputs"},
        {"analysis.json", nullptr},
        {"output/analysis.json", nullptr},
        {"t1/output/analysis.json", "t1"},
    };
    for (const auto& c : cases) {
        const auto got = task_dir_of_analysis_file(c.path);
        if (c.expected == nullptr) {
            EXPECT_FALSE(got.has_value()) << c.path;
        } else {
            // With no result, value_or puts in a text that matches none of the expected paths, so
            // the check fails with a readable message instead of reading an empty optional.
            EXPECT_EQ(got.value_or("<none>"), fs::path(c.expected)) << c.path;
        }
    }
}

// One subtitle with a text source_line_id or a list in source_line_ids is enough, and then the
// list is copied whole, down to entries that are no objects. The result has the same three members
// whatever the document lacks: a missing one becomes null, and others, like "other", are left out.
TEST(ReadLineLinkedSubtitlePlan, WholeListWhenOneSubtitleIsBound) {
    const auto table = parse_table(R"T([
      {"name": "only line_id: none", "document": {"subtitles": [{"line_id": "L1"}]}, "expected": null},
      {"name": "an empty list of ids binds; everything is copied",
       "document": {"subtitles": [{"text": "a"}, {"source_line_ids": []}, 3], "other": 1},
       "expected": {"subtitles": [{"text": "a"}, {"source_line_ids": []}, 3], "subtitle_strategy": null, "favorite_selection": null}},
      {"name": "strategy and favourites go along",
       "document": {"subtitles": [{"source_line_id": "L1"}], "subtitle_strategy": {"mode": "short"}, "favorite_selection": [1]},
       "expected": {"subtitles": [{"source_line_id": "L1"}], "subtitle_strategy": {"mode": "short"}, "favorite_selection": [1]}},
      {"name": "a numeric source_line_id does not bind", "document": {"subtitles": [{"source_line_id": 1}, {"source_line_ids": "L1"}]}, "expected": null},
      {"name": "empty list", "document": {"subtitles": []}, "expected": null},
      {"name": "no list", "document": {"subtitle_strategy": 1}, "expected": null}
    ])T");
    for (const auto& row : table) {
        SCOPED_TRACE(case_name(row));
        const auto got = read_line_linked_subtitle_plan(field(row, "document"));
        // No plan is turned into JSON null, so the rows can state it as "expected": null and share
        // one comparison with the rows that do give a plan.
        EXPECT_JSON_EQ(got ? json::Value(*got) : json::Value(), field(row, "expected"));
    }
}

// The path is freed of blanks and quotes, and the extension is compared without regard to case. A
// file_path that is present decides alone, even when it is a number; path counts only in its
// absence.
TEST_F(PlanReaders, SourceVideoMustBeAnExistingVideoFile) {
    for (const auto& row : table(R"T([
      {"name": "quoted, padded, upper-case extension", "plan": {"source_video": {"file_path": "  \"$DIR/clip.MP4\" "}}, "expected": true},
      {"name": "path when file_path is absent", "plan": {"source_video": {"path": "$DIR/clip.webm"}}, "expected": true},
      {"name": "a space in the name", "plan": {"source_video": {"path": "$DIR/a roll.mov"}}, "expected": true},
      {"name": "an audio file", "plan": {"source_video": {"file_path": "$DIR/clip.mp3"}}, "expected": false},
      {"name": "a folder named like a video", "plan": {"source_video": {"file_path": "$DIR/folder.mp4"}}, "expected": false},
      {"name": "a missing file", "plan": {"source_video": {"file_path": "$DIR/gone.mp4"}}, "expected": false},
      {"name": "a name whose only dot comes first", "plan": {"source_video": {"file_path": "$DIR/.mp4"}}, "expected": false},
      {"name": "a numeric file_path hides path", "plan": {"source_video": {"file_path": 5, "path": "$DIR/clip.webm"}}, "expected": false},
      {"name": "blank file_path", "plan": {"source_video": {"file_path": "  "}}, "expected": false},
      {"name": "not an object", "plan": {"source_video": "$DIR/clip.webm"}, "expected": false}
    ])T")) {
        SCOPED_TRACE(case_name(row));
        EXPECT_EQ(has_source_video_file(field(row, "plan")), field(row, "expected").as_bool());
    }
}

// The members are compared strictly, without trimming or lower-casing, and numbers must be
// integers: 0.0 is no valid start and 9000.0 no valid timeline length. The end may lie on or after
// the timeline's end, so with 9000 the values 9000 and 12000 pass and 8999 fails.
TEST_F(PlanReaders, HandwrittenARollRunsOnTheMasterAudioOverTheWholeTimeline) {
    // Each case changes the complete A-roll below with its "set" members; "plan_set" changes the plan.
    const auto good = parse_json(with_dir(R"T({"timeline_duration_ms": 9000, "a_roll_plan": {
        "kind": "handwrite", "track_role": "handwrite_a_roll", "clock": "master_audio", "continuous_clock": true,
        "file_path": "\"$DIR/noext\"", "target_start_ms": 0, "target_end_ms": 9000}})T", dir_));
    for (const auto& row : table(R"T([
      {"name": "complete", "set": {}, "expected": true},
      {"name": "ends after the timeline", "set": {"target_end_ms": 12000}, "expected": true},
      {"name": "path when file_path is absent", "set": {"path": "$DIR/noext"}, "drop": "file_path", "expected": true},
      {"name": "a file_path that is no text hides path", "set": {"file_path": 1, "path": "$DIR/noext"}, "expected": false},
      {"name": "ends before the timeline", "set": {"target_end_ms": 8999}, "expected": false},
      {"name": "start as a float", "set": {"target_start_ms": 0.0}, "expected": false},
      {"name": "start not 0", "set": {"target_start_ms": 1}, "expected": false},
      {"name": "kind with a capital", "set": {"kind": "Handwrite"}, "expected": false},
      {"name": "kind padded", "set": {"kind": " handwrite"}, "expected": false},
      {"name": "another clock", "set": {"clock": "video"}, "expected": false},
      {"name": "continuous_clock 1", "set": {"continuous_clock": 1}, "expected": false},
      {"name": "missing file", "set": {"file_path": "$DIR/gone"}, "expected": false},
      {"name": "a folder", "set": {"file_path": "$DIR/folder.mp4"}, "expected": false},
      {"name": "no timeline length", "plan_drop": "timeline_duration_ms", "set": {}, "expected": false},
      {"name": "a float timeline length", "plan_set": {"timeline_duration_ms": 9000.0}, "set": {}, "expected": false}
    ])T")) {
        SCOPED_TRACE(case_name(row));
        // A fresh copy for each row, so that what one row sets or drops does not reach the next.
        json::Object plan = good.as_object();
        auto& aroll = plan["a_roll_plan"].as_object();
        // The A-roll is changed before the plan, since aroll refers into plan and adding or
        // erasing plan members may move what it refers to. Within the A-roll, set comes before
        // drop, which lets a row add path and then take file_path away.
        for (const auto& [key, value] : field(row, "set").as_object()) aroll[key] = value;
        if (field(row, "drop").is_string()) aroll.erase(field(row, "drop").as_string());
        if (field(row, "plan_drop").is_string()) plan.erase(field(row, "plan_drop").as_string());
        if (field(row, "plan_set").is_object()) {
            for (const auto& [key, value] : field(row, "plan_set").as_object()) plan[key] = value;
        }
        EXPECT_EQ(has_continuous_handwrite_aroll(plan), field(row, "expected").as_bool());
    }
    // An A-roll that is no object gives a plain false. It stands outside the table because the
    // loop needs an object to apply its changes to.
    EXPECT_FALSE(has_continuous_handwrite_aroll(parse_json(R"({"a_roll_plan": "x"})")));
}

// Four kinds count as on camera: talking_head, human_video, mp4 and human. Segments with another
// kind, a kind that is no text, or ids that are not in a list add nothing, and inside a list empty
// and non-text ids are passed over, so " L1 ", "" and 3 give just L1.
TEST(TalkingHeadLineIds, LinesOfOnCameraSegments) {
    const auto table = parse_table(R"T([
      {"name": "kinds trimmed and lower-cased; ids trimmed",
       "plan": {"light_ip_plan": {"segments": [
          {"kind": "  TALKING_head ", "script_line_ids": [" L1 ", "", 3]},
          {"kind": "human_video", "script_line_ids": ["L2"]},
          {"kind": "mp4", "script_line_ids": ["L3"]},
          {"kind": "Human", "script_line_ids": ["L4"]},
          {"kind": "image", "script_line_ids": ["L5"]},
          {"kind": 1, "script_line_ids": ["L6"]},
          {"kind": "human", "script_line_ids": "L7"}]}},
       "expected": ["L1", "L2", "L3", "L4"]},
      {"name": "no segments", "plan": {"light_ip_plan": {"segments": {}}}, "expected": []},
      {"name": "no light IP plan", "plan": {"light_ip_plan": []}, "expected": []}
    ])T");
    for (const auto& row : table) {
        SCOPED_TRACE(case_name(row));
        json::Array got;
        for (const auto& id : talking_head_line_ids(field(row, "plan"))) got.emplace_back(id);
        EXPECT_JSON_EQ(got, field(row, "expected"));
    }
}

// The scope is trimmed but, unlike the segment kinds above, not lower-cased: " full_cover" with a
// tab behind it passes and "Full" does not.
TEST(MaterialPlanIsFullCover, TrimmedScopeComparedExactly) {
    const auto table = parse_table(R"T([
      {"name": "full", "plan": {"scope": "full"}, "expected": true},
      {"name": "full_cover padded", "plan": {"scope": " full_cover\t"}, "expected": true},
      {"name": "capital F", "plan": {"scope": "Full"}, "expected": false},
      {"name": "partial", "plan": {"scope": "partial"}, "expected": false},
      {"name": "not text", "plan": {"scope": true}, "expected": false},
      {"name": "absent", "plan": {}, "expected": false}
    ])T");
    for (const auto& row : table) {
        SCOPED_TRACE(case_name(row));
        EXPECT_EQ(material_plan_is_full_cover(field(row, "plan")), field(row, "expected").as_bool());
    }
}

TEST(EnsureLayoutTemplateIndexFile, FilledOnlyFromAnExistingIndex) {
    // Stands before the index path is asked for and lives to the end of the test, so that the path
    // and both rounds of calls see the same data root.
    tarvo::testing::TempDataRoot root;
    const fs::path index = layout_cover::layout_template_index_path();
    const std::string index_text = display_path(index);

    // This path names no existing file on purpose: a text that is not blank is kept as it is,
    // without a look at the disk.
    json::Object kept{{"layout_template_index_file", "/somewhere/missing.json"}};
    json::Object blank{{"layout_template_index_file", "  "}, {"scope", "full"}};
    json::Object wrong_type{{"layout_template_index_file", 5}};
    json::Object absent;
    // The first call comes while the index is not there yet, and the blank value has to stay. The
    // same object is passed again once the index is written, which shows that the file's presence
    // makes the difference.
    ensure_layout_template_index_file(blank);
    EXPECT_JSON_EQ(blank, (json::Object{{"layout_template_index_file", "  "}, {"scope", "full"}}));

    tarvo::testing::write_text_file(index, "{}");
    for (auto* plan : {&kept, &blank, &wrong_type, &absent}) ensure_layout_template_index_file(*plan);
    EXPECT_JSON_EQ(kept, (json::Object{{"layout_template_index_file", "/somewhere/missing.json"}}));
    EXPECT_JSON_EQ(blank, (json::Object{{"layout_template_index_file", index_text}, {"scope", "full"}}));
    // A value of the wrong type counts as missing and is replaced, just as an absent member is
    // added.
    EXPECT_JSON_EQ(wrong_type, (json::Object{{"layout_template_index_file", index_text}}));
    EXPECT_JSON_EQ(absent, (json::Object{{"layout_template_index_file", index_text}}));
}

}  // namespace
}  // namespace tarvo::generation
