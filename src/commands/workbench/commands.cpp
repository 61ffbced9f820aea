#include "commands/workbench/commands.h"

#include "agent_api/job_store.h"
#include "app/paths.h"
#include "ipc/replies.h"
#include "workbench/recent_tasks.h"
#include "workbench/registry.h"

namespace tarvo::workbench {

void register_workbench_commands(ipc::CommandRegistry& registry) {
    // Reads a file the local API's threads write: off the serial thread.
    registry.add_blocking("list_recent_workbench_tasks", [](ipc::Call& call) -> Result<std::string> {
        const auto limit = TRY(call.args().optional_unsigned_integer("limit"));
        return ipc::reply_record(json::Value(TRY(list_recent_workbench_tasks(workbench_task_index_path(), limit))));
    });
    // Every job the agent gave, with the draft it wrote: the home's record of AI editing.
    registry.add_blocking("list_recent_ai_editing_jobs", [](ipc::Call& call) -> Result<std::string> {
        const auto limit = TRY(call.args().optional_unsigned_integer("limit")).value_or(20);
        const auto jobs = TRY(agent_api::list_recent_ai_editing_jobs(app_data_dir() / agent_api::kJobsDbFileName,
                                                                     static_cast<std::size_t>(std::min<std::uint64_t>(limit, 200))));
        return ipc::reply_record(json::Value(jobs));
    });
}

}  // namespace tarvo::workbench
