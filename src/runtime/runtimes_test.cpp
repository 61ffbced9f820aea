/*
 * Exercises installing, reporting and clearing the Python and FFmpeg runtimes, with small shell
 * scripts packed into zips in place of the real tools. The RuntimeTest fixture calls the functions
 * directly and downloads from a local HTTPS server; the RuntimeCommands tests go through the
 * command registry to a fake web service on a local plain HTTP address. Installations work below a
 * temporary data root. Two things outlive a single call and are managed by hand: PATH, which
 * decides whether the machine's own tools are found, and the cache of tool probes, cleared where a
 * test needs a new answer.
 */
#include <gtest/gtest.h>

#include "platform/process.h"
#include <stdlib.h>

#include <thread>

#include "app/digest.h"
#include "app/download_lock.h"
#include "app/paths.h"
#include "app/store_lock.h"
#include "runtime/agent_kit.h"
#include "commands/runtime/commands.h"
#include "runtime/ffmpeg_runtime.h"
#include "runtime/install_protocol.h"
#include "runtime/python_runtime.h"
#include "runtime/runtime_dirs.h"
#include "support/fake_invoke.h"
#include "support/fake_web_service.h"
#include "support/https_test_server.h"
#include "support/temp_data_root.h"
#include "support/zip_writer.h"

namespace tarvo::runtime {
namespace {

namespace fs = std::filesystem;
using testing::ZipTestEntry;

// PATH for one test, put back afterwards.
class ScopedPath {
public:
    // PATH belongs to the whole process, so the object has to live as long as the code that looks
    // tools up.
    explicit ScopedPath(const std::string& value) {
        // The old text is copied, because the pointer from getenv may no longer be valid after
        // setenv.
        if (const char* old = std::getenv("PATH")) previous_ = old;
        ::setenv("PATH", value.c_str(), 1);
    }
    ~ScopedPath() { ::setenv("PATH", previous_.c_str(), 1); }

private:
    std::string previous_;
};

// A shell script marked as a regular file with mode 0755 (0100755), which the probe can run once
// the execute bits are kept in unpacking. It names /bin/sh in full and the bodies use only echo
// and exit, which the shell has built in, so it runs even when PATH leads nowhere.
ZipTestEntry program(const std::string& name, const std::string& body) {
    return ZipTestEntry{.name = name, .data = "#!/bin/sh\n" + body + "\n", .unix_mode = 0100755};
}

// Ignores its arguments and ends with 0, so it passes the probe without running the check script.
// These tests therefore say nothing about the Python modules the script imports.
ZipTestEntry good_python(const std::string& name) { return program(name, "echo '3.9.18 (main)'"); }

// `extra` goes in unchanged before the closing brace, so it must bring its own leading comma, as
// in `,"arch":"arm64"`.
std::string manifest(const std::string& runtime, const std::string& extra = "") {
    return R"({"runtime":")" + runtime + R"(","package_version":"1.2")" + extra + "}";
}

class RuntimeTest : public ::testing::Test {
protected:
    // Declared first, so it is made before the server and the app and removed after them.
    testing::TempDataRoot data_root;
    testing::HttpsTestServer server;
    testing::FakeApp app;
    DownloadOptions options;
    // Numbers the packages served so far, one path for each.
    int served = 0;

