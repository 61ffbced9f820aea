#include "agent_api/job_queue.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent_api/api_test_support.h"
#include "app/clock.h"
#include "app/paths.h"
#include "platform/process.h"

namespace tarvo::agent_api {
namespace {

using apitest::make_queue;
using apitest::make_shared_state;
using apitest::prepared_jobs_db;
using tarvo::testing::TempDataRoot;
using tarvo::testing::make_temp_dir;

// A generator that records what runs at once. A request names its project
// in task_id; "hold" makes it wait until released; "fail" makes it fail.
class FakeGenerator {
public:
    JobRunner runner() {
        return [this](const json::Value& request, const std::atomic<bool>& cancel, const std::string&) -> Result<json::Value> {
            const auto& r = request.as_object();
            const std::string project(r.at("task_id").as_string());
            const std::string name = r.contains("name") ? std::string(r.at("name").as_string()) : project;
            {
                std::unique_lock lock(mutex_);
                ++running_;
                max_running_ = std::max(max_running_, running_);
                if (++per_project_[project] > 1) same_project_overlaps_++;
                started_.push_back(name);
                changed_.notify_all();
                // A held job ends early, as a child process would, when cancelled.
                if (r.contains("hold")) {
                    while (!release_all_ && !released_.contains(name) && !cancel.load()) {
                        changed_.wait_for(lock, std::chrono::milliseconds(10));
                    }
                }
            }
            if (r.contains("sleep_us")) std::this_thread::sleep_for(std::chrono::microseconds(r.at("sleep_us").as_int64()));
            std::lock_guard lock(mutex_);
            --running_;
            --per_project_[project];
            if (cancel.load()) return fail(std::string("Python 核心已取消。"));
            if (r.contains("fail")) return fail(std::string(r.at("fail").as_string()));
            json::Object result;
            result["draft"] = name;
            return json::Value(std::move(result));
        };
    }
    void release(const std::string& name) {
        std::lock_guard lock(mutex_);
        released_.insert(name);
        changed_.notify_all();
    }
    void release_all() {
        std::lock_guard lock(mutex_);
        release_all_ = true;
        changed_.notify_all();
    }
    // Waits (bounded) until `count` jobs have started.
    bool wait_started(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return started_.size() >= count; });
    }
    std::vector<std::string> started() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    int max_running() {
        std::lock_guard lock(mutex_);
        return max_running_;
    }
    int same_project_overlaps() {
        std::lock_guard lock(mutex_);
        return same_project_overlaps_;
    }
    ~FakeGenerator() { release_all(); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int running_ = 0;
    int max_running_ = 0;
    int same_project_overlaps_ = 0;
    std::map<std::string, int> per_project_;
    std::vector<std::string> started_;
    std::set<std::string> released_;
    bool release_all_ = false;
};

json::Object request(std::string_view project, std::string_view name, bool hold = false) {
    json::Object r;
    r["task_id"] = project;
    r["name"] = name;
    if (hold) r["hold"] = true;
    return r;
}

std::string job_id(const json::Value& record) { return std::string(record.at("job_id").as_string()); }

json::Object job(const JobQueue& queue, const std::string& id) {
    return get_ai_editing_job(queue.db_path, id).value().value().as_object();
}

// Polls until `done` holds; false after a bound far past any real wait.
template <class F>
bool eventually(F done, std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

bool has_status(const JobQueue& queue, const std::string& id, std::string_view status) {
    const auto record = job(queue, id);
    const auto& value = record.at("status");
    return value.is_string() && std::string_view(value.as_string()) == status;
}

class JobQueueTest : public ::testing::Test {
protected:
    void SetUp() override { queue_ = make_queue(prepared_jobs_db(root_.data_root()), generator_.runner()); }
    void TearDown() override {
        generator_.release_all();
        // No job thread may outlive the data root it writes to.
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(queue_->state->mutex);
            return queue_->state->running_count == 0;
        }));
    }

    json::Value submit(const json::Object& r) {
        auto record = enqueue_ai_editing_job(queue_, r);
        EXPECT_TRUE(record) << record.error();
        return record ? *record : json::Value();
    }

    TempDataRoot root_;
    FakeGenerator generator_;
    std::shared_ptr<JobQueue> queue_;
};

TEST_F(JobQueueTest, UnderLoadAtMostTwoRunAndNeverTwoOfOneProject) {
    constexpr int kJobs = 200;
    constexpr int kProjects = 20;
    std::vector<std::string> ids(kJobs);
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; ++t) {
        submitters.emplace_back([&, t] {
            for (int i = t; i < kJobs; i += 4) {
                auto r = request("project-" + std::to_string(i % kProjects), "job-" + std::to_string(i));
                // Long enough that jobs of different projects overlap.
                r["sleep_us"] = 10000 + (i * 37) % 10000;
                auto record = enqueue_ai_editing_job(queue_, r);
                if (record) ids[i] = job_id(*record);
            }
        });
    }
    for (auto& s : submitters) s.join();
    for (const auto& id : ids) ASSERT_FALSE(id.empty());
    for (const auto& id : ids) {
        ASSERT_TRUE(eventually([&] { return has_status(*queue_, id, "succeeded"); })) << id;
    }
    EXPECT_EQ(generator_.started().size(), static_cast<std::size_t>(kJobs));
    EXPECT_LE(generator_.max_running(), 2);
    EXPECT_EQ(generator_.same_project_overlaps(), 0);
}

