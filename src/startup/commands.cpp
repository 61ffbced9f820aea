#include "startup/commands.h"

#include "bgm_packaging/commands/commands.h"
#include "draft_template/commands/commands.h"
#include "generation/commands/commands.h"
#include "layout_cover/commands/commands.h"
#include "maintenance/commands/commands.h"
#include "presets/commands/commands.h"
#include "runtime/commands/commands.h"
#include "settings/commands/commands.h"
#include "sucai/commands/commands.h"
#include "template_import/commands/commands.h"
#include "template_test/commands/commands.h"
#include "templates/commands/commands.h"
#include "workbench/commands/commands.h"

namespace tarvo {

std::shared_ptr<ipc::CommandRegistry> build_command_registry() {
    auto registry = std::make_shared<ipc::CommandRegistry>();
    register_maintenance_commands(*registry);
    runtime::register_runtime_commands(*registry);
    settings::register_settings_commands(*registry);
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
