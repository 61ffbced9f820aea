#pragma once
// Start-up of the client: the shared state that outlives the setup, the job
// database brought into a consistent state, then the shell.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent_api/job_queue_state.h"
#include "agent_api/local_api.h"
#include "app/result.h"
#include "agent_context/runtime_context.h"

namespace tarvo {

struct StartupState {
    std::shared_ptr<agent_context::SharedRuntimeContext> runtime_context;
    std::shared_ptr<const std::filesystem::path> jobs_db_path;
    std::shared_ptr<agent_api::AiEditingJobQueueState> job_queue;
    // Descriptor of the data root's instance lock, held for the process's life;
    // -1 when another live client holds it.
    int instance_lock_fd = -1;
    bool recovered_running_jobs = false;
};

// Steps before any window: runtime context, data root, job database. The
// error text is the complete start-up failure message. `held_lock` is the
// instance lock's answer when the caller already asked for it.
Result<StartupState> prepare_startup(std::optional<int> held_lock = std::nullopt);

// What the local agent API's threads share: the state, the job queue and the
// generation behind it (jobs, the direct generation routes, the core status).
agent_api::LocalApiShared local_api_shared(const StartupState& state, std::shared_ptr<host::App> app);

// Records a start-up failure in startup-error.log (replacing it) and on
// standard error.
void write_startup_error_log(const std::string& message);

// The client's entry. Returns the process exit code.
int run_application(int argc, char** argv);

}  // namespace tarvo
