/*
 * Runs the preview and apply commands through the command harness on real files in a temporary
 * data root, and calls the naming and argument helpers directly. The fixture builds plan JSON from
 * text pieces, so tests can include wrong types, odd blanks and missing members. After a run,
 * tests compare the returned JSON with what is on disk, including hidden leftovers. The cutting
 * test needs working ffmpeg and ffprobe programs, while two others change PATH for the whole
 * process and put it back before asserting.
 */
#include "sucai/organise.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/process.h"
#include "sucai/fixtures_test.h"
#include "support/child_limit_override.h"
#include "support/temp_data_root.h"

namespace tarvo::sucai {
namespace {

namespace fs = std::filesystem;
using testing::read_text_file;
using testing::TempDataRoot;
using testing::write_text_file;

// Every name in the folder tree, hidden ones included.
std::vector<std::string> tree(const fs::path& root) {
    // Iterating a missing folder throws, so comparing a tree with an empty list also proves that
    // the folder exists. Sorting is needed because directory order is unspecified.
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

// Generates a small test pattern, so no sample video has to be stored. The ASSERT needs a void
// function and returns only from this helper: the calling test carries on after a failure.
void make_video(const fs::path& path, int seconds) {
    platform::ProcessRequest make;
    make.program = "ffmpeg";
    make.args = {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x64:rate=10:duration=" + std::to_string(seconds),
                 "-c:v", "mpeg4", path.string()};
    make.timeout = std::chrono::seconds(60);
    auto r = platform::run_process(make);
    ASSERT_TRUE(r && r->success()) << (r ? r->stderr_text : r.error());
}

// The csv=p=0 format prints the bare number, which atof can read. If the program cannot be run the
// result is -1, which fails the caller's lower bound as well.
double probe_duration(const fs::path& path) {
    platform::ProcessRequest probe;
    probe.program = "ffprobe";
    probe.args = {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path.string()};
    probe.timeout = std::chrono::seconds(60);
    auto r = platform::run_process(probe);
    EXPECT_TRUE(r && r->success());
    return r ? std::atof(r->stdout_text.c_str()) : -1;
}

// Gives each test its own work folder with two source files, and wraps the commands so that their
// failures read as Result errors.
class SucaiOrganise : public ::testing::Test {
protected:
    // out_ is deliberately not created, so tests can tell whether a command made it. a.mp4 holds
    // plain text, which is enough for copying but is no real video; notes has no extension, for
    // the numbering of bare names.
    void SetUp() override {
        dir_ = root_.data_root() / "work";
        out_ = dir_ / "out";
        fs::create_directories(dir_);
        write_text_file(dir_ / "a.mp4", "video bytes");
        write_text_file(dir_ / "notes", "text");
    }
    // A plan with these items, the output folder out_.
    fs::path plan(const std::string& items, const std::string& extra = "") {
        // The same file is rewritten on each call, so a plan must be applied before the next one
        // is built.
        const fs::path path = dir_ / "plan.json";
        // extra is pasted after output_dir and must bring its own leading comma. Empty items
        // leaves the member out altogether, which differs from "[]".
        write_text_file(path, R"({"purpose":"tarvo_sucai_organize_plan","output_dir":")" + out_.string() + "\"" + extra +
                                  (items.empty() ? "" : R"(,"items":)" + items) + "}");
        return path;
    }
    // action_json is raw JSON, quotes included, so a test can pass a number such as 7; empty text
    // omits the member. Paths are pasted without escaping and must hold no quotes or backslashes.
    // The blanks around m1 let tests see that the id is trimmed.
    std::string item(const std::string& action_json, const std::string& source, const std::string& target,
                     const std::string& more = "") {
        std::string out = "{";
        if (!action_json.empty()) out += R"("action":)" + action_json + ",";
        return out + R"("material_id":" m1 ","source_path":")" + source + R"(","target_path":")" + target + "\"" +
               more + "}";
    }
    Result<json::Value> apply(const fs::path& path) { return harness_result("apply_sucai_organize_plan", path); }
    Result<json::Value> harness_result(const std::string& command, const fs::path& path) {
        // The blanks around the path check that it is trimmed before the file is opened.
        auto out = harness_.invoke(command, json::Object{{"planPath", " " + path.string() + " "}});
        if (!out.ok) return fail(out.text);
        return out.value();
    }

