// The real client killed outright in the middle of a queue, then started
// again with no page open: the jobs it left queued run on the context the
// page had pushed, and the generation it was running died with it and left
// no draft behind.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "agent_api/job_store.h"
#include "platform/process.h"
#include "startup/client_process_test_support.h"
#include "support/json_helpers.h"
#include "support/temp_data_root.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::agent_call;
using testing::Client;
using testing::ClientGuard;
using testing::page_command;
using testing::parse_json;
using testing::process_ended;
using testing::start_client;
using testing::within;
using testing::read_text_file;
using testing::write_text_file;

// What start_client gives the client as its web service origin.
constexpr const char* kWebService = "https://api.example.test";

std::set<std::string> visible_entries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        if (!name.starts_with(".")) names.insert(name);
    }
    return names;
}

TEST(ClientRestart, AQueueLeftByAKilledClientRunsOnTheStoredContextAndTheKilledRunLeavesNoDraft) {
    const auto real_ffmpeg = platform::find_executable("ffmpeg");
    const auto real_ffprobe = platform::find_executable("ffprobe");
    if (!platform::find_executable("python3") || !real_ffmpeg || !real_ffprobe) {
        GTEST_SKIP() << "python3, ffmpeg and ffprobe are needed";
    }
    testing::TempDataRoot root;
    const fs::path analysis = testing::write_video_template_analysis("重启", 4);
    const fs::path drafts = testing::make_temp_dir("drafts");

    // The client's own FFmpeg tools, with one seam: while the hold file
    // exists, the core's probe waits, so the kill below lands in the middle
    // of a generation, after the draft's name was claimed.
    const fs::path hold = root.base() / "hold";
    const fs::path held = root.base() / "held";
    const fs::path bin = testing::make_holding_ffmpeg_bin(hold, held);

    const std::uint16_t api_port = testing::free_port();
    Client first = start_client(root.base() / "first.out", api_port, bin);
    ClientGuard first_guard{first};
    ASSERT_GT(first.pid, 0);
    testing::push_page_context(first, drafts, R"({"source_trim":{"video_head_ms":1000}})");

    write_text_file(hold, "");
    std::vector<std::string> ids;
    for (const char* request_id : {"r1", "r2", "r3"}) {
        const auto job = agent_call(api_port, "POST", "/ai-editing/jobs",
                                    R"({"analysis_file":")" + analysis.string() + R"(","request_id":")" + request_id +
                                        R"("})");
        ASSERT_TRUE(job.is_object() && job.as_object().contains("job_id")) << json::write_compact(job);
        EXPECT_EQ(job.at("status"), ids.empty() ? "running" : "queued") << request_id;
        ids.emplace_back(job.at("job_id").as_string());
    }
    ASSERT_TRUE(within(std::chrono::seconds(120), [&] { return fs::exists(held); }))
        << json::write_compact(agent_call(api_port, "GET", "/ai-editing/jobs/" + ids[0]));
    pid_t probe = 0;
    pid_t core = 0;
    std::ifstream(held) >> probe >> core;
    ASSERT_GT(probe, 0);
    EXPECT_NE(read_text_file("/proc/" + std::to_string(core) + "/cmdline").find("tarvo_draft_engine"),
              std::string::npos);
    fs::remove(hold);

    ASSERT_EQ(::kill(first.pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(first.pid, &status, 0), first.pid);
    first.pid = -1;
    // The generation ends with its client: the core and the probe it started.
    EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return process_ended(core); })) << "core " << core;
    EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return process_ended(probe); })) << "probe " << probe;

    // The next start, and no page opens.
    Client second = start_client(root.base() / "second.out", api_port, bin);
    ClientGuard second_guard{second};
    ASSERT_GT(second.pid, 0);
    std::vector<json::Value> jobs;
    for (const auto& id : ids) {
        json::Value job;
        EXPECT_TRUE(within(std::chrono::seconds(180), [&] {
            job = agent_call(api_port, "GET", "/ai-editing/jobs/" + id);
            const auto* state = job.is_object() ? job.as_object().if_contains("status") : nullptr;
            return state != nullptr && *state != "queued" && *state != "running";
        })) << id;
        jobs.push_back(job);
    }
    EXPECT_EQ(jobs[0].at("status"), "interrupted");
    EXPECT_EQ(jobs[0].at("error"), agent_api::kInterruptedMessage);
    std::set<std::string> written;
    for (std::size_t i = 1; i < jobs.size(); ++i) {
        ASSERT_EQ(jobs[i].at("status"), "succeeded") << json::write_compact(jobs[i]);
        const fs::path dir(std::string(jobs[i].at("result").at("draft").at("actual_draft_dir").as_string()));
        EXPECT_EQ(dir.parent_path(), drafts);
        EXPECT_TRUE(fs::is_regular_file(dir / "draft_content.json")) << dir;
        written.insert(dir.filename().string());
    }
    // The killed run's claim is gone: the first job after it took the name.
    EXPECT_EQ(written, (std::set<std::string>{"重启", "重启_2"}));
    std::set<std::string> expected = written;
    expected.insert("root_meta_info.json");
    EXPECT_EQ(visible_entries(drafts), expected);
    for (const auto& entry : fs::directory_iterator(drafts)) {
        EXPECT_EQ(entry.path().filename().string().find("tarvo-staging"), std::string::npos) << entry.path();
    }
    const auto index = parse_json(read_text_file(drafts / "root_meta_info.json"));
    EXPECT_EQ(index.at("all_draft_store").as_array().size(), 2u);

    // The context the agent finds is the one the page had pushed.
    const auto state = agent_call(api_port, "GET", "/status");
    EXPECT_EQ(state.at("ai_editing_enabled"), true);
    EXPECT_EQ(state.at("authenticated"), true);
    EXPECT_EQ(state.at("draft_output_dir"), json::Value(drafts.string()));
    EXPECT_EQ(state.at("api_base_urls"), parse_json(std::string(R"([")") + kWebService + R"("])"));
    EXPECT_EQ(state.at("port"), api_port);
    // And the page, when it opens, is told the port the API really serves on.
    EXPECT_EQ(page_command(second, "get_agent_api_context", "{}").at("port"), api_port);
    const auto saved = page_command(second, "save_agent_context_file",
                                    R"({"input":{"draft_output_dir":")" + drafts.string() + R"("}})");
    const auto context_file = parse_json(read_text_file(std::string(saved.at("agent_context_file").as_string())));
    const std::string base = "http://127.0.0.1:" + std::to_string(api_port);
    EXPECT_EQ(context_file.at("local_api").at("base_url"), json::Value(base));
    EXPECT_EQ(context_file.at("local_api").at("editing_workbench_url_format"), json::Value(base + "/tarvo/{task_id}"));

    ASSERT_EQ(::kill(second.pid, SIGTERM), 0);
    ASSERT_EQ(::waitpid(second.pid, &status, 0), second.pid);
    second.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace tarvo
