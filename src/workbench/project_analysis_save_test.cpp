/*
 * Runs saves against real files in temporary folders and checks the replies, the bytes on disk and
 * the names left behind. Most tests build a Project, send a body made by body_of through
 * save_project_analysis and compare the folder afterwards. Failures come from the process-wide
 * faults in detail, which a test must clear right after the save they are meant for, or later
 * saves fail too. The tests about simultaneous and killed saves run them in child processes and
 * set the hook there, so the parent's own saves are not held or killed.
 */
#include "workbench/project_analysis_save.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cerrno>
#include <chrono>
#include <thread>

#include "app/digest.h"
#include "app/fs.h"
#include "support/json_helpers.h"
#include "support/processes.h"
#include "support/temp_data_root.h"
#include "workbench/registry.h"
#include "workbench/save_lock.h"

namespace tarvo::workbench {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::make_temp_dir;
using tarvo::testing::parse_json;
using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

// A fresh project holding only an analysis. dir must be declared before analysis, whose
// initializer uses it. The folder sits one level down, so a test can put files of its own in the
// parent without their showing up in names_in(dir).
struct Project {
    fs::path dir = make_temp_dir("vt-save") / "output";
    fs::path analysis = dir / "video_template_analysis.json";
    Project() { write_text_file(analysis, R"({"subtitles": []})"); }
    fs::path file(std::string_view name) const { return dir / std::string(name); }
};

// The path is escaped as a JSON string, but analysis_json and extra are pasted in as they are.
// extra must therefore begin with a comma, as in `, "expected_revision": null`.
std::string body_of(const fs::path& analysis, const std::string& analysis_json, const std::string& extra = "") {
    std::string out;
    json::write_string(out, analysis.string());
    return R"({"analysis_file": )" + out + R"(, "analysis": )" + analysis_json + extra + "}";
}

std::string revision_of(const fs::path& analysis) {
    auto r = project_analysis_revision(analysis);
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void. On
    // failure the empty string is returned and the caller goes on.
    EXPECT_TRUE(r) << r.error();
    return r.value_or("");
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory iteration has no set order. Sorting compares bytes, so names starting with a dot
    // come before those starting with a letter, and the expected lists are written in that order.
    std::sort(names.begin(), names.end());
    return names;
}

// Builds the byte stream by hand and hashes it, so a change to the names, their order, the state
// bytes or the length format shows up here. Such a change would make revisions already held by an
// open page stop matching.
TEST(ProjectAnalysisRevision, DigestsTheFourFilesInOrderWithAbsentOnesAsOneZeroByte) {
    Project p;
    write_text_file(p.analysis, "{}");
    write_text_file(p.file("material_plan.json"), "m");
    std::string stream = "video_template_analysis.json";
    stream += '\x01';
    // The length of "{}" is 2, written as eight bytes with the lowest first. The explicit count of
    // 8 is needed, since a string built from the literal alone would end at its first zero byte.
    stream += std::string("\x02\0\0\0\0\0\0\0", 8);
    stream += "{}";
    stream += "video_template_plan.json";
    stream += '\0';
    stream += "subtitle_plan.json";
    stream += '\0';
    stream += "material_plan.json";
    stream += '\x01';
    stream += std::string("\x01\0\0\0\0\0\0\0", 8);
    stream += "m";
    EXPECT_EQ(revision_of(p.analysis), sha256_hex(stream));

    // A folder where a file belongs cannot be read: the revision fails and names it.
    fs::create_directory(p.file("subtitle_plan.json"));
    auto failed = project_analysis_revision(p.analysis);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("读取项目保存版本失败：subtitle_plan.json：")) << failed.error();
}

