/*
 * Exercises the test bench end to end: fixture drafts are packed into ZIPs, ffmpeg makes small
 * media, and the test_template_zip command turns them into drafts whose reply, report and plan are
 * compared. A fixture object holds the data root, drafts folder and command harness for one test.
 * The clean-up test calls the bench function directly with a fake core, because it needs a core
 * that fails or kills its caller on demand. The plain tests at the end check material collection,
 * duration rules and missing-file lists without running a core.
 */
#include "template_test/test_bench.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/digest.h"
#include "app/fs.h"
#include "platform/process.h"
#include "support/fake_invoke.h"
#include "support/generation/fake_python_core.h"
#include "support/json_helpers.h"
#include "support/source_dir.h"
#include "support/temp_data_root.h"
#include "commands/template_test/commands.h"
#include "template_test/packing.h"
#include "template_test/test_inputs.h"
#include "template_import/template_import.h"

namespace tarvo::template_test {
namespace {

namespace fs = std::filesystem;
using testing::make_temp_dir;
using testing::write_text_file;

fs::path real_draft(const std::string& name) {
    return testing::real_drafts_dir() / name / "draft_content.json";
}

// Runs ffmpeg and fails the test with its error text. The ASSERT needs a void return type and
// leaves just this helper, so a test goes on after a failed call. The program lookup is
// dereferenced unchecked, which holds because SetUp skips the test when ffmpeg is not found.
void run_ffmpeg(const std::vector<std::string>& args) {
    platform::ProcessRequest request;
    request.program = *platform::find_executable("ffmpeg");
    request.args = {"-v", "error", "-y"};
    request.args.insert(request.args.end(), args.begin(), args.end());
    auto run = platform::run_process(request);
    ASSERT_TRUE(run && run->success()) << (run ? run->stderr_text : run.error());
}

// Fixture for the tests that need a data root and the command layer; googletest builds a new
// object for each test, so they share no state through it.
class TemplateBench : public ::testing::Test {
protected:
    void SetUp() override {
        if (!platform::find_executable("python3")) GTEST_SKIP() << "python3 is needed";
        if (!platform::find_executable("ffmpeg") || !platform::find_executable("ffprobe"))
            GTEST_SKIP() << "ffmpeg is needed";
        auto registry = std::make_shared<ipc::CommandRegistry>();
        register_template_test_commands(*registry);
        harness_ = std::make_unique<testing::CommandHarness>(registry);
        harness_->app().set_resource_dir(make_temp_dir("no-resources"));
        // The bench refuses a drafts folder that does not exist, so it is made here, before an
        // input names it.
        fs::create_directories(drafts_);
    }

    // A template ZIP made of a real draft, packed by the packing code itself.
    fs::path template_zip(const std::string& slug, const std::string& fixture) {
        const fs::path folder = make_temp_dir("tpl") / slug;
        fs::create_directories(folder / "preset_draft");
        fs::copy_file(real_draft(fixture), folder / "preset_draft" / "draft_content.json");
        // The upper-case extension makes these runs depend on a check of the ZIP suffix that
        // ignores case.
        const fs::path zip = folder.parent_path() / (slug + ".ZIP");
        // EXPECT and not ASSERT, since ASSERT returns without a value and this function has to
        // return a path.
        EXPECT_TRUE(write_folder_zip(folder, zip));
        return zip;
    }

    // Sends the input through the registered command under the key "input", so the reading of the
    // camelCase record is tested along with the run. The outcome carries either the reply or the
    // error text.
    testing::InvokeOutcome test(const json::Object& input) {
        json::Object args;
        args["input"] = input;
        return harness_->invoke("test_template_zip", args);
    }

