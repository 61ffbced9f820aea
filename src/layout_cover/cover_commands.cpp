#include "layout_cover/cover_commands.h"

#include "ipc/replies.h"
#include "layout_cover/cover_library.h"

namespace tarvo::layout_cover {

void register_cover_commands(ipc::CommandRegistry& registry) {
    // Each waits for the library lock, which an import holds while it copies
    // a template: off the serial thread, so other commands are not held up.
    registry.add_blocking("get_cover_template_library", [](ipc::Call& call) -> Result<std::string> {
        return ipc::reply_json(TRY(get_cover_template_library(&call.app())));
    });
    registry.add_blocking("set_default_cover_template", [](ipc::Call& call) -> Result<std::string> {
        const std::string id = TRY(call.args().text("templateId"));
        return ipc::reply_json(TRY(set_default_cover_template(&call.app(), id)));
    });
    registry.add_blocking("delete_cover_template", [](ipc::Call& call) -> Result<std::string> {
        const std::string id = TRY(call.args().text("templateId"));
        return ipc::reply_json(TRY(delete_cover_template(&call.app(), id)));
    });
    registry.add_async("import_cover_template", "封面模板导入任务中断：", [](ipc::Call& call) -> Result<std::string> {
        const std::string path = TRY(call.args().path("path"));
        return ipc::reply_json(TRY(run_cover_template_import(&call.app(), path)));
    });
}

}  // namespace tarvo::layout_cover
