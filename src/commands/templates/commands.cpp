/*
 * Registers the commands that list, delete, scan and save templates, in pairs for the hot and the
 * video library. The handlers only read arguments, choose the library and shape replies; the rules
 * on names and folders are in the functions they call. Lists and deletions answer with a template
 * index, scans with a JSON object, and saves with a record of the written files. The handlers keep
 * no state between calls.
 */
#include "commands/templates/commands.h"

#include "app/paths.h"
#include "ipc/replies.h"
#include "runtime/agent_kit.h"
#include "templates/hot_template_save.h"
#include "templates/local_library.h"
#include "templates/template_cache.h"
#include "templates/video_template_save.h"

namespace tarvo::templates {

namespace {

// The result is filled by position: the agent kit folder first, then the library's skill folder.
// Both come from display_path, so swapping them would compile and go unnoticed here.
KitFolders kit_folders(const ipc::Call& call, LocalLibrary library) {
    const host::App* app = call.app_ptr().get();
    const auto skill = library == LocalLibrary::hot ? runtime::hot_template_skill_dir(app)
                                                    : runtime::video_template_skill_dir(app);
    return {display_path(runtime::resolve_agent_kit_dir(app)), display_path(skill)};
}

// Uses the same serializer as the list commands, so a page can read a deletion's reply just as it
// reads a list.
Result<std::string> index_reply(Result<LocalHotTemplateIndex> index) {
    if (!index) return fail(std::move(index).error());
    return serialize_local_template_index_reply(*index);
}

Result<std::string> cache_reply(Result<json::Object> cache) {
    if (!cache) return fail(std::move(cache).error());
    return ipc::reply_json(*cache);
}

}  // namespace

void register_template_commands(ipc::CommandRegistry& registry) {
    // Every one of them reads or writes template folders, which may be large
    // or slow: off the serial thread. The index store and the saves take
    // their own locks.
    registry.add_blocking("list_local_hot_templates", [](ipc::Call& call) -> Result<std::string> {
        // The library is named twice, and both must agree; otherwise hot templates would be listed
        // with the video skill folder.
        return serialize_local_template_index_reply(
            list_local_templates(LocalLibrary::hot, kit_folders(call, LocalLibrary::hot)));
    });
    registry.add_blocking("list_local_video_templates", [](ipc::Call& call) -> Result<std::string> {
        return serialize_local_template_index_reply(
            list_local_templates(LocalLibrary::video, kit_folders(call, LocalLibrary::video)));
    });
    registry.add_blocking("delete_local_hot_template", [](ipc::Call& call) -> Result<std::string> {
        const auto slug = TRY(call.args().text("slug"));
        // A missing slug ends the call here, before the library is touched.
        return index_reply(delete_local_template(LocalLibrary::hot, slug));
    });
    registry.add_blocking("delete_local_video_template", [](ipc::Call& call) -> Result<std::string> {
        const auto slug = TRY(call.args().text("slug"));
        return index_reply(delete_local_template(LocalLibrary::video, slug));
    });
    registry.add_blocking("scan_hot_template_cache",
                          [](ipc::Call&) -> Result<std::string> { return cache_reply(scan_hot_template_cache()); });
    registry.add_blocking("scan_video_template_cache",
                          [](ipc::Call&) -> Result<std::string> { return cache_reply(scan_video_template_cache()); });
    registry.add_blocking("save_hot_template_config", [](ipc::Call& call) -> Result<std::string> {
        HotTemplateSaveRequest request;
        // The slug goes on exactly as received; trimming and refusing bad names is left to the
        // save.
        request.slug = TRY(call.args().text("slug"));
        request.template_name = TRY(call.args().optional_text("templateName"));
        request.template_dir = TRY(call.args().path("templateDir"));
        // The config arrives as JSON text, not as an object, so a syntax error in it is found by
        // the save and not while reading arguments.
        request.template_config_json = TRY(call.args().text("templateConfigJson"));
        auto saved = save_hot_template_config(request, kit_folders(call, LocalLibrary::hot));
        if (!saved) return fail(std::move(saved).error());
        return ipc::reply_record(saved->to_json());
    });
    registry.add_blocking("save_video_template_config", [](ipc::Call& call) -> Result<std::string> {
        VideoTemplateSaveRequest request;
        request.slug = TRY(call.args().text("slug"));
        // An absent name stays absent, which lets the save fall back to the slug.
        request.template_name = TRY(call.args().optional_text("templateName"));
        request.template_dir = TRY(call.args().path("templateDir"));
        request.template_config_json = TRY(call.args().text("templateConfigJson"));
        auto saved = save_video_template_config(request, kit_folders(call, LocalLibrary::video));
        if (!saved) return fail(std::move(saved).error());
        return ipc::reply_record(saved->to_json());
    });
}

}  // namespace tarvo::templates
