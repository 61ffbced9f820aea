#pragma once
// The layout package: a ZIP of ready-made layout templates, downloaded with
// resume and progress, verified, checked template by template and published
// in the place of the layout folder, keeping the user's own templates.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/json.h"
#include "app/result.h"
#include "ipc/invoke.h"
#include "runtime/download.h"

namespace tarvo::layout_cover {

inline constexpr std::string_view kLayoutDownloadLabel = "下载画面版式资源包";

// A folder whose "preset_draft/draft_content.json" is a regular file.
bool is_layout_template_dir(const std::filesystem::path& folder);
// Some direct sub-folder is a template folder.
bool has_layout_templates(const std::filesystem::path& folder);

// The staging folder itself when it holds template folders, else its one
// sub-folder that does; nothing otherwise.
std::optional<std::filesystem::path> find_layout_package_root(const std::filesystem::path& staging);

// Every template of the root must parse and carry "materials" and "tracks";
// a "layout…" folder without a draft fails the whole package.
Status validate_layout_package(const std::filesystem::path& root);

// Copies into the package root what the user has and the package lacks: the
// template folders of `current` whose names the root does not hold, and the
// layout.json of each template both hold (the user's metadata edits).
Status carry_over_user_templates(const std::filesystem::path& current, const std::filesystem::path& root);

// {"development", "installed", "manifest", "manifest_path", "runtime_dir"}.
json::Value get_layout_template_package_status();

// The install command's body. Refuses a package without a digest.
Result<json::Value> run_layout_package_install(ipc::App* app, std::string_view url,
                                               const std::optional<std::string>& sha256,
                                               const std::optional<std::string>& version,
                                               const runtime::DownloadOptions& options = {});

}  // namespace tarvo::layout_cover
