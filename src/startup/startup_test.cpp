#include "startup/startup.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "agent_api/job_store.h"
#include "app/sqlite.h"
#include "platform/process.h"
#include "support/temp_data_root.h"

namespace tarvo {
namespace {

using testing::TempDataRoot;
using testing::read_text_file;
using testing::write_text_file;

struct JobRow {
    std::string id, status;
    std::optional<std::string> error;
    std::optional<std::int64_t> finished_at;
};

std::vector<JobRow> read_jobs(const std::filesystem::path& db_path) {
    auto db = sqlite::Database::open(db_path).value();
    auto stmt = db.prepare("SELECT id, status, error_message, finished_at FROM ai_editing_jobs ORDER BY id").value();
    std::vector<JobRow> rows;
    while (stmt.step().value() == sqlite::Step::row) {
        rows.push_back({stmt.column_text(0), stmt.column_text(1), stmt.column_optional_text(2),
                        stmt.column_optional_int64(3)});
    }
    return rows;
}

void seed_jobs(const std::filesystem::path& db_path) {
    auto db = agent_api::open_ai_editing_jobs_db(db_path).value();
    ASSERT_TRUE(agent_api::create_ai_editing_jobs_schema(db));
    ASSERT_TRUE(db.exec(
        "INSERT INTO ai_editing_jobs (id, project_key, request_json, status, error_message, created_at, started_at)"
        " VALUES ('a', 'p1', '{}', 'running', '生成失败', 1, 2),"
        "        ('b', 'p2', '{}', 'running', NULL, 1, 2),"
        "        ('c', 'p3', '{}', 'running', '', 1, 2),"
        "        ('d', 'p4', '{}', 'queued', NULL, 3, NULL),"
        "        ('e', 'p5', '{}', 'succeeded', NULL, 1, 2)"));
}

void release(StartupState& state) {
    if (state.instance_lock_fd >= 0) ::close(state.instance_lock_fd);
    state.instance_lock_fd = -1;
}

TEST(PrepareStartup, FirstStartCreatesTheDataRootAndTheJobTable) {
    TempDataRoot root;
    auto state = prepare_startup();
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(*state->jobs_db_path, root.data_root() / "ai-editing-jobs.sqlite3");
    EXPECT_EQ(state->job_queue->running_count, 0u);
    EXPECT_FALSE(state->runtime_context->value.ai_editing_enabled);

    auto db = sqlite::Database::open(*state->jobs_db_path).value();
    auto stmt = db.prepare("SELECT name FROM sqlite_master WHERE type IN ('table','index') AND name NOT LIKE "
                           "'sqlite_%' ORDER BY name")
                    .value();
    std::vector<std::string> names;
    while (stmt.step().value() == sqlite::Step::row) names.push_back(stmt.column_text(0));
    EXPECT_EQ(names, (std::vector<std::string>{"ai_editing_jobs", "idx_ai_editing_jobs_queue"}));
    auto mode = db.prepare("PRAGMA journal_mode").value();
    ASSERT_EQ(mode.step().value(), sqlite::Step::row);
    EXPECT_EQ(mode.column_text(0), "wal");
    release(*state);
}

TEST(PrepareStartup, MarksRunningJobsInterruptedAndLeavesTheRest) {
    TempDataRoot root;
    std::filesystem::create_directories(root.data_root());
    const auto db_path = root.data_root() / "ai-editing-jobs.sqlite3";
    seed_jobs(db_path);

    auto state = prepare_startup();
    ASSERT_TRUE(state) << state.error();
    EXPECT_TRUE(state->recovered_running_jobs);
    const auto rows = read_jobs(db_path);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].status, "interrupted");
    EXPECT_EQ(rows[0].error, "生成失败");
    EXPECT_EQ(rows[1].status, "interrupted");
    EXPECT_EQ(rows[1].error, "客户端重启，任务未完成。");
    EXPECT_EQ(rows[2].error, "");  // an empty text is a text: kept
    ASSERT_TRUE(rows[0].finished_at && rows[0].finished_at > 0);
    EXPECT_EQ(rows[0].finished_at, rows[1].finished_at);
    EXPECT_EQ(rows[3].status, "queued");
    EXPECT_FALSE(rows[3].finished_at);
    EXPECT_EQ(rows[4].status, "succeeded");
    EXPECT_FALSE(rows[4].finished_at);
    release(*state);
}

TEST(PrepareStartup, ASecondClientOnTheSameDataRootLeavesRunningJobsAlone) {
    TempDataRoot root;
    auto first = prepare_startup();
    ASSERT_TRUE(first);
    seed_jobs(*first->jobs_db_path);

    auto second = prepare_startup();
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->recovered_running_jobs);
    EXPECT_EQ(read_jobs(*first->jobs_db_path)[1].status, "running");
    release(*second);

    // Once the first client is gone, the next start recovers them.
    release(*first);
    auto third = prepare_startup();
    ASSERT_TRUE(third);
    EXPECT_EQ(read_jobs(*third->jobs_db_path)[1].status, "interrupted");
    release(*third);
}

