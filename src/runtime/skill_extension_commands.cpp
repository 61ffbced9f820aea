/*
 * Binds the page's three extension commands to the functions that do the work. Each handler reads
 * its arguments, calls the operation and turns the returned list into a JSON reply; TRY ends the
 * handler early with the error when a step fails.
 */
#include "runtime/skill_extension_commands.h"

#include "ipc/replies.h"
#include "runtime/skill_extension_catalog.h"
#include "runtime/skill_extension_install.h"
#include "runtime/skill_extensions.h"

namespace tarvo::runtime {

void register_skill_extension_commands(ipc::CommandRegistry& registry) {
    // Waits for the extension lock, which an installation holds while it
    // reads the user's package: off the serial thread.
    registry.add_blocking("list_skill_extensions", [](ipc::Call&) -> Result<std::string> {
        return ipc::reply_json(TRY(list_skill_extensions()));
    });
    registry.add_async("install_skill_extension", std::string(kExtensionFailurePrefix),
                       [](ipc::Call& call) -> Result<std::string> {
                           const std::string zip_path = TRY(call.args().path("zipPath"));
                           // Without an expectedId the install accepts a package of whichever
                           // trusted extension it names; with one, the package must match it.
                           const auto expected_id = TRY(call.args().optional_text("expectedId"));
                           return ipc::reply_json(TRY(install_skill_extension(zip_path, expected_id)));
                       });
    registry.add_async("uninstall_skill_extension", std::string(kExtensionFailurePrefix),
                       [](ipc::Call& call) -> Result<std::string> {
                           // The id is required here, since no package is at hand to tell which
                           // extension is meant.
                           const std::string id = TRY(call.args().text("id"));
                           return ipc::reply_json(TRY(uninstall_skill_extension(id)));
                       });
}

}  // namespace tarvo::runtime
