/*
 * Connects the page to the layout template library, its package and the cover template library.
 * The handlers turn call arguments into plain values or input structs, call one library function
 * and wrap its result as a reply; TRY passes the first error back to the caller. The layout scans
 * and saves share one reply shape, made by refresh_to_reply. What differs between commands is
 * mainly how they are run: blocking, synchronous or asynchronous.
 */
#include "commands/layout_cover/commands.h"

#include "ipc/replies.h"
#include "layout_cover/cover_library.h"
#include "layout_cover/layout_library.h"
#include "layout_cover/layout_package.h"

namespace tarvo::layout_cover {

namespace {

// Absent: the stored override stays (the screen's toggles send none); null:
// it is cleared; a list: it is stored.
Result<PositionOverrideChange> read_override(ipc::Args& args, std::string_view key) {
    // Presence is tested first because the optional read below gives no list for null, and an
    // absent key must not be taken for that and clear the stored override.
    if (!args.present(key)) return PositionOverrideChange::keep();
    auto list = TRY(args.optional_text_list(key));
    if (!list) return PositionOverrideChange::clear();
    // An empty list is still a list: [] is stored as an override with no positions, while null
    // removes the override.
    return PositionOverrideChange::set(std::move(*list));
}

// Reads the whole metadata form. Apart from the two overrides every field is required, so one
// missing or mistyped field fails the command and nothing is saved. Fields are read in this order,
// and the first bad one decides the error.
Result<LayoutMetadataInput> read_metadata(ipc::Args& args) {
    LayoutMetadataInput in;
    in.layout_id = TRY(args.text("layoutId"));
    in.name = TRY(args.text("name"));
    in.template_mode = TRY(args.text("templateMode"));
    in.standard_subtitle_mode = TRY(args.text("standardSubtitleMode"));
    in.scene_type = TRY(args.text("sceneType"));
    in.orientation = TRY(args.text("orientation"));
    in.layout_kind = TRY(args.text("layoutKind"));
    in.slot_count = TRY(args.unsigned_integer("slotCount"));
    in.is_default = TRY(args.boolean("isDefault"));
    in.ai_auto_use = TRY(args.boolean("aiAutoUse"));
    in.ai_usage_priority = TRY(args.text("aiUsagePriority"));
    in.material_fit_note = TRY(args.text("materialFitNote"));
    in.material_orientation_requirement = TRY(args.text("materialOrientationRequirement"));
    in.ai_description = TRY(args.text("aiDescription"));
    in.recommended_subtitle_position = TRY(args.text("recommendedSubtitlePosition"));
    in.fallback_subtitle_position = TRY(args.text("fallbackSubtitlePosition"));
    // These two may be left out of the call; read_override then records that the stored value is
    // to be kept.
    in.aroll_occupied_positions_override = TRY(read_override(args, "arollOccupiedPositionsOverride"));
    in.layout_text_occupied_positions_override = TRY(read_override(args, "layoutTextOccupiedPositionsOverride"));
    in.enabled = TRY(args.boolean("enabled"));
    return in;
}

}  // namespace

void register_layout_cover_commands(ipc::CommandRegistry& registry) {
    // The scans wait for the library lock, which a package installation holds
    // while it copies the user's templates: off the serial thread.
    registry.add_blocking("scan_layout_templates", [](ipc::Call&) -> Result<std::string> {
        // The flag is the only difference between this command and the rebuild below, which passes
        // true.
        return ipc::reply_record(json::Value(refresh_to_reply(TRY(scan_layout_templates(false)))));
    });
    registry.add_blocking("rebuild_layout_template_index", [](ipc::Call&) -> Result<std::string> {
        return ipc::reply_record(json::Value(refresh_to_reply(TRY(scan_layout_templates(true)))));
    });
    registry.add_blocking("save_layout_template_metadata", [](ipc::Call& call) -> Result<std::string> {
        // The arguments are read in full before the save is called, so a save never starts from a
        // half-filled input.
        const LayoutMetadataInput input = TRY(read_metadata(call.args()));
        return ipc::reply_record(json::Value(refresh_to_reply(TRY(save_layout_template_metadata(input)))));
    });
    // The screen's check box and menu: only the switch the user turned.
    registry.add_blocking("save_layout_template_switches", [](ipc::Call& call) -> Result<std::string> {
        LayoutSwitchChange change;
        change.layout_id = TRY(call.args().text("layoutId"));
        // The optionals are stored as they are, without a default. Falling back to false would
        // turn a switch the call did not mention into one switched off: with only enabled sent,
        // aiAutoUse must stay empty.
        change.enabled = TRY(call.args().optional_boolean("enabled"));
        change.ai_auto_use = TRY(call.args().optional_boolean("aiAutoUse"));
        return ipc::reply_record(json::Value(refresh_to_reply(TRY(save_layout_template_switches(change)))));
    });
    registry.add_sync("get_layout_template_package_status", [](ipc::Call&) -> Result<std::string> {
        // The status comes back as a plain value, so this handler has no error to pass on.
        return ipc::reply_json(get_layout_template_package_status());
    });
    // The text given along with the handler is Chinese for an interrupted layout installation
    // task; the cover import below has its own.
    registry.add_async("install_layout_template_package", "画面版式安装任务中断：",
                       [](ipc::Call& call) -> Result<std::string> {
                           const std::string url = TRY(call.args().text("downloadUrl"));
                           // Only the download address is required. A missing checksum or version
                           // goes to the installer as an empty optional.
                           const auto sha256 = TRY(call.args().optional_text("sha256"));
                           const auto version = TRY(call.args().optional_text("version"));
                           return ipc::reply_json(
                               TRY(run_layout_package_install(&call.app(), url, sha256, version)));
                       });

    // The cover template library.
    // Each waits for the library lock, which an import holds while it copies
    // a template: off the serial thread, so other commands are not held up.
    registry.add_blocking("get_cover_template_library", [](ipc::Call& call) -> Result<std::string> {
        return ipc::reply_json(TRY(get_cover_template_library(&call.app())));
    });
    registry.add_blocking("set_default_cover_template", [](ipc::Call& call) -> Result<std::string> {
        const std::string id = TRY(call.args().text("templateId"));
        // The reply carries what the library function returns after the change, as with the
        // deletion below.
        return ipc::reply_json(TRY(set_default_cover_template(&call.app(), id)));
    });
    registry.add_blocking("delete_cover_template", [](ipc::Call& call) -> Result<std::string> {
        const std::string id = TRY(call.args().text("templateId"));
        return ipc::reply_json(TRY(delete_cover_template(&call.app(), id)));
    });
    registry.add_async("import_cover_template", "封面模板导入任务中断：", [](ipc::Call& call) -> Result<std::string> {
        // Read as a path argument, though it is kept and handed to the import as a plain string.
        const std::string path = TRY(call.args().path("path"));
        return ipc::reply_json(TRY(run_cover_template_import(&call.app(), path)));
    });
}

}  // namespace tarvo::layout_cover
