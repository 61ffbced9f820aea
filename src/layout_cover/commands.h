#pragma once
// The IPC commands of the layout template library and its package.

#include "ipc/dispatcher.h"

namespace tarvo::layout_cover {

void register_layout_commands(ipc::CommandRegistry& registry);

}  // namespace tarvo::layout_cover
