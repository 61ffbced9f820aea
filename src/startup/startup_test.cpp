#include "startup/startup.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <thread>

#include "agent_api/job_store.h"
#include "app/fs.h"
#include "app/http_client.h"
#include "app/paths.h"
#include "app/sqlite.h"
#include "app/store_notices.h"
#include "platform/process.h"
#include "support/temp_data_root.h"

namespace tarvo {
namespace {

using testing::TempDataRoot;
using testing::read_text_file;
using testing::set_aside_copies;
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

// A second client starting at the same moment holds the job database's
// write lock longer than one busy wait: the start waits for it.
TEST(PrepareStartup, WaitsForTheJobDatabaseAnotherClientIsWriting) {
    TempDataRoot root;
    std::filesystem::create_directories(root.data_root());
    const auto db_path = root.data_root() / "ai-editing-jobs.sqlite3";
    auto other = sqlite::Database::open(db_path).value();
    ASSERT_TRUE(other.exec("PRAGMA journal_mode=WAL; BEGIN EXCLUSIVE; CREATE TABLE other_client (x);"));
    auto released = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(6000));
        return other.exec("COMMIT;");
    });
    auto state = prepare_startup();
    ASSERT_TRUE(released.get());
    ASSERT_TRUE(state) << state.error();
    release(*state);
    EXPECT_TRUE(read_jobs(db_path).empty());
}

// A damaged job database is set aside as every other store is, the user
// told, and the client starts with an empty one.
TEST(PrepareStartup, AFileThatIsNotADatabaseIsSetAsideAndTheStartGoesOn) {
    TempDataRoot root;
    const auto db = root.data_root() / "ai-editing-jobs.sqlite3";
    write_text_file(db, std::string(4096, 'x'));
    (void)take_all_store_notices();
    auto state = prepare_startup();
    ASSERT_TRUE(state) << state.error();
    release(*state);
    const auto copies = set_aside_copies(db);
    ASSERT_EQ(copies.size(), 1u);
    const auto& moved = copies.front();
    EXPECT_EQ(read_text_file(moved), std::string(4096, 'x'));
    EXPECT_TRUE(read_jobs(db).empty());
    EXPECT_EQ(take_all_store_notices(), std::vector<std::string>{"AI 剪辑任务库文件已损坏，已另存为 " + moved.string() +
                                                                 "，并新建了空的任务库；其中的任务记录可从该文件找回。"});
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
    // A folder where the job database belongs: no damage to set aside.
    std::filesystem::create_directories(root.data_root() / "ai-editing-jobs.sqlite3");
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto result = run_client(root.base());
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exit_code, 1);
        const std::string message = "AI 剪辑任务队列初始化失败：打开 AI 剪辑任务库失败：无法打开数据库文件（unable to open database file）（文件：" +
                                    (root.data_root() / "ai-editing-jobs.sqlite3").string() + "）";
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
    EXPECT_EQ(result.stderr_text, "写入启动错误日志失败：路径中有一项不是文件夹（Not a directory (os error 20)）\n"
                                  "AI 剪辑任务队列初始化失败：创建应用数据目录失败 " +
                                      data_root + "：路径中有一项不是文件夹（Not a directory (os error 20)）\n");
}

// Without a home of its own the client does not fall into the shared
// temporary folder, where another account may have made its folder first: it
// refuses to start and names the variables to set. An empty variable is
// absent; a data root another account owns is refused.
TEST(RunApplication, ANoHomeStartRefusesTheSharedTemporaryFolder) {
    TempDataRoot root;
    const std::filesystem::path shared_tmp = root.base() / "shared-tmp";
    const std::filesystem::path taken = shared_tmp / "com.korrindo.rivano";
    std::filesystem::create_directories(taken);
    const bool other_owner = ::geteuid() == 0 && ::chown(taken.c_str(), 65534, 65534) == 0;
    platform::ProcessRequest request;
    request.program = tarvo_binary();
    request.extra_env = {{"TMPDIR", shared_tmp.string()}, {"LOCALAPPDATA", ""}, {"HOME", ""}};
    request.removed_env = {"XDG_DATA_HOME"};
    request.timeout = std::chrono::seconds(60);
    auto result = platform::run_process(request).value();
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.stderr_text, std::string(kNoDataRootText) + "\n");
    EXPECT_TRUE(std::filesystem::is_empty(taken));

    if (!other_owner) GTEST_SKIP() << "another account's folder needs root to make";
    request.extra_env = {{"LOCALAPPDATA", shared_tmp.string()}};
    result = platform::run_process(request).value();
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.stderr_text, "应用数据目录属于其他账户，已拒绝使用：" + taken.string() + "。" + kNoDataRootText + "\n");
    EXPECT_TRUE(std::filesystem::is_empty(taken));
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

