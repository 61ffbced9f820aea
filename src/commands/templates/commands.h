#pragma once
// The template library's commands in the command table.

#include "ipc/dispatcher.h"

namespace tarvo::templates {

void register_template_commands(ipc::CommandRegistry& registry);

}  // namespace tarvo::templates
