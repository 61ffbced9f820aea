/*
 * Binds the music and packaging library functions to command names. Each handler reads its
 * arguments from the call, passes them to one library function and turns the outcome into reply
 * text. An argument that can't be read ends the handler before the library is touched. The
 * handlers hold no state of their own, so what one command leaves for the next lives in the
 * libraries.
 */
#include "commands/bgm_packaging/commands.h"

#include "bgm_packaging/bgm_library.h"
#include "bgm_packaging/packaging_library.h"
#include "ipc/replies.h"

namespace tarvo::bgm_packaging {

namespace {

// Takes the library's result as it is: an error goes on with its own text, and a record is written
// out as the reply. The refusal a user reads is therefore worded in the library.
Result<std::string> record_reply(Result<json::Object> result) {
    if (!result) return fail(result.error());
    return ipc::reply_record(*result);
}

}  // namespace

// The argument names are the keys the page sends, such as bgmId or packageId, so renaming one here
// breaks its callers.
void register_bgm_packaging_commands(ipc::CommandRegistry& registry) {
    registry.add_blocking("list_user_bgm_library", [](ipc::Call& call) -> Result<std::string> {
        return record_reply(list_user_bgm_library(call.app().resource_dir()));
    });
    registry.add_blocking("import_user_bgm_files", [](ipc::Call& call) -> Result<std::string> {
        const auto paths = TRY(call.args().path_list("paths"));
        return record_reply(import_user_bgm_files(paths));
    });
    registry.add_blocking("delete_user_bgm", [](ipc::Call& call) -> Result<std::string> {
        const auto id = TRY(call.args().text("bgmId"));
        return record_reply(delete_user_bgm(id));
    });
    registry.add_blocking("import_bgm_resource_preset", [](ipc::Call& call) -> Result<std::string> {
        const auto dir = TRY(call.args().path("presetDir"));
        return record_reply(import_bgm_resource_preset(dir));
    });
    registry.add_blocking("delete_bgm_resource_package", [](ipc::Call& call) -> Result<std::string> {
        const auto id = TRY(call.args().text("packageId"));
        return record_reply(delete_bgm_resource_package(id));
    });
    registry.add_blocking("set_bgm_resource_package_enabled", [](ipc::Call& call) -> Result<std::string> {
        // The id is read before the flag. With both missing, the error names packageId, and the
        // library is called only when both were read.
        const auto id = TRY(call.args().text("packageId"));
        const bool enabled = TRY(call.args().boolean("enabled"));
        return record_reply(set_bgm_resource_package_enabled(id, enabled));
    });
    registry.add_blocking("list_packaging_resource_library", [](ipc::Call& call) -> Result<std::string> {
        return record_reply(list_packaging_resource_library(call.app().resource_dir()));
    });
    registry.add_blocking("set_packaging_resource_enabled", [](ipc::Call& call) -> Result<std::string> {
        const auto ref = TRY(call.args().text("resourceRef"));
        const bool enabled = TRY(call.args().boolean("enabled"));
        return record_reply(set_packaging_resource_enabled(ref, enabled));
    });
    registry.add_blocking("set_packaging_resource_package_enabled", [](ipc::Call& call) -> Result<std::string> {
        const auto id = TRY(call.args().text("packageId"));
        const bool enabled = TRY(call.args().boolean("enabled"));
        return record_reply(set_packaging_resource_package_enabled(id, enabled));
    });
    registry.add_blocking("import_packaging_resource_preset", [](ipc::Call& call) -> Result<std::string> {
        const auto dir = TRY(call.args().path("presetDir"));
        return record_reply(import_packaging_resource_preset(dir));
    });
    registry.add_blocking("delete_packaging_resource_package", [](ipc::Call& call) -> Result<std::string> {
        const auto id = TRY(call.args().text("packageId"));
        return record_reply(delete_packaging_resource_package(id));
    });
    // One body behind both names: the page asks once per dialog.
    for (const char* name : {"list_packaging_preset_candidates", "list_bgm_preset_candidates"}) {
        registry.add_blocking(name, [](ipc::Call&) -> Result<std::string> {
            // The candidate list goes straight into the reply, without record_reply, as there is
            // no error case to pass on. The handler ignores its call, so both names give the same
            // answer to the same state.
            return ipc::reply_record(list_combination_preset_candidates());
        });
    }
}

}  // namespace tarvo::bgm_packaging
