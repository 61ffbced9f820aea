#include "agent_api/job_queue.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <set>
#include <system_error>
#include <thread>

#include "agent_api/job_store.h"
#include "app/clock.h"

namespace tarvo::agent_api {

namespace {

constexpr const char* kJobMissing = "AI 剪辑任务不存在。";
constexpr const char* kJobFailed = "AI 剪辑任务失败。";
constexpr const char* kStillRunning = "AI 剪辑任务仍在执行，请通过 job_id 查询状态。";
// How often a wait reads the row again without being woken.
constexpr std::chrono::milliseconds kCrossProcessPoll{250};
constexpr const char* kClaimFailed = "记录 AI 剪辑任务开始失败：";
constexpr const char* kFinishFailed = "更新 AI 剪辑任务状态失败：";
// How long a job thread that has just finished keeps the store's connection
// open for the next step of another job.
constexpr std::chrono::milliseconds kStoreLinger{50};
// How long a cancel of a running job waits for its end to be recorded.
constexpr std::chrono::seconds kCancelWait{5};
// How long a stop waits for the jobs it ended after their grace.
constexpr std::chrono::seconds kStopKillWait{2};
// A queue without a runner (the client gives it the generators; tests may
// not) ends its jobs with this instead of leaving them queued for ever.
constexpr const char* kNoGenerator = "AI 剪辑生成失败：本客户端尚未接入生成引擎。";

std::atomic<bool> g_thread_start_fault{false};

void run_ai_editing_job(const SharedJobQueue& queue, const QueuedJob& job,
                        const std::shared_ptr<RunningJobControl>& control) {
    Result<json::Value> outcome = fail(std::string(kNoGenerator));
    auto request = json::parse(job.request_json);
    if (!request) {
        outcome = fail("读取 AI 剪辑任务参数失败：" + request.error());
    } else if (queue->runner) {
        // A detached thread must not let a generator's exception end the
        // process: the job fails with what it says.
        try {
            outcome = queue->runner(*request, control->cancel, job.id);
        } catch (const std::exception& e) {
            outcome = fail(std::string("AI 剪辑任务执行失败：") + e.what());
        } catch (...) {
            outcome = fail(std::string("AI 剪辑任务执行失败：未知异常"));
        }
    }
    // A job ended from outside says so; one that finished its draft before
    // the cancel reached it stays a success (the draft is there, whole).
    std::string_view ended_as;
    if (!outcome && control->cancel.load()) {
        std::lock_guard lock(queue->state->mutex);
        ended_as = control->by_stop ? "interrupted" : "cancelled";
        outcome = fail(std::string(control->by_stop ? kInterruptedMessage : kRunningJobCancelledMessage));
    }
    // Recording the end and claiming the next job share one connection,
    // kept a moment for the job that ends next.
    {
        auto pin = queue->store->pin();
        const bool stored = finish_ai_editing_job(*queue, job, outcome, ended_as).has_value();
        if (stored && queue->ended) queue->ended(job.id);
        pump_ai_editing_jobs(queue);
        queue->store->release_lingering(std::move(pin), kStoreLinger);
    }
    // The last touch of the queue's state: a stop that sees the count at
    // zero may let the process end.
    std::lock_guard lock(queue->state->mutex);
    queue->state->job_threads--;
    queue->state->changed.notify_all();
}

AiEditingJobRecord end_of(const QueuedJob& job, std::string status, std::int64_t now) {
    AiEditingJobRecord end;
    end.id = job.id;
    end.project_key = job.project_key;
    end.status = std::move(status);
    end.created_at = job.created_at;
    end.started_at = job.started_at;
    end.finished_at = now;
    return end;
}

// Under the queue lock. Stores what earlier writes could not, oldest id
// first; the first refusal ends the attempt (the disk still says no).
bool store_unstored_ends(AiEditingJobQueueState& state, sqlite::Database& db) {
    for (auto it = state.unstored_ends.begin(); it != state.unstored_ends.end();) {
        if (!store_ai_editing_job_end(db, it->second)) return false;
        it = state.unstored_ends.erase(it);
    }
    return true;
}

// The stored record of one job: on the queue's connection when it is free
// (else on one of the read's own, rather than wait behind a write), and
// from the file as it stands when the usual read fails, as on a full or
// read-only data root.
Result<std::optional<json::Value>> read_stored(const JobQueue& queue, const std::string& id) {
    Result<std::optional<json::Value>> usual = std::optional<json::Value>();
    auto shared = queue.store->try_use(queue.db_path);
    if (shared && *shared) {
        usual = read_ai_editing_job_row((*shared)->db(), id);
        if (usual) return usual;
        (*shared)->failed();
    } else if (shared) {
        return get_ai_editing_job(queue.db_path, id);
    } else {
        usual = fail(shared.error());
    }
    // A connection that failed goes before the file is read as it stands.
    if (shared) shared->reset();
    if (auto snapshot = open_ai_editing_jobs_snapshot(queue.db_path)) {
        if (auto job = read_ai_editing_job_row(*snapshot, id)) return job;
    }
    return usual;
}

// Under the queue lock: the record of a job whose end is not stored yet.
std::optional<json::Value> unstored_record(const AiEditingJobQueueState& state, const std::string& id) {
    const auto it = state.unstored_ends.find(id);
    if (it == state.unstored_ends.end()) return std::nullopt;
    return ai_editing_job_json(it->second);
}

// Under the queue lock: the job's record as every reader of the queue sees it.
Result<std::optional<json::Value>> read_locked(const JobQueue& queue, const std::string& id) {
    if (auto record = unstored_record(*queue.state, id)) return std::optional<json::Value>(std::move(*record));
    return read_stored(queue, id);
}

// A lock another connection held past the busy timeout.
bool is_busy(int extended_code) { return (extended_code & 0xff) == SQLITE_BUSY; }

// The durability of a claim, decided here. What the store promises across a
// crash or a power cut: a job the agent was answered with an id is there (its
// insert is a synced commit), and so is a job's end (the success or failure
// record, synced too). The claim between them is written to the log but not
// synced on its own: its transaction alone runs with synchronous=NORMAL. A
// crash of the process keeps it (the write is in the system's cache), and
// the next synced commit or checkpoint of the store carries it, since a sync
// of the log makes every frame before it durable; at the latest the job's
// own end does. Only a power cut before any of those can lose it: the job
// then reads queued again at the next start, so start-up leaves it alone
// rather than marking it interrupted, and it runs again from its start at
// the next pump like any job a previous run left queued (its generator
// writes its draft again, whole). That is one sync a job less.
class UnsyncedCommit {
public:
    explicit UnsyncedCommit(SharedJobsDb::Use& use) : use_(&use) {
        auto& db = use.db();
        auto level = [&]() -> Result<std::int64_t> {
            auto stmt = TRY(db.prepare("PRAGMA synchronous"));
            if (TRY(stmt.step()) != sqlite::Step::row) return fail(std::string("no level"));
            return stmt.column_int64(0);
        }();
        // Off (0) or already NORMAL (1): nothing to lower, nothing to restore.
        if (level && *level > 1 && db.exec("PRAGMA synchronous=NORMAL")) restore_to_ = *level;
    }
    UnsyncedCommit(const UnsyncedCommit&) = delete;
    UnsyncedCommit& operator=(const UnsyncedCommit&) = delete;
    ~UnsyncedCommit() {
        // A connection left unsynced would not sync the next insert or end:
        // it is closed instead.
        if (!restore()) use_->failed();
    }
    // The connection's own level again, once the transaction has ended (the
    // level cannot change inside one); false when it could not be set.
    bool restore() {
        if (!restore_to_) return true;
        if (!use_->db().exec("PRAGMA synchronous=" + std::to_string(*restore_to_))) return false;
        restore_to_.reset();
        return true;
    }

private:
    SharedJobsDb::Use* use_;
    std::optional<std::int64_t> restore_to_;
};

// One pass of the pump under the queue lock: the job it claimed, if any.
// `again`: the pass changed the queue without claiming (a lost race, a job
// that failed to start) and the next pass should look again.
// `control`: the claimed job's, as the cancel and the stop reach it.
std::optional<QueuedJob> claim_next(const JobQueue& queue, bool& again, std::shared_ptr<RunningJobControl>& control) {
    again = false;
    auto& state = *queue.state;
    std::lock_guard lock(state.mutex);
    if (state.stopping || state.running_count >= kMaxRunningJobs) return std::nullopt;
    // Only allocation can throw here, before the counted state changes: the
    // pass ends and the jobs stay queued for a later pump.
    try {
        // Why no claim of this pass can be written; empty while one can.
        std::string write_error;
        std::optional<SharedJobsDb::Use> use;
        std::optional<sqlite::Database> snapshot;
        sqlite::Database* db = nullptr;
        if (auto shared = queue.store->use(queue.db_path)) {
            use.emplace(std::move(*shared));
            db = &use->db();
            if (!store_unstored_ends(state, *db)) use->failed();
        } else {
            // A full or read-only data root: the queued jobs are still read,
            // so each of them ends with why instead of waiting for ever.
            write_error = shared.error();
            auto opened = open_ai_editing_jobs_snapshot(queue.db_path);
            if (!opened) return std::nullopt;
            snapshot.emplace(std::move(*opened));
            db = &*snapshot;
        }
        // A statement that fails on the shared connection closes it once
        // this pass is over.
        auto broke = [&] {
            if (use) use->failed();
        };
        // A second client on this data root claims from the same table: the
        // count of running rows, the choice and the claim are one write
        // transaction, so two pumps never both see a free slot.
        // Declared before the transaction: the level comes back after the
        // transaction has ended, whichever way it ends.
        std::optional<UnsyncedCommit> unsynced;
        std::optional<sqlite::Transaction> transaction;
        if (write_error.empty()) {
            unsynced.emplace(*use);
            auto begun = sqlite::Transaction::begin(*db, true);
            if (begun) {
                transaction.emplace(std::move(*begun));
            } else if (is_busy(db->error_code())) {
                // The other client holds the database: the jobs stay queued
                // for the next pump, here or there.
                return std::nullopt;
            } else {
                broke();
                write_error = begun.error();
            }
        }
        // What runs now: this process's own jobs and every row that reads
        // running, less the rows whose end this process holds unstored.
        std::set<std::string> busy_projects = state.running_projects;
        std::size_t running = state.running_count;
        if (transaction) {
            auto rows = running_ai_editing_jobs(*db);
            if (!rows) {
                broke();
                return std::nullopt;
            }
            std::size_t counted = 0;
            for (const auto& row : *rows) {
                if (state.unstored_ends.contains(row.id)) continue;
                ++counted;
                busy_projects.insert(row.project_key);
            }
            running = std::max(running, counted);
        }
        if (running >= kMaxRunningJobs) return std::nullopt;
        auto jobs = scan_queued_ai_editing_jobs(*db);
        if (!jobs) {
            broke();
            return std::nullopt;
        }
        for (auto& job : *jobs) {
            if (busy_projects.contains(job.project_key) || state.unstored_ends.contains(job.id)) continue;
            const std::int64_t now = unix_micros_now();
            Result<std::int64_t> changed = fail(write_error);
            if (transaction) {
                changed = claim_ai_editing_job(*db, job.id, now);
                if (changed && *changed == 1) {
                    if (auto committed = transaction->commit(); !committed) changed = fail(committed.error());
                }
            }
            if (!changed) {
                // Running a job whose start cannot be recorded would leave no
                // trace of its draft: it does not run and fails now, stored
                // as failed by the next pump that can write.
                broke();
                const bool in_transaction = transaction.has_value();
                transaction.reset();
                auto end = end_of(job, "failed", now);
                end.error = kClaimFailed + changed.error();
                // An end is stored synced, or not on this connection.
                const bool synced = !unsynced || unsynced->restore();
                if (!write_error.empty() || !synced || !store_ai_editing_job_end(*db, end)) {
                    state.unstored_ends[job.id] = std::move(end);
                }
                state.changed.notify_all();
                // The failed statement may have ended the transaction: the
                // next pass counts afresh in a new one.
                if (in_transaction) {
                    again = true;
                    return std::nullopt;
                }
                continue;
            }
            if (*changed == 0) {
                again = true;
                return std::nullopt;
            }
            job.started_at = now;
            state.running_projects.insert(job.project_key);
            state.running_count++;
            // Counted with the claim, under the same lock: a stop never sees
            // no thread between a claim and its thread's start.
            state.job_threads++;
            control = std::make_shared<RunningJobControl>();
            state.running_jobs[job.id] = control;
            return std::move(job);
        }
    } catch (...) {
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
        std::shared_ptr<RunningJobControl> control;
        auto job = claim_next(*queue, again, control);
        if (!job) {
            if (again) continue;
            return;
        }
        std::string start_error;
        try {
            if (g_thread_start_fault) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            std::thread(run_ai_editing_job, queue, *job, control).detach();
        } catch (const std::system_error& e) {
            start_error = e.code().message();
        }
        if (!start_error.empty()) {
            {
                std::lock_guard lock(queue->state->mutex);
                queue->state->job_threads--;
                queue->state->running_jobs.erase(job->id);
                queue->state->changed.notify_all();
            }
            // The row is already running and counted: record it failed, which
            // frees its slot and its project, and look for the next one.
            (void)finish_ai_editing_job(*queue, *job, fail("启动 AI 剪辑任务线程失败：" + start_error));
        }
    }
}

bool stop_ai_editing_jobs(AiEditingJobQueueState& state, std::chrono::milliseconds grace) {
    std::unique_lock lock(state.mutex);
    state.stopping = true;
    const auto no_thread = [&] { return state.job_threads == 0; };
    if (state.changed.wait_for(lock, grace, no_thread)) return true;
    // What still runs is ended: its children's process groups go, its
    // unfinished draft with them, and the job is recorded interrupted.
    for (auto& [id, control] : state.running_jobs) {
        control->by_stop = true;
        control->cancel = true;
    }
    return state.changed.wait_for(lock, kStopKillWait, no_thread);
}

Status finish_ai_editing_job(const JobQueue& queue, const QueuedJob& job, const Result<json::Value>& outcome,
                             std::string_view ended_as) {
    auto end = end_of(job, outcome ? "succeeded" : (ended_as.empty() ? "failed" : std::string(ended_as)),
                      unix_micros_now());
    if (outcome) {
        // What is stored is what is answered: a result that is no JSON text
        // is stored as {}.
        end.result = serialize_json(*outcome) ? *outcome : json::Value(json::Object());
    } else {
        end.error = outcome.error();
    }
    auto& state = *queue.state;
    // Under the lock, so that a pump never stores an older end over this one
    // and a waiter never reads between the write and the freed slot.
    std::lock_guard lock(state.mutex);
    Status stored = [&]() -> Status {
        auto use = TRY(queue.store->use(queue.db_path));
        auto written = store_ai_editing_job_end(use.db(), end);
        if (!written) use.failed();
        return written;
    }();
    // The slot is freed either way: the end is known, only its storing waits.
    if (!stored) state.unstored_ends.insert_or_assign(job.id, std::move(end));
    if (state.running_count > 0) state.running_count--;
    state.running_projects.erase(job.project_key);
    state.running_jobs.erase(job.id);
    state.changed.notify_all();
    if (!stored) return fail(kFinishFailed + stored.error());
    return {};
}

Result<std::optional<json::Value>> read_ai_editing_job(const JobQueue& queue, const std::string& id) {
    {
        std::lock_guard lock(queue.state->mutex);
        if (auto record = unstored_record(*queue.state, id)) return std::optional<json::Value>(std::move(*record));
    }
    // Read outside the lock: a pump may hold it for a busy database. An end
    // stored meanwhile is in the row by the time it leaves the memory.
    return read_stored(queue, id);
}

Result<json::Value> enqueue_ai_editing_job(const SharedJobQueue& queue, const json::Object& request) {
    const std::string project_key = ai_editing_job_project_key(request);
    const std::string request_json = TRY(ai_editing_request_json(request));
    const std::string id = make_ai_editing_job_id(request_json, unix_micros_now());
    // Storing, claiming and reading back share one connection.
    const auto pin = queue->store->pin();
    {
        auto use = TRY(queue->store->use(queue->db_path));
        if (auto inserted = insert_ai_editing_job(use.db(), id, project_key, request_json, unix_micros_now());
            !inserted) {
            use.failed();
            return fail("创建 AI 剪辑任务失败：" + inserted.error());
        }
    }
    pump_ai_editing_jobs(queue);
    auto job = TRY(read_ai_editing_job(*queue, id));
    if (!job) return fail(std::string("AI 剪辑任务创建后无法读取。"));
    return std::move(*job);
}

Result<json::Value> wait_for_ai_editing_job(const JobQueue& queue, const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + queue.wait_deadline;
    auto& state = *queue.state;
    std::unique_lock lock(state.mutex);
    while (true) {
        auto job = TRY(read_locked(queue, id));
        if (!job) return fail(std::string(kJobMissing));
        const auto& record = job->as_object();
        const auto& status = record.at("status").as_string();
        if (status == "succeeded") return record.at("result");
        if (status == "failed" || status == "cancelled" || status == "interrupted") {
            const auto& error = record.at("error");
            return fail(error.is_string() ? std::string(error.as_string()) : std::string(kJobFailed));
        }
        if (std::chrono::steady_clock::now() >= deadline) return fail(std::string(kStillRunning));
        // A job that another client on this data root runs ends without
        // waking this process: the row is read again now and then.
        state.changed.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + kCrossProcessPoll));
    }
}