    void SetUp() override {
        options.ca_file = testing::HttpsTestServer::ca_file();
        // Waits between attempts return at once, so tests with retries do not spend real time on
        // them.
        options.sleeper = [](std::chrono::milliseconds) {};
        clear_tool_probe_cache();
    }
    // Serves the package at a fresh address; gives the address and digest.
    std::pair<std::string, std::string> serve(const std::vector<ZipTestEntry>& entries,
                                              const std::string& name = "python-3.9.zip") {
        const std::string bytes = testing::build_zip(entries);
        // The first package gets /1/python-3.9.zip, the second /2/python-3.9.zip. Without the
        // number, packages of one test would share an address and with it a name in the download
        // cache.
        const std::string path = "/" + std::to_string(++served) + "/" + name;
        server.route(path, testing::TestResponse{.body = bytes});
        // The query is added to the client's address only, so each installation also shows that it
        // does not get into the archive's name.
        return {server.url(path + "?token=1"), sha256_hex(bytes)};
    }
    Result<json::Value> install_python(const std::vector<ZipTestEntry>& entries) {
        const auto [url, sha] = serve(entries);
        return run_ai_runtime_install(&app, url, sha, options);
    }
    Result<json::Value> install_ffmpeg(const std::vector<ZipTestEntry>& entries) {
        const auto [url, sha] = serve(entries, "ffmpeg.zip");
        return run_ffmpeg_runtime_install(&app, url, sha, options);
    }
    std::vector<std::string> staging_left() const {
        std::vector<std::string> out;
        // When the runtime folder does not exist yet, the iterator reports through `ec` and the
        // loop runs zero times, which counts as nothing left.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(runtime_root_dir(), ec)) {
            const std::string n = e.path().filename().string();
            // Looks for FFmpeg's staging folders and for names with ".previous-" in them. Python's
            // fixed staging folder is not among them, so this helper says nothing about a Python
            // installation.
            if (n.starts_with("_installing_ffmpeg") || n.find(".previous-") != std::string::npos) out.push_back(n);
        }
        return out;
    }
};

// Goes through the life of one runtime: nothing installed, installed, record lost, cleared.
TEST_F(RuntimeTest, PythonInstallWritesTheRecordAndAnswersTheStatus) {
    const auto fresh = get_ai_runtime_status();
    // The machine's own interpreter, which the core runs with until a runtime is installed.
    const auto system = platform::find_executable("python3");
    const std::string system_text = system ? "\"" + system->string() + "\"" : "null";
    // Compares the whole text, so a new, renamed or reordered status member shows up here.
    EXPECT_EQ(json::write_compact(fresh),
              R"({"installed":false,"manifest":null,"manifest_path":")" + python_install_record_path().string() +
                  R"(","python_path":null,"runtime_dir":")" + runtime_python_dir().string() +
                  R"(","runtime_dir_exists":false,"system_python_path":)" + system_text + "}");

    // The manifest says "Linux" and "amd64", which pass only because they are normalised to
    // "linux" and "x86_64" before the comparison.
    auto status = install_python({good_python("python-3.9/bin/python3"),
                                  {.name = "pellori-runtime.json", .data = manifest("python39", R"(,"platform":"Linux","arch":"amd64")")}});
    ASSERT_TRUE(status) << status.error();
    const auto& o = status->as_object();
    EXPECT_TRUE(o.at("installed").as_bool());
    EXPECT_EQ(o.at("python_path").as_string(), (runtime_python_dir() / "python-3.9/bin/python3").string());
    EXPECT_TRUE(o.at("warnings").as_array().empty());
    const auto& record = o.at("manifest").as_object();
    EXPECT_EQ(record.at("archive_name").as_string(), "python-3.9.zip");
    EXPECT_EQ(record.at("runtime").as_string(), "python39");
    // The record holds the build's own spelling, not the manifest's "Linux"; the manifest is kept
    // under "package".
    EXPECT_EQ(record.at("platform").as_string(), "linux");
    EXPECT_EQ(record.at("package").as_object().at("package_version").as_string(), "1.2");
    // SHA-256 gives 32 bytes, written as 64 hex digits.
    EXPECT_EQ(record.at("sha256").as_string().size(), 64u);
    // The record file: indented, keys in byte order, no trailing newline.
    const std::string text = testing::read_text_file(python_install_record_path());
    EXPECT_TRUE(text.starts_with("{\n  \"arch\": \"x86_64\",\n  \"archive_name\": \"python-3.9.zip\",\n  \"installed_at\": "));
    EXPECT_EQ(text.back(), '}');
    // The verified archive is gone after the installation.
    EXPECT_TRUE(fs::is_empty(runtime_downloads_dir()));

    // Whether a runtime is installed depends on finding an interpreter. The record only describes
    // it, so losing it turns "manifest" to null and nothing else.
    fs::remove(python_install_record_path());
    EXPECT_TRUE(get_ai_runtime_status().as_object().at("installed").as_bool());
    EXPECT_TRUE(get_ai_runtime_status().as_object().at("manifest").is_null());

    auto cleared = clear_ai_runtime();
    ASSERT_TRUE(cleared);
    EXPECT_FALSE(cleared->as_object().at("installed").as_bool());
    EXPECT_FALSE(fs::exists(runtime_downloads_dir()));
}

// A broken or wrong package never replaces the installed runtime.
TEST_F(RuntimeTest, RefusedPythonPackagesLeaveTheInstalledOneAlone) {
    // This package has no manifest, which is allowed.
    ASSERT_TRUE(install_python({good_python("python3")}));
    // The record carries the time of the installation down to its micros, so an unchanged text
    // shows that no later package was published, not even one with equal contents.
    const std::string before = testing::read_text_file(python_install_record_path());
    // The cases stop at different steps. The manifest cases carry a good interpreter, so only the
    // manifest can be the reason. In "five levels deep" the folder e would be read at depth 5, one
    // past the limit. The failing probe puts its reason on stderr, and that text is expected in
    // the message.
    const struct {
        const char* name;
        std::vector<ZipTestEntry> entries;
        std::string error;
    } cases[] = {
        {"five levels deep", {good_python("a/b/c/d/e/python3")},
         "运行环境包中没有找到 Python 可执行文件，请确认上传的是当前平台的 portable Python 3.9 zip。"},
        {"probe fails", {program("bin/python3", "echo 'No module named numpy' >&2; exit 1")},
         "Python 3.9 运行环境 无法在当前电脑正常运行：No module named numpy"},
        {"other arch", {good_python("python3"), {.name = "pellori-runtime.json", .data = manifest("python39", R"(,"arch":"arm64")")}},
         "运行组件架构不匹配：当前为 x86_64，安装包为 arm64。"},
        {"other runtime", {good_python("python3"), {.name = "pellori-runtime.json", .data = manifest("Python39")}},
         "运行组件类型不匹配：需要 python39，实际为 Python39。"},
        {"other platform", {good_python("python3"), {.name = "pellori-runtime.json", .data = manifest("python39", R"(,"platform":"win32")")}},
         "运行组件系统不匹配：当前为 linux，安装包为 win32。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases run one after another in the same data root, so each also starts with whatever
        // the refused one before it left in staging.
        auto status = install_python(c.entries);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), c.error);
        EXPECT_EQ(testing::read_text_file(python_install_record_path()), before);
    }
    // Four levels below the root is still found.
    ASSERT_TRUE(install_python({good_python("a/b/c/d/PYTHON3")}));
}