TEST(ProjectAnalysisSave, WritesTheAnalysisAndItsPlansAndAnswersTheNewRevision) {
    Project p;
    // An existing file is what makes the save write the video template plan at all. Its old member
    // must be gone afterwards.
    write_text_file(p.file("video_template_plan.json"), R"({"old": true})");
    const std::string analysis = R"({
        "title": {"lines": [" 片头 ", "第二行"]},
        "subtitles": [{"text": " 你好 ", "lines": [], "style_level": "02"}, "loose"],
        "favorite_selection": {"selected_for_03": {"preset_id": "p1"}},
        "line_timeline_file": "top-level is not the plan's",
        "generation_plan": {"draft_name": "d", "line_timeline_file": "edit/line_timeline.json",
                            "material_plan": {"items": [{"id": 1}], "note": "kept"}},
        "material_plan": {"items": "ignored"}})";
    const auto reply = save_project_analysis(body_of(p.analysis, analysis));
    ASSERT_EQ(reply.status, 200) << json::write_compact(reply.body);
    // The revision in the reply is computed after the renames and under the lock, so digesting the
    // folder again must give the same value.
    EXPECT_EQ(reply.body.at("revision"), json::Value(revision_of(p.analysis)));
    EXPECT_EQ(reply.body.at("subtitle_plan_file"), json::Value(p.file("subtitle_plan.json").string()));
    EXPECT_EQ(reply.body.at("material_plan_file"), json::Value(p.file("material_plan.json").string()));

    const std::string saved_text = read_text_file(p.analysis);
    EXPECT_TRUE(saved_text.ends_with("}\n"));
    EXPECT_NE(saved_text.find("\"片头第二行\""), std::string::npos) << "non-ASCII as it is";
    const auto saved = parse_json(saved_text);
    // Text is trimmed and empty lines are filled from it. line_chars counts characters, not bytes:
    // 你好 is 2, though it takes six bytes in UTF-8. The loose string, which is not an object,
    // passes through unchanged.
    const auto cleaned_subtitles = parse_json(R"([{"line_chars": [2], "lines": ["你好"], "style_level": "02", "text": "你好"}, "loose"])");
    EXPECT_EQ(saved.at("subtitles"), cleaned_subtitles);
    EXPECT_EQ(saved.at("generation_plan").at("subtitles"), cleaned_subtitles);
    // The two title lines, the first with spaces around it, are trimmed and joined, and the result
    // lands in the generation plan although the title was posted at the top level.
    EXPECT_EQ(saved.at("generation_plan").at("title").at("text"), json::Value("片头第二行"));

    const auto plan = parse_json(read_text_file(p.file("video_template_plan.json")));
    EXPECT_FALSE(plan.as_object().contains("old")) << "a copy of the generation plan, not a merge";
    EXPECT_EQ(plan.at("subtitles"), cleaned_subtitles);
    // The material plan inside the generation plan wins over the top-level one, whose items is a
    // string.
    EXPECT_EQ(plan.at("material_plan"), parse_json(R"({"items": [{"id": 1}], "note": "kept"})"));

    const auto subtitle_plan = parse_json(read_text_file(p.file("subtitle_plan.json")));
    EXPECT_EQ(subtitle_plan.at("kind"), json::Value("subtitle_plan"));
    EXPECT_EQ(subtitle_plan.at("source"), json::Value("video_template_analysis"));
    EXPECT_EQ(subtitle_plan.at("schema_version"), json::Value(1));
    // With a generation plan object present, its own line_timeline_file is taken and the top-level
    // one is not consulted.
    EXPECT_EQ(subtitle_plan.at("line_timeline_file"), json::Value("edit/line_timeline.json"));
    EXPECT_EQ(subtitle_plan.at("subtitle_strategy"), json::Value(nullptr));
    // Found at the top level, which is looked at before the generation plan. subtitle_strategy is
    // in neither place and so becomes null.
    EXPECT_EQ(subtitle_plan.at("favorite_selection"), parse_json(R"({"selected_for_03": {"preset_id": "p1"}})"));
    EXPECT_EQ(subtitle_plan.at("subtitles"), cleaned_subtitles);

    const auto material_plan = parse_json(read_text_file(p.file("material_plan.json")));
    EXPECT_EQ(material_plan.at("items"), parse_json(R"([{"id": 1}])"));
    EXPECT_EQ(material_plan.at("note"), json::Value("kept"));
    EXPECT_EQ(material_plan.at("kind"), json::Value("material_plan"));
    EXPECT_EQ(material_plan.at("updated_at"), subtitle_plan.at("updated_at"));
    // A lower bound in Unix seconds, which a missing or zero time would not reach.
    EXPECT_GT(material_plan.at("updated_at").to_number<std::uint64_t>(), 1'700'000'000u);

    // The lock file stays under its fixed name; no temporary file is left.
    EXPECT_EQ(names_in(p.dir), (std::vector<std::string>{".workbench-save.lock", "material_plan.json", "subtitle_plan.json",
                                                         "video_template_analysis.json", "video_template_plan.json"}));
}