Result<std::optional<json::Value>> cancel_ai_editing_job(const JobQueue& queue, const std::string& id) {
    // Under the queue lock: a job the pump has just failed in memory (its row
    // still queued) is ended, not cancelled over.
    std::unique_lock lock(queue.state->mutex);
    if (queue.state->unstored_ends.contains(id)) return fail(std::string(kJobStartedMessage));
    if (auto it = queue.state->running_jobs.find(id); it != queue.state->running_jobs.end()) {
        it->second->cancel = true;
        // The children go within a tick of the process runner; the answer
        // is the end the job thread records then.
        queue.state->changed.wait_for(lock, kCancelWait, [&] { return !queue.state->running_jobs.contains(id); });
        return read_locked(queue, id);
    }
    const auto pin = queue.store->pin();
    std::int64_t changed = 0;
    {
        auto use = TRY(queue.store->use(queue.db_path));
        auto cancelled = cancel_queued_ai_editing_job(use.db(), id, unix_micros_now());
        if (!cancelled) {
            use.failed();
            return fail("取消 AI 剪辑任务失败：" + cancelled.error());
        }
        changed = *cancelled;
    }
    if (changed == 1) {
        queue.state->changed.notify_all();
        return read_stored(queue, id);
    }
    auto job = TRY(read_stored(queue, id));
    if (!job) return std::optional<json::Value>();
    return fail(std::string(kJobStartedMessage));
}

}  // namespace tarvo::agent_api
