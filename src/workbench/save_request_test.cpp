/*
 * Drives save_workbench_state from end to end: a test writes the stored files its case needs into
 * a temporary task, sends a JSON body, then compares the reply with the files found under edit/.
 * The fixture opens the task before a test body runs, as the save takes only opened tasks, and its
 * save() helper fills in the task's folder. Golden cases compare whole answers and file sets,
 * while the other tests pin revisions, refusals, pending markers, time units and saves running at
 * once. The write fault and the between-files hook live outside the fixture, so a test that sets
 * one in its own process clears it again before it ends.
 */
#include "workbench/save_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/fs.h"
#include "support/json_helpers.h"
#include "support/processes.h"
#include "support/source_dir.h"
#include "support/temp_data_root.h"
#include "support/tree_snapshot.h"
#include "workbench/registry.h"
#include "workbench/save_lock.h"

namespace tarvo::workbench {
namespace {

namespace fs = std::filesystem;
using testing::make_temp_dir;
using testing::write_text_file;

// The text must be valid JSON, because the parse result is dereferenced without a check. Use it
// for literals and strings built in the test; file content goes through read_json_file or
// parse_json.
json::Value j(std::string_view text) { return *json::parse(text); }

constexpr const char* kEditFiles[] = {"review_state.json", "cut_plan.json", "final_timeline.json",
                                      "final_copy.json",   "line_timeline.json", "review_log.json"};

// Taken from the source tree rather than the build output, so a run in update mode rewrites the
// checked-in cases themselves.
fs::path golden_dir() {
    return testing::source_dir() / "src" / "workbench" / "testdata" / "save";
}

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// replaced again: "a" to "aa" turns "aba" into "aabaa" and ends. The pattern must not be empty,
// since an empty one matches at every position and the loop would not finish.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

// The save time is the clock's; everything else is the request's.
void zero_save_times(json::Value& v) {
    // Walks the whole document because an updated_at may sit at any depth. Only integer values are
    // zeroed; a save time written as a string or a fraction stays as it is and shows up as a
    // difference from the golden file.
    if (v.is_array()) {
        for (auto& e : v.as_array()) zero_save_times(e);
    } else if (v.is_object()) {
        for (auto& m : v.as_object()) {
            if (m.key() == "updated_at" && (m.value().is_uint64() || m.value().is_int64())) m.value() = 0;
            else zero_save_times(m.value());
        }
    }
}

// Gives each test its own task folder, index and data root, so no stored review carries over from
// one test to the next. Tests change the stored state by writing files below the task and read
// results back through edit().
class Save : public ::testing::Test {
protected:
    // Members are built in the order they are declared, so the temporary data root stands before
    // the index path below is asked for, and it is torn down after the paths are gone. Keep it
    // first.
    testing::TempDataRoot root;
    fs::path index = workbench_task_index_path();
    fs::path task = make_temp_dir("save") / "interview";

    // The folder has to exist before it is registered; the edit/ and output/ folders are left to
    // the tests, as whether output/ exists decides where a pending marker is put.
    void SetUp() override {
        fs::create_directories(task);
        register_task(task);
    }
    // The workbench saves only into a task the agent opened.
    void register_task(const fs::path& dir) {
        json::Object open{{"task_dir", dir.string()}};
        // A failed ASSERT leaves only this helper, not the test that called it. The test then goes
        // on with an unregistered task, so look at this failure first when later checks fail too.
        ASSERT_EQ(open_workbench_task(json::write_compact(open), "http://127.0.0.1:17651/", index).status, 200);
    }

    // Works on a copy, so one body can be saved several times. A body that carries a task_id is
    // sent without the folder; otherwise task_dir is set, replacing one the body already had.
    // Tests that need malformed text or a missing task call save_workbench_state directly.
    WorkbenchReply save(const json::Value& body) {
        json::Value b = body;
        if (b.is_object() && !b.as_object().contains("task_id")) b.as_object()["task_dir"] = task.string();
        return save_workbench_state(json::write_compact(b), index);
    }
    // A file that cannot be read as JSON comes back as null instead of failing here, so the
    // comparison at the call site reports it.
    json::Value edit(const char* name) { return read_json_file(task / "edit" / name).value_or(nullptr); }

