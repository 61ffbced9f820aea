#include "startup/commands.h"

#include "draft_template/commands/commands.h"
#include "runtime/commands.h"
#include "runtime/skill_extension_commands.h"
#include "settings/commands/commands.h"
#include "maintenance/commands.h"
#include "presets/commands/commands.h"

namespace tarvo {

std::shared_ptr<ipc::CommandRegistry> build_command_registry() {
    auto registry = std::make_shared<ipc::CommandRegistry>();
    register_maintenance_commands(*registry);
    runtime::register_runtime_commands(*registry);
    runtime::register_skill_extension_commands(*registry);
    settings::register_settings_commands(*registry);
    draft_template::register_draft_template_commands(*registry);
    presets::register_preset_commands(*registry);
    return registry;
}

}  // namespace tarvo
