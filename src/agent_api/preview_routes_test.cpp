// The video-template preview and the handwrite preview over the wire: the
// page, the analysis answer and the save; the scenes and their images.
#include <gtest/gtest.h>

#include "agent_api/api_test_support.h"
#include "agent_api/file_serving.h"
#include "support/fake_invoke.h"
#include "workbench/project_analysis_save.h"

namespace tarvo::agent_api {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::make_temp_dir;
using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

// A listener on a real port over a fresh data root, in the test's own process, so what a test sets
// in memory also reaches the threads that answer.
struct Api {
    // Declared before the server: members are destroyed in reverse order, so the listener goes
    // while the data root still exists.
    tarvo::testing::TempDataRoot root;
    std::unique_ptr<LocalApiServer> server;
    std::string port;
    Api() {
        auto shared = apitest::make_shared_state(apitest::make_queue(apitest::prepared_jobs_db(root.data_root()), {}));
        shared.app = std::make_shared<tarvo::testing::FakeApp>();
        auto started = LocalApiServer::start(shared);
        EXPECT_TRUE(started) << started.error();
        server = std::move(*started);
        // The port that was really bound; exchange puts it in the Host line, which the API checks
        // before any route runs.
        port = std::to_string(server->port());
    }
    std::string exchange(const std::string& request_line, const std::string& body = {}) {
        return apitest::raw_exchange(server->port(), request_line + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
};

std::string head_of(const std::string& raw) { return raw.substr(0, raw.find("\r\n\r\n")); }

// Follows one revision round: the analysis answer names it, the save sends it back as
// expected_revision, and the save's answer names the next one.
TEST(VideoTemplatePreviewRoutes, ThePageTheAnswerAndTheSaveShareOneRevision) {
    Api api;
    const fs::path analysis = make_temp_dir("vt-route") / "output" / "video_template_analysis.json";
    write_text_file(analysis, R"({"subtitles": [{"text": "第一句"}]})");
    const std::string query = "analysis_file=" + analysis.string();

    const auto page = api.exchange("GET /ai-editing/video-template/preview?" + query);
    EXPECT_EQ(apitest::status_of(page), 200);
    EXPECT_NE(head_of(page).find("Content-Type: text/html; charset=utf-8"), std::string::npos) << head_of(page);
    EXPECT_NE(apitest::body_of(page).find("第一句"), std::string::npos);

    const auto missing = api.exchange("GET /ai-editing/video-template/preview");
    EXPECT_EQ(apitest::status_of(missing), 400);
    EXPECT_NE(head_of(missing).find("text/html; charset=utf-8"), std::string::npos);

    const auto answer = api.exchange("GET /ai-editing/video-template/analysis?" + query);
    ASSERT_EQ(apitest::status_of(answer), 200) << answer;
    const auto loaded = json::parse(apitest::body_of(answer)).value();
    const std::string revision(loaded.at("revision").as_string());

    const std::string save = R"({"analysis_file": )" + json::write_compact(json::Value(analysis.string())) +
                             R"(, "analysis": {"subtitles": [{"text": "改过"}]}, "expected_revision": ")" + revision + "\"}";
    const auto saved = api.exchange("POST /ai-editing/video-template/save-analysis", save);
    ASSERT_EQ(apitest::status_of(saved), 200) << saved;
    // The revision is worked out again from the file on disk, so the answer must name the state
    // just written and not the one loaded before.
    EXPECT_EQ(json::parse(apitest::body_of(saved)).value().at("revision"),
              json::Value(workbench::project_analysis_revision(analysis).value()));
    // The same body a second time: its expected_revision belongs to the file with 第一句, but the
    // file now holds 改过, so the answer is a conflict and not a second save.
    const auto again = api.exchange("POST /ai-editing/video-template/save-analysis", save);
    EXPECT_EQ(apitest::status_of(again), 409);
    EXPECT_EQ(json::parse(apitest::body_of(again)).value().at("code"), json::Value("ANALYSIS_SAVE_CONFLICT"));

    // The row for this path takes POST alone, so a GET falls through to the last row: 404, not
    // 405.
    EXPECT_EQ(apitest::status_of(api.exchange("GET /ai-editing/video-template/save-analysis")), 404) << "POST only";
}

TEST(HandwritePreviewRoutes, ScenesAndImagesOfARegisteredTask) {
    Api api;
    const fs::path dir = make_temp_dir("hw-route") / "strokes";
    // Four bytes of the PNG signature and 3000 of filler, 3004 in all. The route sends the bytes
    // as they are, so no real picture is needed.
    write_text_file(dir / "a.png", std::string("\x89PNG", 4) + std::string(3000, 'x'));
    write_text_file(dir / "a.annotation.json", R"({"k": 1})");
    const auto opened = api.exchange("POST /ai-editing/workbench/open", R"({"task_dir": )" + json::write_compact(json::Value(dir.string())) + "}");
    ASSERT_EQ(apitest::status_of(opened), 200) << opened;

    const auto scenes = api.exchange("GET /ai-editing/handwrite-preview/api/scenes?task_id=strokes");
    ASSERT_EQ(apitest::status_of(scenes), 200) << scenes;
    EXPECT_EQ(json::parse(apitest::body_of(scenes)).value().at("scenes").as_array().size(), 1u);

    const auto image = api.exchange("GET /ai-editing/handwrite-preview/api/file?task_id=strokes&name=a.png");
    EXPECT_EQ(apitest::status_of(image), 200);
    EXPECT_NE(head_of(image).find("Content-Type: image/png"), std::string::npos) << head_of(image);
    EXPECT_EQ(apitest::body_of(image), read_text_file(dir / "a.png"));

    // There is no a.gif in the folder, yet the answer is about the name and not about a missing
    // file.
    const auto refused = api.exchange("GET /ai-editing/handwrite-preview/api/file?task_id=strokes&name=a.gif");
    EXPECT_EQ(apitest::status_of(refused), 400);
    EXPECT_EQ(apitest::body_of(refused), R"({"ok":false,"error":"invalid_file_name"})");

    // An image that is there but cannot be read is an error, not an empty 200.
    detail::set_file_open_fault(fs::canonical(dir) / "a.png");
    const auto unreadable = api.exchange("GET /ai-editing/handwrite-preview/api/file?task_id=strokes&name=a.png");
    // The fault outlives the request, so it is taken back at once, before a later request can meet
    // it.
    detail::clear_file_open_fault();
    EXPECT_EQ(apitest::status_of(unreadable), 500);
    EXPECT_EQ(apitest::body_of(unreadable), R"({"ok":false,"error":"file_read_failed"})");

    // A scene image that is a link out of the task folder is not served.
    const fs::path secret = make_temp_dir("hw-outside") / "secret.png";
    write_text_file(secret, "secret");
    fs::create_symlink(secret, dir / "leak.png");
    const auto leaked = api.exchange("GET /ai-editing/handwrite-preview/api/file?task_id=strokes&name=leak.png");
    // leak.png is a well-formed name, so the refusal comes from where the link leads: 403, where
    // the wrong ending above gave 400, with the same error text.
    EXPECT_EQ(apitest::status_of(leaked), 403);
    EXPECT_EQ(apitest::body_of(leaked), R"({"ok":false,"error":"invalid_file_name"})");
    // A folder named with a NUL is not registered.
    const auto nul = api.exchange("POST /ai-editing/workbench/open",
                                  R"({"task_dir": )" +
                                      json::write_compact(json::Value(dir.string() + std::string(1, '\0') + "x")) + "}");
    // Cut at the NUL, the path would name the folder that exists, so the 400 shows that the whole
    // string is judged.
    EXPECT_EQ(apitest::status_of(nul), 400) << nul;
    EXPECT_NE(apitest::body_of(nul).find("invalid_task_dir"), std::string::npos) << nul;

    const auto saved = api.exchange("POST /ai-editing/handwrite-preview/api/save",
                                    R"({"task_id": "strokes", "annotation_name": "a.annotation.json", "config": {"k": 2}})");
    EXPECT_EQ(apitest::status_of(saved), 200) << saved;
    // The config replaces the whole file, where k was 1, and is written with a two-space indent
    // and a final newline; the names in the request are not stored.
    EXPECT_EQ(read_text_file(dir / "a.annotation.json"), "{\n  \"k\": 2\n}\n");
}

}  // namespace
}  // namespace tarvo::agent_api
