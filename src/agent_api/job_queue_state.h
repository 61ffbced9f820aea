#pragma once
// In-memory state of the job queue: which projects have a job running in this
// process, how many, and the ends of jobs the database refused to store. The
// database is not guarded by this lock; jobs of other clients on the data
// root are counted from their rows when a job is claimed.

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "agent_api/job_store.h"

namespace tarvo::agent_api {

struct AiEditingJobQueueState {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::string> running_projects;
    std::size_t running_count = 0;
    // Jobs that have ended while the database refused the write (a full or
    // read-only disk), by id: their records answer for them until the queue's
    // next pass stores them. Their rows still read "queued" or "running".
    std::map<std::string, AiEditingJobRecord> unstored_ends;
};

}  // namespace tarvo::agent_api
