// An agent on this machine turns a workbench task and an installed local
// video template into a draft: a job submitted over the local API runs the
// video-template generator and the real Python core, and the draft it wrote
// reads back with its subtitles at the planned times.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "agent_api/local_api.h"
#include "app/fs.h"
#include "app/http_client.h"
#include "app/paths.h"
#include "draft/draft_model.h"
#include "draft/text_segments.h"
#include "platform/process.h"
#include "startup/generation_test_support.h"
#include "startup/startup.h"
#include "support/json_helpers.h"
#include "support/temp_data_root.h"
#include "templates/index_store.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::parse_json;
using testing::write_text_file;

using testing::install_local_video_template;
using testing::real_draft;

std::expected<HttpResponse, HttpError> call(std::uint16_t port, const std::string& method, const std::string& path,
                          std::optional<std::string> body = std::nullopt) {
    HttpRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(port) + path;
    request.body = std::move(body);
    if (request.body) request.headers.push_back({"Content-Type", "application/json"});
    return http_send(request);
}

TEST(GenerationOverTheLocalApi, AJobTurnsAWorkbenchTaskIntoADraftWithItsPlannedSubtitles) {
    if (!platform::find_executable("python3") || !platform::find_executable("ffmpeg")) {
        GTEST_SKIP() << "python3 and ffmpeg are needed";
    }
    testing::TempDataRoot root;
    auto state = prepare_startup();
    ASSERT_TRUE(state) << state.error();
    if (state->instance_lock_fd >= 0) ::close(state->instance_lock_fd);

    const auto [template_dir, config] = install_local_video_template("helloint", real_draft("helloint-subtitles-v0"));
    const fs::path task = testing::make_temp_dir("task");
    const fs::path clip = task / "input" / "clip.mp4";
    ASSERT_TRUE(testing::make_test_clip(clip, 4));

    const fs::path analysis = task / "output" / "video_template_analysis.json";
    write_text_file(analysis, R"({"draft_name":"端到端","template_slug":"helloint","template_dir":")" +
                                  template_dir.string() + R"(","template_config_file":")" + config.string() +
                                  R"(","source_video":{"file_path":")" + clip.string() + R"("},
        "subtitles":[{"text":"第一句","lines":["第一句"],"style_level":"01"},
                     {"text":"第二句话","lines":["第二","句话"],"style_level":"03"}],
        "generation_plan":{}})");
    // The workbench's cut: the second line lands at 1.5 s (written in milliseconds, as the workbench may).
    write_text_file(task / "edit" / "line_timeline.json", R"({"lines":[
        {"line_id":"L1","text":"第一句","start":0,"end":1.5},
        {"line_id":"L2","text":"第二句话","start":1500,"end":4000}]})");

    const fs::path drafts = testing::make_temp_dir("drafts");
    agent_api::LocalApiShared shared = local_api_shared(*state, nullptr);
    shared.port = 0;
    shared.runtime_context->value.ai_editing_enabled = true;
    shared.runtime_context->value.draft_output_dir = drafts.string();
    auto server = agent_api::LocalApiServer::start(std::move(shared));
    ASSERT_TRUE(server) << server.error();
    const auto port = (*server)->port();

    auto submitted = call(port, "POST", "/ai-editing/jobs",
                          R"({"analysis_file":")" + analysis.string() + R"(","request_id":"e2e-job"})");
    ASSERT_TRUE(submitted) << submitted.error().description();
    ASSERT_EQ(submitted->status, 202) << submitted->body;
    const std::string job_id(parse_json(submitted->body).at("job_id").as_string());

    json::Value job;
    for (int i = 0; i < 1200; ++i) {
        auto read = call(port, "GET", "/ai-editing/jobs/" + job_id);
        ASSERT_TRUE(read) << read.error().description();
        job = parse_json(read->body);
        const auto status = job.at("status").as_string();
        if (status != "queued" && status != "running") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(job.at("status").as_string(), "succeeded") << json::write_compact(job);
    const json::Value& result = job.at("result");
    EXPECT_TRUE(result.at("ok").as_bool());
    EXPECT_EQ(result.at("request_id").as_string(), "e2e-job");
    EXPECT_EQ(result.at("template_slug").as_string(), "helloint");
    const json::Value& draft = result.at("draft");
    EXPECT_EQ(draft.at("actual_draft_name").as_string(), "端到端");
    const fs::path draft_dir(std::string(draft.at("actual_draft_dir").as_string()));
    EXPECT_EQ(draft_dir, drafts / "端到端");

    // The plan file the engine was given carries the workbench's timing.
    const fs::path plan_file(std::string(result.at("generation_plan_file").as_string()));
    EXPECT_EQ(plan_file, app_data_dir() / "ai-editing-requests" / "e2e-job.generation_plan.json");
    const json::Value plan = parse_json(testing::read_text_file(plan_file));
    EXPECT_TRUE(plan.at("workbench_applied").as_bool());
    EXPECT_EQ(plan.at("timeline_duration_ms").as_int64(), 4000);
    EXPECT_EQ(plan.at("task_dir").as_string(), task.string());

    auto text = read_file(draft_dir / "draft_content.json");
    ASSERT_TRUE(text) << text.error();
    const json::Value written = parse_json(*text);
    EXPECT_EQ(draft::DraftDocument(written).duration_us(), 4000000u);
    std::vector<draft::VideoTemplateTextSegment> segments;
    draft::collect_text_segments(written, "root", segments);
    ASSERT_EQ(segments.size(), 2u);
    struct Expected {
        std::uint64_t start_ms;
        std::uint64_t duration_ms;
        const char* contains;
    };
    const Expected expected[] = {{0, 1500, "第一句"}, {1500, 2500, "句话"}};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(segments[i].start_ms, expected[i].start_ms);
        EXPECT_EQ(segments[i].duration_ms, expected[i].duration_ms);
        EXPECT_NE(segments[i].text.find(expected[i].contains), std::string::npos) << segments[i].text;
        const auto& planned = plan.at("subtitles").at(i);
        EXPECT_EQ(planned.at("start_ms").as_int64(), static_cast<std::int64_t>(expected[i].start_ms));
        EXPECT_EQ(planned.at("end_ms").as_int64(), static_cast<std::int64_t>(expected[i].start_ms + expected[i].duration_ms));
    }
    (*server)->stop();
}

}  // namespace
}  // namespace tarvo
