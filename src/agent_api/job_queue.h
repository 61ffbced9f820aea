#pragma once
// The AI editing job queue: at most two jobs run at once, never two of one
// project, oldest first (a younger job of an idle project overtakes an older
// one of a busy project). It has no thread of its own: the pump runs in the
// thread that stored a job and in the job thread that has just ended.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_api/job_queue_state.h"
#include "app/json.h"
#include "app/result.h"

namespace tarvo::agent_api {

inline constexpr std::size_t kMaxRunningJobs = 2;
inline constexpr const char* kJobStartedMessage = "任务已开始执行，当前版本不能安全中止正在写入的草稿。";
inline constexpr const char* kRunningJobCancelledMessage = "任务执行中已取消，未完成的草稿已清除。";

// Runs one job's generation to its end on the calling thread: the request in,
// the result or an error text out. `cancel` is set when the job is cancelled
// or the client stops: the child processes it runs are then ended. `job_id`
// names what the run keeps of its own on disk (its draft's receipt).
using JobRunner = std::function<Result<json::Value>(const json::Value& request, const std::atomic<bool>& cancel,
                                                    const std::string& job_id)>;

struct JobQueue {
    std::filesystem::path db_path;
    std::shared_ptr<AiEditingJobQueueState> state;
    // The connection the queue's overlapping operations share.
    std::shared_ptr<SharedJobsDb> store = std::make_shared<SharedJobsDb>();
    JobRunner runner;
    // Called once a job's end is stored: what the runner kept for the job
    // while it might be lost can go.
    std::function<void(const std::string& job_id)> ended;
    // How long a wait lasts before it answers that the job still runs.
    std::chrono::milliseconds wait_deadline{std::chrono::minutes(30)};
};
using SharedJobQueue = std::shared_ptr<const JobQueue>;

// Stores the job, runs the pump, and answers the record as read afterwards
// (already "running" when the pump could start it).
Result<json::Value> enqueue_ai_editing_job(const SharedJobQueue& queue, const json::Object& request);

// Starts as many queued jobs as the limits allow, after storing the job ends
// that earlier writes could not. The limits hold for every client on the data
// root: each claim counts the rows that read running, picks its job and marks
// it running in one write transaction, not synced on its own (a power cut
// before the next synced commit puts the job back to queued, and it runs
// again from its start). A row left running by a client that
// died keeps its slot until the next start-up's recovery marks it
// interrupted. A job whose claim cannot be written does not
// run: it fails with "记录 AI 剪辑任务开始失败：<cause>" and the pump goes on
// with the next. A scan that cannot be made leaves the jobs queued.
void pump_ai_editing_jobs(const SharedJobQueue& queue);

// Records a job's outcome and frees its slot, whether or not the database
// takes the write: an end it refuses is kept in memory (answered by
// read_ai_editing_job, stored by a later pump) and reported as
// "更新 AI 剪辑任务状态失败：<cause>".
// `ended_as` replaces the status of a failed outcome ("cancelled",
// "interrupted") when given.
Status finish_ai_editing_job(const JobQueue& queue, const QueuedJob& job, const Result<json::Value>& outcome,
                             std::string_view ended_as = {});

// The job record, from the queue's memory of an end not stored yet, else from
// the database; nothing when no job has the id.
Result<std::optional<json::Value>> read_ai_editing_job(const JobQueue& queue, const std::string& id);

// The job's result once it succeeds, or the text of why there is none. The
// row is read again now and then as well as on every wake-up: another client
// on the data root may be the one that runs the job.
Result<json::Value> wait_for_ai_editing_job(const JobQueue& queue, const std::string& id);

// The record of the cancelled job; nothing when no job has the id; an error
// text when it has ended, runs in another client, or the database fails. A
// job that runs here has its child processes ended and is answered once its
// end is recorded (a runner that does not heed the cancel is answered as it
// stands after a short wait).
//
// At a stop (stop_ai_editing_jobs) the jobs still running after the grace
// are ended the same way and recorded interrupted.
Result<std::optional<json::Value>> cancel_ai_editing_job(const JobQueue& queue, const std::string& id);

// The end of the queue for this process, at a stop: from now on no pump
// claims a job (what is queued stays queued for the next start), and the
// jobs that run get up to `grace` to end and record how they ended. True
// when no job thread is left; false when one still runs (the caller must
// then end the process without running its exit handlers, which would free
// what that thread still uses; the next start marks its job interrupted).
bool stop_ai_editing_jobs(AiEditingJobQueueState& state, std::chrono::milliseconds grace);

namespace detail {
// Makes starting a job thread fail (tests): the thread start cannot be
// failed from outside otherwise.
void set_job_thread_start_fault(bool on);
}  // namespace detail

}  // namespace tarvo::agent_api
