#include "commands/runtime/commands.h"

#include "ipc/replies.h"
#include "runtime/download.h"
#include "runtime/ffmpeg_runtime.h"
#include "runtime/python_runtime.h"
#include "runtime/runtime_dirs.h"
#include "runtime/skill_extension_catalog.h"
#include "runtime/skill_extension_install.h"
#include "runtime/skill_extensions.h"

namespace tarvo::runtime {

void register_runtime_commands(ipc::CommandRegistry& registry) {
    registry.add_sync("get_ai_runtime_status", [](ipc::Call&) -> Result<std::string> {
        return ipc::reply_json(get_ai_runtime_status());
    });
    registry.add_async("install_ai_runtime", "运行环境安装任务中断：", [](ipc::Call& call) -> Result<std::string> {
        const std::string url = TRY(call.args().text("downloadUrl"));
        const auto sha256 = TRY(call.args().optional_text("sha256"));
        return ipc::reply_json(TRY(run_ai_runtime_install(&call.app(), url, sha256)));
    });
    registry.add_sync("clear_ai_runtime", [](ipc::Call&) -> Result<std::string> {
        return ipc::reply_json(TRY(clear_ai_runtime()));
    });
    registry.add_async("get_ffmpeg_runtime_status", "检查 FFmpeg 组件失败：", [](ipc::Call&) -> Result<std::string> {
        return ipc::reply_json(read_ffmpeg_runtime_status());
    });
    registry.add_async("install_ffmpeg_runtime", "FFmpeg 安装任务中断：", [](ipc::Call& call) -> Result<std::string> {
        const std::string url = TRY(call.args().text("downloadUrl"));
        const auto sha256 = TRY(call.args().optional_text("sha256"));
        return ipc::reply_json(TRY(run_ffmpeg_runtime_install(&call.app(), url, sha256)));
    });
    // Its answer probes the FFmpeg left on PATH: off the serial thread.
    registry.add_blocking("clear_ffmpeg_runtime", [](ipc::Call&) -> Result<std::string> {
        return ipc::reply_json(TRY(clear_ffmpeg_runtime()));
    });
    // The page's way out of a download that hangs: the install it belongs to
    // answers kDownloadCancelled and gives the download lock back. Without an
    // id every running download stops. Answers whether one was running.
    registry.add_sync("cancel_resource_download", [](ipc::Call& call) -> Result<std::string> {
        const auto id = TRY(call.args().optional_text("downloadId"));
        return std::string(cancel_resource_download(id ? std::optional<std::string_view>(*id) : std::nullopt)
                               ? "true"
                               : "false");
    });
    // A page loaded while a download or the install after it runs shows it in
    // its dock from this list, with its cancel while the transfer is on.
    registry.add_sync("list_resource_downloads", [](ipc::Call&) -> Result<std::string> {
        return ipc::reply_json(json::Value(running_resource_downloads()));
    });
    registry.add_sync("get_runtime_platform", [](ipc::Call&) -> Result<std::string> {
        json::Object platform;
        platform["arch"] = kRuntimeArch;
        platform["platform"] = kRuntimePlatform;
        return ipc::reply_json(json::Value(std::move(platform)));
    });

    // The skill extensions of the agent kit.
    // Waits for the extension lock, which an installation holds while it
    // reads the user's package: off the serial thread.
    registry.add_blocking("list_skill_extensions", [](ipc::Call&) -> Result<std::string> {
        return ipc::reply_json(TRY(list_skill_extensions()));
    });
    registry.add_async("install_skill_extension", std::string(kExtensionFailurePrefix),
                       [](ipc::Call& call) -> Result<std::string> {
                           const std::string zip_path = TRY(call.args().path("zipPath"));
                           const auto expected_id = TRY(call.args().optional_text("expectedId"));
                           return ipc::reply_json(TRY(install_skill_extension(zip_path, expected_id)));
                       });
    registry.add_async("uninstall_skill_extension", std::string(kExtensionFailurePrefix),
                       [](ipc::Call& call) -> Result<std::string> {
                           const std::string id = TRY(call.args().text("id"));
                           return ipc::reply_json(TRY(uninstall_skill_extension(id)));
                       });
}

}  // namespace tarvo::runtime