    // Declared before harness_, so the data root is set up first and torn down last.
    TempDataRoot root_;
    fs::path dir_, out_;
    testing::CommandHarness harness_ = test::sucai_harness();
};

// Of 25 items, 22 are exact copies; "Copy", " clip" and the item without an action are listed but
// counted under no action. The paths /s and /t need not exist, since the preview only reads the
// plan.
TEST_F(SucaiOrganise, PreviewCountsExactActionsAndSamplesTwenty) {
    std::string items = "[";
    for (int i = 0; i < 22; ++i) items += item(R"("copy")", "/s", "/t") + ",";
    items += item(R"("Copy")", "/s", "/t") + "," + item(R"(" clip")", "/s", "/t") + "," + item("", "/s", "/t") + "]";
    auto preview = harness_result("preview_sucai_organize_plan", plan(items, R"(,"requires_client_confirmation":"no")"));
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ(preview->at("item_count").to_number<std::uint64_t>(), 25u);
    EXPECT_EQ(preview->at("copy_count").to_number<std::uint64_t>(), 22u);
    EXPECT_EQ(preview->at("clip_count").to_number<std::uint64_t>(), 0u);
    EXPECT_EQ(preview->at("skip_count").to_number<std::uint64_t>(), 0u);
    EXPECT_EQ(preview->at("sample_items").as_array().size(), 20u);
    // The plan says "no" as a string, which is not a boolean and so falls back to true.
    EXPECT_EQ(preview->at("requires_client_confirmation").as_bool(), true);
    EXPECT_EQ(preview->at("plan_path").as_string(), (dir_ / "plan.json").string());
    EXPECT_EQ(preview->at("output_dir").as_string(), out_.string());
    EXPECT_FALSE(fs::exists(out_)) << "the preview creates nothing";

    // Without an items member the preview succeeds with zero items.
    auto bare = harness_result("preview_sucai_organize_plan", plan(""));
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(bare->at("item_count").to_number<std::uint64_t>(), 0u);
    EXPECT_TRUE(bare->at("sample_items").as_array().empty());
    // The apply of the same plan creates the output folder, then refuses.
    EXPECT_EQ(apply(dir_ / "plan.json").error(), "整理计划 items 必须是数组。");
    EXPECT_TRUE(fs::is_directory(out_));
}

// Each bad text goes through both commands, since they share the loading step. Only the start of
// the message is compared, because parse errors carry further detail after it.
TEST_F(SucaiOrganise, PlanFilesThatAreNotPlansAreRefused) {
    const fs::path path = dir_ / "p.json";
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"purpose":"tarvo_sucai_organize_plan ","items":[]})", "不是有效的素材整理计划。"},
        {R"({"purpose":1})", "不是有效的素材整理计划。"},
        {R"([1])", "不是有效的素材整理计划。"},
        {"{", "解析整理计划失败："},
        {"\xff\xfe{}", "读取整理计划失败："},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        write_text_file(path, text);
        for (const char* command : {"preview_sucai_organize_plan", "apply_sucai_organize_plan"}) {
            auto r = harness_result(command, path);
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().starts_with(error)) << r.error();
        }
    }
    EXPECT_EQ(harness_result("preview_sucai_organize_plan", dir_ / "missing.json").error(), "整理计划文件不存在。");
    // A blank output_dir is trimmed to nothing and refused before a folder could be created.
    write_text_file(path, R"({"purpose":"tarvo_sucai_organize_plan","output_dir":"  ","items":[]})");
    EXPECT_EQ(apply(path).error(), "整理计划缺少 output_dir。");
    // A file where the output folder should be.
    write_text_file(out_, "x");
    // With a regular file at that path the directory cannot be made, and the system's own text
    // follows the prefix.
    auto blocked = apply(plan("[]"));
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("创建整理输出目录失败：")) << blocked.error();
}