// Descriptors of this process open on the store or its companions (-wal, -shm).
std::size_t open_store_files(const std::filesystem::path& db) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.starts_with(db.string())) ++count;
    }
    return count;
}

// The queue's steps share a connection, but one that a quiet queue lets go:
// while its jobs are in their generators nothing holds the store open (the
// data root can be remounted or checked), and the next step opens it again.
TEST_F(JobQueueTest, AQueueWhoseJobsAreInTheirGeneratorsHoldsNoFileOfTheStoreOpen) {
    const auto a = submit(request("A", "a", true));
    const auto b = submit(request("B", "b", true));
    const auto c = submit(request("C", "c"));
    EXPECT_EQ(a.at("status"), "running");
    EXPECT_EQ(b.at("status"), "running");
    EXPECT_EQ(c.at("status"), "queued");
    ASSERT_TRUE(generator_.wait_started(2));
    EXPECT_EQ(open_store_files(queue_->db_path), 0u);

    generator_.release("a");
    ASSERT_TRUE(eventually([&] { return has_status(*queue_, job_id(c), "succeeded"); }));
    EXPECT_EQ(job(*queue_, job_id(a)).at("status"), "succeeded");
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(queue_->state->mutex);
        return queue_->state->running_count == 1;
    }));
    EXPECT_TRUE(eventually([&] { return open_store_files(queue_->db_path) == 0; }));
    generator_.release("b");
    ASSERT_TRUE(eventually([&] { return has_status(*queue_, job_id(b), "succeeded"); }));
    EXPECT_TRUE(eventually([&] { return open_store_files(queue_->db_path) == 0; }));
}

TEST_F(JobQueueTest, AYoungerJobOfAnIdleProjectOvertakesButOldestFirstOtherwise) {
    // Submitted with nothing running: answered already running.
    const auto a1 = submit(request("A", "a1", true));
    EXPECT_EQ(a1.at("status"), "running");
    ASSERT_TRUE(generator_.wait_started(1));
    const auto a2 = submit(request("A", "a2", true));
    EXPECT_EQ(a2.at("status"), "queued");  // a slot is free, but its project is busy
    const auto b1 = submit(request("B", "b1", true));
    EXPECT_EQ(b1.at("status"), "running");  // overtakes a2
    const auto c1 = submit(request("C", "c1", true));
    EXPECT_EQ(c1.at("status"), "queued");  // both slots taken

    generator_.release("a1");
    // a2 is older than c1 and its project is free again.
    ASSERT_TRUE(eventually([&] { return has_status(*queue_, job_id(a2), "running"); }));
    EXPECT_TRUE(has_status(*queue_, job_id(c1), "queued"));
    generator_.release("b1");
    ASSERT_TRUE(eventually([&] { return has_status(*queue_, job_id(c1), "running"); }));
    // A job reads "running" before its thread reaches the generator.
    ASSERT_TRUE(generator_.wait_started(4));
    EXPECT_EQ(generator_.started(), (std::vector<std::string>{"a1", "b1", "a2", "c1"}));
    EXPECT_EQ(job(*queue_, job_id(a1)).at("result"), json::parse(R"({"draft":"a1"})").value());
}

