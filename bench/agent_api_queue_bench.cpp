// The job queue's cost per job with a generator that answers at once,
// beside the bare commits of a job: its three commits (insert, claim,
// record) and its read back, on one connection held for the whole run, one
// after another on one thread without the queue's threads, locks and scans.
// Each of those three commits is synced, where the queue syncs only the
// insert and the record (its claim is carried by the next synced commit):
// the commits side is a floor of the statements, not of the syncs, and a
// ratio under 1 is possible. At 10, 100 and 1,000 jobs, each side on a fresh
// store, alternated, median of BENCH_RUNS runs per side; the growth is the
// cost per job at 1,000 jobs over that at 10.
//
//   agent_api_queue_bench DIR              both sides, their ratios and growth
//   agent_api_queue_bench DIR --prepare    makes the store of the run below
//   agent_api_queue_bench DIR --queue [N]  one run of N jobs (300) through
//                                          the queue alone on that store
//                                          (for a count of its synced writes
//                                          without the store's creation)

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "agent_api/job_queue.h"
#include "agent_api/job_store.h"

namespace {

using namespace tarvo;
using namespace tarvo::agent_api;
using Clock = std::chrono::steady_clock;


std::filesystem::path fresh_db(const std::filesystem::path& dir, int run, const char* side) {
    const auto path = dir / (std::string(side) + std::to_string(run) + ".sqlite3");
    auto db = open_ai_editing_jobs_db(path);
    if (!db || !create_ai_editing_jobs_schema(*db)) {
        std::fprintf(stderr, "cannot prepare %s\n", path.c_str());
        std::exit(1);
    }
    return path;
}

double queue_run(const std::filesystem::path& db, int jobs) {
    std::mutex m;
    std::condition_variable cv;
    int done = 0;
    auto queue = std::make_shared<JobQueue>();
    queue->db_path = db;
    queue->state = std::make_shared<AiEditingJobQueueState>();
    queue->runner = [&](const json::Value&, const std::atomic<bool>&, const std::string&) -> Result<json::Value> {
        std::lock_guard lock(m);
        ++done;
        cv.notify_all();
        return json::Value(json::Object{});
    };
    const auto start = Clock::now();
    for (int i = 0; i < jobs; ++i) {
        json::Object request;
        request["task_id"] = "project-" + std::to_string(i % 20);
        request["n"] = i;
        if (!enqueue_ai_editing_job(queue, request)) std::exit(1);
    }
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done == jobs; });
    }
    // The last outcomes are recorded after the generator returns.
    while (true) {
        std::lock_guard lock(queue->state->mutex);
        if (queue->state->running_count == 0) break;
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / jobs;
}

double floor_run(const std::filesystem::path& path, int jobs) {
    const auto start = Clock::now();
    auto db = open_ai_editing_jobs_db(path).value();
    auto read = db.prepare("SELECT status FROM ai_editing_jobs WHERE id = ?1").value();
    for (int i = 0; i < jobs; ++i) {
        json::Object request;
        request["task_id"] = "project-" + std::to_string(i % 20);
        request["n"] = i;
        const auto text = ai_editing_request_json(request).value();
        const auto id = make_ai_editing_job_id(text, i);
        if (!insert_ai_editing_job(db, id, "p", text, i)) std::exit(1);
        if (!claim_ai_editing_job(db, id, i)) std::exit(1);
        if (!record_ai_editing_job_success(db, id, "{}", i)) std::exit(1);
        if (!read.reset() || !read.bind(1, id) || !read.step()) std::exit(1);
        // A statement left at its row would hold a read open across the
        // next commits and keep the log from being reused.
        if (!read.reset()) std::exit(1);
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / jobs;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
    const auto counted = dir / "counted.sqlite3";
    if (argc > 2 && std::string(argv[2]) == "--prepare") {
        fresh_db(dir, 0, "counted");
        std::filesystem::rename(dir / "counted0.sqlite3", counted);
        return 0;
    }
    if (argc > 2 && std::string(argv[2]) == "--queue") {
        const int jobs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 300;
        if (!std::filesystem::exists(counted)) {
            std::fprintf(stderr, "run --prepare first\n");
            return 2;
        }
        std::printf("%.1f\n", queue_run(counted, jobs));
        return 0;
    }
    const char* runs_text = std::getenv("BENCH_RUNS");
    const int runs = runs_text != nullptr && std::atoi(runs_text) > 0 ? std::atoi(runs_text) : 5;
    std::printf("job queue, jobs of 20 projects, generator answering at once (median of %d runs per side)\n", runs);
    std::printf("%8s %16s %16s %8s\n", "jobs", "queue us/job", "commits us/job", "ratio");
    std::vector<double> queue_per_job, floor_per_job;
    int run_id = 0;
    for (const int jobs : {10, 100, 1000}) {
        std::vector<double> ours, floor;
        for (int r = 0; r < runs; ++r, ++run_id) {
            ours.push_back(queue_run(fresh_db(dir, run_id, "queue"), jobs));
            floor.push_back(floor_run(fresh_db(dir, run_id, "floor"), jobs));
        }
        const double o = median(ours), f = median(floor);
        queue_per_job.push_back(o);
        floor_per_job.push_back(f);
        std::printf("%8d %16.1f %16.1f %7.2fx\n", jobs, o, f, o / f);
    }
    std::printf("  growth per job 10 -> 1,000 jobs: queue %.2fx, commits alone %.2fx\n",
                queue_per_job.back() / queue_per_job.front(), floor_per_job.back() / floor_per_job.front());
    return 0;
}
