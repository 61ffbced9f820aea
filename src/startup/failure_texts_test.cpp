// Every road by which the network or the file system fails a command the
// user runs ends in a text whose cause starts with a Chinese sentence; the
// transport's or the system's own words only follow it, in brackets.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "app/text.h"
#include "app/unique_fd.h"
#include "maintenance/update_download.h"
#include "runtime/skill_extension_install.h"
#include "settings/ai_service_probe.h"
#include "startup/client_process_test_support.h"
#include "support/https_test_server.h"
#include "support/temp_data_root.h"
#include "template_test/share.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpsTestServer;
using testing::TestResponse;

// A loopback port that takes connections into its backlog and never says a
// word: a service that is up but does not answer.
class SilentPort {
public:
    SilentPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
        EXPECT_EQ(::listen(fd_.get(), 16), 0);
        EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
        port_ = ntohs(address.sin_port);
    }
    std::string origin(std::string_view scheme) const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
    }

private:
    UniqueFd fd_;
    std::uint16_t port_ = 0;
};

// The text after the message's own colon: what happened, then the detail.
std::string cause_of(const std::string& text) {
    const auto colon = text.find("：");
    return colon == std::string::npos ? text : text.substr(colon + std::string("：").size());
}

// The product name a message may open with is not a sentence of its own.
bool starts_with_chinese(std::string_view text) {
    if (text.starts_with("Pexels ")) text.remove_prefix(7);
    std::size_t pos = 0;
    const auto first = decode_utf8(text, pos);
    return first >= 0x4E00 && first <= 0x9FFF;
}

TEST(FailureTexts, NetworkAndFileFailuresSayWhatHappenedInChineseFirst) {
    testing::TempDataRoot root;
    HttpsTestServer server;
    server.route("/app/missing.exe", TestResponse{.status = 404, .body = R"({"message":"no such file"})"});
    server.route("/app/stall.exe", TestResponse{.body = "MZ....", .stall_after = 2});
    server.route("/pexels/v1/search", TestResponse{.status = 404, .body = R"({"error":"Not Found"})"});
    const SilentPort silent;
    const std::string closed = "http://127.0.0.1:" + std::to_string(testing::free_port());
    const std::string closed_https = "https://127.0.0.1:" + std::to_string(testing::free_port());

    const auto update = [&](const std::string& prefix, const std::string& name) {
        UpdateSource source;
        source.prefix = prefix + "/app/";
        source.ca_file = HttpsTestServer::ca_file();
        source.head_timeout = 300ms;
        source.body_timeout = 300ms;
        return download_and_open_update(source.prefix + name, name, std::string(64, '0'), source)
            .error();
    };
    const auto pexels = [&](const std::string& base) {
        settings::AiServiceEndpoints endpoints;
        endpoints.pexels_base = base;
        endpoints.ca_file = HttpsTestServer::ca_file();
        endpoints.pexels_timeout = 300ms;
        return settings::test_ai_service_api({"pexels", {{"KEY", "k"}}}, endpoints).error();
    };
    const fs::path dir = testing::make_temp_dir("failures");
    testing::write_text_file(dir / "share.zip", "zip bytes");
    const auto share = [&](const std::string& origin) {
        return template_test::upload_share_source({(dir / "share.zip").string(), origin, "tok", {}, {}}, origin).error();
    };
    ASSERT_EQ(::mkfifo((dir / "pipe.zip").c_str(), 0644), 0);
    fs::create_directories(dir / "folder.zip");
    const auto extension = [&](const fs::path& path) {
        return runtime::install_skill_extension(path, std::nullopt).error();
    };

    struct Case {
        const char* road;
        std::function<std::string()> run;
        std::string expected;  // the whole text, or its beginning when `prefix_only`
        bool prefix_only = false;
    };
    const std::string https = "https://127.0.0.1:" + std::to_string(server.port());
    const std::vector<Case> cases = {
        {"update, network down", [&] { return update(closed_https, "setup.exe"); },
         "下载更新包失败：网络连接失败（error sending request for url (" + closed_https + "/app/setup.exe)）"},
        {"update, service never answers", [&] { return update(silent.origin("https"), "setup.exe"); },
         "下载更新包失败：服务器在 0.3 秒内没有响应（error sending request for url (" + silent.origin("https") +
             "/app/setup.exe)）"},
        {"update, 404 with a JSON body", [&] { return update(https, "missing.exe"); },
         "下载更新包失败：HTTP 404 Not Found"},
        {"update, body stops halfway", [&] { return update(https, "stall.exe"); },
         "读取更新包内容失败：服务器在 0.3 秒内没有传完内容（error decoding response body）"},
        {"key test, network down", [&] { return pexels(closed); },
         "Pexels 测试请求失败：网络连接失败（error sending request for url (" + closed +
             "/v1/search?query=test&per_page=1)）"},
        {"key test, service never answers", [&] { return pexels(silent.origin("http")); },
         "Pexels 测试请求失败：服务器在 0.3 秒内没有响应（error sending request for url (" + silent.origin("http") +
             "/v1/search?query=test&per_page=1)）"},
        // The status and the head of the body are the message itself; the
        // page turns them into the service's words.
        {"key test, 404 with a JSON body", [&] { return pexels(https + "/pexels"); },
         R"(Pexels 测试失败：HTTP 404 {"error":"Not Found"})"},
        {"share upload, network down", [&] { return share(closed); },
         "上传预设失败：网络连接失败（error sending request for url (" + closed + "/", true},
        {"extension ZIP that is a FIFO", [&] { return extension(dir / "pipe.zip"); },
         "扩展技能操作失败：所选路径不是普通文件：" + (dir / "pipe.zip").string()},
        {"extension ZIP that is a folder", [&] { return extension(dir / "folder.zip"); },
         "扩展技能操作失败：所选路径是文件夹，不是 ZIP 扩展包：" + (dir / "folder.zip").string()},
        {"extension ZIP that is missing", [&] { return extension(dir / "gone.zip"); },
         "扩展技能操作失败：文件或文件夹不存在（No such file or directory (os error 2)）"},
        {"extension ZIP given by a relative path", [&] { return extension("pkg.zip"); },
         "无法读取本地文件路径，请使用选择文件按钮。"},
    };
    for (const auto& c : cases) {
        const std::string text = c.run();
        if (c.prefix_only) {
            EXPECT_EQ(text.rfind(c.expected, 0), 0u) << c.road << ": " << text;
        } else {
            EXPECT_EQ(text, c.expected) << c.road;
        }
        EXPECT_TRUE(starts_with_chinese(text)) << c.road << ": " << text;
        // A transport's or a system's detail always follows a sentence of ours.
        if (text.find("（") != std::string::npos) {
            EXPECT_TRUE(starts_with_chinese(cause_of(text))) << c.road << ": " << text;
        }
    }
}

}  // namespace
}  // namespace tarvo