    // The six edit files of a one-line task, of which one of two saves
    // deleted word 1 and the other word 2, all come from the same save.
    void expect_files_of_one_save() {
        // The review state is the reference: its revision and deleted words are held against what
        // the other files say. Two saves that delete different words have different revisions, so
        // a file left from the other save breaks one of these equalities.
        const auto state = edit("review_state.json");
        const auto rev = state.at("timeline_revision");
        EXPECT_EQ(edit("cut_plan.json").at("timeline_revision"), rev);
        EXPECT_EQ(edit("line_timeline.json").at("timeline_revision"), rev);
        EXPECT_EQ(edit("review_log.json").at("final_deleted_word_indices"), state.at("deleted_word_indices"));
        EXPECT_EQ(edit("review_log.json").at("delete_ranges"), edit("cut_plan.json").at("delete_ranges"));
        EXPECT_EQ(edit("final_copy.json").at("lines").as_array().size(), 1u);
        const auto kept_text = edit("final_copy.json").at("text");
        // The expected text follows from the state's own deletion and not from which save came
        // last, as either may win. With word 1 deleted "二" remains, with word 2 deleted "一"
        // remains; one word is left either way, so the copy has one line.
        EXPECT_EQ(kept_text, json::Value(state.at("deleted_word_indices") == j("[1]") ? "二" : "一"));
        const auto clips = edit("final_timeline.json").at("clips").as_array();
        ASSERT_EQ(clips.size(), 1u);
        // The timeline file carries no revision check here, so it is tied to the cut plan by where
        // its single clip starts: the words cover 0 to 5 and 5 to 10, so the two possible saves
        // start their clips at different seconds.
        EXPECT_EQ(clips[0].at("source_start"), edit("cut_plan.json").at("keep_ranges").as_array()[0].at("source_start"));
    }
};

TEST_F(Save, GoldenAnswersAndFiles) {
    // With the variable set, the test writes the expected answers instead of checking them. The
    // changed case files then need reading by hand, as such a run passes whatever the save
    // returned.
    const bool update = std::getenv("TARVO_UPDATE_GOLDEN") != nullptr;
    std::size_t cases = 0;
    for (const auto& entry : list_dir_sorted(golden_dir())) {
        if (entry.path().extension() != ".json") continue;
        ++cases;
        SCOPED_TRACE(entry.path().filename().string());
        const fs::path dir = make_temp_dir("golden") / "task";
        auto text = read_file(entry.path());
        ASSERT_TRUE(text) << text.error();
        // The placeholder is filled in before parsing, so stored files, request and expected
        // answer all name the same fresh folder, and paths in the answer can be compared as plain
        // text.
        json::Value golden = testing::parse_json(replace_all(*text, "$TASK", dir.string()));
        for (const auto& [name, content] : golden.at("files").as_object()) {
            write_text_file(dir / std::string(name),
                            content.is_string() ? std::string(content.as_string()) : json::write_compact(content));
        }
        // A copy, so the task_dir added below does not end up in the case file when update mode
        // writes golden back.
        json::Value request = golden.at("request");
        register_task(dir);
        request.as_object()["task_dir"] = dir.string();
        const auto reply = save_workbench_state(json::write_compact(request), index);
        json::Object actual;
        json::Value answer = reply.body;
        // The review's revision follows the saved bytes, save time and all.
        if (reply.status == 200) {
            EXPECT_EQ(answer.at("review_revision"), json::Value(review_state_revision(dir)));
            answer.as_object().erase("review_revision");
        }
        zero_save_times(answer);
        actual["answer"] = answer;
        actual["status"] = reply.status;
        for (const char* name : kEditFiles) {
            // A file the save did not write is recorded as null, so a golden case can also state
            // that a refused request leaves a file absent.
            json::Value file = read_json_file(dir / "edit" / name).value_or(nullptr);
            zero_save_times(file);
            actual[std::string("edit/") + name] = file;
        }
        if (update) {
            golden.as_object()["expected"] = actual;
            // Turns this run's folder back into the placeholder, the reverse of the replacement
            // made on reading. Without it the case would name a temporary folder that differs on
            // the next run.
            const std::string out = replace_all(json::write_pretty(golden), dir.string(), "$TASK") + "\n";
            ASSERT_TRUE(write_file_atomic(entry.path(), out));
            continue;
        }
        const auto& expected = golden.at("expected").as_object();
        for (const auto& m : expected) {
            // Compared as pretty text so a mismatch prints readable JSON with the name of the part
            // that differs, rather than two long single-line values.
            EXPECT_EQ(json::write_pretty(actual.at(m.key())), json::write_pretty(m.value())) << m.key();
        }
        // The loop visits only the keys the case expects. The count catches a part that was
        // produced but is not named in the case: the answer, the status and six files make eight.
        EXPECT_EQ(actual.size(), expected.size());
    }
    // Keeps the test from passing with nothing checked when the folder of cases is empty or cannot
    // be found.
    EXPECT_GE(cases, 3u);
}

// The answer goes on the wire as the text the save wrote with it: the line
// timeline's entries as the revision wrote them, the rest as the writer
// writes the body. The files are written the same way from their parts.
TEST_F(Save, TheAnswersTextAndTheFilesAreTheirDocumentsWritten) {
    write_text_file(task / "edit/review_state.json", R"({"review_lines": [
        {"line_id": "a", "words": [{"idx": 1, "text": "一", "start": 0, "end": 1}, {"idx": 2, "text": "二", "start": 1, "end": 2}]}],
        "time_unit": "seconds"})");
    // The bodies are saved one after another into the same task. They cover an empty list, a
    // request with quotes and a line feed to escape plus every kind of deletion and an override,
    // and a split that goes through the structure edit path.
    const char* bodies[] = {
        R"({"review_lines": []})",
        R"({"review_lines": [
            {"line_id": "a", "text": "\"引号\"\n", "words": [{"idx": 1, "text": "一", "start": 0, "end": 1.25},
                                                   {"idx": 2, "text": "二", "start": 1.25, "end": 2}]},
            {"line_id": "b", "words": [{"idx": 3, "text": "三", "start": 3, "end": 4}, {"idx": 4, "text": "四", "start": 4, "end": 5.5}]},
            {"line_id": "c", "start": 6, "end": 7, "text": "整句", "text_authority": "literal"}],
          "deleted_word_indices": [2], "deleted_line_ids": ["c"], "word_text_overrides": {"3": "叁"},
          "manual_time_ranges": [{"start": 4.2, "end": 4.4}], "computed_delete_ranges": [{"start": 2, "end": 3, "reason": "静音"}]})",
        R"({"review_lines": [
            {"line_id": "a", "words": [{"idx": 1, "text": "一", "start": 0, "end": 1}, {"idx": 2, "text": "二", "start": 1, "end": 2}]},
            {"line_id": "b", "words": [{"idx": 3, "text": "三", "start": 3, "end": 4}, {"idx": 4, "text": "四", "start": 4, "end": 5.5}]}],
          "line_edit_purpose": "material_matching", "line_edit_operations": [
            {"type": "split_before_word_idx", "word_idx": 4, "material_edit_intent": "single_material_duration",
             "planned_material_segments": ["m"]}]})",
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        const auto reply = save(j(body));
        ASSERT_EQ(reply.status, 200) << json::write_compact(reply.body);
        ASSERT_TRUE(reply.text);
        // Two ways of writing one document must agree to the byte, key order and number format
        // included. A change to the writer or to the hand-assembled line timeline entries that
        // misses the other side fails here.
        EXPECT_EQ(*reply.text, json::write_compact(json::Value(reply.body)));
        EXPECT_EQ(reply.body.at("line_timeline"), edit("line_timeline.json"));
        // Each file is the writer's text of what it holds, also where a part
        // of it was written apart.
        for (const char* name : kEditFiles) {
            EXPECT_EQ(read_file(task / "edit" / name).value_or(""), json_file_text(edit(name))) << name;
        }
    }
}

