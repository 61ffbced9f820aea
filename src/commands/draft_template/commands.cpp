#include "commands/draft_template/commands.h"

#include <string>

#include "draft_template/editor_commands.h"
#include "ipc/replies.h"

namespace tarvo::draft_template {

namespace {

// Written as it is sent: the documents are the size of the draft, and their
// text beside their tree would be the command's peak.
Result<ipc::ReplyPieces> editor_reply(Result<DraftTemplateEditorData> data) {
    if (!data) return fail(std::move(data).error());
    return ipc::reply_record_in_pieces(std::move(*data).to_json());
}

}  // namespace

void register_draft_template_commands(ipc::CommandRegistry& registry) {
    // They read the template's draft, an outside document that may be slow or
    // never answer: off the serial thread. Each holds the template folder's
    // lock (shared with the imports and with other clients) for its whole
    // read-change-write, while commands on other templates go on.
    registry.add_blocking("analyze_draft_template", [](ipc::Call& call) -> Result<ipc::ReplyPieces> {
        const auto slug = TRY(call.args().text("slug"));
        const auto lock = TRY(lock_local_video_template(slug));
        return editor_reply(analyze_draft_template(slug));
    });
    registry.add_blocking("load_draft_template_editor", [](ipc::Call& call) -> Result<ipc::ReplyPieces> {
        const auto slug = TRY(call.args().text("slug"));
        const auto lock = TRY(lock_local_video_template(slug));
        return editor_reply(load_draft_template_editor(slug));
    });
    registry.add_blocking("pack_draft_template_home_files", [](ipc::Call& call) -> Result<ipc::ReplyPieces> {
        const auto slug = TRY(call.args().text("slug"));
        const auto lock = TRY(lock_local_video_template(slug));
        return editor_reply(pack_draft_template_home_files(slug));
    });
    registry.add_blocking("validate_draft_template_manifest", [](ipc::Call& call) -> Result<ipc::ReplyPieces> {
        const auto slug = TRY(call.args().text("slug"));
        const auto manifest_json = TRY(call.args().text("manifestJson"));
        const auto lock = TRY(lock_local_video_template(slug));
        return editor_reply(validate_draft_template_manifest(slug, manifest_json));
    });
    registry.add_blocking("save_draft_template_manifest", [](ipc::Call& call) -> Result<ipc::ReplyPieces> {
        const auto slug = TRY(call.args().text("slug"));
        const auto manifest_json = TRY(call.args().text("manifestJson"));
        const auto lock = TRY(lock_local_video_template(slug));
        return editor_reply(save_draft_template_manifest(slug, manifest_json));
    });
}

}  // namespace tarvo::draft_template