// Seven items in one plan: the first, second, third and seventh are copied, the fourth has an
// unknown action, the fifth has no source and the sixth asks to be skipped. Results keep plan
// order within each list, so the indexes below depend on the order of the items.
TEST_F(SucaiOrganise, CopiesTakeFreeNamesAndOddItemsAreSkipped) {
    write_text_file(out_ / "cat" / "a.mp4", "old");
    write_text_file(out_ / "cat" / "a-1.mp4", "old 1");
    const std::string a = (dir_ / "a.mp4").string();
    // The fifth item also points outside the output folder; it is skipped rather than ending the
    // run because its missing source is noticed first.
    const std::string items = "[" + item(R"("copy")", a, (out_ / "cat" / "a.mp4").string()) + "," +
                              item(R"(" copy ")", (dir_ / "notes").string(), (out_ / "n" / "notes").string()) + "," +
                              item("", (dir_ / "notes").string(), (out_ / "n" / "notes").string()) + "," +
                              item(R"("Copy")", a, (out_ / "u" / "x.mp4").string()) + "," +
                              item(R"("copy")", (dir_ / "gone.mp4").string(), "/outside/x.mp4") + "," +
                              R"({"action":"skip","material_id":"m9","reason":" 重复 "},)" +
                              item("7", a, (out_ / "sub" / ".." / "b.mp4").string()) + "]";
    auto result = apply(plan(items));
    ASSERT_TRUE(result) << result.error();
    // a.mp4 and a-1.mp4 are both taken, so the copy gets number 2 and the old files keep their
    // contents.
    EXPECT_EQ(read_text_file(out_ / "cat" / "a-2.mp4"), "video bytes");
    EXPECT_EQ(read_text_file(out_ / "cat" / "a.mp4"), "old");
    EXPECT_EQ(read_text_file(out_ / "n" / "notes"), "text");
    // The second and third items want the same name; the later one is numbered at the very end, as
    // there is no extension.
    EXPECT_EQ(read_text_file(out_ / "n" / "notes-1"), "text");
    // Action 7 is not a string and so means copy, and "sub/.." is worked out before writing.
    EXPECT_EQ(read_text_file(out_ / "b.mp4"), "video bytes");
    EXPECT_TRUE(fs::is_directory(out_ / "u")) << "the folder of an unknown action is created all the same";
    EXPECT_TRUE(fs::is_empty(out_ / "u"));

    const auto& executed = result->at("executed").as_array();
    ASSERT_EQ(executed.size(), 4u);
    EXPECT_EQ(result->at("executed_count").to_number<std::uint64_t>(), 4u);
    EXPECT_EQ(executed[0].at("target_path").as_string(), (out_ / "cat" / "a-2.mp4").string());
    EXPECT_EQ(executed[0].at("material_id").as_string(), "m1");
    EXPECT_EQ(executed[0].at("source_path").as_string(), a);
    EXPECT_EQ(executed[1].at("action").as_string(), "copy");
    EXPECT_EQ(executed[3].at("target_path").as_string(), (out_ / "b.mp4").string());
    const auto& skipped = result->at("skipped").as_array();
    ASSERT_EQ(skipped.size(), 3u);
    EXPECT_EQ(skipped[0].at("warning").as_string(), "未知 action：Copy");
    EXPECT_EQ(skipped[1].at("warning").as_string(), "源文件不存在");
    EXPECT_EQ(skipped[2].at("reason").as_string(), "重复");
    EXPECT_EQ(skipped[2].at("material_id").as_string(), "m9");
    // A requested skip carries a reason, while items the run could not handle carry a warning.
    EXPECT_FALSE(skipped[2].as_object().contains("warning"));

    // A second run writes numbered siblings beside the first run's files.
    auto again = apply(plan("[" + item(R"("copy")", a, (out_ / "b.mp4").string()) + "]"));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->at("executed").as_array()[0].at("target_path").as_string(), (out_ / "b-1.mp4").string());
}

TEST_F(SucaiOrganise, ALongLegalNameIsWrittenAndTheRestOfThePlanRuns) {
    // 75 Chinese characters: 225 bytes, legal, and about 36 bytes short of
    // what a temporary name beside it needs in full.
    std::string stem;
    // Each character takes three bytes in UTF-8, and ".mp4" brings the name to 229, under the
    // usual limit of 255.
    for (int i = 0; i < 75; ++i) stem += "长";
    const std::string a = (dir_ / "a.mp4").string();
    const std::string items = "[" + item(R"("copy")", a, (out_ / (stem + ".mp4")).string()) + "," +
                              item(R"("copy")", a, (out_ / "after.mp4").string()) + "]";
    auto result = apply(plan(items));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_text_file(out_ / (stem + ".mp4")), "video bytes");
    EXPECT_EQ(read_text_file(out_ / "after.mp4"), "video bytes");
    EXPECT_EQ(result->at("executed").as_array().size(), 2u);
    // Listing the whole tree also shows that no partial file stayed behind.
    EXPECT_EQ(tree(out_), (std::vector<std::string>{"after.mp4", stem + ".mp4"}));
}