TEST_F(JobQueueTest, ACancelledQueuedJobNeverRunsAndItsWaiterIsToldWhy) {
    const auto running = submit(request("A", "a1", true));
    ASSERT_TRUE(generator_.wait_started(1));
    const auto queued = submit(request("A", "a2"));
    Result<json::Value> waited = fail(std::string("not yet"));
    std::thread waiter([&] { waited = wait_for_ai_editing_job(*queue_, job_id(queued)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    auto cancelled = cancel_ai_editing_job(*queue_, job_id(queued));
    ASSERT_TRUE(cancelled && *cancelled);
    EXPECT_EQ((*cancelled)->at("status"), "cancelled");
    EXPECT_EQ((*cancelled)->at("error"), kCancelledMessage);
    EXPECT_TRUE((*cancelled)->at("finished_at").is_int64());
    waiter.join();
    EXPECT_EQ(waited.error(), kCancelledMessage);

    // An ended job is not cancelled again.
    EXPECT_EQ(cancel_ai_editing_job(*queue_, job_id(queued)).error(), kJobStartedMessage);
    EXPECT_FALSE(cancel_ai_editing_job(*queue_, "job-none").value().has_value());
    generator_.release("a1");
    ASSERT_TRUE(eventually([&] { return has_status(*queue_, job_id(running), "succeeded"); }));
    EXPECT_EQ(generator_.started(), (std::vector<std::string>{"a1"}));  // the cancelled job never ran
}

TEST_F(JobQueueTest, ACancelledRunningJobEndsAtOnceAndFreesItsSlotForTheNext) {
    // Held for good: only the cancel ends it, as it ends a hung core.
    const auto running = submit(request("A", "a1", true));
    ASSERT_TRUE(generator_.wait_started(1));
    const auto next = submit(request("A", "a2"));
    Result<json::Value> waited = fail(std::string("not yet"));
    std::thread waiter([&] { waited = wait_for_ai_editing_job(*queue_, job_id(running)); });

    auto cancelled = cancel_ai_editing_job(*queue_, job_id(running));
    ASSERT_TRUE(cancelled && *cancelled) << (cancelled ? "" : cancelled.error());
    EXPECT_EQ((*cancelled)->at("status"), "cancelled");
    EXPECT_EQ((*cancelled)->at("error"), kRunningJobCancelledMessage);
    EXPECT_EQ(job(*queue_, job_id(running)).at("status"), "cancelled");
    waiter.join();
    EXPECT_EQ(waited.error(), kRunningJobCancelledMessage);
    // The project's next job takes the freed slot and runs to its end.
    ASSERT_TRUE(eventually([&] { return has_status(*queue_, job_id(next), "succeeded"); }));
    EXPECT_EQ(cancel_ai_editing_job(*queue_, job_id(running)).error(), kJobStartedMessage);
}

TEST_F(JobQueueTest, AStopClaimsNothingMoreAndEndsWhatStillRunsAsInterrupted) {
    const auto held = submit(request("A", "a1", true));
    const auto quick = submit(request("B", "b1", true));
    ASSERT_TRUE(generator_.wait_started(2));
    std::vector<std::string> queued;
    for (int i = 0; i < 6; ++i) queued.push_back(job_id(submit(request("C" + std::to_string(i), "c" + std::to_string(i)))));
    // b1 ends within the grace and is recorded; a1 outlives it and is ended.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        generator_.release("b1");
    });
    EXPECT_TRUE(stop_ai_editing_jobs(*queue_->state, std::chrono::milliseconds(500)));
    release.join();
    EXPECT_EQ(job(*queue_, job_id(quick)).at("status"), "succeeded");
    EXPECT_EQ(job(*queue_, job_id(held)).at("status"), "interrupted");
    EXPECT_EQ(job(*queue_, job_id(held)).at("error"), kInterruptedMessage);
    // Nothing was claimed after the stop, also not by the ends above, nor by
    // a submission that comes later: the queue waits for the next start.
    queued.push_back(job_id(submit(request("D", "d1"))));
    for (const auto& id : queued) EXPECT_EQ(job(*queue_, id).at("status"), "queued") << id;
    auto started = generator_.started();
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (std::vector<std::string>{"a1", "b1"}));
}

TEST_F(JobQueueTest, AWaitEndsWithTheOutcomeOrAtItsDeadline) {
    queue_->wait_deadline = std::chrono::milliseconds(100);
    const auto held = submit(request("A", "held", true));
    EXPECT_EQ(wait_for_ai_editing_job(*queue_, job_id(held)).error(), "AI 剪辑任务仍在执行，请通过 job_id 查询状态。");

    queue_->wait_deadline = std::chrono::seconds(30);
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        generator_.release("held");
    });
    EXPECT_EQ(wait_for_ai_editing_job(*queue_, job_id(held)).value(), json::parse(R"({"draft":"held"})").value());
    later.join();

    auto failing = request("B", "bad");
    failing["fail"] = "生成失败：素材缺失";
    EXPECT_EQ(wait_for_ai_editing_job(*queue_, job_id(submit(failing))).error(), "生成失败：素材缺失");
    EXPECT_EQ(wait_for_ai_editing_job(*queue_, "job-none").error(), "AI 剪辑任务不存在。");
}

TEST_F(JobQueueTest, AStoredRequestThatDoesNotParseFailsAndTheNextJobStarts) {
    {
        auto db = open_ai_editing_jobs_db(queue_->db_path).value();
        ASSERT_TRUE(insert_ai_editing_job(db, "job-broken", "A", "{\"task_id\":", 1));
    }
    const auto next = submit(request("A", "after"));
    ASSERT_TRUE(eventually([&] { return has_status(*queue_, job_id(next), "succeeded"); }));
    const auto broken = job(*queue_, "job-broken");
    EXPECT_EQ(broken.at("status"), "failed");
    EXPECT_TRUE(std::string(broken.at("error").as_string()).starts_with("读取 AI 剪辑任务参数失败："))
        << broken.at("error");
}

TEST_F(JobQueueTest, AJobThreadThatCannotStartFailsAndFreesItsSlot) {
    detail::set_job_thread_start_fault(true);
    const auto first = submit(request("A", "never"));
    detail::set_job_thread_start_fault(false);
    const auto record = job(*queue_, job_id(first));
    EXPECT_EQ(record.at("status"), "failed");
    EXPECT_TRUE(std::string(record.at("error").as_string()).starts_with("启动 AI 剪辑任务线程失败：")) << record.at("error");
    {
        std::lock_guard lock(queue_->state->mutex);
        EXPECT_EQ(queue_->state->running_count, 0u);
        EXPECT_TRUE(queue_->state->running_projects.empty());
    }
    // The project is free for the next job (held, so it still runs when answered).
    const auto second = submit(request("A", "then", true));
    EXPECT_EQ(second.at("status"), "running");
    generator_.release("then");
    ASSERT_TRUE(eventually([&] { return has_status(*queue_, job_id(second), "succeeded"); }));
}

