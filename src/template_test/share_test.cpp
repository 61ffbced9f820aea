/*
 * Checks the share package and its upload from both ends: what lies in the ZIP a preset becomes,
 * and what reaches a local web service when it is sent. The package tests make real media with
 * FFmpeg and measure the results, or put shell scripts in FFmpeg's place to force failures. The
 * upload tests share a fixture with a temporary data root, a fake service that records requests
 * and a harness that calls commands by name. Direct calls pass the allowed origin as an argument,
 * while calls through the command set it in the environment.
 */
#include "template_test/share.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/fs.h"
#include "app/unique_fd.h"
#include "app/text.h"
#include "app/zip_extract.h"
#include "platform/process.h"
#include "runtime/runtime_dirs.h"
#include "support/early_answer_server.h"
#include "support/fake_invoke.h"
#include "support/fake_web_service.h"
#include "support/temp_data_root.h"
#include "commands/template_test/commands.h"
#include "template_test/test_bench.h"

namespace tarvo::template_test {
namespace {

namespace fs = std::filesystem;
using testing::make_temp_dir;
using testing::read_text_file;
using testing::write_text_file;

// The last argument must be the output file, as its folder is created first. FFmpeg must be known
// to exist, since the lookup is dereferenced unchecked. A failed ASSERT leaves only this helper,
// not the calling test.
void run_ffmpeg(const std::vector<std::string>& args) {
    platform::ProcessRequest request;
    request.program = *platform::find_executable("ffmpeg");
    request.args = {"-v", "error", "-y"};
    request.args.insert(request.args.end(), args.begin(), args.end());
    fs::create_directories(fs::path(args.back()).parent_path());
    auto run = platform::run_process(request);
    ASSERT_TRUE(run && run->success()) << (run ? run->stderr_text : run.error());
}

// Returns the size as "480x270": the csv options put an "x" between the values and drop the
// section name. If ffprobe cannot be run, the result is empty and the comparison in the test fails
// as well.
std::string image_size(const fs::path& file) {
    platform::ProcessRequest request;
    request.program = *platform::find_executable("ffprobe");
    request.args = {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height", "-of",
                    "csv=s=x:p=0", file.string()};
    auto run = platform::run_process(request);
    EXPECT_TRUE(run && run->success());
    return run ? std::string(trim_unicode(run->stdout_text)) : "";
}

// Paths are relative and sorted, because directory iteration has no fixed order and the tests
// compare whole lists. Folders are not listed, so one without files does not show up.
std::vector<fs::path> files_below(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.push_back(e.path().lexically_relative(dir));
    std::sort(out.begin(), out.end());
    return out;
}

TEST(SharePackage, ImagesAndVideosBecomeLightJpegsAndTheDraftFollows) {
    // Has to come before run_ffmpeg, which relies on the program being there.
    if (!platform::find_executable("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    testing::TempDataRoot root;
    const fs::path store = make_temp_dir("store") / "Combination";
    const fs::path preset = store / "Presets" / "Travel";
    // The shared root lies two levels above the preset, beside "Presets". wide.png, the clip and
    // the font exist only there, so finding them proves the second search place.
    const fs::path shared = store / "Resources";
    // One landscape image, one portrait image and one small video, to cover both branches of the
    // scale filter and the scaling up.
    run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=1920x1080", "-frames:v", "1", (shared / "img" / "wide.png").string()});
    run_ffmpeg({"-f", "lavfi", "-i", "color=c=blue:s=1080x1920", "-frames:v", "1", (preset / "Resources" / "tall.png").string()});
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=5", "-t", "1", "-pix_fmt", "yuv420p",
                (shared / "clip.mp4").string()});
    // The same name in the shared root loses against the preset's own file.
    write_text_file(shared / "tall.png", "not an image");
    // A referenced file that is neither image nor video: it must arrive with its bytes and its
    // folder.
    write_text_file(shared / "fonts" / "a.ttf", "font bytes");
    write_text_file(shared / "unused.png", "never packed");
    // The references mix drive prefixes, a leading slash and escaped backslashes, yet each counts
    // from "Resources/" on. gone.png exists in neither root.
    write_text_file(preset / "preset_draft" / "draft_content.json",
                    R"({"materials":{"videos":[{"path":"C:/x/Combination/Resources/img/wide.png"},)"
                    R"({"path":"C:\\x\\Resources\\tall.png"},{"path":"/Resources/clip.mp4"}],)"
                    R"("texts":[{"font_path":"D:/Combination/Resources/fonts/a.ttf"},{"path":"/Resources/gone.png"}]}})");
    write_text_file(preset / "notes.txt", "see Resources\\img\\wide.png and Resources/clip.mp4");
    // Names a resource that the draft does not use, so no rewrite fits it. The compact form
    // matters: writing it back pretty printed would change the bytes.
    write_text_file(preset / "meta.json", R"({"unrelated": "Resources/elsewhere.png"})");
    const std::string untouched = read_text_file(preset / "meta.json");
    // A nested folder in capitals, to show that resources are left out at any depth and in any
    // case.
    write_text_file(preset / "sub" / "RESOURCES" / "big.bin", "left out");

    auto zip = build_share_package(preset);
    ASSERT_TRUE(zip) << zip.error();
    EXPECT_EQ(zip->parent_path(), root.data_root() / "presets" / "share_uploads");
    EXPECT_TRUE(zip->filename().string().starts_with("share_"));
    // Only the package stays; the work folder is gone.
    EXPECT_EQ(files_below(zip->parent_path()), (std::vector<fs::path>{zip->filename()}));

    const fs::path out = make_temp_dir("out");
    ASSERT_TRUE(extract_zip_file(*zip, out));
    const fs::path light = out / "Travel" / "Resources";
    const auto draft = *read_json_file(out / "Travel" / "preset_draft" / "draft_content.json");
    // Taken in the order of the draft, so the sizes below line up with wide.png, tall.png and
    // clip.mp4.
    const auto& videos = draft.at("materials").at("videos").as_array();
    std::vector<std::string> sizes;
    for (const auto& v : videos) {
        const std::string path(v.at("path").as_string());
        ASSERT_TRUE(path.starts_with("Resources/") && path.ends_with(".jpg")) << path;
        sizes.push_back(image_size(out / "Travel" / path));
    }
    // The longer side becomes 480: 1080 * 480 / 1920 = 270 for both images, and 240 * 480 / 320 =
    // 360 for the clip, which grows. A size for the second entry also shows that the preset's own
    // tall.png was taken, as the shared one cannot be decoded.
    EXPECT_EQ(sizes, (std::vector<std::string>{"480x270", "270x480", "480x360"}));
    // The font was copied under its own name, so its reference stays as written, drive prefix
    // included.
    EXPECT_EQ(draft.at("materials").at("texts").at(0).at("font_path").as_string(), "D:/Combination/Resources/fonts/a.ttf");
    EXPECT_EQ(draft.at("materials").at("texts").at(1).at("path").as_string(), "/Resources/gone.png");
    EXPECT_EQ(read_text_file(light / "fonts" / "a.ttf"), "font bytes");
    EXPECT_FALSE(fs::exists(light / "unused.png"));
    EXPECT_FALSE(fs::exists(out / "Travel" / "sub" / "RESOURCES"));
    // Text files follow in both separator forms; an unrelated JSON keeps its bytes.
    const std::string notes = read_text_file(out / "Travel" / "notes.txt");
    // Light names contain a hash and the time, so the expected text has to be built from the names
    // in the draft.
    const std::string wide_name = fs::path(std::string(videos[0].at("path").as_string())).filename().string();
    const std::string clip_name = fs::path(std::string(videos[2].at("path").as_string())).filename().string();
    // "img\" is gone because light images lie directly in Resources; the words around the
    // references are kept.
    EXPECT_EQ(notes, "see Resources\\" + wide_name + " and Resources/" + clip_name);
    EXPECT_EQ(read_text_file(out / "Travel" / "meta.json"), untouched);
    // The preset itself is only read.
    EXPECT_EQ(read_text_file(preset / "notes.txt"), "see Resources\\img\\wide.png and Resources/clip.mp4");
}

TEST(SharePackage, ZipsPassAndOtherInputsAreRefused) {
    testing::TempDataRoot root;
    const fs::path dir = make_temp_dir("share");
    write_text_file(dir / "Summer.ZIP", "anything");
    write_text_file(dir / "a.rar", "x");
    fs::create_directories(dir / "empty");
    // The content is no archive at all and the path still comes back unchanged: only the extension
    // counts.
    EXPECT_EQ(*build_share_package(dir / "Summer.ZIP"), dir / "Summer.ZIP");
    EXPECT_EQ(build_share_package(dir / "a.rar").error(), "只支持上传预设文件夹或 zip 文件。");
    EXPECT_EQ(build_share_package(dir / "empty").error(), "预设文件夹中缺少 preset_draft/draft_content.json。");

    // No references: no Resources folder and no FFmpeg needed.
    write_text_file(dir / "plain" / "preset_draft" / "draft_content.json", R"({"materials":{}})");
    auto zip = build_share_package(dir / "plain");
    ASSERT_TRUE(zip) << zip.error();
    const fs::path out = make_temp_dir("plain-out");
    ASSERT_TRUE(extract_zip_file(*zip, out));
    EXPECT_EQ(files_below(out), (std::vector<fs::path>{"plain/preset_draft/draft_content.json"}));
}

TEST(SharePackage, LightImagesNeedFfmpeg) {
    const fs::path dir = make_temp_dir("light");
    write_text_file(dir / "a.png", "x");
    // The missing program is reported before a name is chosen or a folder made.
    EXPECT_EQ(make_light_image(std::nullopt, dir / "a.png", "a.png", dir / "out").error(),
              "请先在素材库页面安装视频组件 FFmpeg，再上传预设。");
    // FFmpeg that fails names the last line of what it said.
    const fs::path fake = dir / "ffmpeg";
    // Two lines on stderr and a failing exit status; the message must carry the second line
    // without its line break.
    write_text_file(fake, "#!/bin/sh\necho first >&2\necho 'last words' >&2\nexit 1\n");
    // Without the execute permission the script would not start, and a different error would come
    // back.
    fs::permissions(fake, fs::perms::owner_all);
    EXPECT_EQ(make_light_image(fake, dir / "a.png", "a.png", dir / "out").error(), "生成轻量图片失败：last words");
}

// Members are built in the order they are declared and destroyed in reverse, so the temporary data
// root is in place before the service and the harness and goes after them.
class ShareUpload : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service_.start());
        auto registry = std::make_shared<ipc::CommandRegistry>();
        register_template_test_commands(*registry);
        harness_ = std::make_unique<testing::CommandHarness>(registry);
        // Plain words instead of an archive, so the test can compare the bytes received. The
        // Travel draft below has no references and needs no FFmpeg.
        write_text_file(dir_ / "Summer.ZIP", "zip bytes");
        write_text_file(dir_ / "Travel" / "preset_draft" / "draft_content.json", "{}");
        write_text_file(dir_ / "other.txt", "x");
    }

    Result<json::Value> upload(const std::string& path, const std::string& base, const std::string& token,
                               std::optional<std::string> note = std::nullopt, std::optional<bool> original = std::nullopt) {
        // The fake service is always the allowed origin, so a test varies only the address the
        // user gives.
        return upload_share_source({path, base, token, std::move(note), original}, service_.origin());
    }

    testing::TempDataRoot root_;
    testing::FakeWebService service_;
    std::unique_ptr<testing::CommandHarness> harness_;
    fs::path dir_ = make_temp_dir("up");
};