TEST_F(RuntimeTest, DownloadRequestsAreCheckedBeforeAnyDownload) {
    // Each address breaks one rule. The upper-case scheme is not recognised, the two hosts only
    // begin like the allowed ones, the address ending in a slash has no file name, and "#part"
    // stays in the name, which then does not end in ".zip". The last two show that a blank digest
    // is treated like none.
    const struct {
        std::string url;
        std::optional<std::string> sha;
        std::string error;
    } cases[] = {
        {"HTTPS://example.com/p.zip", "x", "运行环境下载地址必须是 HTTPS，或本机调试地址。"},
        {"http://localhost.evil/p.zip", "x", "运行环境下载地址必须是 HTTPS，或本机调试地址。"},
        {"http://127.0.0.10:8080/p.zip", "x", "运行环境下载地址必须是 HTTPS，或本机调试地址。"},
        {"https://example.com/dir/", "x", "下载文件名称无效。"},
        {"https://example.com/python.zip#part", "x", "运行环境下载文件必须是 zip。"},
        {"https://example.com/p.zip", std::nullopt, "运行环境安装包缺少 SHA256 校验值，已停止下载。"},
        {"https://example.com/p.zip", "  ", "运行环境安装包缺少 SHA256 校验值，已停止下载。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto status = run_ai_runtime_install(&app, c.url, c.sha, options);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), c.error);
    }
    // No download folder and no progress event: the refusals came before the transfer code did
    // anything.
    EXPECT_FALSE(fs::exists(runtime_downloads_dir()));
    EXPECT_TRUE(app.events().empty());
    // Accepted: a port, an upper-case extension, no port, and a query that contains a slash.
    for (const char* ok : {"http://127.0.0.1:8080/a/PYTHON.ZIP", "http://localhost/p.zip", "https://h/p.zip?x=/y"}) {
        auto request = check_download_request(ok, "abc", kPythonTexts);
        EXPECT_TRUE(request) << ok;
    }
    // The spaces around the address are dropped, while the name keeps its capitals.
    EXPECT_EQ(check_download_request(" http://127.0.0.1:8080/a/PYTHON.ZIP ", "a", kPythonTexts)->archive_name,
              "PYTHON.ZIP");
    EXPECT_EQ(check_download_request("https://h/p.tar", "a", kFfmpegTexts).error(), "FFmpeg 运行组件下载文件必须是 zip。");
}

// The lock refuses a second holder even inside one process, and it does so at once with the busy
// message, so the three calls below return and do not hang on `held`.
TEST_F(RuntimeTest, InstallationsAndClearsWaitForNoOtherHolderOfTheDownloadLock) {
    auto held = acquire_download_lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(clear_ai_runtime().error(), kDownloadLockBusy);
    EXPECT_EQ(clear_ffmpeg_runtime().error(), kDownloadLockBusy);
    // The package is good and its digest is right, so the lock alone can be the reason for the
    // refusal.
    EXPECT_EQ(install_python({good_python("python3")}).error(), kDownloadLockBusy);
}

TEST_F(RuntimeTest, PathRuleRefusesEverythingOutsideTheRuntimeFolder) {
    EXPECT_TRUE(ensure_path_in_client_data(runtime_root_dir() / "ffmpeg"));
    // A folder beside the root shares all of its components but the last, which is the closest a
    // path can come without being inside.
    EXPECT_EQ(ensure_path_in_client_data(runtime_root_dir().parent_path() / "runtime2").error(),
              "运行环境路径不在客户端数据目录中，已停止操作。");
    EXPECT_FALSE(ensure_path_in_client_data("/tmp"));
}

TEST_F(RuntimeTest, FfmpegInstallProbesBothToolsAndPublishes) {
    // With no tools on PATH, whatever the status finds must come from the package. Without this
    // line a machine with its own FFmpeg could hide a failed installation.
    ScopedPath no_path("/nonexistent");
    auto status = install_ffmpeg({program("ffmpeg-6.0/bin/ffmpeg", "echo 'ffmpeg version 6.0'"),
                                  program("ffmpeg-6.0/bin/ffprobe", "echo 'ffprobe version 6.0'")});
    ASSERT_TRUE(status) << status.error();
    const auto& o = status->as_object();
    EXPECT_TRUE(o.at("installed").as_bool());
    EXPECT_TRUE(o.at("validation_error").is_null());
    EXPECT_EQ(o.at("ffprobe_path").as_string(), (ffmpeg_runtime_dir() / "ffmpeg-6.0/bin/ffprobe").string());
    EXPECT_EQ(o.at("manifest").as_object().at("runtime").as_string(), "ffmpeg");
    EXPECT_TRUE(staging_left().empty());

    // A package without ffprobe, and one whose ffprobe is no ffprobe: refused,
    // nothing left behind, the installed runtime untouched.
    auto missing = install_ffmpeg({program("bin/ffmpeg", "echo 'ffmpeg version 7'")});
    EXPECT_EQ(missing.error(), "FFmpeg 包中没有找到 ffmpeg 和 ffprobe，请确认上传的是当前平台的 FFmpeg zip。");
    // Here both programs run and end with 0, but the second one answers as ffmpeg. A successful
    // run is thus not enough; the version text has to be that of the tool asked for.
    auto wrong = install_ffmpeg({program("bin/ffmpeg", "echo 'ffmpeg version 7'"),
                                 program("bin/ffprobe", "echo 'ffmpeg version 7'")});
    EXPECT_EQ(wrong.error(), "FFprobe 没有返回有效的版本信息，请重新安装视频处理组件。");
    EXPECT_TRUE(staging_left().empty());
    // The first package used the folder ffmpeg-6.0 and the refused ones did not, so finding this
    // file shows that the first is still in place.
    EXPECT_TRUE(fs::is_regular_file(ffmpeg_runtime_dir() / "ffmpeg-6.0/bin/ffmpeg"));

    auto cleared = clear_ffmpeg_runtime();
    ASSERT_TRUE(cleared);
    EXPECT_FALSE(cleared->as_object().at("installed").as_bool());
    EXPECT_EQ(cleared->as_object().at("validation_error").as_string(), "未找到完整的 FFmpeg 和 FFprobe 视频组件。");
}

TEST_F(RuntimeTest, FfmpegPackagesKeepLinksThatStayInside) {
    ScopedPath no_path("/nonexistent");
    const auto link = [](const std::string& name, const std::string& text) {
        // Mode 0120777 marks the entry as a symbolic link; its data is then the link's target.
        return ZipTestEntry{.name = name, .data = text, .unix_mode = 0120777};
    };
    // Seen from bin, the first ".." reaches the unpacking folder and the second already leaves it.
    const auto escaping = install_ffmpeg({link("bin/ffmpeg", "../../../bin/sh"),
                                          program("bin/ffprobe", "echo 'ffprobe version 6'")});
    ASSERT_FALSE(escaping);
    EXPECT_EQ(escaping.error(), "zip 中包含指向解压目录之外的链接：bin/ffmpeg -> ../../../bin/sh");
    // symlink_status does not follow links, so even a dangling link at this place would fail the
    // check.
    EXPECT_FALSE(fs::exists(fs::symlink_status(ffmpeg_runtime_dir())));
    EXPECT_TRUE(staging_left().empty());

    auto status = install_ffmpeg({link("bin/ffmpeg", "ffmpeg-6"), program("bin/ffmpeg-6", "echo 'ffmpeg version 6'"),
                                  program("bin/ffprobe", "echo 'ffprobe version 6'")});
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->as_object().at("installed").as_bool());
    // The link was kept as a link with its relative text, not replaced by a copy of the program.
    EXPECT_EQ(fs::read_symlink(ffmpeg_runtime_dir() / "bin/ffmpeg"), "ffmpeg-6");
}