TEST_F(JobQueueTest, AGeneratorThatThrowsFailsItsJobInsteadOfEndingTheProcess) {
    queue_->runner = [](const json::Value&, const std::atomic<bool>&, const std::string&) -> Result<json::Value> {
        throw std::runtime_error("boom");
    };
    const auto id = job_id(submit(request("A", "x")));
    ASSERT_TRUE(eventually([&] { return has_status(*queue_, id, "failed"); }));
    EXPECT_EQ(job(*queue_, id).at("error"), "AI 剪辑任务执行失败：boom");
}

TEST_F(JobQueueTest, AJobAnotherClientRunsTakesItsSlotAndItsProject) {
    // A second client on this data root has claimed a job of project A.
    {
        auto db = open_ai_editing_jobs_db(queue_->db_path).value();
        ASSERT_TRUE(insert_ai_editing_job(db, "job-elsewhere", "A", R"({"task_id":"A"})", 1));
        ASSERT_EQ(claim_ai_editing_job(db, "job-elsewhere", 2).value(), 1);
    }
    const auto a = submit(request("A", "a", true));
    EXPECT_EQ(a.at("status"), "queued");  // its project runs elsewhere
    const auto b = submit(request("B", "b", true));
    EXPECT_EQ(b.at("status"), "running");
    const auto c = submit(request("C", "c", true));
    EXPECT_EQ(c.at("status"), "queued");  // one slot here, one there: both taken

    generator_.release("b");
    ASSERT_TRUE(eventually([&] { return has_status(*queue_, job_id(c), "running"); }));
    EXPECT_TRUE(has_status(*queue_, job_id(a), "queued"));
    // The other client ends its job; the next pump here starts A.
    {
        auto db = open_ai_editing_jobs_db(queue_->db_path).value();
        ASSERT_TRUE(record_ai_editing_job_success(db, "job-elsewhere", "{}", 3));
    }
    generator_.release("c");
    ASSERT_TRUE(eventually([&] { return has_status(*queue_, job_id(a), "running"); }));
    generator_.release("a");
    ASSERT_TRUE(eventually([&] { return has_status(*queue_, job_id(a), "succeeded"); }));
}

