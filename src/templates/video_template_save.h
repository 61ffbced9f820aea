#pragma once
// Saving a video template that the user reviewed in the page into the video
// template cache: the preset copy, <slug>.assembly.json, <slug>.template.json
// and, for a replica, the draft-template files of its source.

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "app/result.h"
#include "templates/hot_template_save.h"
#include "templates/local_library.h"

namespace tarvo::templates {

struct VideoTemplateSaveRequest {
    std::string slug;
    std::optional<std::string> template_name;
    std::string template_dir;
    std::string template_config_json;
};

// Unless the configuration says analysis_reviewed, a fresh analysis of the
// preset replaces it. The new template folder is built beside the current one
// (starting as its copy) and put in its place in one step, under the folder's
// lock: a failed or killed save leaves the folder as it was, and saves of one
// slug take turns across clients.
Result<TemplateConfigSaveResult> save_video_template_config(const VideoTemplateSaveRequest& request,
                                                            const KitFolders& kit);

// The first candidate whose draft_template_manifest.json parses and names
// `slug` under template_slug.
std::optional<std::filesystem::path> find_manifest_folder_for_slug(std::span<const std::filesystem::path> candidates,
                                                                   std::string_view slug);

bool has_draft_template_manifest(const std::filesystem::path& folder);

}  // namespace tarvo::templates