TEST_F(Save, FilesArePrettyWithAFinalLineFeedAndShareOneSaveTime) {
    write_text_file(task / "speech/segments.json", R"({"segments": [{"start": 0, "end": 2, "text": "好"}]})");
    const auto reply = save(j(R"({"review_lines": [{"text": "好", "start": 0, "end": 2}]})"));
    ASSERT_EQ(reply.status, 200) << json::write_compact(reply.body);
    const auto text = read_file(task / "edit/final_copy.json");
    ASSERT_TRUE(text);
    // Pins the two-space indent and line_count as the first key, which a comparison of parsed
    // values would not notice.
    EXPECT_TRUE(text->starts_with("{\n  \"line_count\": 1,\n")) << *text;
    EXPECT_TRUE(text->ends_with("}\n"));
    const auto saved_at = edit("review_state.json").at("updated_at");
    for (const char* name : {"cut_plan.json", "line_timeline.json", "review_log.json"}) {
        EXPECT_EQ(edit(name).at("updated_at"), saved_at) << name;
    }
    EXPECT_EQ(reply.body.at("line_timeline"), edit("line_timeline.json"));
    EXPECT_FALSE(fs::exists(task / std::string(kPendingMarkerName)));
    // Saving again without changes gives the same revisions.
    const auto again = save(j(R"({"review_lines": [{"text": "好", "start": 0, "end": 2}]})"));
    // The second save may carry a later updated_at, so equal revisions show that the save time is
    // no part of them. The review revision is different: it follows the bytes of
    // review_state.json, time included.
    EXPECT_EQ(again.body.at("timeline_revision"), reply.body.at("timeline_revision"));
    EXPECT_EQ(again.body.at("line_structure_revision"), reply.body.at("line_structure_revision"));
}

// The speech's end lengthens the media; a speech written anew between two
// saves (the same size) is read anew.
TEST_F(Save, TheSpeechIsReadAsItIsAtEverySave) {
    const auto body = j(R"({"review_lines": [{"text": "好", "start": 0, "end": 2}]})");
    // All three ends have two digits, so the file keeps its size and a cache keyed on size alone
    // would return the old speech. Going from 30 down to 20 also shows that the length is not the
    // longest one seen so far. The line ends at 2, so the total can come only from the speech.
    for (const char* end : {"10", "30", "20"}) {
        write_text_file(task / "speech/segments.json",
                        std::string(R"({"segments": [{"start": 0, "end": )") + end + R"(, "text": "好"}]})");
        const auto reply = save(body);
        ASSERT_EQ(reply.status, 200) << json::write_compact(reply.body);
        EXPECT_EQ(reply.body.at("total_keep_duration"), json::Value(std::stod(end))) << end;
    }
}

TEST_F(Save, RevisionsFollowWhatChanged) {
    const std::string lines =
        R"("review_lines": [{"line_id": "a", "start": 0, "end": 2, "words": [{"idx": 1, "text": "一", "start": 0, "end": 2}]},
                            {"line_id": "b", "start": 4, "end": 6, "words": [{"idx": 2, "text": "二", "start": 4, "end": 6}]}])";
    const auto first = save(j("{" + lines + R"(, "manual_time_ranges": [{"start": 2.5, "end": 3}]})"));
    // The range keeps its length of 0.5 and stays in the gap between the lines, so the kept
    // duration is the same as before. The timeline revision must change all the same, while the
    // line structure, which holds no manual ranges, keeps its own.
    const auto moved = save(j("{" + lines + R"(, "manual_time_ranges": [{"start": 3, "end": 3.5}]})"));
    // Only the corrected word is new against the save before it, and both revisions are expected
    // to change, so the text of a word counts as line structure and not just its place in time.
    const auto corrected = save(j("{" + lines + R"(, "manual_time_ranges": [{"start": 3, "end": 3.5}], "word_text_overrides": {"2": "贰"}})"));
    ASSERT_EQ(first.status, 200);
    EXPECT_NE(moved.body.at("timeline_revision"), first.body.at("timeline_revision"));
    EXPECT_EQ(moved.body.at("line_structure_revision"), first.body.at("line_structure_revision"));
    EXPECT_NE(corrected.body.at("timeline_revision"), moved.body.at("timeline_revision"));
    EXPECT_NE(corrected.body.at("line_structure_revision"), moved.body.at("line_structure_revision"));
}

