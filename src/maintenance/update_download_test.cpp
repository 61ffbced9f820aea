/*
 * Runs download_and_open_update against a local HTTPS server and a temporary data root. The
 * fixture sets up the routes, a short body timeout and a source that accepts only addresses under
 * /app/. The tests then follow a whole successful run, a start that fails after saving, refusals
 * and failed downloads that must leave an earlier file alone, and errors of the folder and the
 * file. The server's request list shows whether a refusal came before or after the network was
 * used.
 */
#include "maintenance/update_download.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "app/digest.h"
#include "support/https_test_server.h"
#include "support/temp_data_root.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::HttpsTestServer;
using testing::TempDataRoot;
using testing::TestResponse;
using testing::make_temp_dir;
using testing::read_text_file;
using testing::write_text_file;

// Not a program of this platform, so starting it fails after it was saved.
const std::string kInstaller = std::string("MZ\x90\x00\x03 not for this system", 26);

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char may hold.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Sorted, because a directory is walked in no particular order. Comparing the complete list also
// reveals a forgotten temporary file.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class UpdateDownload : public ::testing::Test {
protected:
    UpdateDownload() {
        source_.prefix = server_.url("/app/");
        source_.ca_file = HttpsTestServer::ca_file();
        // Short, so the stalled download ends quickly. The expected message of that case names
        // this one second.
        source_.body_timeout = std::chrono::seconds(1);
        server_.route("/app/setup.exe", TestResponse{.body = kInstaller});
        // Builds the chain r0 to r1 and so on up to r10 to r11, where the installer lies. Starting
        // at r1 takes ten redirects, starting at r0 takes eleven.
        for (int i = 0; i < 11; ++i) {
            server_.redirect("/app/r" + std::to_string(i), "/app/r" + std::to_string(i + 1));
        }
        server_.route("/app/r11", TestResponse{.body = kInstaller});
    }

    Result<std::string> download(const std::string& url, const std::string& name,
                                 const std::optional<std::string>& sha256) {
        return download_and_open_update(url, name, sha256, source_);
    }

    TempDataRoot root_;
    HttpsTestServer server_;
    UpdateSource source_;
    const std::string digest_ = sha256_hex(kInstaller);
};

TEST_F(UpdateDownload, SavesAndStartsAVerifiedInstaller) {
    // A program that marks its start, so the whole road can be seen.
    const auto marker = make_temp_dir("started") / "marker";
    // The kernel goes by the first line of the file and not by its extension, so a shell script
    // named tool.exe really starts here.
    const std::string script = "#!/bin/sh\nprintf started > '" + marker.string() + "'\n";
    server_.route("/app/tool.exe", TestResponse{.body = script});

    // Blanks and a tab surround the arguments and the digest is in upper case, so trimming and the
    // comparison without case are covered on the way.
    const auto answer = download("  " + server_.url("/app/tool.exe") + "\t", " tool.exe ",
                                 " " + upper(sha256_hex(script)) + " ");
    ASSERT_TRUE(answer) << answer.error();
    const auto saved = root_.data_root() / "updates" / "tool.exe";
    EXPECT_EQ(*answer, saved.string());
    EXPECT_EQ(read_text_file(saved), script);
    // The installer is started without waiting for it, so the marker may appear late. The loop
    // looks up to 200 times, 50 ms apart, which is about ten seconds.
    for (int i = 0; i < 200 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_EQ(server_.requests().back().target, "/app/tool.exe");
    // Nothing but the finished file is left; the temporary name used while writing is gone.
    EXPECT_EQ(listing(saved.parent_path()), std::vector<std::string>{"tool.exe"});
}

TEST_F(UpdateDownload, AFailedStartKeepsTheCompleteInstaller) {
    // An earlier download of the same name is replaced.
    write_text_file(root_.data_root() / "updates" / "setup.exe", "old");
    // The digest matches, so the file is saved over the old one, and only then does the start
    // fail.
    auto answer = download(server_.url("/app/setup.exe"), "setup.exe", digest_);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "打开更新安装包失败：不是可以运行的程序（Exec format error (os error 8)）");
    EXPECT_EQ(read_text_file(root_.data_root() / "updates" / "setup.exe"), kInstaller);

    // Ten redirects are followed; a package goes to the installer service,
    // which this system does not have.
    const char* saved_path = std::getenv("PATH");
    // Copied before PATH is changed, since setenv may invalidate the pointer that getenv returned.
    const std::string path = saved_path ? saved_path : "";
    ::setenv("PATH", make_temp_dir("empty").c_str(), 1);
    // An empty folder as PATH makes the lookup of msiexec fail on any machine. The saved name
    // comes from the argument, not from the address: r1 is stored as setup.msi.
    answer = download(server_.url("/app/r1"), "setup.msi", digest_);
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "打开更新安装包失败：文件或文件夹不存在（No such file or directory (os error 2)）");
    EXPECT_EQ(read_text_file(root_.data_root() / "updates" / "setup.msi"), kInstaller);
    EXPECT_EQ(server_.requests().back().target, "/app/r11");
}

