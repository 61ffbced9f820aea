#pragma once
// The page's skill-extension commands: list_skill_extensions,
// install_skill_extension and uninstall_skill_extension.

#include "ipc/dispatcher.h"

namespace tarvo::runtime {

void register_skill_extension_commands(ipc::CommandRegistry& registry);

}  // namespace tarvo::runtime
