#pragma once
// The IPC commands of the layout template library and its package, and of
// the cover template library.

#include "ipc/dispatcher.h"

namespace tarvo::layout_cover {

void register_layout_cover_commands(ipc::CommandRegistry& registry);

}  // namespace tarvo::layout_cover