TEST_F(UpdateDownload, EveryFailureLeavesAnEarlierInstallerAlone) {
    // The body stops partway, so the head arrives in time and the body timeout is what ends the
    // download.
    server_.route("/app/stall.exe", TestResponse{.body = kInstaller, .stall_after = 4});
    struct Case {
        std::string url;
        std::string name;
        std::optional<std::string> sha256;
        std::string error;
        // Whether the server must have seen a request. False means that the input was refused
        // before the network was used.
        bool requested;
    };
    const std::string ok = server_.url("/app/setup.exe");
    const std::string address = "更新包地址不在允许的官方下载目录中。";
    const std::string bad_name = "更新包文件名无效。";
    const std::string no_digest = "更新包缺少校验值，无法安全安装。";
    // The order of the checks is part of the contract: the row with a wrong address, a wrong name
    // and no digest expects the address message. The digest cut to 63 characters shows that a
    // matching beginning is not enough.
    const Case cases[] = {
        {server_.url("/other/setup.exe"), "setup.exe", digest_, address, false},
        {"http://127.0.0.1:" + std::to_string(server_.port()) + "/app/setup.exe", "setup.exe", digest_, address, false},
        {server_.url("/APP/setup.exe"), "setup.exe", digest_, address, false},
        {server_.url("/other/setup.exe"), "bad/name.exe", std::nullopt, address, false},
        {ok, "Setup.EXE", digest_, bad_name, false},
        {ok, "setup.exe.zip", digest_, bad_name, false},
        {ok, "..\\setup.exe", digest_, bad_name, false},
        {ok, "sub/setup.exe", digest_, bad_name, false},
        {ok, "c:setup.exe", digest_, bad_name, false},
        {ok, "a..exe", digest_, bad_name, false},
        {ok, std::string("a\0b.exe", 7), digest_, bad_name, false},
        {ok, "  ", digest_, bad_name, false},
        // No digest: refused before anything is fetched.
        {ok, "setup.exe", std::nullopt, no_digest, false},
        {ok, "setup.exe", "", no_digest, false},
        {ok, "setup.exe", " \u3000 ", no_digest, false},
        {ok, "setup.exe", std::string(64, '0'), "更新包校验失败，请稍后重试。", true},
        {ok, "setup.exe", digest_.substr(0, 63), "更新包校验失败，请稍后重试。", true},
        {server_.url("/app/missing.exe"), "setup.exe", digest_, "下载更新包失败：HTTP 404 Not Found", true},
        {server_.url("/app/r0"), "setup.exe", digest_,
         "下载更新包失败：服务器的跳转无法跟随（error following redirect for url (" + server_.url("/app/r10") + ")）", true},
        {server_.url("/app/stall.exe"), "setup.exe", digest_, "读取更新包内容失败：服务器在 1 秒内没有传完内容（error decoding response body）", true},
    };
    const auto updates = root_.data_root() / "updates";
    write_text_file(updates / "setup.exe", "old");
    for (const auto& c : cases) {
        const auto before = server_.requests().size();
        const auto answer = download(c.url, c.name, c.sha256);
        ASSERT_FALSE(answer) << c.url << " " << c.name;
        EXPECT_EQ(answer.error(), c.error) << c.url << " " << c.name;
        // Only growth is checked, not a number, because following redirects makes several requests
        // for one download.
        EXPECT_EQ(server_.requests().size() > before, c.requested) << c.url << " " << c.name;
        // Checked after every row, so the first failure that touches the earlier file is reported
        // with its own address and name.
        EXPECT_EQ(read_text_file(updates / "setup.exe"), "old") << c.url << " " << c.name;
        EXPECT_EQ(listing(updates), std::vector<std::string>{"setup.exe"}) << c.url << " " << c.name;
    }
}

TEST_F(UpdateDownload, FolderAndWriteFailuresAreReported) {
    const auto updates = root_.data_root() / "updates";
    // A plain file named updates makes creating the folder fail, after the download itself has
    // succeeded.
    write_text_file(updates, "a file where the folder belongs");
    auto answer = download(server_.url("/app/setup.exe"), "setup.exe", digest_);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "创建更新缓存目录失败：路径中有一项不是文件夹（Not a directory (os error 20)）");

    fs::remove(updates);
    // Now a folder holds the installer's name. The entry inside it keeps it from being empty, and
    // it must survive the failed write.
    fs::create_directories(updates / "setup.exe" / "inside");
    answer = download(server_.url("/app/setup.exe"), "setup.exe", digest_);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "写入更新包失败：这是文件夹，不是普通文件（Is a directory (os error 21)）");
    EXPECT_TRUE(fs::exists(updates / "setup.exe" / "inside"));
    // The temporary file is removed after a failed write too.
    EXPECT_EQ(listing(updates), std::vector<std::string>{"setup.exe"});
}

}  // namespace
}  // namespace tarvo