TEST(PrepareStartup, AFileThatIsNotADatabaseFailsWithTheInitMessage) {
    TempDataRoot root;
    write_text_file(root.data_root() / "ai-editing-jobs.sqlite3", std::string(4096, 'x'));
    auto state = prepare_startup();
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error(), "AI 剪辑任务队列初始化失败：初始化 AI 剪辑任务库失败：file is not a database");
}

const char* tarvo_binary() { return TARVO_BINARY_PATH; }

platform::ProcessResult run_client(const std::filesystem::path& base) {
    platform::ProcessRequest request;
    request.program = tarvo_binary();
    request.extra_env = {{"LOCALAPPDATA", base.string()}};
    request.timeout = std::chrono::seconds(60);
    return platform::run_process(request).value();
}

TEST(RunApplication, AFailedStartWritesTheLogAndExitsWithOne) {
    TempDataRoot root;
    write_text_file(root.data_root() / "ai-editing-jobs.sqlite3", std::string(4096, 'x'));
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto result = run_client(root.base());
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exit_code, 1);
        const std::string message = "AI 剪辑任务队列初始化失败：初始化 AI 剪辑任务库失败：file is not a database";
        EXPECT_EQ(result.stderr_text, message + "\n");
        // The second failed start replaces the log, it does not append.
        EXPECT_EQ(read_text_file(root.data_root() / "startup-error.log"), message + "\n");
    }
}

TEST(RunApplication, ADataRootTakenByAFileReportsBothFailures) {
    TempDataRoot root;
    write_text_file(root.data_root(), "not a folder");
    const auto result = run_client(root.base());
    EXPECT_EQ(result.exit_code, 1);
    const std::string data_root = root.data_root().string();
    EXPECT_EQ(result.stderr_text, "写入启动错误日志失败：Not a directory (os error 20)\n"
                                  "AI 剪辑任务队列初始化失败：创建应用数据目录失败 " +
                                      data_root + "：Not a directory (os error 20)\n");
}

TEST(RunApplication, StaysUpUntilTerminatedAndExitsZero) {
    TempDataRoot root;
    // A small shell driver starts the client, waits for its first line, sends
    // SIGTERM and reports the exit status.
    platform::ProcessRequest request;
    request.program = "/bin/sh";
    request.args = {"-c",
                    "\"$0\" --web > \"$1\" & pid=$!; i=0;"
                    " while [ ! -s \"$1\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done;"
                    " kill -TERM $pid; wait $pid; echo \"exit=$?\"",
                    tarvo_binary(), (root.base() / "out.txt").string()};
    request.extra_env = {{"LOCALAPPDATA", root.base().string()}};
    request.timeout = std::chrono::seconds(60);
    const auto result = platform::run_process(request).value();
    EXPECT_EQ(result.stdout_text, "exit=0\n");
    EXPECT_TRUE(std::filesystem::exists(root.data_root() / "ai-editing-jobs.sqlite3"));
    EXPECT_FALSE(std::filesystem::exists(root.data_root() / "startup-error.log"));
}

// Where a display is reachable (the test run provides a virtual one), the
// client opens its window: mapped at 660×655 with its title, kept alive when
// closed, ended cleanly by SIGTERM. A screenshot is kept beside the build.
TEST(RunApplication, OpensItsWindowWhereADisplayIsReachable) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0' || !platform::find_executable("xwininfo")) {
        GTEST_SKIP() << "no display";
    }
    TempDataRoot root;
    const auto artifacts = std::filesystem::path(TARVO_BINARY_PATH).parent_path() / "artifacts";
    std::filesystem::create_directories(artifacts);
    platform::ProcessRequest request;
    request.program = "/bin/sh";
    request.args = {"-c",
                    "\"$0\" & pid=$!; i=0; found=;"
                    " while [ $i -lt 300 ]; do"
                    "   found=$(xwininfo -root -tree | grep '\"青禾\"' | grep -o '660x655' | head -n1);"
                    "   [ -n \"$found\" ] && break; sleep 0.1; i=$((i+1)); done;"
                    " echo \"window=$found\";"
                    " sleep 1; command -v xwd >/dev/null && xwd -root -silent > \"$1/tarvo-window.xwd\";"
                    " kill -0 $pid && echo alive;"
                    " kill -TERM $pid; wait $pid; echo \"exit=$?\"",
                    tarvo_binary(), artifacts.string()};
    request.extra_env = {{"LOCALAPPDATA", root.base().string()}};
    request.timeout = std::chrono::seconds(90);
    const auto result = platform::run_process(request).value();
    EXPECT_EQ(result.stdout_text, "window=660x655\nalive\nexit=0\n") << result.stderr_text;
}

}  // namespace
}  // namespace tarvo
