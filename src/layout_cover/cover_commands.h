#pragma once
// The IPC commands of the cover template library.

#include "ipc/dispatcher.h"

namespace tarvo::layout_cover {

void register_cover_commands(ipc::CommandRegistry& registry);

}  // namespace tarvo::layout_cover
