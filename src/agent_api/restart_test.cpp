// A client killed with SIGKILL while a job runs, and the next start.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent_api/api_test_support.h"
#include "app/clock.h"

extern char** environ;

namespace tarvo::agent_api {
namespace {

using namespace apitest;

constexpr const char* kChildDb = "TARVO_KILL_TEST_DB";
constexpr const char* kChildPortFile = "TARVO_KILL_TEST_PORT_FILE";

// The client to be killed: this same executable, started again with the two
// variables set. It serves the API with a generator that never ends a held
// job, and never returns.
[[noreturn]] void serve_until_killed(const char* db, const char* port_file) {
    auto queue = make_queue(db, [](const json::Value& request, const std::atomic<bool>&, const std::string&) -> Result<json::Value> {
        if (request.as_object().contains("hold")) {
            while (true) std::this_thread::sleep_for(std::chrono::hours(1));
        }
        return json::Value(json::Object{});
    });
    auto server = LocalApiServer::start(make_shared_state(queue));
    if (!server) std::_Exit(3);
    {
        std::ofstream out(std::string(port_file) + ".tmp");
        out << (*server)->port();
    }
    // The block above has closed the stream, so the number is written out by now. The rename puts
    // the finished file in place in one step, so the parent, which polls this name, never reads
    // half a number such as 43 of 43211.
    std::rename((std::string(port_file) + ".tmp").c_str(), port_file);
    while (true) ::pause();
}

// Set during static initialization, before main, so a child turns into the server without running
// any test. In the child the call never returns; in the test process the value is false.
const bool kIsChild = [] {
    const char* db = std::getenv(kChildDb);
    const char* port_file = std::getenv(kChildPortFile);
    if (db != nullptr && port_file != nullptr) serve_until_killed(db, port_file);
    return false;
}();

json::Value post_job(std::uint16_t port, const std::string& body) {
    const auto raw = raw_exchange(port, "POST /ai-editing/jobs HTTP/1.1\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(status_of(raw), 202) << raw;
    return json::parse(body_of(raw)).value_or(json::Value());
}

json::Object get_job(std::uint16_t port, const std::string& id) {
    const auto raw = raw_exchange(port, "GET /ai-editing/jobs/" + id + " HTTP/1.1\r\n\r\n");
    auto parsed = json::parse(body_of(raw));
    return parsed && parsed->is_object() ? parsed->as_object() : json::Object();
}

std::string id_of(const json::Value& record) {
    return record.is_object() && record.as_object().contains("job_id") ? std::string(record.at("job_id").as_string())
                                                                       : std::string();
}

TEST(JobQueueAcrossAKill, RunningJobsAreInterruptedAndQueuedOnesRunAfterTheRestart) {
    ASSERT_FALSE(kIsChild);
    tarvo::testing::TempDataRoot root;
    const auto db = prepared_jobs_db(root.data_root());
    const auto port_file = root.base() / "port";

    std::vector<std::string> env{std::string(kChildDb) + "=" + db.string(),
                                 std::string(kChildPortFile) + "=" + port_file.string()};
    // Holds pointers into env and environ, so env must not change before the spawn; the list has
    // to end in a null pointer.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // A filter that leaves out every test: should the child get as far as running tests, it runs
    // none and spawns no further child.
    std::string filter = "--gtest_filter=-*";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);

    std::uint16_t port = 0;
    // At most 2000 waits of 10 ms, about 20 seconds. While the file is missing port stays 0, which
    // is also how a child that failed to start shows.
    for (int i = 0; i < 2000 && port == 0; ++i) {
        std::ifstream in(port_file);
        if (!(in >> port)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(port, 0) << "the child never served";

    // The first job of each task is held, so the second waits behind it, while p and q run side by
    // side. The kill thus leaves two running rows and two queued ones.
    const auto p1 = post_job(port, R"({"task_id":"p","hold":true})");
    const auto p2 = post_job(port, R"({"task_id":"p","n":2})");
    const auto q1 = post_job(port, R"({"task_id":"q","hold":true})");
    const auto q2 = post_job(port, R"({"task_id":"q","n":2})");
    EXPECT_EQ(p1.at("status"), "running");
    EXPECT_EQ(q1.at("status"), "running");
    EXPECT_EQ(p2.at("status"), "queued");
    EXPECT_EQ(q2.at("status"), "queued");

    const auto killed_at = unix_micros_now();
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int wstatus = 0;
    // Waiting here makes sure the process is gone before the database is opened again; WIFSIGNALED
    // then tells the kill from an exit of the child's own, such as status 3.
    ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFSIGNALED(wstatus));

    // The next start: the recovery start-up runs, then the listener, which
    // pumps what the killed run left queued.
    {
        auto conn = open_ai_editing_jobs_db(db).value();
        ASSERT_TRUE(create_ai_editing_jobs_schema(conn));
        // Has to run before the new queue does: at this point a running row can only come from the
        // killed client, while later it could be a live job.
        ASSERT_TRUE(interrupt_running_jobs(conn, unix_micros_now()));
    }
    // This result differs from the empty object the child's generator returns, so a match below
    // shows that the job ran in this queue.
    auto queue = make_queue(db, [](const json::Value&, const std::atomic<bool>&, const std::string&) -> Result<json::Value> {
        return json::parse(R"({"draft":"after restart"})");
    });
    auto server = LocalApiServer::start(make_shared_state(queue));
    ASSERT_TRUE(server);
    // Nothing is posted after the restart, so this call is what sets the queued jobs going.
    pump_ai_editing_jobs(queue);
    const auto again = (*server)->port();

    for (const auto& record : {p1, q1}) {
        const auto job = get_job(again, id_of(record));
        EXPECT_EQ(job.at("status"), "interrupted");
        EXPECT_EQ(job.at("error"), kInterruptedMessage);
        EXPECT_GE(job.at("finished_at").as_int64(), killed_at);
    }
    for (const auto& record : {p2, q2}) {
        // Each job gets its own 30 seconds, and the loop reads at least once, so the checks below
        // see the last state read.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        json::Object job;
        do {
            job = get_job(again, id_of(record));
            if (job.contains("status") && job.at("status") == "succeeded") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < deadline);
        EXPECT_EQ(job.at("status"), "succeeded") << id_of(record);
        EXPECT_EQ(job.at("result"), json::parse(R"({"draft":"after restart"})").value());
    }
}

}  // namespace
}  // namespace tarvo::agent_api
