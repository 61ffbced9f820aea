/*
 * Registers the four page commands that save a local preset as a template or import templates and
 * AI presets. Each handler reads its arguments first, and TRY ends it at the first one that is
 * missing or of the wrong type. It then builds an ImportContext from the calling app and the
 * shared neighbours, runs the job, and turns the result or the job's error into the reply. The
 * neighbours are moved in once at registration and stay unchanged for as long as the handlers
 * exist.
 */
#include "commands/template_import/commands.h"

#include <memory>

#include "ipc/replies.h"
#include "template_import/template_import.h"

namespace tarvo::template_import {

namespace {

// The 128 here is plain text, while the handlers compare with kMaxPresetsPerImport, so a change to
// that limit needs a change to this message too.
constexpr const char* kTooManyInputs = "单次最多选择 128 个输入。";

// Keeps the order of the entries; an empty list is answered as an empty array.
template <class Entry>
std::string entries_reply(const std::vector<Entry>& entries) {
    json::Array out;
    for (const auto& entry : entries) out.emplace_back(entry.to_json());
    return ipc::reply_record(out);
}

}  // namespace

void register_template_import_commands(ipc::CommandRegistry& registry, ImportNeighbours neighbours) {
    // The handlers run after this function has returned, so the neighbours live in a shared object
    // that each copy of context keeps alive.
    auto shared = std::make_shared<const ImportNeighbours>(std::move(neighbours));
    const auto context = [shared](const ipc::Call& call) { return ImportContext{call.app_ptr().get(), *shared}; };

    // is_hot is captured by value, so each of the two commands keeps its own kind.
    for (const bool is_hot : {true, false}) {
        registry.add_async(is_hot ? "save_local_preset_as_hot_template" : "save_local_preset_as_video_template",
                           "保存模板任务失败：", [context, is_hot](ipc::Call& call) -> Result<std::string> {
                               const auto preset_dir = TRY(call.args().path("presetDir"));
                               const auto name = TRY(call.args().optional_text("templateName"));
                               // Only the user's word replaces a template already in the library.
                               const auto replace =
                                   TRY(call.args().optional_boolean("replaceExisting")).value_or(false);
                               auto record = save_preset_as_template(context(call), preset_dir, name, is_hot, replace);
                               if (!record) return fail(std::move(record).error());
                               return ipc::reply_record(record->to_json());
                           });
    }
    registry.add_async("import_local_templates", "模板导入任务失败：", [context](ipc::Call& call) -> Result<std::string> {
        const auto paths = TRY(call.args().path_list("paths"));
        const auto kind = TRY(call.args().text("templateKind"));
        const auto custom_dir = TRY(call.args().optional_text("customDir"));
        // Only the user's word replaces a template already in the library.
        const auto replace_existing = TRY(call.args().optional_boolean("replaceExisting")).value_or(false);
        // Checked before the count, so a call with both a wrong kind and too many paths reports
        // the kind.
        if (kind != "hot" && kind != "video") return fail("模板类型必须为 hot 或 video。");
        // A list of exactly kMaxPresetsPerImport paths is still accepted.
        if (paths.size() > kMaxPresetsPerImport) return fail(kTooManyInputs);
        auto entries = import_local_templates_job(context(call), paths, kind, custom_dir, replace_existing);
        if (!entries) return fail(std::move(entries).error());
        return entries_reply(*entries);
    });
    registry.add_async("import_local_ai_presets", "重点字幕导入任务失败：", [context](ipc::Call& call) -> Result<std::string> {
        const auto paths = TRY(call.args().path_list("paths"));
        const auto custom_dir = TRY(call.args().optional_text("customDir"));
        if (paths.size() > kMaxPresetsPerImport) return fail(kTooManyInputs);
        auto entries = import_local_ai_presets_job(context(call), paths, custom_dir);
        if (!entries) return fail(std::move(entries).error());
        return entries_reply(*entries);
    });
}

}  // namespace tarvo::template_import