// The generator of a client in a child process: it appends "start <project>"
// and "end <project>" to a ledger shared by every process (O_APPEND, one
// write a line, so the file holds the order in which they happened).
JobRunner ledger_runner(const std::filesystem::path& ledger) {
    return [ledger](const json::Value& request, const std::atomic<bool>&, const std::string&) -> Result<json::Value> {
        const std::string project(request.at("task_id").as_string());
        auto note = [&](std::string_view what) {
            const int fd = ::open(ledger.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            const std::string line = std::string(what) + " " + project + "\n";
            const bool written = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
            if (fd >= 0) ::close(fd);
            return written;
        };
        if (!note("start")) return fail(std::string("ledger"));
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        if (!note("end")) return fail(std::string("ledger"));
        return json::Value(json::Object());
    };
}

constexpr int kClients = 2;
constexpr int kJobsEach = 30;
constexpr int kProjects = 3;

// One client of the test below, in a child process: the test binary run again
// with TARVO_JOB_QUEUE_CHILD set to the parent's data root base and
// TARVO_JOB_QUEUE_CLIENT to its number; skipped in an ordinary run. A fresh
// program rather than a fork, so that no lock another test's thread held at
// the fork is left taken in the child.
TEST(JobQueueAcrossProcessesChild, RunsItsJobsAndWaitsForAll) {
    const char* base = std::getenv("TARVO_JOB_QUEUE_CHILD");
    const char* client = std::getenv("TARVO_JOB_QUEUE_CLIENT");
    if (base == nullptr || client == nullptr) GTEST_SKIP() << "a child of TwoClientsOnOneDataRootShareTheLimits";
    ::setenv("LOCALAPPDATA", base, 1);
    const auto data_root = app_data_dir();
    const auto db_path = data_root / kJobsDbFileName;
    auto queue = make_queue(db_path, ledger_runner(data_root / "ledger.txt"));
    queue->wait_deadline = std::chrono::seconds(60);
    std::vector<std::string> ids;
    for (int i = 0; i < kJobsEach; ++i) {
        json::Object r;
        r["task_id"] = "project-" + std::to_string(i % kProjects);
        r["name"] = std::string(client) + "-" + std::to_string(i);
        auto record = enqueue_ai_editing_job(queue, r);
        ASSERT_TRUE(record) << record.error();
        ids.push_back(job_id(*record));
    }
    for (const auto& id : ids) {
        // The other client may be the one that runs it.
        auto waited = wait_for_ai_editing_job(*queue, id);
        EXPECT_TRUE(waited) << id << ": " << waited.error();
    }
    // A client that left now would take the other's jobs it runs with it.
    EXPECT_TRUE(eventually([&] {
        auto db = open_ai_editing_jobs_db(db_path);
        auto left = db ? db->prepare("SELECT COUNT(*) FROM ai_editing_jobs WHERE status IN ('queued', 'running')")
                       : Result<sqlite::Statement>(fail(db.error()));
        return left && left->step() && left->column_int64(0) == 0;
    }));
}

TEST(JobQueueAcrossProcesses, TwoClientsOnOneDataRootShareTheLimits) {
    TempDataRoot root;
    prepared_jobs_db(root.data_root());
    const auto ledger = root.data_root() / "ledger.txt";
    std::vector<std::optional<Result<platform::ProcessResult>>> outcomes(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        platform::ProcessRequest request;
        request.program = std::filesystem::read_symlink("/proc/self/exe");
        request.args = {"--gtest_filter=JobQueueAcrossProcessesChild.RunsItsJobsAndWaitsForAll"};
        request.extra_env = {{"TARVO_JOB_QUEUE_CHILD", root.base().string()},
                             {"TARVO_JOB_QUEUE_CLIENT", std::to_string(i)}};
        request.timeout = std::chrono::seconds(120);
        clients.emplace_back([&outcomes, i, request] { outcomes[i].emplace(platform::run_process(request)); });
    }
    for (auto& c : clients) c.join();
    for (const auto& outcome : outcomes) {
        ASSERT_TRUE(outcome && *outcome) << (outcome ? outcome->error() : "no result");
        ASSERT_TRUE((*outcome)->success()) << (*outcome)->stdout_text;
    }

    std::ifstream in(ledger);
    std::string what;
    std::string project;
    std::map<std::string, int> per_project;
    int running = 0;
    int most_running = 0;
    int same_project_overlaps = 0;
    int started = 0;
    while (in >> what >> project) {
        if (what == "start") {
            ++started;
            most_running = std::max(most_running, ++running);
            if (++per_project[project] > 1) ++same_project_overlaps;
        } else {
            --running;
            --per_project[project];
        }
    }
    EXPECT_EQ(started, kClients * kJobsEach);
    EXPECT_EQ(running, 0);
    // With each client on its own limits, four ran at once.
    EXPECT_EQ(most_running, 2);
    EXPECT_EQ(same_project_overlaps, 0);
}

// What the agent sees of a job through the local API: the status and body.
struct Answer {
    int status = 0;
    json::Object body;
};

Answer call(const std::shared_ptr<JobQueue>& queue, std::string method, std::string target, std::string body = {}) {
    http::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.body = std::move(body);
    const auto wire = to_wire(route_local_api_request(make_shared_state(queue), r),
                              "http://127.0.0.1:1");
    auto parsed = json::parse(wire.body);
    EXPECT_TRUE(parsed && parsed->is_object()) << wire.body;
    return {wire.status, parsed && parsed->is_object() ? parsed->as_object() : json::Object()};
}

std::string text_of(const json::Object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// A disk that stops taking writes while one job runs and one waits, then
// comes back. Throughout, a job read answers 200; the running job's end and
// the waiting job's failure are answered from memory and stored once the disk
// takes writes again; no slot stays taken.
void expect_queue_outlives_an_unwritable_disk(const std::shared_ptr<JobQueue>& queue, FakeGenerator& generator,
                                              const std::string& tag, const std::function<void()>& break_disk,
                                              const std::function<void()>& mend_disk) {
    const std::string first_name = tag + "-first";
    auto submit = [&](const json::Object& r) {
        auto record = enqueue_ai_editing_job(queue, r);
        EXPECT_TRUE(record) << record.error();
        return record ? job_id(*record) : std::string();
    };
    auto get = [&](const std::string& id) { return call(queue, "GET", "/ai-editing/jobs/" + id); };
    const auto first = submit(request("A", first_name, true));
    ASSERT_EQ(text_of(get(first).body, "status"), "running");
    const auto second = submit(request("A", "second"));
    EXPECT_EQ(text_of(get(second).body, "status"), "queued");
    // A caller waiting on the queued job learns its end when it ends; the
    // bound only turns a lost wake-up into a failure instead of a hang.
    queue->wait_deadline = std::chrono::seconds(60);
    std::optional<Result<json::Value>> waited_end;
    std::thread waiter([&] { waited_end = wait_for_ai_editing_job(*queue, second); });

    break_disk();
    // What the file holds is still read.
    const auto still = get(second);
    EXPECT_EQ(still.status, 200);
    EXPECT_EQ(text_of(still.body, "status"), "queued");
    // A submission the disk refuses is answered as an error, never accepted.
    const auto refused = call(queue, "POST", "/ai-editing/jobs", R"({"task_id":"B"})");
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body.at("ok"), false);
    EXPECT_FALSE(text_of(refused.body, "error").empty());

    generator.release(first_name);
    EXPECT_TRUE(eventually([&] { return text_of(get(second).body, "status") == "failed"; }));
    const auto ran = get(first);
    EXPECT_EQ(ran.status, 200);
    EXPECT_EQ(text_of(ran.body, "status"), "succeeded");
    EXPECT_EQ(json::write_compact(ran.body.at("result")), R"({"draft":")" + first_name + R"("})");
    EXPECT_TRUE(ran.body.at("finished_at").is_int64());
    const auto waited = get(second);
    EXPECT_EQ(waited.status, 200);
    const std::string why = text_of(waited.body, "error");
    EXPECT_TRUE(why.starts_with("记录 AI 剪辑任务开始失败：") && why.size() > std::string("记录 AI 剪辑任务开始失败：").size())
        << why;
    EXPECT_EQ(call(queue, "POST", "/ai-editing/jobs/" + second + "/cancel").status, 409);
    waiter.join();
    ASSERT_TRUE(waited_end);
    EXPECT_FALSE(*waited_end);
    if (!*waited_end) {
        EXPECT_EQ(waited_end->error(), why);
    }
    {
        std::lock_guard lock(queue->state->mutex);
        EXPECT_EQ(queue->state->running_count, 0u);
        EXPECT_TRUE(queue->state->running_projects.empty());
    }

    mend_disk();
    // The next job of the same project runs, and the ends held in memory are
    // now in the file, as a restart would read them.
    const auto third = submit(request("A", "third"));
    ASSERT_TRUE(eventually([&] { return text_of(get(third).body, "status") == "succeeded"; }));
    const auto stored_first = get_ai_editing_job(queue->db_path, first).value().value().as_object();
    EXPECT_EQ(stored_first.at("status"), "succeeded");
    EXPECT_EQ(json::write_compact(stored_first.at("result")), R"({"draft":")" + first_name + R"("})");
    const auto stored_second = get_ai_editing_job(queue->db_path, second).value().value().as_object();
    EXPECT_EQ(stored_second.at("status"), "failed");
    EXPECT_EQ(text_of(stored_second, "error"), why);
    std::lock_guard lock(queue->state->mutex);
    EXPECT_TRUE(queue->state->unstored_ends.empty());
}

TEST_F(JobQueueTest, ADatabaseThatRefusesWritesEndsEachJobWithWhyAndTheQueueGoesOn) {
    expect_queue_outlives_an_unwritable_disk(
        queue_, generator_, "seam", [] { detail::set_jobs_db_read_only_fault(true); },
        [] { detail::set_jobs_db_read_only_fault(false); });
    detail::set_jobs_db_read_only_fault(false);
}

// A 4 MiB tmpfs of the test's own (root only: CI runs as root; elsewhere the
// fault seam above stands in).
class SmallDisk {
public:
    SmallDisk() : dir_(make_temp_dir("disk")) {
        if (::geteuid() != 0) return;
        mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=4m,mode=0700") == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::filesystem::path& dir() const { return dir_; }
    void set_read_only(bool on) {
        const unsigned long flags = MS_REMOUNT | (on ? MS_RDONLY : 0);
        // A read-only remount is refused (EBUSY) while a write is in flight
        // on the mount, as the queue's own may be on a loaded machine: the
        // disk goes read-only once that write is done.
        int mounted = -1;
        for (int attempt = 0; attempt < 500; ++attempt) {
            mounted = ::mount("tmpfs", dir_.c_str(), "tmpfs", flags, "size=4m,mode=0700");
            if (mounted == 0 || errno != EBUSY) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(mounted, 0) << std::strerror(errno);
    }
    // Writes a filler until the file system has no byte left.
    void fill() {
        std::FILE* f = std::fopen((dir_ / "filler").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::setvbuf(f, nullptr, _IONBF, 0);
        const std::string chunk(65536, 'x');
        while (std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size()) {
        }
        while (std::fwrite("x", 1, 1, f) == 1) {
        }
        std::fclose(f);
    }
    void empty() { std::filesystem::remove(dir_ / "filler"); }

private:
    std::filesystem::path dir_;
    bool mounted_ = false;
};

TEST_F(JobQueueTest, AReadOnlyOrFullDataRootEndsEachJobWithWhyAndTheQueueGoesOn) {
    struct Case {
        const char* name;
        void (*break_disk)(SmallDisk&);
        void (*mend_disk)(SmallDisk&);
    };
    const Case cases[] = {
        {"read-only", [](SmallDisk& d) { d.set_read_only(true); }, [](SmallDisk& d) { d.set_read_only(false); }},
        {"full", [](SmallDisk& d) { d.fill(); }, [](SmallDisk& d) { d.empty(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmallDisk disk;
        if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
        auto queue = make_queue(prepared_jobs_db(disk.dir()), generator_.runner());
        expect_queue_outlives_an_unwritable_disk(
            queue, generator_, c.name, [&] { c.break_disk(disk); }, [&] { c.mend_disk(disk); });
        // No job thread may still use the disk when it goes.
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(queue->state->mutex);
            return queue->state->running_count == 0;
        }));
    }
}

}  // namespace
}  // namespace tarvo::agent_api

namespace tarvo::agent_api {
namespace {

// Counts the syncs SQLite asks of the files under one folder: a pass-through
// over the default VFS, made the default while a test counts. One for the
// process, never freed: SQLite keeps a VFS registered, and the connections
// opened through it (a job thread's, a moment after its test) outlive a test.
class SyncCounter {
public:
    static SyncCounter& instance() {
        static auto* counter = new SyncCounter();
        return *counter;
    }
    // Files opened under `under` from now on are counted until stop(); not
    // those of an earlier count, whose connections may still close (and
    // sync) meanwhile.
    void start(const std::filesystem::path& under) {
        {
            std::lock_guard lock(mutex_);
            under_ = under.string() + "/";
            ++generation_;
        }
        sqlite3_vfs_register(&vfs_, 1);
    }
    void stop() {
        sqlite3_vfs_register(real_, 1);
        std::lock_guard lock(mutex_);
        ++generation_;
    }
    int syncs() const { return syncs_; }

private:
    SyncCounter() : real_(sqlite3_vfs_find(nullptr)), vfs_(*real_) {
        vfs_.iVersion = std::min(real_->iVersion, 3);
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
        vfs_.zName = "sync-counter";
        vfs_.pAppData = this;
        vfs_.xOpen = &open;
    }

    struct File {
        sqlite3_file base;
        sqlite3_file* real;
        SyncCounter* owner;
        std::uint64_t generation;  // 0: never counted
    };
    static sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
    static const sqlite3_io_methods* methods_of(sqlite3_file* f) { return real_of(f)->pMethods; }

    static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
        auto* self = static_cast<SyncCounter*>(vfs->pAppData);
        auto* f = reinterpret_cast<File*>(file);
        f->real = reinterpret_cast<sqlite3_file*>(f + 1);
        f->owner = self;
        {
            std::lock_guard lock(self->mutex_);
            const bool under = name != nullptr && std::string_view(name).starts_with(self->under_);
            f->generation = under ? self->generation_ : 0;
        }
        std::memset(f->real, 0, static_cast<std::size_t>(self->real_->szOsFile));
        const int rc = self->real_->xOpen(self->real_, name, f->real, flags, out_flags);
        f->base.pMethods = f->real->pMethods != nullptr ? &kMethods : nullptr;
        return rc;
    }
    static int close(sqlite3_file* f) { return methods_of(f)->xClose(real_of(f)); }
    static int read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return methods_of(f)->xRead(real_of(f), b, n, o); }
    static int write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
        return methods_of(f)->xWrite(real_of(f), b, n, o);
    }
    static int truncate(sqlite3_file* f, sqlite3_int64 size) { return methods_of(f)->xTruncate(real_of(f), size); }
    static int sync(sqlite3_file* f, int flags) {
        auto* file = reinterpret_cast<File*>(f);
        {
            std::lock_guard lock(file->owner->mutex_);
            if (file->generation == file->owner->generation_) ++file->owner->syncs_;
        }
        return methods_of(f)->xSync(real_of(f), flags);
    }
    static int file_size(sqlite3_file* f, sqlite3_int64* size) { return methods_of(f)->xFileSize(real_of(f), size); }
    static int lock(sqlite3_file* f, int level) { return methods_of(f)->xLock(real_of(f), level); }
    static int unlock(sqlite3_file* f, int level) { return methods_of(f)->xUnlock(real_of(f), level); }
    static int check_reserved(sqlite3_file* f, int* out) { return methods_of(f)->xCheckReservedLock(real_of(f), out); }
    static int file_control(sqlite3_file* f, int op, void* arg) { return methods_of(f)->xFileControl(real_of(f), op, arg); }
    static int sector_size(sqlite3_file* f) { return methods_of(f)->xSectorSize(real_of(f)); }
    static int device(sqlite3_file* f) { return methods_of(f)->xDeviceCharacteristics(real_of(f)); }
    static int shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
        return methods_of(f)->xShmMap(real_of(f), region, size, extend, out);
    }
    static int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
        return methods_of(f)->xShmLock(real_of(f), offset, n, flags);
    }
    static void shm_barrier(sqlite3_file* f) { methods_of(f)->xShmBarrier(real_of(f)); }
    static int shm_unmap(sqlite3_file* f, int remove) { return methods_of(f)->xShmUnmap(real_of(f), remove); }
    // No memory-mapped pages: every read goes through the calls above.
    static int fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
        *out = nullptr;
        return SQLITE_OK;
    }
    static int unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

    static constexpr sqlite3_io_methods kMethods = {
        3,          &close,      &read,      &write,         &truncate,    &sync,
        &file_size, &lock,       &unlock,    &check_reserved, &file_control, &sector_size,
        &device,    &shm_map,    &shm_lock,  &shm_barrier,   &shm_unmap,   &fetch,
        &unfetch,
    };

    sqlite3_vfs* real_;
    sqlite3_vfs vfs_;
    std::mutex mutex_;
    std::string under_;
    std::uint64_t generation_ = 1;
    std::atomic<int> syncs_{0};
};

