#pragma once
// The draft-template editor's commands in the command table.

#include "ipc/dispatcher.h"

namespace tarvo::draft_template {

void register_draft_template_commands(ipc::CommandRegistry& registry);

}  // namespace tarvo::draft_template
