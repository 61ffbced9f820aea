/*
 * Connects the material library's command names to the functions that do the work. A handler reads
 * its arguments from the call, runs one operation and wraps the result as the reply text; TRY ends
 * it at the first error, which becomes the command's result. The way a command is registered
 * (sync, blocking or async) decides how it is run, so work that may touch many files should not be
 * added as sync.
 */
#include "sucai/commands.h"

#include "ipc/replies.h"
#include "sucai/import.h"
#include "sucai/library.h"
#include "sucai/move.h"
#include "sucai/status.h"
#include "sucai/storage.h"

namespace tarvo::sucai {

void register_sucai_commands(ipc::CommandRegistry& registry) {
    registry.add_sync("get_sucai_db_status", [](ipc::Call&) -> Result<std::string> {
        return ipc::reply_record(TRY(get_sucai_db_status()));
    });
    registry.add_sync("get_sucai_storage_status", [](ipc::Call&) -> Result<std::string> {
        return ipc::reply_json(TRY(get_sucai_storage_status()));
    });
    // The base folder may lie on any disk the user picked: off the serial thread.
    registry.add_blocking("create_sucai_library", [](ipc::Call& call) -> Result<std::string> {
        const std::string name = TRY(call.args().text("name"));
        return ipc::reply_record(TRY(create_sucai_library(name)));
    });
    // Removes a whole library folder.
    registry.add_blocking("delete_sucai_library", [](ipc::Call& call) -> Result<std::string> {
        const std::string id = TRY(call.args().text("libraryId"));
        return ipc::reply_record(TRY(delete_sucai_library(id)));
    });
    registry.add_sync("upsert_sucai_library", [](ipc::Call& call) -> Result<std::string> {
        const std::string name = TRY(call.args().text("name"));
        const std::string root = TRY(call.args().text("rootPath"));
        // The description may be left out, whereas a missing name or root path ends the command
        // before the library is touched.
        const auto description = TRY(call.args().optional_text("description"));
        return ipc::reply_record(TRY(upsert_sucai_library(name, root, description)));
    });
    // Copies every library folder.
    registry.add_blocking("update_sucai_storage_dir", [](ipc::Call& call) -> Result<std::string> {
        const std::string dir = TRY(call.args().text("newBaseDir"));
        // The only handler here that also hands on the application object, taken from the call.
        return ipc::reply_record(TRY(update_sucai_storage_dir(call.app(), dir)));
    });
    registry.add_async("import_sucai_materials", "素材添加任务执行失败：", [](ipc::Call& call) -> Result<std::string> {
        const std::string id = TRY(call.args().text("libraryId"));
        // Both arguments are read before the import starts, so a bad source list fails without
        // importing part of it.
        const auto sources = TRY(call.args().text_list("sourcePaths"));
        return ipc::reply_record(TRY(run_sucai_import(id, sources)));
    });
    registry.add_sync("clear_sucai_pending_sources", [](ipc::Call& call) -> Result<std::string> {
        const std::string id = TRY(call.args().text("libraryId"));
        return ipc::reply_record(TRY(clear_sucai_pending_sources(id)));
    });
}

}  // namespace tarvo::sucai
