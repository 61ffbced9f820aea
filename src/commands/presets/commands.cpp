/*
 * Ties the preset library's functions to the command names the page invokes. Each handler reads
 * its arguments from the call, hands them to the library and turns the outcome into reply text; a
 * TRY that fails ends the handler with that error as the answer. Handlers capture nothing and ask
 * the call for the app's folders, so registration can run before the resource folder is set. The
 * kind of a command decides where it runs: blocking for folder work outside the data root, async
 * for the download, sync for the indexes and the cache scan.
 */
#include "commands/presets/commands.h"

#include <filesystem>

#include "app/path_text.h"
#include "app/store_lock.h"
#include "ipc/replies.h"
#include "presets/reply_records.h"
#include "presets/ai_preset_index.h"
#include "presets/analysis.h"
#include "presets_collection/key_subtitle_presets.h"
#include "presets_collection/online_install.h"
#include "presets/import.h"
#include "presets/install.h"
#include "presets/listing.h"
#include "presets/preset_paths.h"

namespace tarvo::presets {

namespace fs = std::filesystem;

namespace {

fs::path builtin_dir_for(const ipc::Call& call) { return builtin_presets_dir(call.app().resource_dir()); }

// Shared by the local and the builtin scan, so the page reads one record shape whichever folder
// was scanned.
std::string scan_reply(const PresetScan& scan) {
    PresetScanReply reply;
    reply.preset_dir = scan.preset_dir;
    reply.store_path = scan.store_path;
    reply.exists = scan.exists;
    for (const auto& c : scan.categories) reply.categories.push_back(c.to_json());
    for (const auto& p : scan.presets) reply.presets.push_back(p.to_json());
    reply.warnings = scan.warnings;
    return ipc::reply_record(reply.to_json());
}

// The view points into the caller's string, so the optional passed in must outlive the call that
// uses the result; the handlers keep it in a local. An absent text stays nullopt and does not
// become an empty string.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

}  // namespace

void register_preset_commands(ipc::CommandRegistry& registry) {
    // Every one of them reads folders outside the data root (JianyingPro's,
    // the user's picks, the shipped collection): off the serial thread.
    registry.add_blocking("scan_local_presets", [](ipc::Call& call) -> Result<std::string> {
        const auto custom_dir = TRY(call.args().optional_text("customDir"));
        return scan_reply(scan_local_presets(view(custom_dir)));
    });
    registry.add_blocking("scan_builtin_presets", [](ipc::Call& call) -> Result<std::string> {
        const fs::path dir = builtin_dir_for(call);
        const auto scan = scan_builtin_presets(dir);
        // The page shows the covers and previews of whichever folder was found.
        if (scan.exists) (void)call.app().allow_asset_dir(dir);
        return scan_reply(scan);
    });
    registry.add_blocking("install_builtin_preset", [](ipc::Call& call) -> Result<std::string> {
        const auto folder_name = TRY(call.args().text("folderName"));
        const auto custom_dir = TRY(call.args().optional_text("customDir"));
        const auto outcome = TRY(install_builtin_preset(builtin_dir_for(call), folder_name, view(custom_dir)));
        PresetInstallResult result;
        result.installed = outcome.installed;
        result.message = outcome.message();
        result.target_path = path_text(outcome.target);
        // backup_path is filled in only when the install reports a backup. cache_path is not set
        // here, and the page gets null for it.
        if (outcome.backup) result.backup_path = path_text(*outcome.backup);
        return ipc::reply_record(result.to_json());
    });
    registry.add_blocking("install_imported_presets", [](ipc::Call& call) -> Result<std::string> {
        const auto paths = TRY(call.args().path_list("paths"));
        const auto custom_dir = TRY(call.args().optional_text("customDir"));
        json::Array lines;
        // The install returns lines, not a Result, so a bad path cannot fail the command at this
        // point; each line carries its own ok and message.
        for (const auto& line : install_imported_presets(paths, view(custom_dir))) lines.push_back(line.to_json());
        return ipc::reply_record(lines);
    });
    registry.add_async("install_online_preset", "在线预设安装任务中断：", [](ipc::Call& call) -> Result<std::string> {
        OnlinePresetRequest request;
        request.download_url = TRY(call.args().text("downloadUrl"));
        request.sha256 = TRY(call.args().optional_text("sha256"));
        request.folder_name = TRY(call.args().optional_text("folderName"));
        request.custom_dir = TRY(call.args().optional_text("customDir"));
        request.sync_to_jianying = TRY(call.args().optional_boolean("syncToJianying"));
        request.install_kind = TRY(call.args().optional_text("installKind"));
        // The source is made anew for each call, so a download origin set in the environment
        // counts as it is now, not as it was at registration.
        const auto result =
            TRY(download_and_install_online_preset(&call.app(), request, default_online_preset_source()));
        return ipc::reply_record(result.to_json());
    });
    registry.add_sync("scan_online_preset_cache", [](ipc::Call&) -> Result<std::string> {
        return ipc::reply_json(json::Value(TRY(scan_online_preset_cache())));
    });
    registry.add_blocking("analyze_ai_preset_from_dir", [](ipc::Call& call) -> Result<std::string> {
        const auto dir = TRY(call.args().path("presetDir"));
        const auto name = TRY(call.args().optional_text("presetName"));
        return ipc::reply_json(json::Value(TRY(analyze_ai_preset_from_dir(dir, view(name)))));
    });
    registry.add_sync("load_local_ai_preset_index", [](ipc::Call&) -> Result<std::string> {
        return ipc::reply_json(load_local_ai_preset_index());
    });
    registry.add_sync("save_local_ai_preset_index", [](ipc::Call& call) -> Result<std::string> {
        // JSON of any shape is taken, an array or a text included, but a missing index is refused.
        const auto index = TRY(call.args().json_value("index"));
        TRY(save_local_ai_preset_index(index));
        // The page keeps the index as stored, not as it sent it.
        return ipc::reply_json(load_local_ai_preset_index());
    });
    registry.add_blocking("cache_local_preset_as_ai_preset", [](ipc::Call& call) -> Result<std::string> {
        const auto dir = TRY(call.args().path("presetDir"));
        const auto name = TRY(call.args().optional_text("presetName"));
        // Two copies into the same folder of ai-presets must not interleave,
        // whichever client or import makes them.
        const std::string folder = TRY(ai_preset_folder_name(dir));
        // The folder name is worked out first because the lock is named after it. The lock sits in
        // a local so that it is held until the copy on the next line is done; a temporary would be
        // gone before the copy began.
        const auto lock = TRY(StoreLock::acquire(folder_fill_lock_document(ai_preset_dir() / folder)));
        return ipc::reply_json(json::Value(TRY(copy_preset_into_ai_presets(dir, view(name), ai_preset_dir()))));
    });
    registry.add_sync("load_local_favorite_preset_index", [](ipc::Call&) -> Result<std::string> {
        return ipc::reply_json(load_local_favorite_preset_index());
    });
}

}  // namespace tarvo::presets