    // Declared first, so it is built before the harness and destroyed after it: the data root
    // outlives the app that uses it.
    testing::TempDataRoot root_;
    std::unique_ptr<testing::CommandHarness> harness_;
    fs::path drafts_ = make_temp_dir("drafts") / "JianyingPro Drafts";
};

// A complete hot template run with two pictures for four photo slots, then the same run without
// material. The second half reuses the input of the first and compares both replies.
TEST_F(TemplateBench, AHotTemplateZipBecomesATestDraftWithAReport) {
    const fs::path zip = template_zip("photo_group", "jy590-photo-group-anim");
    const fs::path material = make_temp_dir("material");
    fs::create_directories(material / "sub");
    // Two files count as material: the upper-case extension and the subfolder must be accepted,
    // while notes.txt must be passed over. That gives the source_material_count of 2 below.
    run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x64", "-frames:v", "1", (material / "a.JPG").string()});
    run_ffmpeg({"-f", "lavfi", "-i", "color=c=blue:s=64x64", "-frames:v", "1", (material / "sub" / "b.png").string()});
    write_text_file(material / "notes.txt", "not material");

    json::Object input;
    // The blanks round the type and the double quotes round the path must come off before they are
    // checked, and the null mp4File must count as not given.
    input["templateType"] = " hot_template ";
    input["zipPath"] = "\"" + zip.string() + "\"";
    input["draftOutputDir"] = drafts_.string();
    input["materialDir"] = material.string();
    input["mp4File"] = nullptr;
    const auto outcome = test(input);
    ASSERT_TRUE(outcome.ok) << outcome.text;
    const json::Value reply = outcome.value();
    EXPECT_EQ(reply.at("ok"), true);
    EXPECT_EQ(reply.at("template_slug").as_string(), "photo_group");
    EXPECT_EQ(reply.at("message").as_string(), "测试草稿已生成，请打开剪映查看实际效果。");
    const auto& counts = reply.at("counts").as_object();
    EXPECT_EQ(counts.at("media_slot_count"), 4);
    EXPECT_EQ(counts.at("source_material_count"), 2);
    EXPECT_EQ(counts.at("material_reused"), true);
    EXPECT_EQ(json::write_compact(reply.at("checks")),
              R"([{"message":"zip 已解压。","name":"zip_valid","ok":true},)"
              R"({"message":"检测 preset_draft/draft_content.json。","name":"draft_content_found","ok":true},)"
              R"({"message":"Python core 已完成剪映草稿组装。","name":"core_generated","ok":true}])");

    // The draft is in the drafts folder; the report keeps the core's answer.
    const fs::path draft_dir = std::string(reply.at("draft_dir").as_string());
    EXPECT_EQ(draft_dir.parent_path(), drafts_);
    EXPECT_TRUE(fs::is_regular_file(draft_dir / "draft_content.json"));
    const fs::path report_file = std::string(reply.at("report_file").as_string());
    const auto report = *read_json_file(report_file);
    EXPECT_EQ(report.at("counts"), reply.at("counts"));
    EXPECT_EQ(report.at("checks"), reply.at("checks"));
    EXPECT_EQ(report.at("assembly_result").at("ok"), true);
    EXPECT_EQ(report.at("draft_output_dir").as_string(), drafts_.string());
    EXPECT_FALSE(reply.as_object().contains("assembly_result"));
    // The report's name comes from the input, the type and the test folder.
    const fs::path test_dir = std::string(reply.at("test_dir").as_string());
    EXPECT_EQ(test_dir.parent_path(), root_.data_root() / "template-tests" / "hot_template");
    // The digest is taken over the ZIP path without its quotes, the trimmed type and the name of
    // the test folder, joined by line feeds; its first 12 hex digits go into the file name.
    const std::string hash =
        sha256_hex(zip.string() + "\nhot_template\n" + test_dir.filename().string()).substr(0, 12);
    EXPECT_EQ(report_file, root_.data_root() / "template-tests" / "reports" / ("hot_template_photo_group_" + hash + ".json"));

    // Every slot got material, the two files in turn.
    const auto plan = *read_json_file(test_dir / "generation_plan.json");
    const auto& media = plan.at("media_replacements").as_array();
    ASSERT_EQ(media.size(), 4u);
    // Material is handed out by slot position modulo the file count: positions 0 and 2 get one
    // file, 1 and 3 the other. This holds whichever way the clock-seeded shuffle ordered the two,
    // so the test compares slots and names no file.
    EXPECT_EQ(media[0].at("file_path"), media[2].at("file_path"));
    EXPECT_NE(media[0].at("file_path"), media[1].at("file_path"));
    const auto config = *read_json_file(test_dir / "photo_group.template.json");
    EXPECT_TRUE(config.at("tool_dir").is_string());
    // Every photo slot got test material, so nothing was left to relink.
    EXPECT_EQ(counts.at("resource_missing_count"), 0);

    // Without material the slots keep the photo the draft names, which is not
    // on this machine: the core reports it, and the counts say so.
    input.erase("materialDir");
    const auto bare = test(input);
    ASSERT_TRUE(bare.ok) << bare.text;
    const json::Value bare_reply = bare.value();
    EXPECT_EQ(bare_reply.at("counts").at("source_material_count"), 0);
    EXPECT_EQ(bare_reply.at("counts").at("material_reused"), false);
    EXPECT_EQ(bare_reply.at("counts").at("resource_missing_count"), 4);
    const auto bare_report = *read_json_file(fs::path(std::string(bare_reply.at("report_file").as_string())));
    const auto& relinks = bare_report.at("assembly_result").at("resource_relinks").as_array();
    ASSERT_EQ(relinks.size(), 4u);
    for (const auto& r : relinks) EXPECT_EQ(r.at("status"), "missing_resource");
    // The reply names the missing file once, as the draft names it, with how often it does.
    const auto& named = bare_reply.at("missing_resources").as_array();
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named[0].as_string(), std::string(relinks[0].at("original_path").as_string()) + "（4 处引用）");
    // And so do the core's warnings, which a job answers.
    std::vector<std::string> missing_warnings;
    for (const auto& warning : bare_report.at("assembly_result").at("warnings").as_array()) {
        if (warning.as_string().starts_with("模板素材缺失：")) missing_warnings.emplace_back(warning.as_string());
    }
    EXPECT_EQ(missing_warnings, std::vector<std::string>{"模板素材缺失：" +
                                                         std::string(relinks[0].at("original_path").as_string()) +
                                                         "（4 处引用）"});
    EXPECT_EQ(reply.at("missing_resources").as_array().size(), 0u);
    // Both runs had the same ZIP and type, yet each gets its own test folder; as the folder name
    // goes into the digest, the report names differ too and the second report does not overwrite
    // the first.
    EXPECT_NE(bare_reply.at("test_dir"), reply.at("test_dir"));
    EXPECT_NE(bare_reply.at("report_file"), reply.at("report_file"));
}

// A template the library keeps (added with 添加模板) holds its draft in its
// copy; the bench tests it from the folder the library records.
TEST_F(TemplateBench, ATemplateOfTheLibraryIsTestedFromItsFolder) {
    const fs::path preset = make_temp_dir("store") / "Combination" / "荡秋千";
    fs::create_directories(preset / "preset_draft");
    fs::copy_file(real_draft("jy590-photo-group-anim"), preset / "preset_draft" / "draft_content.json");
    const template_import::ImportContext context{nullptr, template_import::default_import_neighbours()};
    const auto entries = template_import::import_local_templates_job(context, {preset.string()}, "hot", std::nullopt);
    ASSERT_TRUE(entries) << entries.error();
    // The import can succeed as a whole while a single entry fails, so both are asserted before
    // the entry's template record is read.
    ASSERT_TRUE(entries->at(0).ok) << entries->at(0).message;
    const std::string template_dir = entries->at(0).template_record->template_dir;

    json::Object input;
    input["templateType"] = "hot_template";
    input["zipPath"] = template_dir;
    input["draftOutputDir"] = drafts_.string();
    const auto outcome = test(input);
    ASSERT_TRUE(outcome.ok) << outcome.text;
    const json::Value reply = outcome.value();
    EXPECT_EQ(reply.at("ok"), true) << json::write_compact(reply);
    EXPECT_EQ(reply.at("template_slug").as_string(), "荡秋千");
    EXPECT_EQ(reply.at("counts").at("media_slot_count"), 4);
    EXPECT_TRUE(fs::is_regular_file(fs::path(std::string(reply.at("draft_dir").as_string())) / "draft_content.json"));
}

TEST_F(TemplateBench, AVideoTemplateIsTestedWithARealVideoAndItsSubtitles) {
    const fs::path zip = template_zip("subtitles", "helloint-subtitles-v0");
    const fs::path media = make_temp_dir("video");
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=108x192:rate=10", "-t", "4", "-pix_fmt", "yuv420p",
                (media / "clip.MP4").string()});
    // CRLF line ends and comma fractions. The last cue ends at 3.5 s, which is the figure the
    // timeline and the cut below must show.
    write_text_file(media / "clip.srt",
                    "1\r\n00:00:00,500 --> 00:00:01,800\r\n第一句测试字幕\r\n\r\n2\r\n00:00:02,000 --> 00:00:03,500\r\n第二句\r\n");
    json::Object input;
    input["templateType"] = "video_template";
    input["zipPath"] = zip.string();
    input["draftOutputDir"] = drafts_.string();
    // A missing material folder would stop a hot template, but a video template must run without
    // looking at it, and its material count stays 0.
    input["materialDir"] = "/nowhere/at/all";
    input["mp4File"] = " '" + (media / "clip.MP4").string() + "' ";
    input["srtFile"] = "\"" + (media / "clip.srt").string() + "\"";
    const auto outcome = test(input);
    ASSERT_TRUE(outcome.ok) << outcome.text;
    const json::Value reply = outcome.value();
    EXPECT_EQ(reply.at("ok"), true);
    EXPECT_EQ(reply.at("counts").at("source_material_count"), 0);
    EXPECT_EQ(reply.at("counts").at("material_reused"), false);
    const auto plan = *read_json_file(fs::path(std::string(reply.at("generation_plan_file").as_string())));
    EXPECT_EQ(plan.at("timeline_duration_ms"), 3500);
    // The plan keeps the video from 0 to the end of the last cue: 3500 ms becomes 3.5 s, though
    // the clip runs 4000 ms.
    EXPECT_EQ(json::write_compact(plan.at("cut_plan")), R"({"keep_ranges":[{"source_end":3.5,"source_start":0}]})");
    EXPECT_EQ(plan.at("source_video").at("duration_ms"), 4000);
    EXPECT_EQ(plan.at("source_srt").at("subtitle_count"), 2);
    EXPECT_EQ(plan.at("subtitles").as_array().size(), 2u);
    EXPECT_TRUE(fs::is_regular_file(fs::path(std::string(reply.at("draft_dir").as_string())) / "draft_content.json"));

    // The same video against subtitles that run longer than it.
    write_text_file(media / "long.srt", "1\n00:00:01,000 --> 00:00:15,000\n太长\n");
    input["srtFile"] = (media / "long.srt").string();
    const auto refused = test(input);
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "测试视频时长不足：视频约 4.0 秒，SRT 需要约 15.0 秒。");
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : list_dir_sorted(folder)) out.push_back(e.path().filename().string());
    return out;
}