TEST_F(RuntimeTest, FailedFfmpegPublishKeepsTheArchiveForTheNextTry) {
    ScopedPath no_path("/nonexistent");
    const auto [url, sha] = serve({program("bin/ffmpeg", "echo 'ffmpeg version 6'"),
                                   program("bin/ffprobe", "echo 'ffprobe version 6'")},
                                  "ffmpeg.zip");
    // Makes the renames fail with EXDEV, the error for a move between file systems, so that the
    // download and the probes succeed and publishing does not.
    set_rename_hook([](const fs::path&, const fs::path&) { return EXDEV; });
    auto failed = run_ffmpeg_runtime_install(&app, url, sha, options);
    // Taken out before the first assertion, since a failing ASSERT leaves the test and the hook
    // would stay in force for the tests after it.
    set_rename_hook(nullptr);
    ASSERT_FALSE(failed);
    // The archive in the cache is named after the id of its address, not after the file name in
    // it. That is how a second try with the same address finds it.
    const fs::path archive = runtime_downloads_dir() / (download_id(url) + ".zip");
    EXPECT_TRUE(failed.error().starts_with("FFmpeg 组件已下载并验证，安装目录替换失败。安装目录发布失败："));
    EXPECT_TRUE(failed.error().ends_with("\n本次没有可恢复的原环境。\n安装包保留在：" + archive.string()));
    EXPECT_TRUE(fs::is_regular_file(archive));
    EXPECT_TRUE(staging_left().empty());

    // Counted before the second try, so the comparison below shows that it sent no request at all.
    const auto requests_before = server.requests().size();
    auto status = run_ffmpeg_runtime_install(&app, url, sha, options);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(server.requests().size(), requests_before);  // the verified archive was reused
    EXPECT_FALSE(fs::exists(archive));
}

