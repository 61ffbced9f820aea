#pragma once
// In-memory state of the job queue: which projects have a running job and how
// many jobs run. The database is not guarded by this lock.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>

namespace tarvo::agent_api {

struct AiEditingJobQueueState {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::string> running_projects;
    std::size_t running_count = 0;
    // Set when a thread failed while holding the lock: the set and the count
    // are not trusted after that.
    bool broken = false;
};

}  // namespace tarvo::agent_api
