#pragma once
// The generation commands of the page.

#include "ipc/dispatcher.h"

namespace tarvo::generation {

// Both run the Python core as a child process: on the blocking pool.
void register_generation_commands(ipc::CommandRegistry& registry);

}  // namespace tarvo::generation
