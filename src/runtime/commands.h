#pragma once
// The IPC commands of the runtimes: status, installation and removal of the
// Python and FFmpeg runtimes, and the build's platform.

#include "ipc/dispatcher.h"

namespace tarvo::runtime {

void register_runtime_commands(ipc::CommandRegistry& registry);

}  // namespace tarvo::runtime
