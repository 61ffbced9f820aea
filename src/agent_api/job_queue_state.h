#pragma once
// In-memory state of the job queue: which projects have a job running in this
// process, how many, and the ends of jobs the database refused to store. The
// database is not guarded by this lock; jobs of other clients on the data
// root are counted from their rows when a job is claimed.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "agent_api/job_store.h"

namespace tarvo::agent_api {

// A job that runs in this process, as its cancel and the stop reach it.
struct RunningJobControl {
    // Polled by the job's child processes' runner: set, it kills their
    // process group, so a hung core ends at once.
    std::atomic<bool> cancel{false};
    // Under the queue lock: the stop set it, not the agent's cancel (the job
    // then ends interrupted, as the next start would call it).
    bool by_stop = false;
};

struct AiEditingJobQueueState {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::string> running_projects;
    std::size_t running_count = 0;
    // Jobs that have ended while the database refused the write (a full or
    // read-only disk), by id: their records answer for them until the queue's
    // next pass stores them. Their rows still read "queued" or "running".
    std::map<std::string, AiEditingJobRecord> unstored_ends;
    // Set once the process is stopping: no pump claims a job after that, so
    // what is still queued waits for the next start.
    bool stopping = false;
    // The jobs this process runs, by id, from their claim to their end.
    std::map<std::string, std::shared_ptr<RunningJobControl>> running_jobs;
    // Job threads started and not yet past their last use of the queue; a
    // stop waits for them before the process's stores go.
    std::size_t job_threads = 0;
};

}  // namespace tarvo::agent_api