struct CountingSyncs {
    explicit CountingSyncs(const std::filesystem::path& under) { SyncCounter::instance().start(under); }
    ~CountingSyncs() { SyncCounter::instance().stop(); }
    int syncs() const { return SyncCounter::instance().syncs(); }
};

// What a job costs the disk: its insert and its end are synced commits; the
// claim between them is not synced on its own.
TEST_F(JobQueueTest, AJobsInsertAndItsEndAreSyncedButNotItsClaim) {
    const CountingSyncs counter(root_.data_root());
    // The queue's connection stays open across the steps, as under load: no
    // close copies the log back between them.
    const auto pin = queue_->store->pin();
    const auto a = submit(request("A", "a", true));  // opens the log: not counted
    ASSERT_EQ(a.at("status"), "running");

    struct Step {
        const char* what;
        std::function<void()> act;
        int syncs;
    };
    json::Value c;
    json::Value d;
    const Step steps[] = {
        {"stored and claimed", [&] { ASSERT_EQ(submit(request("B", "b", true)).at("status"), "running"); }, 1},
        {"stored while both slots run",
         [&] {
             c = submit(request("C", "c", true));
             ASSERT_EQ(c.at("status"), "queued");
         },
         1},
        {"ended, and the next one claimed",
         [&] {
             generator_.release("a");
             ASSERT_TRUE(generator_.wait_started(3));
             ASSERT_TRUE(has_status(*queue_, job_id(a), "succeeded"));
             ASSERT_TRUE(has_status(*queue_, job_id(c), "running"));
         },
         1},
        {"stored behind two running",
         [&] {
             d = submit(request("D", "d"));
             ASSERT_EQ(d.at("status"), "queued");
         },
         1},
        {"cancelled",
         [&] {
             const auto cancelled = cancel_ai_editing_job(*queue_, job_id(d));
             ASSERT_TRUE(cancelled && *cancelled);
             ASSERT_EQ((*cancelled)->at("status"), "cancelled");
         },
         1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const int before = counter.syncs();
        step.act();
        EXPECT_EQ(counter.syncs() - before, step.syncs);
    }
    // The connection is back to syncing every commit after each claim.
    auto use = queue_->store->use(queue_->db_path).value();
    auto level = use.db().prepare("PRAGMA synchronous").value();
    ASSERT_EQ(level.step().value(), sqlite::Step::row);
    EXPECT_EQ(level.column_int64(0), 2);
}

// The database and its log as the disk holds them after a crash of the
// process (everything written is kept) or after a power cut that lost the
// last commit (the log ends at the commit before it).
std::filesystem::path disk_image(const std::filesystem::path& db, const std::string& name, bool lose_last_commit) {
    const auto dir = make_temp_dir(name);
    const auto copy = dir / db.filename();
    std::filesystem::copy_file(db, copy);
    const auto wal = sqlite::companion_path(db, "-wal");
    const auto wal_copy = sqlite::companion_path(copy, "-wal");
    std::filesystem::copy_file(wal, wal_copy);
    if (!lose_last_commit) return copy;
    std::string bytes = tarvo::testing::read_text_file(wal_copy);
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
    };
    EXPECT_GE(bytes.size(), 32u);
    const std::size_t page = be32(8);
    // Frames of this generation of the log carry the header's salts; each
    // commit's last frame names the database size.
    std::vector<std::size_t> commit_ends;
    for (std::size_t at = 32; at + 24 + page <= bytes.size(); at += 24 + page) {
        if (be32(at + 8) != be32(16) || be32(at + 12) != be32(20)) break;
        if (be32(at + 4) != 0) commit_ends.push_back(at + 24 + page);
    }
    EXPECT_GE(commit_ends.size(), 2u);
    if (commit_ends.size() >= 2) std::filesystem::resize_file(wal_copy, commit_ends[commit_ends.size() - 2]);
    return copy;
}

