/*
 * Builds one registry, passes it by reference to the register function of each subsystem in turn,
 * and returns it with shared ownership. The settings commands are the only ones handed the agent's
 * runtime context here.
 */
#include "startup/commands.h"

#include "commands/bgm_packaging/commands.h"
#include "commands/draft_template/commands.h"
#include "commands/generation/commands.h"
#include "commands/layout_cover/commands.h"
#include "commands/maintenance/commands.h"
#include "commands/presets/commands.h"
#include "commands/runtime/commands.h"
#include "commands/settings/commands.h"
#include "commands/sucai/commands.h"
#include "commands/template_import/commands.h"
#include "commands/template_test/commands.h"
#include "commands/templates/commands.h"
#include "commands/workbench/commands.h"

namespace tarvo {

std::shared_ptr<ipc::CommandRegistry> build_command_registry(
    std::shared_ptr<agent_context::SharedRuntimeContext> context) {
    auto registry = std::make_shared<ipc::CommandRegistry>();
    register_maintenance_commands(*registry);
    runtime::register_runtime_commands(*registry);
    // The move gives up this function's hold on the context, so `context` must not be used below.
    // A registration added later that needs it has to come before this line, or a copy has to be
    // passed here instead.
    settings::register_settings_commands(*registry, std::move(context));
    draft_template::register_draft_template_commands(*registry);
    bgm_packaging::register_bgm_packaging_commands(*registry);
    generation::register_generation_commands(*registry);
    layout_cover::register_layout_cover_commands(*registry);
    templates::register_template_commands(*registry);
    sucai::register_sucai_commands(*registry);
    presets::register_preset_commands(*registry);
    workbench::register_workbench_commands(*registry);
    template_import::register_template_import_commands(*registry);
    template_test::register_template_test_commands(*registry);
    return registry;
}

}  // namespace tarvo
