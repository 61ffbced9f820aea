/*
 * Registers four synchronous maintenance commands: a reset of chosen local data, a restart,
 * opening a local folder, and fetching and opening an update. A handler with arguments decodes
 * them first and calls the app function only once that has worked, because TRY hands the first
 * error straight back as the answer. The update handler also passes on a URL prefix that is fixed
 * when the program is built.
 */
#include "startup/commands_maintenance.h"

#include "app/jianying_restart.h"
#include "app/local_reset.h"
#include "app/update_download.h"
#include "ipc/replies.h"

#ifndef TARVO_DOWNLOAD_HOST
#error "TARVO_DOWNLOAD_HOST must name the update download host"
#endif

namespace tarvo {

namespace {

// The host macro is a string literal that the compiler joins to its neighbours, so it has to be
// defined with its quotes. The closing slash ends the folder name: text starting with this prefix
// cannot go on as "/app-old/".
constexpr const char* kUpdatePrefix = "https://" TARVO_DOWNLOAD_HOST "/app/";

struct LocalDataResetOptionsRecord {
    static constexpr std::string_view kRecordName = "LocalDataResetOptions";
    // Equals the number of reads below, so a new option changes both.
    static constexpr std::size_t kFieldCount = 9;
    static Result<LocalDataResetOptions> read(ipc::RecordReader& r) {
        LocalDataResetOptions o;
        // A field left out falls back to false, so the caller has to name what is to be reset.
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

std::string_view update_url_prefix() { return kUpdatePrefix; }

void register_maintenance_commands(ipc::CommandRegistry& registry) {
    registry.add_sync("reset_local_data", [](ipc::Call& call) -> Result<std::string> {
        const auto options = TRY(call.args().record<LocalDataResetOptionsRecord>("options"));
        return ipc::reply_text(TRY(reset_local_data(options)));
    });
    registry.add_sync("restart_jianying", [](ipc::Call&) -> Result<std::string> {
        return ipc::reply_text(TRY(restart_jianying()));
    });
    registry.add_sync("open_local_folder", [](ipc::Call& call) -> Result<std::string> {
        const auto path = TRY(call.args().text("path"));
        TRY(open_local_folder(path));
        return ipc::reply_null();
    });
    registry.add_sync("download_and_open_update", [](ipc::Call& call) -> Result<std::string> {
        const auto url = TRY(call.args().text("url"));
        const auto file_name = TRY(call.args().text("fileName"));
        const auto sha256 = TRY(call.args().optional_text("sha256"));
        // The prefix comes from the build and not from the call: a caller picks the URL, the file
        // name and the digest, but not this rule.
        const UpdateSource source{.prefix = kUpdatePrefix};
        return ipc::reply_text(TRY(download_and_open_update(url, file_name, sha256, source)));
    });
}

}  // namespace tarvo