// A run that fails takes its test folder with it; one killed part-way leaves
// it for the start-up clean-up; a finished one keeps it.
TEST_F(TemplateBench, FailedAndKilledRunsLeaveNoTestFolderBehind) {
    const fs::path zip = template_zip("photo_group", "jy590-photo-group-anim");
    const TemplateTestInput input{.template_type = "hot_template", .zip_path = zip.string(),
                                  .draft_output_dir = drafts_.string()};
    testing::FakePythonCore core;
    const fs::path tests = template_tests_dir() / "hot_template";

    // The failing core comes first, while the folder holds nothing else: a name listed afterwards
    // could come from the failed run alone.
    core.answer("", "boom", 1);
    ASSERT_FALSE(test_template_zip(&harness_->app(), input, core.location()));
    EXPECT_EQ(names_in(tests), std::vector<std::string>{});

    core.answer(R"({"ok":true})");
    const auto finished = test_template_zip(&harness_->app(), input, core.location());
    ASSERT_TRUE(finished) << finished.error();
    const fs::path kept(std::string(finished->at("test_dir").as_string()));

    // From here on the core kills the process that called it. The run therefore happens in a
    // forked child, so that the test process survives and can look at what the child left.
    core.kill_caller();
    const pid_t child = ::fork();
    // _exit ends the child without going on into the rest of the test. Reaching it gives a normal
    // exit, which the WIFSIGNALED check below turns into a failure.
    if (child == 0) {
        (void)test_template_zip(&harness_->app(), input, core.location());
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the run was not killed";
    // Two folders: the one of the finished run and the one the killed run could not remove.
    // Without this check the clean-up below could pass with nothing to clean.
    ASSERT_EQ(names_in(tests).size(), 2u);

    recover_template_test_leftovers();
    EXPECT_EQ(names_in(tests), std::vector<std::string>{kept.filename().string()});
    // Nothing of the run itself is left in the folder it keeps, nor beside the reports.
    for (const auto& name : names_in(kept)) EXPECT_FALSE(name.starts_with(".")) << name;
    for (const auto& name : names_in(template_test_reports_dir())) EXPECT_FALSE(name.starts_with(".")) << name;
}

// Each case must be refused with the exact message of its own error. The checks come before
// anything is written, which the last line confirms by finding no template-tests folder in the
// data root.
TEST_F(TemplateBench, InputsAreCheckedInOrder) {
    const fs::path dir = make_temp_dir("inputs");
    write_text_file(dir / "pack.7z", "x");
    write_text_file(dir / "noext", "x");
    fs::create_directories(dir / "folder");
    write_text_file(dir / " .zip", "x");
    write_text_file(dir / "ok" / "preset_draft" / "draft_content.json", "{}");
    const std::string ok_dir = (dir / "ok").string();
    const std::string drafts = drafts_.string();
    // An empty material or mp4 stands for a key left out of the input. As the table shows, single
    // quotes round the ZIP path are not taken off, and an mp4 of blanks and quotes counts as not
    // filled in.
    const struct {
        std::string type, zip, drafts, material, mp4, error;
    } cases[] = {
        {"HOT_TEMPLATE", ok_dir, drafts, "", "", "模板类型必须是 hot_template 或 video_template。"},
        {"", ok_dir, drafts, "", "", "模板类型必须是 hot_template 或 video_template。"},
        {"hot_template", "'" + ok_dir + "'", drafts, "", "", "请选择有效的模板 zip 或模板文件夹。"},
        {"hot_template", (dir / "pack.7z").string(), drafts, "", "", "模板测试只支持 zip 文件或已解压模板文件夹。"},
        {"hot_template", (dir / "noext").string(), drafts, "", "", "模板测试只支持 zip 文件或已解压模板文件夹。"},
        {"hot_template", (dir / "folder").string(), drafts, "", "", "模板文件夹中缺少 preset_draft/draft_content.json。"},
        {"hot_template", ok_dir, (dir / "none").string(), "", "", "请先在设置中填写有效的剪映草稿目录。"},
        {"hot_template", ok_dir, drafts, (dir / "none").string(), "", "素材文件夹目录无效，请检查路径。"},
        {"hot_template", ok_dir, drafts, (dir / "folder").string(), "", "素材目录中没有可用的图片或视频。"},
        {"video_template", ok_dir, drafts, "", " \"' ", "视频模板测试需要填写测试视频 MP4。"},
        {"video_template", ok_dir, drafts, "", "/x.mp4", "视频模板测试需要填写测试字幕 SRT。"},
        {"hot_template", (dir / " .zip").string(), drafts, "", "", "模板名称无效。"},
    };
    for (const auto& c : cases) {
        json::Object input;
        input["templateType"] = c.type;
        input["zipPath"] = c.zip;
        input["draftOutputDir"] = c.drafts;
        if (!c.material.empty()) input["materialDir"] = c.material;
        if (!c.mp4.empty()) input["mp4File"] = c.mp4;
        const auto outcome = test(input);
        EXPECT_FALSE(outcome.ok) << c.zip;
        EXPECT_EQ(outcome.text, c.error) << c.type << " " << c.zip;
    }
    // Malformed records never reach the body.
    const auto missing = harness_->invoke_json("test_template_zip", R"({"input":{"templateType":"hot_template"}})");
    EXPECT_FALSE(missing.ok);
    const auto wrong = harness_->invoke_json(
        "test_template_zip", R"({"input":{"templateType":"hot_template","zipPath":"/x","draftOutputDir":"/y","mp4File":3}})");
    EXPECT_FALSE(wrong.ok);
    EXPECT_FALSE(fs::exists(root_.data_root() / "template-tests"));
}

TEST(TestMaterials, CollectsAcceptedFilesAndShufflesBySeed) {
    const fs::path dir = make_temp_dir("mat");
    write_text_file(dir / "A.JPG", "x");
    write_text_file(dir / "t.txt", "x");
    // A name whose only dot leads it has no extension, so .png is no picture here; noext has none
    // either.
    write_text_file(dir / ".png", "x");
    write_text_file(dir / "noext", "x");
    write_text_file(dir / "sub" / "v.webm", "x");
    // The link leads back to the top folder. Without the record of folders already walked, the
    // collection would follow it again and list A.JPG more than once.
    fs::create_directory_symlink(dir, dir / "sub" / "loop");
    std::vector<fs::path> list;
    ASSERT_TRUE(collect_media_files(dir, list));
    std::sort(list.begin(), list.end());
    EXPECT_EQ(list, (std::vector<fs::path>{dir / "A.JPG", dir / "sub" / "v.webm"}));

    std::vector<fs::path> abc = {"A", "B", "C"};
    // With seed 0 and three entries, step 0 picks index 0 and swaps nothing, step 1 picks 48 % 3 =
    // 0 and gives B A C, and step 2 picks 118 % 3 = 1 and gives B C A.
    shuffle_test_materials(abc, 0);
    EXPECT_EQ(abc, (std::vector<fs::path>{"B", "C", "A"}));

    const fs::path none = make_temp_dir("none");
    write_text_file(none / ".png", "x");
    write_text_file(none / "file", "x");
    auto empty = prepare_test_materials(none);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "素材目录中没有可用的图片或视频。");
}