// An array has no members to read, so the lookups find nothing. It covers the path where the
// analysis itself stands in for the generation plan.
TEST(ProjectAnalysisSave, ANonObjectAnalysisIsWrittenAsItIsAndThePlansGetDefaults) {
    Project p;
    const auto reply = save_project_analysis(body_of(p.analysis, "[1, 2]"));
    ASSERT_EQ(reply.status, 200) << json::write_compact(reply.body);
    EXPECT_EQ(read_text_file(p.analysis), "[\n  1,\n  2\n]\n");
    EXPECT_FALSE(fs::exists(p.file("video_template_plan.json"))) << "never created";
    const auto subtitle_plan = parse_json(read_text_file(p.file("subtitle_plan.json")));
    EXPECT_EQ(subtitle_plan.at("subtitles"), json::Value(json::Array()));
    for (const char* key : {"line_timeline_file", "subtitle_strategy", "favorite_selection"}) {
        EXPECT_EQ(subtitle_plan.at(key), json::Value(nullptr)) << key;
    }
    const auto material_plan = parse_json(read_text_file(p.file("material_plan.json")));
    // The five are items, kind, schema_version, source and updated_at: four set on each save, and
    // items filled in because it was absent.
    EXPECT_EQ(material_plan.as_object().size(), 5u);
    EXPECT_EQ(material_plan.at("items"), json::Value(json::Array()));
}

TEST(ProjectAnalysisSave, TheSecondSaveWithTheSameRevisionIsAConflictAndChangesNothing) {
    Project p;
    // Taken before the first save and sent with both. The first save changes the files, so the
    // same value no longer fits the second.
    const std::string loaded = revision_of(p.analysis);
    const std::string expected = R"(, "expected_revision": ")" + loaded + "\"";
    const auto first = save_project_analysis(body_of(p.analysis, R"({"n": 1})", expected));
    ASSERT_EQ(first.status, 200) << json::write_compact(first.body);
    const std::string after_first = read_text_file(p.analysis);

    const auto second = save_project_analysis(body_of(p.analysis, R"({"n": 2})", expected));
    EXPECT_EQ(second.status, 409);
    // Compares the whole body, so an extra member in the conflict reply would fail the test too.
    EXPECT_EQ(json::Value(second.body), parse_json(R"({"code": "ANALYSIS_SAVE_CONFLICT", "error": ")" +
                                                   std::string(kAnalysisSaveConflict) + R"(", "ok": false})"));
    EXPECT_EQ(read_text_file(p.analysis), after_first);

    // The revision the first save answered is the one for the next save; upper case never matches.
    std::string upper(first.body.at("revision").as_string());
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Revisions are compared as plain strings, so upper-case digits are refused. The refusal
    // writes nothing, which leaves the first save's revision valid for the third one below.
    EXPECT_EQ(save_project_analysis(body_of(p.analysis, "{}", R"(, "expected_revision": ")" + upper + "\"")).status, 409);
    const auto third = save_project_analysis(
        body_of(p.analysis, R"({"n": 3})", R"(, "expected_revision": )" + json::write_compact(first.body.at("revision"))));
    EXPECT_EQ(third.status, 200) << json::write_compact(third.body);
}