// A server that sends other bytes when the transfer is resumed (same size,
// same validator, a package that would install well): the digest of the
// whole file refuses it, the whole download is tried again and refused again,
// and nothing is installed or left in the download cache.
TEST_F(RuntimeTest, OtherBytesOnResumeFailTheDigestAndInstallNothing) {
    ScopedPath no_path("/nonexistent");
    const std::string good = testing::build_zip({program("bin/ffmpeg", "echo 'ffmpeg version 6'"),
                                                 program("bin/ffprobe", "echo 'ffprobe version 6'")});
    const std::string other = testing::build_zip({program("bin/ffmpeg", "echo 'ffmpeg version 7'"),
                                                  program("bin/ffprobe", "echo 'ffprobe version 7'")});
    // The scripts differ in single digits, so both zips have the same length. The pieced-together
    // file then has exactly the expected size, and only the digest can tell.
    ASSERT_EQ(good.size(), other.size());
    int whole_answers = 0;
    // Three requests are expected. The first has no Range and gets the first half of `good`, then
    // silence. The second asks for the rest and gets it from `other`; it does not raise the
    // counter, because the Range test comes first. The third has no Range again, but the counter
    // is 1 by then, so it gets `other` whole.
    server.route("/swap/ffmpeg.zip", [&](const testing::TestRequest& request) {
        testing::TestResponse response;
        if (!request.header("range") && whole_answers++ == 0) {
            // The first answer breaks off half-way.
            response.body = good;
            response.stall_after = good.size() / 2;
        } else {
            response = testing::range_response(request, other);
        }
        // The same ETag on each answer tells the client that the file has not changed, so it goes
        // on with the resume.
        response.headers.emplace_back("ETag", "\"v1\"");
        return response;
    });
    // Ends the stalled first answer after 300 ms, so the test does not sit out a longer default.
    options.read_timeout = std::chrono::milliseconds(300);
    const std::string url = server.url("/swap/ffmpeg.zip");
    auto failed = run_ffmpeg_runtime_install(&app, url, sha256_hex(good), options);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), std::string(kFfmpegDownloadLabel) + "失败：下载包 SHA256 校验不一致，将重新下载");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The resume starts at the byte where the first answer stopped, so the half that had arrived
    // was kept.
    EXPECT_EQ(requests[1].header("range"), "bytes=" + std::to_string(good.size() / 2) + "-");
    // After the failed digest the kept bytes are not used again: the last request asks for the
    // whole file.
    EXPECT_FALSE(requests[2].header("range"));
    EXPECT_FALSE(fs::exists(ffmpeg_runtime_dir()));
    EXPECT_TRUE(staging_left().empty());
    std::error_code ec;
    // Accepts an empty folder as well as a missing one. For a missing folder is_empty answers
    // false and sets `ec`, which the right-hand side then reads.
    EXPECT_TRUE(fs::is_empty(runtime_downloads_dir(), ec) || ec);
}

TEST_F(RuntimeTest, FinderPrefersTheRuntimeFolderThenPath) {
    const fs::path bin = testing::make_temp_dir("pathbin");
    // An empty file will do, since looking for a tool does not run it.
    testing::write_text_file(bin / "ffprobe", "");
    ScopedPath path("/nonexistent:" + bin.string());
    EXPECT_FALSE(find_ffmpeg_tools("ffmpeg"));
    EXPECT_EQ(find_ffmpeg_tools("ffprobe"), bin / "ffprobe");
    // The name in capitals and the extra folder level show that the search below the runtime
    // folder ignores letter case, and that its find wins over the exact name on PATH.
    testing::write_text_file(ffmpeg_runtime_dir() / "pkg" / "bin" / "FFPROBE", "");
    EXPECT_EQ(find_ffmpeg_tools("ffprobe"), ffmpeg_runtime_dir() / "pkg" / "bin" / "FFPROBE");
    // With bin/ffprobe there as well, that one is answered and not the copy below pkg.
    testing::write_text_file(ffmpeg_runtime_dir() / "bin" / "ffprobe", "");
    EXPECT_EQ(find_ffmpeg_tools("ffprobe"), ffmpeg_runtime_dir() / "bin" / "ffprobe");

    // Only one tool found: not installed, and no probe runs.
    const auto status = read_ffmpeg_runtime_status().as_object();
    EXPECT_FALSE(status.at("installed").as_bool());
    EXPECT_TRUE(status.at("ffmpeg_path").is_null());
    EXPECT_EQ(status.at("validation_error").as_string(), "未找到完整的 FFmpeg 和 FFprobe 视频组件。");

    // Five levels below is found, six are not; a folder of the tool's name is
    // searched into, not returned.
    const fs::path deep = testing::make_temp_dir("deep");
    // Counting starts at `deep` with 0: folder 5 is reached at depth 5 and searched, while the
    // same chain below x is at depth 6. This search thus goes one level further than the one for
    // Python.
    testing::write_text_file(deep / "1/2/3/4/5/ffmpeg", "");
    testing::write_text_file(deep / "x/1/2/3/4/5/ffprobe", "");
    fs::create_directories(deep / "ffprobe");
    EXPECT_EQ(find_file_below(deep, "ffmpeg", 0), deep / "1/2/3/4/5/ffmpeg");
    EXPECT_FALSE(find_file_below(deep, "ffprobe", 0));
}

