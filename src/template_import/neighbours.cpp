/*
 * Wires each slot of ImportNeighbours to the template library, the preset library or the Python
 * core. The lambdas capture nothing and mostly adapt arguments: paths become display text, a hot
 * or video builder is picked by flag, and JSON objects are widened to plain values. An error from
 * a wired function comes back to the import through the same Result.
 */
#include "template_import/neighbours.h"

#include "app/paths.h"
#include "generation/python_core.h"
#include "presets/analysis.h"
#include "presets_collection/key_subtitle_presets.h"
#include "presets/preset_paths.h"
#include "runtime/agent_kit.h"
#include "templates/hot_template_import.h"
#include "templates/video_template_import.h"

namespace tarvo::template_import {

namespace fs = std::filesystem;

namespace {

// Both folders are handed over as display text, not as paths; only the second one depends on
// `is_hot`.
templates::KitFolders kit_folders(const host::App* app, bool is_hot) {
    const auto skill = is_hot ? runtime::hot_template_skill_dir(app) : runtime::video_template_skill_dir(app);
    return {display_path(runtime::resolve_agent_kit_dir(app)), display_path(skill)};
}

// The preset functions return an object while the struct's slots promise any JSON value, so the
// object is moved into one; an error passes through as it is.
Result<json::Value> as_value(Result<json::Object> object) {
    if (!object) return fail(object.error());
    return json::Value(std::move(*object));
}

}  // namespace

ImportNeighbours default_import_neighbours() {
    ImportNeighbours n;
    n.import_preset_as_local_template = [](const host::App* app, bool is_hot, bool from_outside,
                                           const std::string& preset_dir,
                                           const std::optional<std::string>& name,
                                           const templates::FinishStagedTemplate& finish,
                                           std::optional<json::Value>* draft,
                                           templates::BegunVideoTemplateAnalysis* analysed) {
        const auto kit = kit_folders(app, is_hot);
        // The folder is always the import's copy root: its own, written by
        // nothing after this, and moved into the template (or removed with
        // the work folder) at the end of the install, so the template's copy
        // of it links its files instead of copying them a second time.
        constexpr auto files = templates::PresetFiles::link;
        // Only the video builder takes `from_outside`, the parsed draft and the begun analysis;
        // for a hot template these three are left unread.
        return is_hot ? templates::import_preset_as_local_hot_template(kit, preset_dir, name, files, finish)
                      : templates::import_preset_as_local_video_template(kit, preset_dir, name, files, finish,
                                                                         from_outside,
                                                                         templates::StagedPreset{draft, true, analysed});
    };
    n.copy_preset_into_ai_presets = [](const std::string& source, const std::optional<std::string>& name,
                                       const fs::path& target_root) {
        // The view points into the caller's `name`, which outlives this call. Without a name it
        // stays empty as an optional, which is distinct from an empty text.
        std::optional<std::string_view> given;
        if (name) given = *name;
        return as_value(presets::copy_preset_into_ai_presets(source, given, target_root));
    };
    n.analyze_ai_preset_from_dir = [](const fs::path& preset_dir, std::string_view name) {
        return as_value(presets::analyze_ai_preset_from_dir(preset_dir.string(), name));
    };
    n.read_preset_manifest = [](const fs::path& folder, std::string_view name) {
        return presets::read_preset_manifest(folder, name);
    };
    n.run_preset_packer = [](const host::App* app, const fs::path& request) {
        return generation::run_preset_packer(generation::resolve_python_core_location(app), request);
    };
    return n;
}

}  // namespace tarvo::template_import