TEST_F(ShareUpload, SendsTheFormWithTheTokenToTheServiceOnly) {
    // Spaces around address and token and the trailing slashes must vanish before the comparison
    // and the request.
    auto answer = upload((dir_ / "Summer.ZIP").string(), "  " + service_.origin() + "// ", " tok-1 ", "周末 用", true);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->at("ok"), true);
    // The trailing slash must not cost the name: the service still gets "Travel.zip".
    auto folder = upload((dir_ / "Travel").string() + "/", service_.origin(), "tok-1");
    ASSERT_TRUE(folder) << folder.error();
    const auto uploads = service_.share_uploads();
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].authorization, "Bearer tok-1");
    EXPECT_EQ(uploads[0].note, "周末 用");
    EXPECT_EQ(uploads[0].original_name, "Summer.ZIP");
    EXPECT_EQ(uploads[0].is_original, "1");
    EXPECT_EQ(uploads[0].file_name, "Summer.ZIP");
    EXPECT_EQ(uploads[0].content_type, "application/zip");
    EXPECT_EQ(uploads[0].file_bytes, "zip bytes");
    EXPECT_EQ(uploads[1].note, "");
    EXPECT_EQ(uploads[1].is_original, "0");
    EXPECT_EQ(uploads[1].original_name, "Travel.zip");
    // file_name is that of the built package, original_name that of the user's folder.
    EXPECT_TRUE(uploads[1].file_name.starts_with("share_")) << uploads[1].file_name;
    EXPECT_TRUE(fs::is_regular_file(root_.data_root() / "presets" / "share_uploads" / uploads[1].file_name));
    // "PK" is how a ZIP file begins, so a real archive was sent for the folder.
    EXPECT_EQ(uploads[1].file_bytes.substr(0, 2), "PK");

    // Refusals, in order, before anything is sent or built.
    const auto before = service_.requests().size();
    const std::string zip = (dir_ / "Summer.ZIP").string();
    const struct {
        std::string path, base, token, error;
    } refused[] = {
        {" ", service_.origin(), " ", "请选择要上传的预设文件夹或 zip 文件。"},
        {zip, service_.origin(), " \t", "请先登录会员中心。"},
        {zip, service_.origin() + "/api", "tok", "上传服务地址不在允许范围内。"},
        {zip, "https://127.0.0.1:" + std::to_string(service_.origin().size()), "tok", "上传服务地址不在允许范围内。"},
        {zip, "HTTP://127.0.0.1" + service_.origin().substr(16), "tok", "上传服务地址不在允许范围内。"},
        {zip, "http://evil.example", "tok", "上传服务地址不在允许范围内。"},
        {(dir_ / "other.txt").string(), service_.origin(), "tok", "只支持上传预设文件夹或 zip 文件。"},
    };
    for (const auto& r : refused) {
        auto result = upload(r.path, r.base, r.token);
        ASSERT_FALSE(result) << r.base;
        EXPECT_EQ(result.error(), r.error) << r.base;
    }
    // The count is unchanged, so not one of the refused calls reached the service.
    EXPECT_EQ(service_.requests().size(), before);
    EXPECT_EQ(upload_share_source({zip, "", "tok", {}, {}}, "").error(), "上传服务地址不在允许范围内。");
}

