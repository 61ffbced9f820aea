#pragma once
// Where the template cache and the two local template libraries lie, and the
// one rule every caller uses to find a template's copy and its kind.
//
// A template folder is named by its slug and holds the preset copy in a
// sub-folder of the same name: <library>/<slug>/<slug>. The same layout
// serves the cache (hot-templates, video-templates) and the local libraries
// (hot-templates-local, video-templates-local). None of these functions
// creates or checks anything.

#include <filesystem>
#include <optional>
#include <string_view>

namespace tarvo::templates {

// The data root joined with "hot-templates-local" / "video-templates-local".
std::filesystem::path local_hot_template_dir();
std::filesystem::path local_video_template_dir();

// The data root joined with "hot-templates-local" and "index.json".
std::filesystem::path local_hot_template_index_path();

// The data root joined with "video-templates-local" and "index.json".
std::filesystem::path local_video_template_index_path();

// The data root joined with "hot-templates" / "video-templates".
std::filesystem::path hot_template_cache_dir();
std::filesystem::path video_template_cache_dir();

// <template folder>/<slug>: where the template's preset copy lives.
std::filesystem::path template_copy_dir(const std::filesystem::path& template_dir, std::string_view slug);

inline constexpr std::string_view kDraftTemplateManifestFile = "draft_template_manifest.json";

// The folder that holds a template's own timeline (draft_content.json or
// draft_info.json), for every road that generates from a template folder:
// <template_dir>/preset_draft, else the copy's <template_dir>/<slug>/preset_draft
// (the layout the imports and the cache write; the slug is the folder's own
// name), else the template folder itself. Nothing when none holds a timeline.
// The Python core finds the draft by the same rule (template.py).
std::optional<std::filesystem::path> find_template_draft_dir(const std::filesystem::path& template_dir);

// The draft-template manifest of a template: in the template folder, else in
// its copy (links followed); nothing when neither holds one.
std::optional<std::filesystem::path> find_template_manifest(const std::filesystem::path& template_dir,
                                                            std::string_view slug = {});

// A cached template is a replica when draft_template_manifest.json is a file
// (links followed) in its template folder or in its copy folder. `preset_dir`,
// when given, is the folder below the copy that holds preset_draft; it is
// looked at first. The cache scans use it; the local video library has its
// own rule below.
bool is_replica_template(const std::filesystem::path& template_dir, std::string_view slug,
                         const std::filesystem::path& preset_dir = {});

// The kind of a template of the local video library, "replica" or
// "standard": a replica keeps its own draft_template_manifest.json (links
// followed) in its template folder, or else in the folder of its template
// configuration file. A manifest inside the preset copy is the preset's
// baggage, not this template's structure, and counts for nothing: the import
// and the editor write and delete only the template folder's own manifest.
// The import records this and every listing checks against it, so a template
// keeps the kind its import (or an analysis of its structure) gave it: the
// `template_kind` its configuration records with its source (the import's or
// the editor's analysis) wins; any other configuration is judged by the
// manifest. An edit saved
// in the structure editor writes the manifest but never the kind.
std::string_view local_video_template_kind(const std::filesystem::path& template_dir,
                                           const std::filesystem::path& template_config_file);

// The kind by the manifest alone, as the import decides it once it has
// kept or dropped the documents the analysis chose.
std::string_view manifest_template_kind(const std::filesystem::path& template_dir,
                                        const std::filesystem::path& template_config_file);

// The manifest a generation goes through: find_template_manifest, unless the
// configuration says the template is standard.
std::optional<std::filesystem::path> replica_manifest(const std::filesystem::path& template_dir,
                                                      const std::filesystem::path& template_config_file);

}  // namespace tarvo::templates
