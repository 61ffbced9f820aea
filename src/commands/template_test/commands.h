#pragma once
// The template test, packing and share upload commands.

#include "ipc/dispatcher.h"

namespace tarvo::template_test {

// All three read outside folders and run children (the Python core, FFmpeg)
// or use the network, so they run on the blocking pool.
void register_template_test_commands(ipc::CommandRegistry& registry);

}  // namespace tarvo::template_test
