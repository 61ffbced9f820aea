#include "agent_api/job_queue.h"

#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

#include "agent_api/job_store.h"
#include "app/clock.h"

namespace tarvo::agent_api {

namespace {

constexpr const char* kLockFailed = "AI 剪辑任务运行状态锁定失败。";
constexpr const char* kWaitFailed = "AI 剪辑任务等待失败。";
constexpr const char* kJobMissing = "AI 剪辑任务不存在。";
constexpr const char* kJobFailed = "AI 剪辑任务失败。";
constexpr const char* kStillRunning = "AI 剪辑任务仍在执行，请通过 job_id 查询状态。";
// Until a generator is wired in, jobs end with this instead of hanging.
constexpr const char* kNoGenerator = "AI 剪辑生成失败：本客户端尚未接入生成引擎。";

std::atomic<bool> g_thread_start_fault{false};

void run_ai_editing_job(const SharedJobQueue& queue, const QueuedJob& job) {
    Result<json::Value> outcome = fail(std::string(kNoGenerator));
    auto request = json::parse(job.request_json);
    if (!request) {
        outcome = fail("读取 AI 剪辑任务参数失败：" + request.error());
    } else if (queue->runner) {
        // A detached thread must not let a generator's exception end the
        // process: the job fails with what it says.
        try {
            outcome = queue->runner(*request);
        } catch (const std::exception& e) {
            outcome = fail(std::string("AI 剪辑任务执行失败：") + e.what());
        } catch (...) {
            outcome = fail(std::string("AI 剪辑任务执行失败：未知异常"));
        }
    }
    (void)finish_ai_editing_job(*queue, job.id, job.project_key, outcome);
    pump_ai_editing_jobs(queue);
}

// One pass of the pump under the queue lock: the job it claimed, if any.
// `again`: the claim lost a race and the next pass should look again.
std::optional<QueuedJob> claim_next(const JobQueue& queue, bool& again) {
    again = false;
    auto& state = *queue.state;
    std::lock_guard lock(state.mutex);
    if (state.broken || state.running_count >= kMaxRunningJobs) return std::nullopt;
    try {
        auto db = open_ai_editing_jobs_db(queue.db_path);
        if (!db) return std::nullopt;
        auto jobs = scan_queued_ai_editing_jobs(*db);
        if (!jobs) return std::nullopt;
        for (auto& job : *jobs) {
            if (state.running_projects.contains(job.project_key)) continue;
            auto changed = claim_ai_editing_job(*db, job.id, unix_micros_now());
            // A database error leaves the job queued for a later pump rather
            // than retrying the same claim without pause.
            if (!changed) return std::nullopt;
            if (*changed == 0) {
                again = true;
                return std::nullopt;
            }
            state.running_projects.insert(job.project_key);
            state.running_count++;
            return std::move(job);
        }
    } catch (...) {
        state.broken = true;
    }
    return std::nullopt;
}

}  // namespace

namespace detail {
void set_job_thread_start_fault(bool on) { g_thread_start_fault = on; }
}  // namespace detail

void pump_ai_editing_jobs(const SharedJobQueue& queue) {
    while (true) {
        bool again = false;
        auto job = claim_next(*queue, again);
        if (!job) {
            if (again) continue;
            return;
        }
        std::string start_error;
        try {
            if (g_thread_start_fault) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            std::thread(run_ai_editing_job, queue, *job).detach();
        } catch (const std::system_error& e) {
            start_error = e.code().message();
        }
        if (!start_error.empty()) {
            // The row is already running and counted: record it failed, which
            // frees its slot and its project, and look for the next one.
            (void)finish_ai_editing_job(*queue, job->id, job->project_key,
                                        fail("启动 AI 剪辑任务线程失败：" + start_error));
        }
    }
}

Status finish_ai_editing_job(const JobQueue& queue, const std::string& id, const std::string& project_key,
                             const Result<json::Value>& outcome) {
    auto db = TRY(open_ai_editing_jobs_db(queue.db_path));
    Status recorded;
    if (outcome) {
        auto text = serialize_json(*outcome);
        recorded = record_ai_editing_job_success(db, id, text ? *text : std::string("{}"), unix_micros_now());
    } else {
        recorded = record_ai_editing_job_failure(db, id, outcome.error(), unix_micros_now());
    }
    if (!recorded) return fail("更新 AI 剪辑任务状态失败：" + recorded.error());
    auto& state = *queue.state;
    std::lock_guard lock(state.mutex);
    if (state.broken) return {};
    if (state.running_count > 0) state.running_count--;
    state.running_projects.erase(project_key);
    state.changed.notify_all();
    return {};
}

Result<json::Value> enqueue_ai_editing_job(const SharedJobQueue& queue, const json::Object& request) {
    const std::string project_key = ai_editing_job_project_key(request);
    const std::string request_json = TRY(ai_editing_request_json(request));
    const std::string id = make_ai_editing_job_id(request_json, unix_micros_now());
    {
        auto db = TRY(open_ai_editing_jobs_db(queue->db_path));
        if (auto inserted = insert_ai_editing_job(db, id, project_key, request_json, unix_micros_now()); !inserted) {
            return fail("创建 AI 剪辑任务失败：" + inserted.error());
        }
    }
    pump_ai_editing_jobs(queue);
    auto job = TRY(get_ai_editing_job(queue->db_path, id));
    if (!job) return fail(std::string("AI 剪辑任务创建后无法读取。"));
    return std::move(*job);
}

Result<json::Value> wait_for_ai_editing_job(const JobQueue& queue, const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + queue.wait_deadline;
    auto& state = *queue.state;
    std::unique_lock lock(state.mutex);
    if (state.broken) return fail(std::string(kLockFailed));
    while (true) {
        auto job = TRY(get_ai_editing_job(queue.db_path, id));
        if (!job) return fail(std::string(kJobMissing));
        const auto& record = job->as_object();
        const auto& status = record.at("status").as_string();
        if (status == "succeeded") return record.at("result");
        if (status == "failed" || status == "cancelled" || status == "interrupted") {
            const auto& error = record.at("error");
            return fail(error.is_string() ? std::string(error.as_string()) : std::string(kJobFailed));
        }
        if (std::chrono::steady_clock::now() >= deadline) return fail(std::string(kStillRunning));
        state.changed.wait_until(lock, deadline);
        if (state.broken) return fail(std::string(kWaitFailed));
    }
}

Result<std::optional<json::Value>> cancel_ai_editing_job(const JobQueue& queue, const std::string& id) {
    std::int64_t changed = 0;
    {
        auto db = TRY(open_ai_editing_jobs_db(queue.db_path));
        auto cancelled = cancel_queued_ai_editing_job(db, id, unix_micros_now());
        if (!cancelled) return fail("取消 AI 剪辑任务失败：" + cancelled.error());
        changed = *cancelled;
    }
    if (changed == 1) {
        {
            std::lock_guard lock(queue.state->mutex);
            queue.state->changed.notify_all();
        }
        return get_ai_editing_job(queue.db_path, id);
    }
    auto job = TRY(get_ai_editing_job(queue.db_path, id));
    if (!job) return std::optional<json::Value>();
    return fail(std::string(kJobStartedMessage));
}

}  // namespace tarvo::agent_api