TEST_F(ShareUpload, StatusesAndBodiesOfTheAnswer) {
    const std::string zip = (dir_ / "Summer.ZIP").string();
    // A short body that is not JSON serves as the sentence itself.
    service_.set_route("POST /api/share-uploads", {413, {}, "too big", "text/plain"});
    EXPECT_EQ(upload(zip, service_.origin(), "tok").error(), "上传预设失败：too big（HTTP 413 Payload Too Large）");
    // The service's sentence out of its JSON answer, never the JSON itself.
    service_.set_route("POST /api/share-uploads",
                       {413, {}, R"({"code":413,"message":"文件超过 200 MB，请压缩后再上传"})", "application/json"});
    EXPECT_EQ(upload(zip, service_.origin(), "tok").error(),
              "上传预设失败：文件超过 200 MB，请压缩后再上传（HTTP 413 Payload Too Large）");
    // Valid JSON without a message or error field leads to the general sentence.
    service_.set_route("POST /api/share-uploads", {500, {}, R"({"code":500})", "application/json"});
    EXPECT_EQ(upload(zip, service_.origin(), "tok").error(),
              "上传预设失败：服务器拒绝了这次上传（HTTP 500 Internal Server Error）");
    // 204 counts as success, but its empty body is no JSON, so the failure comes from parsing and
    // not from the status.
    service_.set_route("POST /api/share-uploads", {204, {}, "", ""});
    EXPECT_TRUE(upload(zip, service_.origin(), "tok").error().starts_with("解析上传响应失败："));
    // A redirect is not followed: the upload and its token stay with the service.
    service_.set_route("POST /api/share-uploads",
                       {302, {{"Location", service_.origin() + "/elsewhere"}}, "moved", "text/plain"});
    EXPECT_EQ(upload(zip, service_.origin(), "tok").error(), "上传预设失败：moved（HTTP 302 Found）");
    const auto seen = service_.requests();
    // Counts requests at the redirect's target, since the error text alone would not show that
    // nothing was sent there.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "POST /elsewhere"), 0);
    // The answer need not be an object; whatever JSON a successful reply holds is handed on.
    service_.set_json("POST /api/share-uploads", json::Value(json::Array{1, 2}));
    EXPECT_EQ(json::write_compact(*upload(zip, service_.origin(), "tok")), "[1,2]");
}

