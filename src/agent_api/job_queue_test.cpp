#include "agent_api/job_queue.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent_api/api_test_support.h"
#include "support/processes.h"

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
        return [this](const json::Value& request) -> Result<json::Value> {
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
                if (r.contains("hold")) changed_.wait(lock, [&] { return release_all_ || released_.contains(name); });
            }
            if (r.contains("sleep_us")) std::this_thread::sleep_for(std::chrono::microseconds(r.at("sleep_us").as_int64()));
            std::lock_guard lock(mutex_);
            --running_;
            --per_project_[project];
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

TEST_F(JobQueueTest, OnlyAQueuedJobIsCancelledAndItsWaiterIsToldWhy) {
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

    for (const auto& id : {job_id(running), job_id(queued)}) {
        EXPECT_EQ(cancel_ai_editing_job(*queue_, id).error(), kJobStartedMessage) << id;
    }
    EXPECT_FALSE(cancel_ai_editing_job(*queue_, "job-none").value().has_value());
    generator_.release("a1");
    ASSERT_TRUE(eventually([&] { return has_status(*queue_, job_id(running), "succeeded"); }));
    EXPECT_EQ(generator_.started(), (std::vector<std::string>{"a1"}));  // the cancelled job never ran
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
    queue_->runner = [](const json::Value&) -> Result<json::Value> { throw std::runtime_error("boom"); };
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
    return [ledger](const json::Value& request) -> Result<json::Value> {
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

TEST(JobQueueAcrossProcesses, TwoClientsOnOneDataRootShareTheLimits) {
    TempDataRoot root;
    const auto db_path = prepared_jobs_db(root.data_root());
    const auto ledger = root.data_root() / "ledger.txt";
    constexpr int kClients = 2;
    constexpr int kJobsEach = 30;
    constexpr int kProjects = 3;
    const auto outcomes = tarvo::testing::run_in_processes(kClients, [&](int client) {
        auto queue = make_queue(db_path, ledger_runner(ledger));
        queue->wait_deadline = std::chrono::seconds(60);
        std::vector<std::string> ids;
        for (int i = 0; i < kJobsEach; ++i) {
            json::Object r;
            r["task_id"] = "project-" + std::to_string(i % kProjects);
            r["name"] = std::to_string(client) + "-" + std::to_string(i);
            auto record = enqueue_ai_editing_job(queue, r);
            if (!record) {
                std::fprintf(stderr, "enqueue: %s\n", record.error().c_str());
                return 1;
            }
            ids.push_back(job_id(*record));
        }
        int code = 0;
        for (const auto& id : ids) {
            // The other client may be the one that runs it.
            if (auto waited = wait_for_ai_editing_job(*queue, id); !waited) {
                std::fprintf(stderr, "%s: %s\n", id.c_str(), waited.error().c_str());
                code = 1;
            }
        }
        // A client that left now would take the other's jobs it runs with it.
        const bool all_ended = eventually([&] {
            auto db = open_ai_editing_jobs_db(db_path);
            auto left = db ? db->prepare("SELECT COUNT(*) FROM ai_editing_jobs WHERE status IN ('queued', 'running')")
                           : Result<sqlite::Statement>(fail(db.error()));
            return left && left->step() && left->column_int64(0) == 0;
        });
        return all_ended ? code : 1;
    });
    ASSERT_EQ(tarvo::testing::failed_children(outcomes), "");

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
        ASSERT_EQ(::mount("tmpfs", dir_.c_str(), "tmpfs", flags, "size=4m,mode=0700"), 0) << std::strerror(errno);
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
