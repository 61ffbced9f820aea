#pragma once
// The preset library's commands in the command table.

#include "ipc/dispatcher.h"

namespace tarvo::presets {

void register_preset_commands(ipc::CommandRegistry& registry);

}  // namespace tarvo::presets