// A page's save carries the review it was loaded on: one made after another
// save came in between is refused and changes nothing; a save without one
// (the agent's) goes through as before.
TEST_F(Save, ASaveOnAnOlderReviewIsRefusedAndChangesNothing) {
    const std::string lines =
        R"("review_lines": [{"line_id": "a", "start": 0, "end": 2, "words": [{"idx": 1, "text": "一", "start": 0, "end": 2}]}])";
    EXPECT_EQ(review_state_revision(task), "review-none");
    const auto first = save(j("{" + lines + R"(, "expected_review_revision": "review-none"})"));
    ASSERT_EQ(first.status, 200);
    const auto loaded = first.body.at("review_revision");
    EXPECT_EQ(loaded, json::Value(review_state_revision(task)));
    // Sends no expected revision, so it is accepted although the page loaded an earlier review,
    // and from here on the page's revision is out of date.
    const auto agent = save(j("{" + lines + R"(, "deleted_word_indices": [1]})"));
    ASSERT_EQ(agent.status, 200);
    const auto files = testing::snapshot_tree(task);
    // Both outdated forms must be refused: the revision of the first save, and the "review-none"
    // of a page opened before there was a review.
    for (const auto& stale : {loaded, json::Value("review-none")}) {
        json::Value body = j("{" + lines + "}");
        body.as_object()["expected_review_revision"] = stale;
        const auto refused = save(body);
        EXPECT_EQ(refused.status, 409);
        EXPECT_EQ(refused.body.at("error"), json::Value("review_revision_conflict"));
        EXPECT_EQ(refused.body.at("message"), json::Value(kReviewRevisionConflict));
        // The refusal names the revision now stored, which is the one the agent's save returned,
        // and not the outdated one that was sent.
        EXPECT_EQ(refused.body.at("review_revision"), agent.body.at("review_revision"));
    }
    // Taken over the whole task folder and not just edit/, so a pending marker left behind by a
    // refused save would show as well.
    EXPECT_EQ(testing::snapshot_tree(task), files);
    json::Value current = j("{" + lines + "}");
    current.as_object()["expected_review_revision"] = agent.body.at("review_revision");
    EXPECT_EQ(save(current).status, 200);
    // A revision that is not a string is a malformed request and gets 400, apart from the 409 of a
    // real conflict.
    EXPECT_EQ(save(j("{" + lines + R"(, "expected_review_revision": 7})")).status, 400);
}

TEST_F(Save, RefusalsLeaveEveryFileAsItWas) {
    // Not JSON on purpose: a save that got as far as the cut plan would replace this text, so
    // finding it intact afterwards shows that nothing was written there.
    write_text_file(task / "edit/cut_plan.json", "before");
    const std::string ops = R"("line_edit_operations": [{"type": "split_before_word_idx", "word_idx": 2,
        "material_edit_intent": "single_material_duration", "planned_material_segments": ["m"]}])";
    const std::string lines = R"("review_lines": [{"line_id": "a", "words": [{"idx": 1, "text": "一", "start": 0, "end": 1},
        {"idx": 2, "text": "二", "start": 1, "end": 2}]}])";
    // A null expected marks a body that does not parse. Its message ends with the parser's own
    // words, so just the fixed beginning is compared; the other cases compare the whole answer.
    struct Case {
        std::string body;
        std::uint16_t status;
        const char* expected;
    } cases[] = {
        {"", 400, nullptr},
        {"{} {}", 400, nullptr},
        {R"({"task_id": "nope"})", 404, R"({"error": "task_id_not_found", "ok": false, "task_id": "nope"})"},
        {"{}", 400, R"({"error": "missing_task_id", "ok": false})"},
        {"{\"task_dir\": \"$T\", " + ops + ", \"line_edit_purpose\": \"MATERIAL_MATCHING\"}", 400,
         R"({"error": "invalid_line_edit_purpose", "message": "Agent 字幕拆分/合并只允许用于素材匹配", "ok": false})"},
        {"{\"task_dir\": \"$T\", " + ops + ", \"line_edit_purpose\": \"material_matching\"}", 400,
         R"({"error": "missing_review_lines", "message": "当前任务没有可编辑的字级字幕行", "ok": false})"},
        {"{\"task_dir\": \"$T\", " + ops + ", " + lines + ", \"deleted_line_ids\": [\"a\"], \"line_edit_purpose\": \"material_matching\"}", 400,
         R"({"error": "line_edit_touches_deleted_line", "message": "自动拆分或合并不能修改已整句删除的字幕", "ok": false})"},
        {"{\"task_dir\": \"$T\", " + ops + ", " + lines + ", \"deleted_word_indices\": [2], \"line_edit_purpose\": \"material_matching\"}", 400,
         R"({"error": "line_edit_splits_before_deleted_word", "message": "不能在用户删除的字词前拆分：word_idx 2 已被用户删除，拆出的新一行会以剪掉的话开头，请改用一个保留的字词的 word_idx", "ok": false})"},
        {"{\"task_dir\": \"$T\", \"line_edit_operations\": [{\"type\": \"x\"}], " + lines + ", \"line_edit_purpose\": \"material_matching\"}", 400,
         R"({"error": "invalid_line_edit_operations", "message": "字幕结构调整必须说明素材匹配用途", "ok": false})"},
    };
    for (const auto& c : cases) {
        // Called without the save() helper, which would fill in task_dir and hide the missing
        // task, and which cannot send text that is not JSON.
        const auto reply = save_workbench_state(replace_all(c.body, "$T", task.string()), index);
        EXPECT_EQ(reply.status, c.status) << c.body;
        if (c.expected != nullptr) {
            EXPECT_EQ(json::Value(reply.body), j(c.expected)) << c.body;
        } else {
            EXPECT_EQ(reply.body.at("error"), json::Value("invalid_json"));
            EXPECT_TRUE(std::string_view(reply.body.at("message").as_string()).starts_with("解析保存请求失败："));
        }
    }
    EXPECT_EQ(read_file(task / "edit/cut_plan.json").value_or(""), "before");
    // The review state is the first file of a save, so its absence shows that none of the cases
    // reached the writing step.
    EXPECT_FALSE(fs::exists(task / "edit/review_state.json"));
}