// The five targets are an empty one, the output folder itself, a path climbing out with "..", one
// leading out through a link, and a relative one.
TEST_F(SucaiOrganise, TargetsOutsideTheOutputFolderStopTheRun) {
    fs::create_directories(out_);
    fs::create_directories(dir_ / "elsewhere");
    fs::create_directory_symlink(dir_ / "elsewhere", out_ / "link");
    const std::string a = (dir_ / "a.mp4").string();
    for (const std::string& target : {std::string(), out_.string(), (out_ / ".." / "x.mp4").string(),
                                     (out_ / "link" / "x.mp4").string(), std::string("relative.mp4")}) {
        SCOPED_TRACE(target);
        // The good item comes first to show that it is written before the bad one stops the run.
        // Its files pile up over the rounds as first.mp4, first-1.mp4 and so on, up to
        // first-4.mp4.
        const std::string items = "[" + item(R"("copy")", a, (out_ / "first.mp4").string()) + "," +
                                  item(R"("copy")", a, target) + "]";
        auto r = apply(plan(items));
        ASSERT_FALSE(r);
        // The message repeats the target as the plan gave it, not the resolved path.
        EXPECT_EQ(r.error(), "目标路径不在整理输出目录中：" + target);
    }
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
    EXPECT_FALSE(fs::exists(dir_ / "x.mp4"));
    EXPECT_TRUE(fs::exists(out_ / "first.mp4")) << "what earlier items wrote stays";
}

TEST(SucaiClipArgs, TimesHaveThreeDecimals) {
    EXPECT_EQ(sucai_clip_ffmpeg_args(0, 2.25, "/in.mp4", "/out.mp4"),
              (std::vector<std::string>{"-y", "-ss", "0.000", "-to", "2.250", "-i", "/in.mp4", "-map", "0", "-c", "copy",
                                        "/out.mp4"}));
    // Index 4 is the end time; the excess of 0.0004 seconds is rounded away.
    EXPECT_EQ(sucai_clip_ffmpeg_args(1.5, 61.0004, "a", "b")[4], "61.000");
}

// Covers a cut that works, one FFmpeg rejects, and plans refused for their times before FFmpeg is
// started.
TEST_F(SucaiOrganise, ClipsAreCutWithFfmpegAndAFailedCutLeavesNothing) {
    make_video(dir_ / "long.mp4", 3);
    // Filler bytes under a video extension: the file exists, so the item is not skipped, but
    // FFmpeg cannot open it as a video.
    write_text_file(dir_ / "broken.mp4", std::string(4096, 'x'));
    const std::string good = (dir_ / "long.mp4").string();
    auto r = apply(plan("[" + item(R"("clip")", good, (out_ / "cuts" / "part.mp4").string(),
                                   R"(,"start_sec":0,"end_sec":1.5)") + "]"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->at("executed").as_array()[0].at("action").as_string(), "clip");
    const double seconds = probe_duration(out_ / "cuts" / "part.mp4");
    // The bounds around 1.5 seconds are wide because a stream copy cannot cut at arbitrary
    // instants.
    EXPECT_GT(seconds, 0.5);
    EXPECT_LT(seconds, 2.5);
    EXPECT_EQ(tree(out_), (std::vector<std::string>{"cuts", "cuts/part.mp4"}));

    auto broken = apply(plan("[" + item(R"("clip")", (dir_ / "broken.mp4").string(), (out_ / "bad" / "b.mp4").string(),
                                        R"(,"start_sec":0,"end_sec":1)") + "]"));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "FFmpeg 裁剪失败，请检查源视频编码或裁剪时间。");
    // The bad folder was made before the cut started, so an empty listing means the partial file
    // was removed.
    EXPECT_EQ(tree(out_ / "bad"), std::vector<std::string>{}) << "no half-written file, under any name";

    // Equal times, a start given as a string and a missing end. Each is refused with its own
    // message, and the start is checked before the end.
    const std::vector<std::pair<std::string, std::string>> refusals{
        {R"(,"start_sec":1,"end_sec":1)", "裁剪计划 end_sec 必须大于 start_sec。"},
        {R"(,"start_sec":"0","end_sec":1)", "裁剪计划缺少 start_sec。"},
        {R"(,"start_sec":0)", "裁剪计划缺少 end_sec。"},
    };
    for (const auto& [times, error] : refusals) {
        auto refused = apply(plan("[" + item(R"("clip")", good, (out_ / "c.mp4").string(), times) + "]"));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), error);
    }
    // A clip spelt with a blank is a clip, but no FFmpeg was looked up for it.
    auto unlooked = apply(plan("[" + item(R"(" clip")", good, (out_ / "c.mp4").string(), R"(,"start_sec":0,"end_sec":1)") + "]"));
    EXPECT_EQ(unlooked.error(), "没有检测到 FFmpeg。");
    EXPECT_FALSE(fs::exists(out_ / "c.mp4"));
}