TEST_F(ShareUpload, ARefusalSentBeforeTheLargePackageWasReadSaysItsStatus) {
    // A package far larger than the service takes (sparse: no room on disk),
    // and a service that answers 413 at the head and resets the connection
    // without reading the body.
    const fs::path big = dir_ / "Huge.zip";
    {
        // The inner block closes the descriptor before the upload opens the file.
        UniqueFd fd(::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd.valid());
        // One GiB, so the upload is certainly still running when the answer arrives.
        ASSERT_EQ(::ftruncate(fd.get(), off_t{1} << 30), 0);
    }
    // Content-Length 19 is the exact length of "file exceeds 200 MB", so the answer is complete
    // before the connection drops.
    testing::EarlyAnswerServer refusing(
        "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 19\r\nConnection: close\r\n\r\nfile exceeds 200 MB");
    // Repeated because the moment at which the reset meets the sending can differ from run to run.
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Calls the function directly, as the fixture's helper allows only the other service's
        // origin.
        auto result = upload_share_source({big.string(), refusing.origin(), "tok", {}, {}}, refusing.origin());
        ASSERT_FALSE(result) << attempt;
        EXPECT_EQ(result.error(), "上传预设失败：file exceeds 200 MB（HTTP 413 Payload Too Large）") << attempt;
    }
}