// The next start on an image: start-up's recovery, then a queue whose
// generator answers at once, pumped as the first submission would.
std::shared_ptr<JobQueue> restart_on(const std::filesystem::path& image) {
    {
        auto db = open_ai_editing_jobs_db(image).value();
        EXPECT_TRUE(create_ai_editing_jobs_schema(db));
        EXPECT_TRUE(interrupt_running_jobs(db, unix_micros_now()));
    }
    auto queue = make_queue(image, [](const json::Value&, const std::atomic<bool>&, const std::string&) -> Result<json::Value> {
        return json::parse(R"({"draft":"again"})");
    });
    pump_ai_editing_jobs(queue);
    return queue;
}

TEST_F(JobQueueTest, AClaimAPowerCutLostRunsAgainAndAcceptedAndEndedJobsStay) {
    // Kept open, so that the log holds every commit of the run.
    const auto pin = queue_->store->pin();
    const auto x = submit(request("X", "x", true));
    const auto y = submit(request("Y", "y", true));
    const auto a = submit(request("A", "a", true));
    ASSERT_EQ(a.at("status"), "queued");
    // x ends (a synced commit) and a is claimed (the last commit, not synced).
    generator_.release("x");
    ASSERT_TRUE(generator_.wait_started(3));
    ASSERT_TRUE(has_status(*queue_, job_id(a), "running"));

    const auto crash = restart_on(disk_image(queue_->db_path, "crash", false));
    const auto power = restart_on(disk_image(queue_->db_path, "power", true));
    for (const auto& restarted : {crash, power}) {
        // The ended job and the running one stand as the crash left them.
        const auto ended = job(*restarted, job_id(x));
        EXPECT_EQ(ended.at("status"), "succeeded");
        EXPECT_EQ(ended.at("result"), json::parse(R"({"draft":"x"})").value());
        EXPECT_EQ(job(*restarted, job_id(y)).at("status"), "interrupted");
    }
    // After a crash the claim is there: the job was interrupted.
    const auto interrupted = job(*crash, job_id(a));
    EXPECT_EQ(interrupted.at("status"), "interrupted");
    EXPECT_EQ(interrupted.at("error"), kInterruptedMessage);
    // After the power cut it is a queued job again, which the next pump runs
    // from its start.
    ASSERT_TRUE(eventually([&] { return has_status(*power, job_id(a), "succeeded"); }));
    EXPECT_EQ(job(*power, job_id(a)).at("result"), json::parse(R"({"draft":"again"})").value());
    for (const auto& restarted : {crash, power}) {
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(restarted->state->mutex);
            return restarted->state->running_count == 0;
        }));
    }
}

}  // namespace
}  // namespace tarvo::agent_api