// Needs a real ffmpeg and ffprobe in /usr/bin of the machine that runs the tests. It shows that
// "installed" can be true with no runtime folder and no record, because tools on PATH count too.
TEST_F(RuntimeTest, RealFfmpegOnPathCountsAsInstalled) {
    ScopedPath path("/usr/bin");
    const auto status = read_ffmpeg_runtime_status().as_object();
    EXPECT_TRUE(status.at("installed").as_bool()) << status.at("validation_error");
    EXPECT_EQ(status.at("ffmpeg_path").as_string(), "/usr/bin/ffmpeg");
    EXPECT_FALSE(status.at("runtime_dir_exists").as_bool());
    EXPECT_TRUE(status.at("manifest").is_null());
}

TEST(RuntimeNames, NormalisationTable) {
    // The inputs mix letter case and outer spaces, so the table covers trimming and lower-casing
    // as well as the aliases. "riscv64" has no alias and comes back as it is.
    const std::pair<const char*, const char*> platforms[] = {
        {" Win32 ", "windows"}, {"Darwin", "macos"}, {"LINUX", "linux"}};
    for (const auto& [in, out] : platforms) EXPECT_EQ(normalize_platform_name(in), out);
    const std::pair<const char*, const char*> arches[] = {
        {"AMD64", "x86_64"}, {"x64", "x86_64"}, {"ARM64", "aarch64"}, {"riscv64", "riscv64"}};
    for (const auto& [in, out] : arches) EXPECT_EQ(normalize_arch_name(in), out);
    EXPECT_EQ(file_name_from_url("https://h/a/python-3.9.zip?token=1").value(), "python-3.9.zip");
}

// The folders are created from the last choice to the first, so each new one must win over those
// already there. Creating them in the opposite order would prove nothing, since the first would
// hide the rest.
TEST(AgentKit, CandidatesInOrderThenTheDevelopmentKit) {
    testing::FakeApp app;
    const fs::path resources = testing::make_temp_dir("res");
    app.set_resource_dir(resources);
    // The resource folder is still empty here, so none of the candidates exists.
    EXPECT_EQ(resolve_agent_kit_dir(&app), development_agent_kit_dir());
    fs::create_directories(resources / "hot-template-generator");
    EXPECT_EQ(resolve_agent_kit_dir(&app), resources / "hot-template-generator");
    EXPECT_EQ(sucai_skill_dir(&app), resources / "hot-template-generator/skills/tarvo-sucai-skill");
    testing::write_text_file(resources / "tarvo-agent-kit", "a file counts too");
    EXPECT_EQ(resolve_agent_kit_dir(&app), resources / "tarvo-agent-kit");
    fs::create_directories(resources / "resources/tarvo-agent-kit");
    EXPECT_EQ(hot_template_skill_dir(&app), resources / "resources/tarvo-agent-kit/skills/tarvo-hot-template-skill");
    EXPECT_EQ(video_template_skill_dir(&app), resources / "resources/tarvo-agent-kit/skills/tarvo-video-template-skill");
}