// A build that fails leaves nothing in the uploads folder; one killed
// part-way leaves its work folder for the start-up clean-up.
TEST_F(ShareUpload, FailedAndKilledBuildsLeaveNothingBehind) {
    // A draft naming an "image" that is none: the build stops at its light copy.
    write_text_file(dir_ / "Broken" / "preset_draft" / "draft_content.json",
                    R"({"materials":{"videos":[{"path":"D:/x/Resources/a.png"}]}})");
    // The file is found under its reference, so the build gets as far as the light copy. It fails
    // there with or without FFmpeg installed, after the work folder was made.
    write_text_file(dir_ / "Broken" / "Resources" / "a.png", "not an image");
    setenv("TARVO_WEB_SERVICE_ORIGIN", service_.origin().c_str(), 1);
    json::Object args{{"path", (dir_ / "Broken").string()}, {"apiBaseUrl", service_.origin()}, {"authToken", "tok"}};
    const auto failed = harness_->invoke("upload_share_source", args);
    // Cleared before the first ASSERT, which would leave the test and carry the variable into
    // later ones.
    unsetenv("TARVO_WEB_SERVICE_ORIGIN");
    ASSERT_FALSE(failed.ok);
    std::vector<fs::path> left;
    for (const auto& e : list_dir_sorted(share_uploads_dir())) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<fs::path>{});

    // A finished package from before the kill, to show that the clean-up tells it from a leftover.
    const auto finished = build_share_package(dir_ / "Travel");
    ASSERT_TRUE(finished) << finished.error();
    // FFmpeg that kills the build that started it (the parent of the
    // runner's guard, its own parent).
    const fs::path ffmpeg = runtime::ffmpeg_runtime_dir() / "ffmpeg";
    // Field 4 of /proc/<pid>/stat is the parent's process id; splitting at spaces works as long as
    // the process name has none. Signal 9 cannot be caught, so the guard that removes the work
    // folder does not get to run.
    write_text_file(ffmpeg, "#!/bin/sh\nkill -9 $(cut -d' ' -f4 /proc/$PPID/stat)\nexit 1\n");
    fs::permissions(ffmpeg, fs::perms::owner_all);
    // The build runs in a child because the kill would otherwise end the test program itself.
    // _exit skips the exit handlers inherited from the parent.
    const pid_t child = ::fork();
    if (child == 0) {
        (void)build_share_package(dir_ / "Broken");
        ::_exit(0);
    }
    int status = 0;
    // Waiting also reaps the child, so its process id is no longer held by a zombie when the
    // clean-up runs.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the build was not killed";
    // The finished ZIP and the work folder of the killed build.
    ASSERT_EQ(list_dir_sorted(share_uploads_dir()).size(), 2u);

    recover_template_test_leftovers();
    left.clear();
    for (const auto& e : list_dir_sorted(share_uploads_dir())) left.push_back(e.path());
    EXPECT_EQ(left, std::vector<fs::path>{*finished});
}

TEST_F(ShareUpload, TheCommandReadsItsArguments) {
    setenv("TARVO_WEB_SERVICE_ORIGIN", service_.origin().c_str(), 1);
    json::Object args;
    args["path"] = (dir_ / "Summer.ZIP").string();
    args["apiBaseUrl"] = service_.origin();
    args["authToken"] = "tok-2";
    // A null note must pass like a missing one, and isOriginal is left out altogether, which
    // arrives as "0".
    args["note"] = nullptr;
    const auto outcome = harness_->invoke("upload_share_source", args);
    unsetenv("TARVO_WEB_SERVICE_ORIGIN");
    ASSERT_TRUE(outcome.ok) << outcome.text;
    EXPECT_EQ(outcome.value().at("ok"), true);
    ASSERT_EQ(service_.share_uploads().size(), 1u);
    EXPECT_EQ(service_.share_uploads()[0].is_original, "0");
    // A string where a boolean belongs must fail the call instead of being read as true.
    args["isOriginal"] = "yes";
    EXPECT_FALSE(harness_->invoke("upload_share_source", args).ok);
}

}  // namespace
}  // namespace tarvo::template_test