// One client takes the lock and dwells inside it; the other gets to its check only after the first
// has finished and finds a new revision. Without the lock both checks could pass during the 300
// ms, both replies would be 200 and refused would stay 0.
TEST(ProjectAnalysisSave, TwoClientsSavingOneRevisionAtOnceOneWinsTheOtherIsTold) {
    Project p;
    const std::string loaded = revision_of(p.analysis);
    // Kept outside the project folder. The children are separate processes and cannot hand a reply
    // back in memory, so each writes its status and body to a file named by its number.
    const fs::path answers = p.dir.parent_path() / "answers";
    fs::create_directories(answers);
    const auto outcomes = testing::run_in_processes(2, [&](int client) {
        // Each save dwells between its check and its writes, so the other
        // client's check falls in that time unless the lock keeps it out.
        detail::set_before_commit_hook([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
        const auto reply = save_project_analysis(
            body_of(p.analysis, R"({"client": )" + std::to_string(client) + "}",
                    R"(, "expected_revision": ")" + loaded + "\""));
        write_text_file(answers / std::to_string(client),
                        std::to_string(reply.status) + " " + json::write_compact(reply.body));
        return 0;
    });
    ASSERT_EQ(testing::failed_children(outcomes), "");
    int saved = -1;
    int refused = 0;
    for (int client = 0; client < 2; ++client) {
        const std::string answer = read_text_file(answers / std::to_string(client));
        if (answer.starts_with("200 ")) {
            saved = client;
        } else {
            ++refused;
            EXPECT_EQ(answer, "409 " + json::write_compact(parse_json(R"({"code": "ANALYSIS_SAVE_CONFLICT", "error": ")" +
                                                                      std::string(kAnalysisSaveConflict) +
                                                                      R"(", "ok": false})")));
        }
    }
    // Along with refused being 1, this means exactly one save won. Two refusals would leave saved
    // at -1.
    ASSERT_NE(saved, -1);
    EXPECT_EQ(refused, 1);
    // What stands is the winner's analysis, whole.
    EXPECT_EQ(parse_json(read_text_file(p.analysis)).at("client"), parse_json(std::to_string(saved)));
}

TEST(ProjectAnalysisSave, ASaveKilledPartWayLeavesThePreviousFilesAndStartUpClearsItsLeftovers) {
    tarvo::testing::TempDataRoot root;
    Project p;
    const std::string before = read_text_file(p.analysis);
    const fs::path index = workbench_task_index_path();
    // The task is opened first because recovery below is given only the index, not the folder.
    json::Object task;
    task["task_dir"] = p.dir.parent_path().string();
    ASSERT_EQ(open_workbench_task(json::write_compact(task), "http://127.0.0.1:17651", index).status, 200);
    // A leftover of this very process is not a dead one's: it stays.
    const fs::path own = unique_sibling_path(p.file("material_plan.json"), "tmp");
    write_text_file(own, "mine");

    const auto outcomes = testing::run_in_processes(1, [&](int) {
        // SIGKILL runs no destructors, so the cleanup in write_project_analysis does not happen
        // and the temporary files stay. The hook comes before the marker, so the killed save
        // leaves none.
        detail::set_before_commit_hook([] { ::raise(SIGKILL); });
        (void)save_project_analysis(body_of(p.analysis, R"({"new": true})"));
        return 0;
    });
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].exit_code, -1) << "killed";
    std::size_t temporary = 0;
    // The save has three targets here, analysis, subtitle plan and material plan, since no video
    // template plan exists to be refreshed. Each has one temporary file, and the one written above
    // makes four.
    for (const auto& name : names_in(p.dir)) temporary += name.find(".tmp-") != std::string::npos ? 1 : 0;
    EXPECT_EQ(temporary, 4u) << "three of the killed save and our own";

    recover_workbench_task_folders(index);
    EXPECT_EQ(names_in(p.dir), (std::vector<std::string>{own.filename().string(), ".workbench-save.lock",
                                                         "video_template_analysis.json"}));
    EXPECT_EQ(read_text_file(p.analysis), before);
    // Passes because the save died before writing its marker and no target had been renamed yet.
    EXPECT_TRUE(check_workbench_save_complete(p.analysis));
}