TEST_F(Save, AFileThatCannotBeWrittenStopsTheSaveAndKeepsTheMarker) {
    write_text_file(task / "edit/final_copy.json", "old copy");
    fs::create_directories(task / "edit/cut_plan.json");  // a folder where the file goes
    fs::create_directories(task / "output");
    const auto reply = save(j(R"({"review_lines": [{"text": "好", "start": 0, "end": 2}]})"));
    EXPECT_EQ(reply.status, 500);
    // The error names the file that failed. The lines after it check the state in between: the
    // file before it is new, the ones after it are untouched or absent.
    EXPECT_EQ(reply.body.at("error"), json::Value("write_cut_plan_failed"));
    EXPECT_EQ(reply.body.at("ok"), json::Value(false));
    EXPECT_TRUE(reply.body.at("message").is_string());
    EXPECT_TRUE(edit("review_state.json").is_object());
    EXPECT_EQ(read_file(task / "edit/final_copy.json").value_or(""), "old copy");
    EXPECT_FALSE(fs::exists(task / "edit/review_log.json"));
    // The generator refuses the half-saved set until a save goes through.
    EXPECT_FALSE(check_workbench_save_complete(task / "output/video_template_analysis.json"));
    EXPECT_FALSE(check_workbench_save_complete(task / "video_template_analysis.json"));
    fs::remove(task / "edit/cut_plan.json");
    ASSERT_EQ(save(j(R"({"review_lines": [{"text": "好", "start": 0, "end": 2}]})")).status, 200);
    EXPECT_TRUE(check_workbench_save_complete(task / "output/video_template_analysis.json"));
    EXPECT_TRUE(check_workbench_save_complete(task / "video_template_analysis.json"));
}

// The markers are written beside the files: one that cannot be put in
// place stops the save before any file is replaced, and leaves no file of it.
TEST_F(Save, AMarkerThatCannotBeWrittenReplacesNoFile) {
    fs::create_directories(task / "output");
    ASSERT_EQ(save(j(R"({"review_lines": [{"text": "旧", "start": 0, "end": 2}]})")).status, 200);
    const auto files = testing::snapshot_tree(task / "edit");
    // Each folder's marker fails in turn, with the other one writable. The new body differs from
    // the stored review in text and end time, so an edit file replaced in spite of the failure
    // would change the snapshot.
    for (const fs::path& folder : {task / "output", task}) {
        tarvo::detail::set_atomic_write_fault(folder / std::string(kPendingMarkerName), AtomicWriteStep::commit, "磁盘已满");
        const auto reply = save(j(R"({"review_lines": [{"text": "新", "start": 0, "end": 3}]})"));
        // Cleared straight after the save and before the checks, so the fault cannot reach the
        // next round or another test.
        tarvo::detail::clear_atomic_write_fault();
        EXPECT_EQ(reply.status, 500) << folder;
        EXPECT_EQ(reply.body.at("error"), json::Value("mark_save_pending_failed"));
        EXPECT_NE(std::string_view(reply.body.at("message").as_string()).find("磁盘已满"), std::string_view::npos);
        EXPECT_EQ(testing::snapshot_tree(task / "edit"), files) << folder;
    }
}

