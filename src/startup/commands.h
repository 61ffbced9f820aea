#pragma once
// The command table: every subsystem's commands, registered in one place.

#include <memory>

#include "ipc/dispatcher.h"

namespace tarvo {

// Every command the client has.
std::shared_ptr<ipc::CommandRegistry> build_command_registry();

}  // namespace tarvo