TEST(RuntimeCommands, PlatformStatusAndArgumentErrors) {
    testing::TempDataRoot data_root;
    auto registry = std::make_shared<ipc::CommandRegistry>();
    register_runtime_commands(*registry);
    testing::CommandHarness harness(registry);
    EXPECT_EQ(harness.invoke("get_runtime_platform").text, R"({"arch":"x86_64","platform":"linux"})");
    EXPECT_FALSE(harness.invoke("get_ai_runtime_status").value().as_object().at("installed").as_bool());
    // A member the command does not know is ignored and is not an argument error.
    const auto ffmpeg = harness.invoke_json("get_ffmpeg_runtime_status", R"({"ignored":1})");
    ASSERT_TRUE(ffmpeg.ok) << ffmpeg.text;
    EXPECT_TRUE(ffmpeg.value().as_object().contains("validation_error"));
    // The argument is required, and the error has to name it as the page spells it, "downloadUrl".
    const auto no_url = harness.invoke("install_ai_runtime");
    EXPECT_FALSE(no_url.ok);
    EXPECT_NE(no_url.text.find("downloadUrl"), std::string::npos);
    // A null digest reaches the request check as a missing one. The address is well formed, so the
    // digest alone causes the refusal, and the host is not contacted.
    const auto no_sha = harness.invoke_json("install_ffmpeg_runtime", R"({"downloadUrl":"https://h/f.zip","sha256":null})");
    EXPECT_FALSE(no_sha.ok);
    EXPECT_EQ(no_sha.text, "运行环境安装包缺少 SHA256 校验值，已停止下载。");
    // Clearing succeeds although nothing was ever installed.
    EXPECT_TRUE(harness.invoke("clear_ffmpeg_runtime").ok);
    EXPECT_TRUE(harness.invoke("clear_ai_runtime").ok);
}

// The page's road: the async command downloads from the (fake) service over
// the local debugging address, reports progress, installs, and a broken
// package afterwards leaves the working runtime in place.
TEST(RuntimeCommands, InstallThroughTheBridgeAgainstAFakeService) {
    testing::TempDataRoot data_root;
    clear_tool_probe_cache();
    ScopedPath no_path("/nonexistent");
    testing::FakeWebService service;
    ASSERT_TRUE(service.start());
    const std::string good = testing::build_zip({program("bin/ffmpeg", "echo 'ffmpeg version 6'"),
                                                 program("bin/ffprobe", "echo 'ffprobe version 6'")});
    // These tools end with 3 and print nothing, so the message expected further down has nothing
    // after its colon.
    const std::string broken = testing::build_zip({program("bin/ffmpeg", "exit 3"), program("bin/ffprobe", "exit 3")});
    service.set_route("GET /good/ffmpeg.zip", {.body = good, .content_type = "application/zip"});
    service.set_route("GET /broken/ffmpeg.zip", {.body = broken, .content_type = "application/zip"});

    auto registry = std::make_shared<ipc::CommandRegistry>();
    register_runtime_commands(*registry);
    testing::CommandHarness harness(registry);
    json::Object args;
    // The service's origin is a plain HTTP address on this machine, which is_local_debug_address
    // lets through.
    args["downloadUrl"] = service.origin() + "/good/ffmpeg.zip";
    args["sha256"] = sha256_hex(good);
    const auto installed = harness.invoke("install_ffmpeg_runtime", json::Value(args));
    ASSERT_TRUE(installed.ok) << installed.text;
    EXPECT_TRUE(installed.value().as_object().at("installed").as_bool());
    // Read before the second installation, so the last event belongs to the one that succeeded.
    const auto events = harness.app().events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, kDownloadProgressEvent);
    EXPECT_EQ(events.back().payload.as_object().at("stage").as_string(), "completed");
    EXPECT_EQ(events.back().payload.as_object().at("label").as_string(), "下载 FFmpeg 运行组件");

    args["downloadUrl"] = service.origin() + "/broken/ffmpeg.zip";
    args["sha256"] = sha256_hex(broken);
    const auto refused = harness.invoke("install_ffmpeg_runtime", json::Value(args));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "FFmpeg 无法在当前电脑正常运行：");
    // Without this the status could repeat the probe results from before the refused package; now
    // it has to run the installed tools again.
    clear_tool_probe_cache();
    const auto status = harness.invoke("get_ffmpeg_runtime_status");
    ASSERT_TRUE(status.ok);
    EXPECT_TRUE(status.value().as_object().at("installed").as_bool());
    EXPECT_EQ(status.value().as_object().at("ffmpeg_path").as_string(), (ffmpeg_runtime_dir() / "bin/ffmpeg").string());
}

