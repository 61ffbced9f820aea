// The job queue's cost per job with a generator that answers at once,
// beside the store statements a job needs (insert, claim, record, read
// back), each on its own connection as the queue opens them, run one after
// another on one thread without the queue's threads, locks and scans. The
// commits dominate both; the queue overlaps them across its job threads, so
// a ratio below 1 means its own work is hidden behind the database's.
// Median of BENCH_RUNS runs per side.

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

constexpr int kJobs = 300;

std::filesystem::path fresh_db(const std::filesystem::path& dir, int run, const char* side) {
    const auto path = dir / (std::string(side) + std::to_string(run) + ".sqlite3");
    auto db = open_ai_editing_jobs_db(path);
    if (!db || !create_ai_editing_jobs_schema(*db)) {
        std::fprintf(stderr, "cannot prepare %s\n", path.c_str());
        std::exit(1);
    }
    return path;
}

double queue_run(const std::filesystem::path& db) {
    std::mutex m;
    std::condition_variable cv;
    int done = 0;
    auto queue = std::make_shared<JobQueue>();
    queue->db_path = db;
    queue->state = std::make_shared<AiEditingJobQueueState>();
    queue->runner = [&](const json::Value&) -> Result<json::Value> {
        std::lock_guard lock(m);
        ++done;
        cv.notify_all();
        return json::Value(json::Object{});
    };
    const auto start = Clock::now();
    for (int i = 0; i < kJobs; ++i) {
        json::Object request;
        request["task_id"] = "project-" + std::to_string(i % 20);
        request["n"] = i;
        if (!enqueue_ai_editing_job(queue, request)) std::exit(1);
    }
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done == kJobs; });
    }
    // The last outcomes are recorded after the generator returns.
    while (true) {
        std::lock_guard lock(queue->state->mutex);
        if (queue->state->running_count == 0) break;
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kJobs;
}

double floor_run(const std::filesystem::path& path) {
    const auto start = Clock::now();
    for (int i = 0; i < kJobs; ++i) {
        json::Object request;
        request["task_id"] = "project-" + std::to_string(i % 20);
        request["n"] = i;
        const auto text = ai_editing_request_json(request).value();
        const auto id = make_ai_editing_job_id(text, i);
        {
            auto db = open_ai_editing_jobs_db(path).value();
            if (!insert_ai_editing_job(db, id, "p", text, i)) std::exit(1);
        }
        {
            auto db = open_ai_editing_jobs_db(path).value();
            if (!claim_ai_editing_job(db, id, i)) std::exit(1);
        }
        {
            auto db = open_ai_editing_jobs_db(path).value();
            if (!record_ai_editing_job_success(db, id, "{}", i)) std::exit(1);
        }
        if (!get_ai_editing_job(path, id)) std::exit(1);
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kJobs;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
    const char* runs_text = std::getenv("BENCH_RUNS");
    const int runs = runs_text != nullptr && std::atoi(runs_text) > 0 ? std::atoi(runs_text) : 5;
    std::vector<double> ours, floor;
    for (int r = 0; r < runs; ++r) {
        ours.push_back(queue_run(fresh_db(dir, r, "queue")));
        floor.push_back(floor_run(fresh_db(dir, r, "floor")));
    }
    const double o = median(ours), f = median(floor);
    std::printf("job queue, %d jobs of 20 projects, generator answering at once (median of %d runs)\n", kJobs, runs);
    std::printf("  per job through the queue: %8.1f us\n", o);
    std::printf("  store statements alone:    %8.1f us\n", f);
    std::printf("  ratio: %.2fx\n", o / f);
    return 0;
}