// The fault sits on the last target. Renames 0 (analysis) and 1 (subtitle plan) succeed and rename
// 2 fails, so the rollback writes the old analysis back and unlinks the subtitle plan, which did
// not exist before.
TEST(ProjectAnalysisSave, ARenameFailureRestoresWhatWasReplacedAndLeavesNoTemporaryFile) {
    Project p;
    // The uneven spacing matters: parsing and writing the JSON again would change it, so the later
    // comparison passes only if the original bytes are put back.
    const std::string before = "{\"subtitles\":[],  \"keep\": \"these bytes\"}";
    write_text_file(p.analysis, before);
    // Not JSON on purpose. Previous files are kept as bytes and never parsed, so a damaged plan
    // does not stop a save or its rollback.
    write_text_file(p.file("material_plan.json"), "old material plan");
    detail::set_plan_rename_fault(p.file("material_plan.json"), EIO);
    const auto reply = save_project_analysis(body_of(p.analysis, R"({"new": true})"));
    detail::clear_plan_rename_fault();

    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body.at("error"),
              json::Value("写入分层计划失败：工作台保存失败，已恢复原文件：" + os_error_text(EIO)));
    EXPECT_EQ(read_text_file(p.analysis), before) << "byte for byte";
    EXPECT_EQ(read_text_file(p.file("material_plan.json")), "old material plan");
    EXPECT_EQ(names_in(p.dir),
              (std::vector<std::string>{".workbench-save.lock", "material_plan.json", "video_template_analysis.json"}))
        << "the new subtitle plan is gone, so is the marker and every temporary file";
}

TEST(ProjectAnalysisSave, AMarkerLeftByAnEarlierSaveStaysAfterARestoreAndGoesWithTheNextCompleteSave) {
    Project p;
    // Stands for an earlier save that died between its renames, which is what makes the
    // completeness check below refuse the folder.
    write_text_file(p.file(kPendingMarkerName), "pending");
    const auto blocked = check_workbench_save_complete(p.analysis);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), kSavePending);

    // The analysis has been replaced when this rename fails, and it is put back. The marker still
    // has to stay, because the files now restored are the ones it was warning about.
    detail::set_plan_rename_fault(p.file("subtitle_plan.json"), EIO);
    EXPECT_EQ(save_project_analysis(body_of(p.analysis, "{}")).status, 400);
    detail::clear_plan_rename_fault();
    EXPECT_TRUE(fs::exists(p.file(kPendingMarkerName)));

    // With the fault cleared, each target is renamed into place, which ends the doubt about the
    // folder, so this save removes the marker although it did not create it.
    EXPECT_EQ(save_project_analysis(body_of(p.analysis, "{}")).status, 200);
    EXPECT_FALSE(fs::exists(p.file(kPendingMarkerName)));
    EXPECT_TRUE(check_workbench_save_complete(p.analysis));
}

TEST(ProjectAnalysisSave, ALinkAtTheMarkerIsReplacedNeverWrittenThrough) {
    Project p;
    const fs::path outside = make_temp_dir("vt-outside") / "victim";
    write_text_file(outside, "keep me");
    write_text_file(p.file("material_plan.json"), "old material plan");
    // The link leads to an existing file outside the project, so a write that followed it would
    // change "keep me".
    fs::create_symlink(outside, p.file(kPendingMarkerName));
    // Also when a failed rename ends the save and the previous plans go back.
    detail::set_plan_rename_fault(p.file("material_plan.json"), EIO);
    // The save writes its marker in place of the link before the renames, then fails on the last
    // one. As something stood at the name beforehand, the marker stays and the next save starts
    // with it there.
    EXPECT_EQ(save_project_analysis(body_of(p.analysis, "{}")).status, 400);
    detail::clear_plan_rename_fault();
    EXPECT_EQ(read_text_file(outside), "keep me");
    EXPECT_EQ(read_text_file(p.file("material_plan.json")), "old material plan");

    EXPECT_EQ(save_project_analysis(body_of(p.analysis, "{}")).status, 200);
    EXPECT_EQ(read_text_file(outside), "keep me");
    EXPECT_TRUE(check_workbench_save_complete(p.analysis));
}