TEST(TestMaterials, VideoSrtAndDurationRules) {
    const fs::path dir = make_temp_dir("rules");
    write_text_file(dir / "a.MOV", "x");
    write_text_file(dir / "a.mpeg", "x");
    fs::create_directories(dir / "folder.mp4");
    write_text_file(dir / "a.SRT", "x");
    write_text_file(dir / "a.txt", "x");
    EXPECT_TRUE(check_test_video(dir / "a.MOV"));
    for (const char* bad : {"a.mpeg", "folder.mp4", "missing.mp4"}) {
        auto r = check_test_video(dir / bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "请填写有效的测试视频文件，支持 mp4/mov/m4v/avi/mkv/webm。");
    }
    EXPECT_TRUE(check_srt_file(dir / "a.SRT"));
    EXPECT_EQ(check_srt_file(dir / "a.txt").error(), "请填写有效的 SRT 字幕文件。");

    // 12.3456 s is 12345.6 ms and rounds up; the line feed is trimmed. A negative length becomes
    // 0, text that is no number gives nothing, and a value past the range stays at the largest
    // integer.
    EXPECT_EQ(duration_ms_from_seconds_text("12.3456\n"), 12346u);
    EXPECT_EQ(duration_ms_from_seconds_text("-3"), 0u);
    EXPECT_EQ(duration_ms_from_seconds_text("N/A"), std::nullopt);
    EXPECT_EQ(duration_ms_from_seconds_text("1e30"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(check_test_duration(12340, 15000).error(), "测试视频时长不足：视频约 12.3 秒，SRT 需要约 15.0 秒。");
    EXPECT_TRUE(check_test_duration(15000, 15000));
    EXPECT_EQ(tool_path_argument("-vf.mp4"), "./-vf.mp4");
    EXPECT_EQ(tool_path_argument("/a/-b.mp4"), "/a/-b.mp4");

    // The largest usable end is 800: the negative end and the cue without one are passed over. The
    // required length is then raised from 800 to the one-second minimum.
    const auto cues = *json::parse(R"([{"end_ms":500},{"end_ms":800},{"end_ms":-5},{}])");
    EXPECT_EQ(required_test_duration_ms(cues.as_array()), 1000u);
    EXPECT_EQ(max_cue_end_ms(cues.as_array()), 800u);
}

TEST(TestReport, NamesEachMissingResource) {
    const auto relinks = *json::parse(
        R"([{"status":"missing_resource","original_path":"C:/a/Resources/b.png","path":"C:/a/Resources/b.png"},)"
        R"({"status":"kept","original_path":"k.png"},{"status":"missing_resource","path":"only-path.mp3"},)"
        R"({"status":1},"x"])");
    // The original path wins over path, which stands in when it is missing. Entries that are kept,
    // have a status that is no text or are no objects are passed over without an error.
    EXPECT_EQ(missing_resource_paths(relinks), (std::vector<std::string>{"C:/a/Resources/b.png", "only-path.mp3"}));
    EXPECT_TRUE(missing_resource_paths(json::Value("x")).empty());
}

}  // namespace
}  // namespace tarvo::template_test