// A download that hangs half-way is stopped by the page's cancel: the install
// answers that it was cancelled, and the download lock is free again for the
// next install at once (it used to stay taken until the server gave up).
TEST(RuntimeCommands, CancelEndsAHungInstallAndFreesTheDownloadLock) {
    testing::TempDataRoot data_root;
    clear_tool_probe_cache();
    testing::FakeWebService service;
    // The padding adds 200,000 bytes of content to the two small scripts.
    const std::string package = testing::build_zip({program("bin/ffmpeg", "echo 'ffmpeg version 6'"),
                                                    program("bin/ffprobe", "echo 'ffprobe version 6'"),
                                                    {.name = "padding.bin", .data = std::string(200'000, 'x')}});
    service.serve_online_presets({testing::OnlinePresetOffer{.slug = "ffmpeg", .name = "ffmpeg", .package = package}});
    service.stall_package("ffmpeg", 100, 1);
    ASSERT_TRUE(service.start());

    auto registry = std::make_shared<ipc::CommandRegistry>();
    register_runtime_commands(*registry);
    testing::CommandHarness harness(registry);
    json::Object args;
    args["downloadUrl"] = service.origin() + "/down/presets/ffmpeg.zip";
    args["sha256"] = sha256_hex(package);
    testing::InvokeOutcome install;
    // The command returns only when the installation ends, so it needs a thread of its own. That
    // thread writes `install`, so this one must not read it before the join.
    std::thread worker([&] { install = harness.invoke("install_ffmpeg_runtime", json::Value(args)); });
    // Once the service holds the request, cancel by the id the events carry.
    std::string id;
    // Waits for both signs: the id is needed for the cancel call, and the service's count shows
    // that the transfer has begun. Cancelling earlier would not test a hung download.
    while (id.empty() || service.package_requests("ffmpeg") == 0) {
        for (const auto& e : harness.app().events()) id = std::string(e.payload.as_object().at("download_id").as_string());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    json::Object cancel;
    cancel["downloadId"] = id;
    const auto cancelled = harness.invoke("cancel_resource_download", json::Value(cancel));
    ASSERT_TRUE(cancelled.ok) << cancelled.text;
    // "true" says that a running download with this id was found; the same command answers "false"
    // further down when there is none.
    EXPECT_EQ(cancelled.text, "true");
    worker.join();
    EXPECT_FALSE(install.ok);
    EXPECT_EQ(install.text, "已取消下载。");
    // Still one request: a cancelled download is not tried again, as a broken one would be.
    EXPECT_EQ(service.package_requests("ffmpeg"), 1);
    // The lock taken here is a temporary that ends with the statement, so it does not block the
    // installation below.
    EXPECT_TRUE(acquire_download_lock());
    // Nothing is left to cancel; a later install resumes and completes.
    EXPECT_EQ(harness.invoke("cancel_resource_download").text, "false");
    const auto again = harness.invoke("install_ffmpeg_runtime", json::Value(args));
    ASSERT_TRUE(again.ok) << again.text;
    EXPECT_TRUE(again.value().as_object().at("installed").as_bool());
}

// A Linux runtime package names its interpreter through a relative link. It
// installs and probes through the link; a link leading out of the runtime
// folder stops the installation before anything is published.
TEST(RuntimeCommands, RuntimePackagesKeepLinksThatStayInside) {
    testing::TempDataRoot data_root;
    clear_tool_probe_cache();
    testing::FakeWebService service;
    ASSERT_TRUE(service.start());
    // The method is given explicitly, so the link's target lies in the zip as plain stored bytes.
    const auto link = [](const std::string& name, const std::string& text) {
        return ZipTestEntry{.name = name, .data = text, .method = testing::kZipStored, .unix_mode = 0120777};
    };
    // The real program is called python3.9, a name the interpreter search does not accept. Only
    // the entry bin/python3 can be found, so each case depends on how that link is handled.
    const auto package = [&](const ZipTestEntry& python3) {
        return testing::build_zip({python3, good_python("bin/python3.9"), link("lib/libpython3.so", "libpython3.9.so.1.0"),
                                   {.name = "lib/libpython3.9.so.1.0", .data = "elf"}});
    };
    auto registry = std::make_shared<ipc::CommandRegistry>();
    register_runtime_commands(*registry);
    testing::CommandHarness harness(registry);
    const auto install = [&](const std::string& name, const std::string& bytes) {
        service.set_route("GET /" + name + "/python.zip", {.body = bytes, .content_type = "application/zip"});
        json::Object args;
        args["downloadUrl"] = service.origin() + "/" + name + "/python.zip";
        args["sha256"] = sha256_hex(bytes);
        return harness.invoke("install_ai_runtime", json::Value(args));
    };

    // Refused first, while nothing is installed: nothing may be published.
    const std::pair<std::string, std::string> escapes[] = {{"climb", "../../x"}, {"absolute", "/bin/sh"}};
    for (const auto& [name, text] : escapes) {
        SCOPED_TRACE(name);
        const auto refused = install(name, package(link("bin/python3", text)));
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.text, "zip 中包含指向解压目录之外的链接：bin/python3 -> " + text);
        EXPECT_FALSE(fs::exists(fs::symlink_status(runtime_python_dir())));
        EXPECT_FALSE(fs::exists(fs::symlink_status(runtime_root_dir() / "x")));
        // The link itself must not be in the staging folder either, so it was refused before being
        // created and not removed after publishing failed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(runtime_root_dir() / "_installing_python39/bin/python3")));
    }

    const auto installed = install("good", package(link("bin/python3", "python3.9")));
    ASSERT_TRUE(installed.ok) << installed.text;
    const fs::path python = runtime_python_dir() / "bin/python3";
    // The status gives the link's path, not the path of the program it leads to.
    EXPECT_EQ(installed.value().as_object().at("python_path").as_string(), python.string());
    EXPECT_TRUE(fs::is_symlink(python));
    EXPECT_EQ(fs::read_symlink(python), "python3.9");
    EXPECT_EQ(fs::read_symlink(runtime_python_dir() / "lib/libpython3.so"), "libpython3.9.so.1.0");
    // Probed again after the move from the staging folder: the relative target still leads to the
    // program in the published folder.
    EXPECT_TRUE(probe_python_runtime(python));
}

}  // namespace
}  // namespace tarvo::runtime

namespace tarvo::runtime {
namespace {

// Covers both answers of the clean-up with the same leftover: kept while the lock is held, removed
// once it is free.
TEST(PythonInstallStaging, IsRemovedOnlyWhenNoInstallationHoldsIt) {
    testing::TempDataRoot data_root;
    const fs::path staging = python_install_staging_dir();
    testing::write_text_file(staging / "bin" / "python3", "half unpacked");
    {
        // An installation of this or another client is unpacking there.
        auto held = StoreLock::acquire(staging);
        ASSERT_TRUE(held) << held.error();
        // Must return without waiting; a clean-up that waited for the lock would hang here, since
        // `held` is released only at the end of this block.
        recover_python_install_staging();
        EXPECT_TRUE(fs::exists(staging / "bin" / "python3"));
    }
    // The block has ended and released the lock, so the same call now removes the folder with its
    // content.
    recover_python_install_staging();
    EXPECT_FALSE(fs::exists(staging));
}

}  // namespace
}  // namespace tarvo::runtime
