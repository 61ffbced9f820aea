#pragma once
// The material library's page commands.

#include "ipc/dispatcher.h"

namespace tarvo::sucai {

void register_sucai_commands(ipc::CommandRegistry& registry);

}  // namespace tarvo::sucai
