#pragma once
// The IPC commands of the runtimes: status, installation and removal of the
// Python and FFmpeg runtimes, the build's platform, and the skill extensions
// (list_skill_extensions, install_skill_extension, uninstall_skill_extension).

#include "ipc/dispatcher.h"

namespace tarvo::runtime {

void register_runtime_commands(ipc::CommandRegistry& registry);

}  // namespace tarvo::runtime
