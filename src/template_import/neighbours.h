#pragma once
// What the imports need of the template library and the preset library: the
// build of a local template from a prepared copy, the copy of a preset into
// the key-subtitle presets with its analysis and manifest, and the Python
// core's preset packer. Passed in, so each owner's function is wired once.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/host.h"
#include "app/json.h"
#include "app/result.h"
#include "templates/local_index.h"
#include "templates/local_library.h"
#include "templates/video_template_import.h"

namespace tarvo::template_import {

struct ImportNeighbours {
    // Builds <library>/<slug> from the folder (display text: the import's
    // own copy root), with `finish` run last in its staging folder, and
    // upserts its record. `draft`: the folder's main draft as the import
    // parsed it, when it holds it; emptied once read. `analysed`: the video
    // template's analysis of it, made beside the import's steps. A video template's
    // configurations name the folder where `finish` puts it (the template's
    // copy of the preset); a hot template's name the folder.
    std::function<Result<templates::LocalHotTemplateRecord>(const host::App* app, bool is_hot, bool from_outside,
                                                            const std::string& preset_dir,
                                                            const std::optional<std::string>& name,
                                                            const templates::FinishStagedTemplate& finish,
                                                            std::optional<json::Value>* draft,
                                                            templates::BegunVideoTemplateAnalysis* analysed)>
        import_preset_as_local_template;
    // Copies the preset into <target root>/<slug>; {name, preset_path, cover_path, preview_path}.
    std::function<Result<json::Value>(const std::string& source, const std::optional<std::string>& name,
                                      const std::filesystem::path& target_root)>
        copy_preset_into_ai_presets;
    std::function<Result<json::Value>(const std::filesystem::path& preset_dir, std::string_view name)>
        analyze_ai_preset_from_dir;
    std::function<json::Value(const std::filesystem::path& folder, std::string_view name)> read_preset_manifest;
    // Runs the packer on the request file; the core's JSON result.
    std::function<Result<json::Value>(const host::App* app, const std::filesystem::path& pack_request)>
        run_preset_packer;
};

// The functions this build has for each of them.
ImportNeighbours default_import_neighbours();

}  // namespace tarvo::template_import
