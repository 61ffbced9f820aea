#include "startup/commands.h"

#include "app/cache_cleanup.h"
#include "draft_template/commands/commands.h"
#include "ipc/replies.h"
#include "runtime/commands.h"
#include "runtime/skill_extension_commands.h"
#include "settings/commands/commands.h"
#include "startup/commands_maintenance.h"

namespace tarvo {

namespace {

struct CacheCleanupOptionsRecord {
    static constexpr std::string_view kRecordName = "CacheCleanupOptions";
    static constexpr std::size_t kFieldCount = 8;
    static Result<CacheCleanupOptions> read(ipc::RecordReader& r) {
        CacheCleanupOptions o;
        o.update_packages = TRY(r.boolean("update_packages", true));
        o.preset_temp_files = TRY(r.boolean("preset_temp_files", true));
        o.runtime_downloads = TRY(r.boolean("runtime_downloads", true));
        o.template_tests = TRY(r.boolean("template_tests", true));
        o.ai_editing_requests = TRY(r.boolean("ai_editing_requests", true));
        o.agent_context = TRY(r.boolean("agent_context", true));
        o.workbench_records = TRY(r.boolean("workbench_records", false));
        o.backups = TRY(r.boolean("backups", false));
        return o;
    }
};

}  // namespace

void register_app_commands(ipc::CommandRegistry& registry) {
    registry.add_sync("get_cache_dir", [](ipc::Call&) -> Result<std::string> {
        return ipc::reply_text(TRY(get_cache_dir()));
    });
    registry.add_sync("clear_cache", [](ipc::Call& call) -> Result<std::string> {
        auto options = TRY(call.args().optional_record<CacheCleanupOptionsRecord>("options"));
        return ipc::reply_text(TRY(clear_cache(options.value_or(CacheCleanupOptions{}))));
    });
}

std::shared_ptr<ipc::CommandRegistry> build_command_registry() {
    auto registry = std::make_shared<ipc::CommandRegistry>();
    register_app_commands(*registry);
    register_maintenance_commands(*registry);
    runtime::register_runtime_commands(*registry);
    runtime::register_skill_extension_commands(*registry);
    settings::register_settings_commands(*registry);
    draft_template::register_draft_template_commands(*registry);
    return registry;
}

}  // namespace tarvo
