#pragma once
// The command table: every subsystem's commands, registered in one place.

#include <memory>

#include "agent_context/runtime_context.h"
#include "ipc/dispatcher.h"

namespace tarvo {

// Every command the client has; the agent API's commands work on `context`.
std::shared_ptr<ipc::CommandRegistry> build_command_registry(
    std::shared_ptr<agent_context::SharedRuntimeContext> context);

}  // namespace tarvo
