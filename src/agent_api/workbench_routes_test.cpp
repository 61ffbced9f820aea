// The workbench's road over the wire: open a task, load its page and model,
// play its media in pieces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <vector>

#include "agent_api/api_test_support.h"
#include "support/child_limit_override.h"
#include "support/fake_invoke.h"

namespace tarvo::agent_api {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::make_temp_dir;
using tarvo::testing::write_text_file;

// Each step uses what an earlier one gave: opening makes the task known, its folder name interview
// becomes the id in the page's URL and in the model query, and the model names the video that the
// last request plays. The page itself is read from the FakeApp's resource directory.
TEST(WorkbenchRoutes, AnAgentOpensATaskAndTheBrowserLoadsIt) {
    tarvo::testing::TempDataRoot root;
    auto app = std::make_shared<tarvo::testing::FakeApp>();
    const fs::path resources = make_temp_dir("res");
    app->set_resource_dir(resources);
    write_text_file(resources / "tarvo-agent-kit/tools/editing-workbench/public/index.html", "<main>workbench</main>");
    const fs::path task = make_temp_dir("tasks") / "interview";
    // Written without a time_unit, so the one found in the model below was added by the server.
    write_text_file(task / "speech/segments.json", R"({"segments": [{"text": "你好"}]})");
    write_text_file(task / "input/source.mp4", std::string(9 * 1024 * 1024, 'v'));

    auto shared = apitest::make_shared_state(apitest::make_queue(apitest::prepared_jobs_db(root.data_root()), {}));
    shared.app = app;
    auto server = LocalApiServer::start(shared);
    ASSERT_TRUE(server) << server.error();
    const std::string port = std::to_string((*server)->port());
    // head_lines is the request line, and at times a header, each with its line end. Host carries
    // the real port, because another would be refused, and the length is sent even for an empty
    // body.
    auto exchange = [&](std::string head_lines, std::string body = {}) {
        return apitest::raw_exchange((*server)->port(), head_lines + "Host: 127.0.0.1:" + port +
                                                            "\r\nContent-Length: " + std::to_string(body.size()) +
                                                            "\r\n\r\n" + body);
    };

    const auto opened = exchange("POST /ai-editing/workbench/open HTTP/1.1\r\n", R"({"task_dir": ")" + task.string() + R"("})");
    ASSERT_EQ(apitest::status_of(opened), 200) << opened;
    const auto answer = json::parse(apitest::body_of(opened)).value();
    EXPECT_EQ(answer.at("url"), json::Value("http://127.0.0.1:" + port + "/tarvo/interview"));

    const auto page = exchange("GET /tarvo/interview HTTP/1.1\r\n");
    EXPECT_EQ(apitest::status_of(page), 200);
    EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << page;
    EXPECT_EQ(apitest::body_of(page), "<main>workbench</main>");

    const auto model = exchange("GET /ai-editing/workbench/api/task?task_id=interview HTTP/1.1\r\n");
    ASSERT_EQ(apitest::status_of(model), 200) << model;
    const auto m = json::parse(apitest::body_of(model)).value();
    EXPECT_EQ(m.at("task_id"), json::Value("interview"));
    // Handed to the page marked: its times are seconds.
    EXPECT_EQ(m.at("segments"), json::parse(R"({"segments": [{"text": "你好"}], "time_unit": "seconds"})").value());
    // The path is taken from the model, as the page would take it, and goes into the query
    // unencoded, so it must hold no character that needs escaping there.
    const std::string video(m.at("source_video_path").as_string());

    // An open range runs to the last byte: 9 MiB is 9437184 bytes, so from 8388600 there are
    // 1048584 left, the last at index 9437183. That piece is 8 bytes longer than 1 MiB.
    const auto media = exchange("GET /ai-editing/file?path=" + video + " HTTP/1.1\r\nRange: bytes=8388600-\r\n");
    EXPECT_EQ(apitest::status_of(media), 206) << media.substr(0, 300);
    const auto head = media.substr(0, media.find("\r\n\r\n"));
    EXPECT_NE(head.find("Content-Length: 1048584\r\nConnection: close\r\nAccept-Ranges: bytes\r\n"
                        "Content-Range: bytes 8388600-9437183/9437184"),
              std::string::npos)
        << head;
    EXPECT_EQ(apitest::body_of(media), std::string(1048584, 'v'));
}

// A hung ffmpeg first on PATH: each analysis call ends at the (lowered) limit
// with why, so no API worker is held and the server keeps answering.
TEST(WorkbenchRoutes, AHungFFmpegEndsEachMediaAnalysisAtItsLimitAndTheApiGoesOn) {
    tarvo::testing::TempDataRoot root;
    const fs::path bin = make_temp_dir("bin");
    // The script ignores its arguments and writes nothing, so only the limit can end it within the
    // time of the test.
    write_text_file(bin / "ffmpeg", "#!/bin/sh\nsleep 600\n");
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    const std::string previous_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + previous_path).c_str(), 1);
    // Locals are destroyed in reverse order, so the server goes first, then the lowered limit, and
    // PATH comes back last, also when an ASSERT leaves the test early.
    struct RestorePath {
        std::string value;
        ~RestorePath() { ::setenv("PATH", value.c_str(), 1); }
    } restore{previous_path};
    // These 600 milliseconds appear as 1 second in the message expected below, which counts in
    // whole seconds.
    const tarvo::testing::ScopedChildLimit limit(platform::ChildWork::media_analysis, std::chrono::milliseconds(600));

    const fs::path task = make_temp_dir("tasks") / "hung";
    write_text_file(task / "input/source.mp4", "media");
    auto shared = apitest::make_shared_state(apitest::make_queue(apitest::prepared_jobs_db(root.data_root()), {}));
    auto server = LocalApiServer::start(shared);
    ASSERT_TRUE(server) << server.error();
    const std::string port = std::to_string((*server)->port());
    auto exchange = [&](std::string head_lines, std::string body = {}) {
        return apitest::raw_exchange((*server)->port(), head_lines + "Host: 127.0.0.1:" + port +
                                                            "\r\nContent-Length: " + std::to_string(body.size()) +
                                                            "\r\n\r\n" + body);
    };
    ASSERT_EQ(apitest::status_of(exchange("POST /ai-editing/workbench/open HTTP/1.1\r\n",
                                          R"({"task_dir": ")" + task.string() + R"("})")),
              200);

    // Several at once, as a page reloading its timeline would send them.
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < 4; ++i) {
        // launch::async starts each call on its own thread; the default policy may defer it until
        // get, and the calls would then run one after another. The futures are declared after
        // exchange, so on an early return their destructors wait for the calls before exchange
        // goes away.
        calls.push_back(std::async(std::launch::async, [&] {
            return exchange("POST /ai-editing/workbench/api/media-analysis?task_id=hung HTTP/1.1\r\n");
        }));
    }
    for (auto& call : calls) {
        // The reader gives up after ten seconds; the fake sleeps ten minutes.
        const std::string answer = call.get();
        ASSERT_EQ(apitest::status_of(answer), 500) << answer;
        // Both sides are parsed, so the order of the keys does not matter.
        EXPECT_EQ(json::parse(apitest::body_of(answer)).value(),
                  json::parse(R"({"error": "ffmpeg_failed", "message": "FFmpeg 音频分析超时：超过 1 秒未结束，已终止。", "ok": false})")
                      .value());
    }
    // An analysis that was stopped leaves no peaks file, not even a partial one.
    EXPECT_FALSE(fs::exists(task / "speech/peaks.json"));
    EXPECT_EQ(apitest::status_of(exchange("GET /health HTTP/1.1\r\n")), 200);
}

}  // namespace
}  // namespace tarvo::agent_api
