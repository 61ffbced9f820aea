#pragma once
// The workbench's page commands: list_recent_workbench_tasks.

#include "ipc/dispatcher.h"

namespace tarvo::workbench {

void register_workbench_commands(ipc::CommandRegistry& registry);

}  // namespace tarvo::workbench
