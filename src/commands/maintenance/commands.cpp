/*
 * Lets the page clear caches, reset local data, fetch store notices, restart the editor, open
 * folders and install updates. Two record types describe how the option objects of clearing and
 * resetting are read from JSON, including the value of each field left out. The handlers pass the
 * decoded options or arguments to the maintenance functions and wrap the outcome as a reply. Quick
 * local work is registered as synchronous, the rest as blocking.
 */
#include "commands/maintenance/commands.h"

#include <mutex>

#include "app/store_notices.h"
#include "maintenance/cache_cleanup.h"
#include "maintenance/jianying_restart.h"
#include "maintenance/local_reset.h"
#include "maintenance/update_download.h"
#include "ipc/replies.h"

#ifndef TARVO_DOWNLOAD_HOST
#error "TARVO_DOWNLOAD_HOST must name the update download host"
#endif

namespace tarvo {

namespace {

// The pieces are joined by the compiler as adjacent string literals, so the macro must expand to a
// quoted string; a bare word would not compile.
constexpr const char* kUpdatePrefix = "https://" TARVO_DOWNLOAD_HOST "/app/";

struct CacheCleanupOptionsRecord {
    static constexpr std::string_view kRecordName = "CacheCleanupOptions";
    // Equals the number of fields read below and has to change along with them.
    static constexpr std::size_t kFieldCount = 8;
    static Result<CacheCleanupOptions> read(json::RecordReader& r) {
        CacheCleanupOptions o;
        o.update_packages = TRY(r.boolean("update_packages", true));
        o.preset_temp_files = TRY(r.boolean("preset_temp_files", true));
        o.runtime_downloads = TRY(r.boolean("runtime_downloads", true));
        o.template_tests = TRY(r.boolean("template_tests", true));
        o.ai_editing_requests = TRY(r.boolean("ai_editing_requests", true));
        o.agent_context = TRY(r.boolean("agent_context", true));
        // Work records and backups are the exception: left out, they are kept, while the six above
        // are cleared. So {} selects six kinds, and {"backups": true} selects seven.
        o.workbench_records = TRY(r.boolean("workbench_records", false));
        o.backups = TRY(r.boolean("backups", false));
        return o;
    }
};

// Every field defaults to false, so a reset touches only what the call names, and {} selects
// nothing.
struct LocalDataResetOptionsRecord {
    static constexpr std::string_view kRecordName = "LocalDataResetOptions";
    static constexpr std::size_t kFieldCount = 9;
    static Result<LocalDataResetOptions> read(json::RecordReader& r) {
        LocalDataResetOptions o;
        o.hot_templates = TRY(r.boolean("hot_templates", false));
        o.local_hot_templates = TRY(r.boolean("local_hot_templates", false));
        o.video_templates = TRY(r.boolean("video_templates", false));
        o.local_video_templates = TRY(r.boolean("local_video_templates", false));
        o.subtitle_presets = TRY(r.boolean("subtitle_presets", false));
        o.presets = TRY(r.boolean("presets", false));
        o.python_runtime = TRY(r.boolean("python_runtime", false));
        o.ffmpeg_runtime = TRY(r.boolean("ffmpeg_runtime", false));
        o.layout_templates = TRY(r.boolean("layout_templates", false));
        return o;
    }
};

}  // namespace

// The view points at a string literal, so it stays valid for the whole run.
std::string_view update_url_prefix() { return kUpdatePrefix; }

void register_maintenance_commands(ipc::CommandRegistry& registry) {
    registry.add_sync("get_cache_dir", [](ipc::Call&) -> Result<std::string> {
        return ipc::reply_text(TRY(get_cache_dir()));
    });
    registry.add_sync("clear_cache", [](ipc::Call& call) -> Result<std::string> {
        auto options = TRY(call.args().optional_record<CacheCleanupOptionsRecord>("options"));
        // With no options at all the record is never read, so the defaults come from
        // CacheCleanupOptions itself and not from the reader above.
        return ipc::reply_text(TRY(clear_cache(options.value_or(CacheCleanupOptions{}))));
    });
    // The page's notice dock: every store notice no reply has told yet, once.
    registry.add_sync("take_store_notices", [](ipc::Call&) -> Result<std::string> {
        json::Array texts;
        // Taking the notices hands them over, so the strings can be moved into the reply.
        for (auto& text : take_all_store_notices()) texts.emplace_back(std::move(text));
        return ipc::reply_json(json::Value(std::move(texts)));
    });
    registry.add_sync("reset_local_data", [](ipc::Call& call) -> Result<std::string> {
        // The options are required here, unlike for clear_cache: a reset without a selection is an
        // error.
        const auto options = TRY(call.args().record<LocalDataResetOptionsRecord>("options"));
        return ipc::reply_text(TRY(reset_local_data(options)));
    });
    // These three run a child process or use the network: off the serial thread.
    registry.add_blocking("restart_jianying", [](ipc::Call&) -> Result<std::string> {
        // Two scripts closing and starting the editor at once would fight.
        static std::mutex restarting;
        // The mutex is static and so shared by all calls. A second call waits and then does its
        // own restart; it is not dropped.
        std::lock_guard lock(restarting);
        return ipc::reply_text(TRY(restart_jianying()));
    });
    registry.add_blocking("open_local_folder", [](ipc::Call& call) -> Result<std::string> {
        const auto path = TRY(call.args().path("path"));
        // Only a failure matters here; success has nothing to report, hence the null reply.
        TRY(open_local_folder(path));
        return ipc::reply_null();
    });
    registry.add_blocking("download_and_open_update", [](ipc::Call& call) -> Result<std::string> {
        const auto url = TRY(call.args().text("url"));
        const auto file_name = TRY(call.args().text("fileName"));
        const auto sha256 = TRY(call.args().optional_text("sha256"));
        // The prefix comes from the build, not from the call: the page supplies just the address,
        // the file name and an optional checksum.
        const UpdateSource source{.prefix = kUpdatePrefix};
        return ipc::reply_text(TRY(download_and_open_update(url, file_name, sha256, source)));
    });
}

}  // namespace tarvo