// Media of 25 minutes whose page and words speak milliseconds: every file
// keeps the seconds the save computed.
TEST_F(Save, LongMediaKeepsItsCuts) {
    write_text_file(task / "output/video_template_plan.json", R"({"source_video": {"duration": 1500, "file_path": "/m/long.mp4"}})");
    // The request names no unit and mixes plain and _ms keys. A value of 10000 has to become 10
    // seconds, and the late line at 1200 seconds must not be divided again when it is written,
    // although it is above 1000.
    const auto reply = save(j(R"({
        "review_lines": [
          {"line_id": "early", "start": 10000, "end": 12000, "words": [{"idx": 1, "text": "早", "start": 10000, "end": 12000}]},
          {"line_id": "late", "start_ms": 1200000, "end_ms": 1210000,
           "words": [{"idx": 2, "text": "晚", "start": 1200000, "end": 1205000}, {"idx": 3, "text": "了", "start": 1205000, "end": 1210000}]}],
        "computed_delete_ranges": [{"start": 20000, "end": 1100000, "reason": "静音"}],
        "deleted_word_indices": [3]})"));
    ASSERT_EQ(reply.status, 200) << json::write_compact(reply.body);
    const auto cut = edit("cut_plan.json");
    // Word 3 is deleted in the request, yet the expected cut is the computed range alone, 1100 -
    // 20 = 1080 seconds. That leaves 1500 - 1080 = 420 to keep.
    EXPECT_EQ(cut.at("delete_ranges"), j(R"([{"duration": 1080.0, "end": 1100.0, "reason": "静音", "start": 20.0}])"));
    EXPECT_EQ(cut.at("keep_ranges"), j(R"([{"duration": 20.0, "source_end": 20.0, "source_start": 0.0},
                                          {"duration": 400.0, "source_end": 1500.0, "source_start": 1100.0}])"));
    EXPECT_EQ(cut.at("total_keep_duration"), json::Value(420.0));
    EXPECT_EQ(reply.body.at("total_keep_duration"), json::Value(420.0));
    EXPECT_EQ(edit("final_timeline.json").at("total_duration"), json::Value(420.0));
    const auto lines = edit("line_timeline.json").at("lines").as_array();
    ASSERT_EQ(lines.size(), 2u);
    // Written in seconds past 1000 s too, and the file says so.
    EXPECT_EQ(edit("line_timeline.json").at("time_unit"), json::Value("seconds"));
    EXPECT_EQ(lines[1].at("source_start"), json::Value(1200.0));
    // The deleted last word shortens the line from 1210 to 1205. Target times are source times
    // less the 1080 seconds cut before them: 1200 becomes 120 and 1205 becomes 125.
    EXPECT_EQ(lines[1].at("source_end"), json::Value(1205.0));
    EXPECT_EQ(lines[1].at("target_start"), json::Value(120.0));
    EXPECT_EQ(lines[1].at("target_end"), json::Value(125.0));
    EXPECT_EQ(lines[1].at("talking_segments").as_array()[0].at("source_start"), json::Value(1200.0));
    EXPECT_EQ(edit("final_copy.json").at("lines").as_array()[1].at("source_start"), json::Value(1200.0));
    EXPECT_EQ(edit("final_copy.json").at("text"), json::Value("早\n晚"));
}

// Two saves of one task at once: the lock orders them, so every file holds
// the one or the other, never a mix.
TEST_F(Save, TwoSavesAtOnceNeverMixTheirFiles) {
    std::atomic<int> in_between{0};
    // The pause widens the window in which the other thread could slip its files in. The hook is
    // shared by both threads and captures a local by reference, so it is set before the threads
    // start and cleared after the last join.
    detail::set_between_edit_files_hook([&](int) {
        ++in_between;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    const std::string lines = R"("review_lines": [{"line_id": "a", "start": 0, "end": 10, "words": [
        {"idx": 1, "text": "一", "start": 0, "end": 5}, {"idx": 2, "text": "二", "start": 5, "end": 10}]}])";
    const json::Value bodies[] = {j("{" + lines + R"(, "deleted_word_indices": [1]})"),
                                  j("{" + lines + R"(, "deleted_word_indices": [2]})")};
    for (int round = 0; round < 5; ++round) {
        std::thread other([&] { EXPECT_EQ(save(bodies[1]).status, 200); });
        EXPECT_EQ(save(bodies[0]).status, 200);
        other.join();
        expect_files_of_one_save();
    }
    detail::set_between_edit_files_hook({});
    // Six files have five gaps, so five rounds of two saves give 50 calls. A lower count would
    // mean that the hook was not reached and the rounds proved less than they seem to.
    EXPECT_EQ(in_between.load(), 5 * 2 * 5);
}