// A command stuck on a child that never ends (a restart script; its own time
// limit is a minute) must not keep the client from ending on SIGTERM.
TEST(RunApplication, SigtermEndsTheClientWhileACommandIsStuck) {
    TempDataRoot root;
    const auto bin = testing::make_temp_dir("bin");
    const auto started = root.base() / "started";
    const auto go = root.base() / "go";
    const auto out = root.base() / "out.txt";
    write_text_file(bin / "powershell.exe", "#!/bin/sh\necho $$ > '" + started.string() + "'; exec sleep 120\n");
    ::chmod((bin / "powershell.exe").c_str(), 0755);
    const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";

    platform::ProcessRequest request;
    request.program = "/bin/sh";
    request.args = {"-c",
                    "\"$0\" --web > \"$1\" & pid=$!; i=0;"
                    " while [ ! -e \"$2\" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done;"
                    " kill -TERM $pid; wait $pid; echo \"exit=$?\"",
                    tarvo_binary(), out.string(), go.string()};
    request.extra_env = {{"LOCALAPPDATA", root.base().string()}, {"PATH", bin.string() + ":" + path}};
    // Far below the restart's own time limit, after which a joining stop
    // would also end.
    request.timeout = std::chrono::seconds(40);
    auto driver = std::async(std::launch::async, [request] { return platform::run_process(request).value(); });
    struct Go {
        std::filesystem::path go;
        ~Go() { write_text_file(go, ""); }
    } go_at_exit{go};

    // The host's first line: "Tarvo web host: http://127.0.0.1:<port>/#secret=<secret>".
    std::string line;
    for (int i = 0; i < 600 && line.find('\n') == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (std::filesystem::exists(out)) line = read_text_file(out);
    }
    const auto at = line.find("http://");
    const auto hash = line.find("/#secret=");
    ASSERT_TRUE(at != std::string::npos && hash != std::string::npos) << line;
    const std::string origin = line.substr(at, hash - at);
    const std::string secret = line.substr(hash + 9, line.find('\n') - hash - 9);

    auto call = std::async(std::launch::async, [&] {
        HttpRequest post;
        post.method = "POST";
        post.url = origin + "/ipc/restart_jianying";
        post.headers = {{"X-Tarvo-Secret", secret}, {"Content-Type", "application/json"}};
        post.body = "{}";
        post.head_timeout = std::chrono::seconds(90);
        return http_send(post);
    });
    bool stuck = false;
    for (int i = 0; i < 600 && !stuck; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stuck = std::filesystem::exists(started) && !read_text_file(started).empty();
    }
    EXPECT_TRUE(stuck) << "the restart script never started";
    write_text_file(go, "");
    const auto result = driver.get();
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.stdout_text, "exit=0\n") << result.stderr_text;
    EXPECT_NE(result.stderr_text.find("仍有命令未结束，客户端直接退出。"), std::string::npos) << result.stderr_text;
    // The page's call ends with the client (refused or cut off), not with the script.
    EXPECT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    if (stuck) ::kill(std::stoi(read_text_file(started)), SIGKILL);
}

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A port another program (another account's client) held at the start is
// taken back once it is let go, and agent-context.json then names it.
TEST(RunApplication, TheAgentApiPortIsTakenBackWhenItsHolderLetsGo) {
    TempDataRoot root;
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
    const auto port = std::to_string(ntohs(addr.sin_port));
    const auto go = root.base() / "go";
    platform::ProcessRequest request;
    request.program = "/bin/sh";
    request.args = {"-c",
                    "\"$0\" --web > /dev/null & pid=$!; i=0;"
                    " while [ ! -e \"$1\" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done;"
                    " kill -TERM $pid; wait $pid",
                    tarvo_binary(), go.string()};
    request.extra_env = {{"LOCALAPPDATA", root.base().string()}, {"TARVO_AGENT_API_PORT", port}};
    request.timeout = std::chrono::seconds(60);
    auto driver = std::async(std::launch::async, [request] { return platform::run_process(request).value(); });
    struct Go {
        std::filesystem::path go;
        ~Go() { write_text_file(go, ""); }
    } go_at_exit{go};
    const auto context_file = root.data_root() / "agent-context.json";
    for (int i = 0; i < 600 && !std::filesystem::exists(context_file); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(std::filesystem::exists(context_file));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_NE(read_text_file(context_file).find("本地 API 启动失败"), std::string::npos);
    ::close(holder);

    std::optional<HttpResponse> health;
    for (int i = 0; i < 300 && !(health && health->status == 200); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        HttpRequest get;
        get.url = "http://127.0.0.1:" + port + "/health";
        if (auto r = http_send(get)) health = *r;
    }
    ASSERT_TRUE(health && health->status == 200) << "the port was never taken back";
    bool named = false;
    for (int i = 0; i < 100 && !named; ++i) {
        named = read_text_file(context_file).find("本地 API 启动失败") == std::string::npos;
        if (!named) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(named) << read_text_file(context_file);
}

// The web host starts the local agent API too, and the listener's start
// takes up the jobs a previous run left queued.
TEST(RunApplication, TheWebHostServesTheAgentApiAndRunsLeftoverQueuedJobs) {
    TempDataRoot root;
    std::filesystem::create_directories(root.data_root());
    seed_jobs(root.data_root() / "ai-editing-jobs.sqlite3");
    const auto go = root.base() / "go";
    const auto port = std::to_string(free_port());
    platform::ProcessRequest request;
    request.program = "/bin/sh";
    request.args = {"-c",
                    "\"$0\" --web > /dev/null & pid=$!; i=0;"
                    " while [ ! -e \"$1\" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done;"
                    " kill -TERM $pid; wait $pid; echo \"exit=$?\"",
                    tarvo_binary(), go.string()};
    request.extra_env = {{"LOCALAPPDATA", root.base().string()}, {"TARVO_AGENT_API_PORT", port}};
    request.timeout = std::chrono::seconds(60);
    auto driver = std::async(std::launch::async, [request] { return platform::run_process(request).value(); });
    struct Go {
        std::filesystem::path go;
        ~Go() { write_text_file(go, ""); }
    } go_at_exit{go};

    std::optional<HttpResponse> health;
    for (int i = 0; i < 600 && !(health && health->status == 200); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        HttpRequest get;
        get.url = "http://127.0.0.1:" + port + "/health";
        if (auto r = http_send(get)) health = *r;
    }
    ASSERT_TRUE(health && health->status == 200) << "the agent API never answered";
    EXPECT_EQ(health->body, R"({"ok":true,"port":)" + port + R"(,"service":"pellori-agent-api"})");

    // The queued job left no longer waits for a submission; it runs through
    // the generators, and its empty request ends failed with their text.
    // Read as the client's own connections do, waiting out its writes.
    auto read_now = [&]() -> std::vector<JobRow> {
        auto db = agent_api::open_ai_editing_jobs_db(root.data_root() / "ai-editing-jobs.sqlite3");
        if (!db) return {};
        auto stmt = db->prepare("SELECT id, status, error_message, finished_at FROM ai_editing_jobs ORDER BY id");
        std::vector<JobRow> found;
        while (stmt) {
            auto step = stmt->step();
            if (!step) return {};
            if (*step == sqlite::Step::done) break;
            found.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_optional_text(2),
                             stmt->column_optional_int64(3)});
        }
        return found;
    };
    std::vector<JobRow> rows;
    for (int i = 0; i < 600; ++i) {
        rows = read_now();
        if (rows.size() == 5 && rows[3].status == "failed") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[3].id, "d");
    EXPECT_EQ(rows[3].status, "failed");
    EXPECT_EQ(rows[3].error, "缺少 template_dir。");
    EXPECT_EQ(rows[1].status, "interrupted");
    write_text_file(go, "");
    EXPECT_EQ(driver.get().stdout_text, "exit=0\n");
}

// A second start while the window runs brings that window forward and ends
// at once, the first one still there.
TEST(RunApplication, ASecondStartBringsTheRunningWindowForwardAndEnds) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display";
    TempDataRoot root;
    // The first client answers on its socket once its window is set up;
    // windows of other tests may share the display, so they are not counted.
    const auto socket = root.data_root() / "instance.sock";
    platform::ProcessRequest request;
    request.program = "/bin/sh";
    request.args = {"-c",
                    "\"$0\" & pid=$!; i=0;"
                    " while [ $i -lt 900 ] && [ ! -S \"$1\" ]; do sleep 0.1; i=$((i+1)); done;"
                    " timeout 60 \"$0\"; echo \"second=$?\";"
                    " kill -0 $pid && echo alive;"
                    " kill -TERM $pid; wait $pid; echo \"exit=$?\"",
                    tarvo_binary(), socket.string()};
    request.extra_env = {{"LOCALAPPDATA", root.base().string()}};
    request.timeout = std::chrono::seconds(150);
    const auto result = platform::run_process(request).value();
    EXPECT_EQ(result.stdout_text,
              "青禾已在运行，已把它的窗口带到前面；本次启动不再打开第二个客户端。\nsecond=0\nalive\nexit=0\n")
        << result.stderr_text;
}

