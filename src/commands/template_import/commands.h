#pragma once

#include "ipc/dispatcher.h"
#include "template_import/neighbours.h"

namespace tarvo::template_import {

// save_local_preset_as_hot_template, save_local_preset_as_video_template,
// import_local_templates and import_local_ai_presets.
void register_template_import_commands(ipc::CommandRegistry& registry,
                                       ImportNeighbours neighbours = default_import_neighbours());

}  // namespace tarvo::template_import
