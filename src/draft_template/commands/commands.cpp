#include "draft_template/commands/commands.h"

#include "draft_template/editor_commands.h"
#include "ipc/replies.h"

namespace tarvo::draft_template {

namespace {

Result<std::string> editor_reply(Result<DraftTemplateEditorData> data) {
    if (!data) return fail(std::move(data).error());
    return ipc::reply_record(data->to_json());
}

}  // namespace

void register_draft_template_commands(ipc::CommandRegistry& registry) {
    registry.add_sync("analyze_draft_template", [](ipc::Call& call) -> Result<std::string> {
        const auto slug = TRY(call.args().text("slug"));
        return editor_reply(analyze_draft_template(slug));
    });
    registry.add_sync("load_draft_template_editor", [](ipc::Call& call) -> Result<std::string> {
        const auto slug = TRY(call.args().text("slug"));
        return editor_reply(load_draft_template_editor(slug));
    });
    registry.add_sync("validate_draft_template_manifest", [](ipc::Call& call) -> Result<std::string> {
        const auto slug = TRY(call.args().text("slug"));
        const auto manifest_json = TRY(call.args().text("manifestJson"));
        return editor_reply(validate_draft_template_manifest(slug, manifest_json));
    });
    registry.add_sync("save_draft_template_manifest", [](ipc::Call& call) -> Result<std::string> {
        const auto slug = TRY(call.args().text("slug"));
        const auto manifest_json = TRY(call.args().text("manifestJson"));
        return editor_reply(save_draft_template_manifest(slug, manifest_json));
    });
}

}  // namespace tarvo::draft_template