// A hung ffmpeg first on PATH: the cut is given up at the (lowered) limit, the
// run says why and leaves no half file.
TEST_F(SucaiOrganise, AHungCutEndsTheRunAtItsLimitAndLeavesNothing) {
    const fs::path bin = testing::make_temp_dir("bin");
    write_text_file(bin / "ffmpeg", "#!/bin/sh\nsleep 600\n");
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    // Applies while this object is in scope, so other tests keep their normal limit.
    const testing::ScopedChildLimit limit(platform::ChildWork::media_cut, std::chrono::milliseconds(400));
    // Copied into a string because the pointer from getenv may become invalid once setenv changes
    // the variable.
    const std::string previous = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + previous).c_str(), 1);
    // The text file a.mp4 will do as a source, since the script does not read it. No assertion
    // stands before PATH is restored, so a failure cannot leave the changed value behind.
    auto r = apply(plan("[" + item(R"("clip")", (dir_ / "a.mp4").string(), (out_ / "hung" / "c.mp4").string(),
                                   R"(,"start_sec":0,"end_sec":1)") + "]"));
    ::setenv("PATH", previous.c_str(), 1);
    ASSERT_FALSE(r);
    // The message speaks in whole seconds, so 400 ms shows as 1.
    EXPECT_EQ(r.error(), "FFmpeg 裁剪超时：超过 1 秒未结束，已终止。");
    EXPECT_EQ(tree(out_ / "hung"), std::vector<std::string>{}) << "no half-written file, under any name";
}

TEST_F(SucaiOrganise, APlanWithAClipNeedsFfmpegBeforeAnyItemIsTouched) {
    const char* saved = std::getenv("PATH");
    const std::string previous = saved ? saved : "";
    // With PATH naming only an empty folder, no ffmpeg can be found there.
    const fs::path empty = testing::make_temp_dir("nopath");
    ::setenv("PATH", empty.c_str(), 1);
    // The copy stands first and could succeed by itself, so its absence below proves that the
    // lookup precedes all writing. The clip has no times, yet the missing program is what gets
    // reported.
    auto r = apply(plan("[" + item(R"("copy")", (dir_ / "a.mp4").string(), (out_ / "a.mp4").string()) + "," +
                        item(R"("clip")", (dir_ / "a.mp4").string(), (out_ / "b.mp4").string()) + "]"));
    ::setenv("PATH", previous.c_str(), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "整理计划包含视频裁剪，但没有检测到 FFmpeg。");
    EXPECT_FALSE(fs::exists(out_ / "a.mp4"));
}

// Calls the helper directly on a folder of its own, without a plan.
TEST(SucaiUniqueTarget, NumbersTheStemAndKeepsTheSuffix) {
    TempDataRoot root;
    const fs::path dir = testing::make_temp_dir("names");
    EXPECT_EQ(unique_target_path(dir / "new.mp4"), dir / "new.mp4");
    write_text_file(dir / ".hidden", "x");
    // A leading dot does not start a suffix, so the number goes at the end.
    EXPECT_EQ(unique_target_path(dir / ".hidden"), dir / ".hidden-1");
    write_text_file(dir / "a.b.mov", "x");
    // Only the part after the last dot counts as the suffix.
    EXPECT_EQ(unique_target_path(dir / "a.b.mov"), dir / "a.b-1.mov");
    write_text_file(dir / "full", "x");
    // Together with the bare name this fills all 1000 candidates, so the search has to give up.
    for (int n = 1; n <= 999; ++n) write_text_file(dir / ("full-" + std::to_string(n)), "x");
    EXPECT_EQ(unique_target_path(dir / "full"), std::nullopt) << "nothing existing is ever replaced";
}

}  // namespace
}  // namespace tarvo::sucai