TEST(ProjectAnalysisSave, FailuresBeforeTheCommitLeaveTheFilesAndNoTemporaryFile) {
    Project p;
    const std::string before = read_text_file(p.analysis);
    // A folder where the subtitle plan belongs cannot be read as the previous content.
    fs::create_directory(p.file("subtitle_plan.json"));
    const auto unreadable = save_project_analysis(body_of(p.analysis, "{}"));
    EXPECT_EQ(unreadable.status, 400);
    EXPECT_TRUE(std::string(unreadable.body.at("error").as_string()).starts_with("写入分层计划失败：读取保存前文件失败："));
    fs::remove(p.file("subtitle_plan.json"));

    // The second temporary file cannot be written after the first one was.
    detail::set_plan_temp_write_fault(p.file("subtitle_plan.json"), ENOSPC);
    const auto blocked = save_project_analysis(body_of(p.analysis, "{}"));
    detail::clear_plan_temp_write_fault();
    EXPECT_EQ(blocked.status, 400);
    // The error comes straight from the temporary write, so it lacks the wording about restored
    // files that a failed rename adds.
    EXPECT_EQ(blocked.body.at("error"), json::Value("写入分层计划失败：" + os_error_text(ENOSPC)));
    EXPECT_EQ(read_text_file(p.analysis), before);
    // No marker either, since it is written only after the temporary files succeed.
    EXPECT_EQ(names_in(p.dir), (std::vector<std::string>{".workbench-save.lock", "video_template_analysis.json"}));
}

TEST(ProjectAnalysisSave, TheRequestIsCheckedBeforeAnythingIsWritten) {
    Project p;
    // Differs from the required name only in case. The file exists, so the refusal must come from
    // the name check and not from the search for the file.
    write_text_file(p.dir / "Video_Template_Analysis.json", "{}");
    // A folder with exactly the right name. It passes the name check and is then refused with 404,
    // because only a regular file counts as the analysis.
    fs::create_directories(p.dir / "sub" / "video_template_analysis.json");
    struct Case {
        std::string body;
        std::uint16_t status;
        std::string error;
    };
    // Listed in the order save_project_analysis makes its checks, each body passing those before
    // the one it is meant for. The padded path, with spaces in front and an ideographic space
    // behind, gets as far as the missing analysis, which shows that it was trimmed. The last three
    // send a revision that is there but unusable, unlike one left out.
    const std::vector<Case> cases = {
        {"not json", 400, "解析保存请求失败："},
        {"[1]", 400, "缺少 analysis_file。"},
        {R"({"analysis_file": 5, "analysis": {}})", 400, "缺少 analysis_file。"},
        {body_of(p.dir / "Video_Template_Analysis.json", "{}"), 400, "只能保存 video_template_analysis.json。"},
        {R"({"analysis_file": "", "analysis": {}})", 400, "只能保存 video_template_analysis.json。"},
        {body_of(p.dir / "sub" / "video_template_analysis.json", "{}"), 404, "分析文件不存在。"},
        {body_of(p.dir / "gone" / "video_template_analysis.json", "{}"), 404, "分析文件不存在。"},
        {R"({"analysis_file": )" + json::write_compact(json::Value("  " + p.analysis.string() + "\u3000")) + "}", 400, "缺少 analysis。"},
        {body_of(p.analysis, "{}", R"(, "expected_revision": null)"), 400, "保存版本无效，请刷新工作台后再保存。"},
        {body_of(p.analysis, "{}", R"(, "expected_revision": 5)"), 400, "保存版本无效，请刷新工作台后再保存。"},
        {body_of(p.analysis, "{}", R"(, "expected_revision": "")"), 400, "保存版本无效，请刷新工作台后再保存。"},
    };
    const std::string before = read_text_file(p.analysis);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto reply = save_project_analysis(c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_TRUE(std::string(reply.body.at("error").as_string()).starts_with(c.error)) << reply.body.at("error");
        EXPECT_EQ(reply.body.at("ok"), json::Value(false));
    }
    EXPECT_EQ(read_text_file(p.analysis), before);
    // A save that got as far as its renames would have created this file, so its absence covers
    // the cases above as a group.
    EXPECT_FALSE(fs::exists(p.file("subtitle_plan.json")));

    // An analysis of null is an analysis; surrounding white space of the path is removed.
    const auto saved = save_project_analysis(R"({"analysis": null, "analysis_file": )" +
                                                    json::write_compact(json::Value(" " + p.analysis.string() + " ")) + "}");
    EXPECT_EQ(saved.status, 200) << json::write_compact(saved.body);
    EXPECT_EQ(saved.body.at("analysis_file"), json::Value(p.analysis.string()));
    // null has no members, yet it counts as given because only the presence of the key is tested.
    // The file gets the bare value and the closing newline.
    EXPECT_EQ(read_text_file(p.analysis), "null\n");
}

}  // namespace
}  // namespace tarvo::workbench
