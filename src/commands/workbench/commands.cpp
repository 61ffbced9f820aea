#include "commands/workbench/commands.h"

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
}

}  // namespace tarvo::workbench
