#pragma once
// The music and packaging library commands.

#include "ipc/dispatcher.h"

namespace tarvo::bgm_packaging {

// Every command reads or copies folders and files the user picked (presets,
// audio files) or the shipped resources, so all run on the blocking pool; each
// library's own lock keeps their read-change-write passes apart.
void register_bgm_packaging_commands(ipc::CommandRegistry& registry);

}  // namespace tarvo::bgm_packaging