TEST_F(Save, TwoClientsSavingAtOnceNeverMixTheirFiles) {
    const std::string lines = R"("review_lines": [{"line_id": "a", "start": 0, "end": 10, "words": [
        {"idx": 1, "text": "一", "start": 0, "end": 5}, {"idx": 2, "text": "二", "start": 5, "end": 10}]}])";
    // Files in a folder made before the processes start serve as signals, since the two clients
    // share no memory.
    const fs::path flags = make_temp_dir("save-flags");
    // Waits (bounded) for a flag of the other client.
    const auto wait_for = [&](const char* flag, std::chrono::milliseconds bound) {
        // Bounded so that a client that fails or is kept out cannot hang the test; after the time
        // is up the caller simply goes on.
        const auto end = std::chrono::steady_clock::now() + bound;
        while (!fs::exists(flags / flag) && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    const auto outcomes = testing::run_in_processes(2, [&](int client) {
        const json::Value body = j("{" + lines + R"(, "deleted_word_indices": [)" + std::to_string(client + 1) + "]}");
        if (client == 0) {
            // After its first file, the first save gives the other client
            // time for a whole save: one it can make only if nothing keeps
            // it out while this one is half done.
            detail::set_between_edit_files_hook([&](int written) {
                if (written != 1) return;
                write_text_file(flags / "first-file", "");
                // With the lock in force the other client cannot finish, so this wait is expected
                // to run its full second. If the lock did not hold, client 1 would save all six
                // files here and client 0 would then overwrite the last five, leaving a mixed set.
                wait_for("other-done", std::chrono::seconds(1));
            });
            return save(body).status == 200 ? 0 : 1;
        }
        // Makes client 1 start only when client 0 is between its first and second file, which is
        // the moment the test is about.
        wait_for("first-file", std::chrono::seconds(20));
        const bool saved = save(body).status == 200;
        write_text_file(flags / "other-done", "");
        return saved ? 0 : 1;
    });
    ASSERT_EQ(testing::failed_children(outcomes), "");
    expect_files_of_one_save();
}

// A marker the preview's save left behind still guards its half-saved
// analysis files after a review save; one a failed review save left is
// cleared by the next review save.
TEST_F(Save, OnlyItsOwnMarkerIsCleared) {
    fs::create_directories(task / "output");
    write_text_file(task / "output" / std::string(kPendingMarkerName), "pending");
    // A folder in place of the last file lets the save fail as late as possible, after its marker
    // is up and the other files are written.
    fs::create_directories(task / "edit/review_log.json");
    EXPECT_EQ(save(j(R"({"review_lines": []})")).status, 500);
    EXPECT_TRUE(fs::exists(task / std::string(kPendingMarkerName)));
    fs::remove(task / "edit/review_log.json");
    EXPECT_EQ(save(j(R"({"review_lines": []})")).status, 200);
    EXPECT_FALSE(fs::exists(task / std::string(kPendingMarkerName)));
    // The old content is still there, so the marker was neither removed nor rewritten. Place alone
    // does not decide: after a failed review save, the next successful one also frees output/.
    EXPECT_EQ(read_file(task / "output" / std::string(kPendingMarkerName)).value_or(""), "pending");
}

// While a save is between its files the generator's view is blocked: the
// lock is held and the marker stands.
TEST_F(Save, TheMarkerStandsWhileFilesAreWritten) {
    // The marker is put into output/ only when that folder is there, so it is made first for the
    // hook to find one in both places.
    fs::create_directories(task / "output");
    std::vector<bool> seen;
    detail::set_between_edit_files_hook([&](int) {
        seen.push_back(fs::exists(task / "output" / std::string(kPendingMarkerName)) &&
                       fs::exists(task / std::string(kPendingMarkerName)));
    });
    EXPECT_EQ(save(j(R"({"review_lines": []})")).status, 200);
    detail::set_between_edit_files_hook({});
    // Checks two things at once: the hook ran in each of the five gaps, and both markers stood
    // each time.
    EXPECT_EQ(seen, std::vector<bool>(5, true));
    EXPECT_FALSE(fs::exists(task / "output" / std::string(kPendingMarkerName)));
}

TEST_F(Save, StructureEditsAreSavedAndCarriedToTheNextSave) {
    write_text_file(task / "edit/review_state.json", R"({"review_lines": [
        {"line_id": "a", "words": [{"idx": 1, "text": "一", "start": 0, "end": 1}, {"idx": 2, "text": "二", "start": 1, "end": 2}]},
        {"line_id": "b", "words": [{"idx": 3, "text": "三", "start": 3, "end": 4}]}],
        "deleted_line_ids": ["b"], "cut_options": {"merge_gap": 0.5}})");
    const auto reply = save(j(R"({"line_edit_purpose": "material_matching", "line_edit_operations": [
        {"type": "split_before_word_idx", "word_idx": 2, "material_edit_intent": "single_material_duration",
         "planned_material_segments": ["m"]}]})"));
    ASSERT_EQ(reply.status, 200) << json::write_compact(reply.body);
    EXPECT_EQ(reply.body.at("line_edit_operation_count"), json::Value(1));
    const auto state = edit("review_state.json");
    EXPECT_EQ(state.at("review_lines_user_edited"), json::Value(true));
    EXPECT_EQ(state.at("last_line_edit_purpose"), json::Value("material_matching"));
    EXPECT_EQ(state.at("deleted_line_ids"), j(R"(["b"])"));
    EXPECT_EQ(state.at("cut_options"), j(R"({"merge_gap": 0.5})"));
    EXPECT_EQ(state.at("review_lines").as_array().size(), 3u);
    // Splitting before word 2 leaves word 1 in line a and gives the new line an id made from the
    // old id and the word index. With the deleted line b that makes three stored lines, of which
    // two reach the final copy.
    EXPECT_EQ(state.at("review_lines").as_array()[1].at("line_id"), json::Value("a_split_2"));
    EXPECT_EQ(edit("final_copy.json").at("text"), json::Value("一\n二"));
    EXPECT_EQ(edit("cut_plan.json").at("delete_ranges"), j(R"([{"duration": 1.0, "end": 4.0, "reason": "整句删除", "start": 3.0}])"));
    // A later plain save keeps the stored operations and purpose.
    const auto later = save(j(R"({"review_lines": [], "line_edit_operations": []})"));
    ASSERT_EQ(later.status, 200);
    EXPECT_EQ(edit("review_state.json").at("last_line_edit_operations"), state.at("last_line_edit_operations"));
    EXPECT_EQ(edit("review_log.json").at("last_line_edit_purpose"), json::Value("material_matching"));
    // The structure edit above kept the stored options as they were, with one key; the plain save
    // writes the full set of six.
    EXPECT_EQ(edit("review_state.json").at("cut_options").as_object().size(), 6u);
}