// Where a display is reachable (the test run provides a virtual one), the
// client opens its window: mapped at 660×655 with its title, kept alive when
// closed, ended cleanly by SIGTERM. A screenshot is kept beside the build.
// Other tests' windows share the display, some of the same title and size:
// the one looked for is the window of this client's process.
TEST(RunApplication, OpensItsWindowWhereADisplayIsReachable) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0' || !platform::find_executable("xwininfo") ||
        !platform::find_executable("xprop")) {
        GTEST_SKIP() << "no display";
    }
    TempDataRoot root;
    const auto artifacts = std::filesystem::path(TARVO_BINARY_PATH).parent_path() / "artifacts";
    std::filesystem::create_directories(artifacts);
    platform::ProcessRequest request;
    request.program = "/bin/sh";
    request.args = {"-c",
                    "\"$0\" & pid=$!; i=0; found=;"
                    " while [ $i -lt 900 ]; do"
                    "   for w in $(xwininfo -root -tree | grep '\"青禾\"' | grep '660x655' | awk '{print $1}'); do"
                    "     xprop -id $w _NET_WM_PID | grep -q \"= $pid\\$\" && found=660x655;"
                    "   done;"
                    "   [ -n \"$found\" ] && break; sleep 0.1; i=$((i+1)); done;"
                    " echo \"window=$found\";"
                    " sleep 1; command -v xwd >/dev/null && xwd -root -silent > \"$1/tarvo-window.xwd\";"
                    " kill -0 $pid && echo alive;"
                    " kill -TERM $pid; wait $pid; echo \"exit=$?\"",
                    tarvo_binary(), artifacts.string()};
    request.extra_env = {{"LOCALAPPDATA", root.base().string()}};
    // Generous: on a loaded machine the web engine can take long to map the window.
    request.timeout = std::chrono::seconds(150);
    const auto result = platform::run_process(request).value();
    EXPECT_EQ(result.stdout_text, "window=660x655\nalive\nexit=0\n") << result.stderr_text;
}

}  // namespace
}  // namespace tarvo