// An agent's save takes the lines it lacks from the stored review, whose
// times are read in the unit it names, or from their `_ms` twins.
TEST_F(Save, AStructureEditReadsTheStoredTimesInTheirUnit) {
    const std::string stored[] = {
        R"({"time_unit": "milliseconds", "deleted_line_ids": ["b"], "review_lines": [
            {"line_id": "a", "words": [{"idx": 1, "text": "一", "start": 0, "end": 1000}, {"idx": 2, "text": "二", "start": 1000, "end": 2000}]},
            {"line_id": "b", "words": [{"idx": 3, "text": "三", "start": 3000, "end": 4000}]}]})",
        R"({"deleted_line_ids": ["b"], "review_lines": [
            {"line_id": "a", "words": [{"idx": 1, "text": "一", "start_ms": 0, "end_ms": 1000}, {"idx": 2, "text": "二", "start_ms": 1000, "end_ms": 2000}]},
            {"line_id": "b", "words": [{"idx": 3, "text": "三", "start_ms": 3000, "end_ms": 4000}]}], "time_unit": "seconds"})",
    };
    // Each round overwrites the stored review, which also undoes the split of the round before, so
    // both start from two unsplit lines. The second state says seconds but has just _ms keys, and
    // 3000 must still be read as 3.0.
    for (const std::string& state : stored) {
        write_text_file(task / "edit/review_state.json", state);
        const auto reply = save(j(R"({"line_edit_purpose": "material_matching", "line_edit_operations": [
            {"type": "split_before_word_idx", "word_idx": 2, "material_edit_intent": "single_material_duration",
             "planned_material_segments": ["m"]}]})"));
        ASSERT_EQ(reply.status, 200) << json::write_compact(reply.body);
        EXPECT_EQ(edit("cut_plan.json").at("delete_ranges"), j(R"([{"duration": 1.0, "end": 4.0, "reason": "整句删除", "start": 3.0}])"))
            << state;
        const auto lines = edit("line_timeline.json").at("lines").as_array();
        ASSERT_EQ(lines.size(), 2u) << state;
        EXPECT_EQ(lines[1].at("source_start"), json::Value(1.0)) << state;
        EXPECT_EQ(lines[1].at("source_end"), json::Value(2.0)) << state;
    }
}

TEST_F(Save, AnAgentsStructureEditKeepsEveryCutTheUserSaved) {
    // The user deleted a word, a line and marked a range, and saved.
    write_text_file(task / "edit/review_state.json", R"({"review_lines": [
        {"line_id": "a", "words": [{"idx": 1, "text": "一", "start": 0, "end": 1}, {"idx": 2, "text": "嗯", "start": 1, "end": 2},
                                   {"idx": 3, "text": "二", "start": 2, "end": 3}]},
        {"line_id": "b", "words": [{"idx": 4, "text": "删", "start": 4, "end": 5}]},
        {"line_id": "c", "words": [{"idx": 5, "text": "三", "start": 6, "end": 7}, {"idx": 6, "text": "四", "start": 7, "end": 8}]}],
        "deleted_line_ids": ["b"], "deleted_word_indices": [2], "manual_time_ranges": [{"start": 8.5, "end": 9}],
        "word_text_overrides": {"3": "贰"}, "time_unit": "seconds"})");
    // The request carries no deletions, ranges or overrides, so whatever cuts come out must have
    // been read from the stored review.
    const auto reply = save(j(R"({"line_edit_purpose": "material_matching", "line_edit_operations": [
        {"type": "split_before_word_idx", "word_idx": 6, "material_edit_intent": "single_material_duration",
         "planned_material_segments": ["m"]}]})"));
    ASSERT_EQ(reply.status, 200) << json::write_compact(reply.body);
    // Each kind of cut keeps its own reason, in order of time: word 2 at 1 to 2, line b at 4 to 5,
    // the marked range at 8.5 to 9. The silent gaps at 3 to 4 and 5 to 6 are not cut, as no one
    // asked for them.
    EXPECT_EQ(edit("cut_plan.json").at("delete_ranges"), j(R"([
        {"duration": 1.0, "end": 2.0, "reason": "词级删除", "start": 1.0},
        {"duration": 1.0, "end": 5.0, "reason": "整句删除", "start": 4.0},
        {"duration": 0.5, "end": 9.0, "reason": "手动时间段", "start": 8.5}])"));
    // Shows the parts together: word 2 is gone, word 3 has its corrected text, line b is missing,
    // and line c is split before word 6 into two lines.
    EXPECT_EQ(edit("final_copy.json").at("text"), json::Value("一贰\n三\n四"));
    EXPECT_EQ(reply.body.at("delete_range_count"), json::Value(3));
}

}  // namespace
}  // namespace tarvo::workbench
