#pragma once
// The layout package: a ZIP of ready-made layout templates, downloaded with
// resume and progress, verified, checked template by template and published
// in the place of the layout folder, keeping the user's own templates.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/host.h"
#include "app/json.h"
#include "app/result.h"
#include "runtime/download.h"

namespace tarvo::layout_cover {

inline constexpr std::string_view kLayoutDownloadLabel = "下载画面版式资源包";
// The install answer's first warning when the service gave no digest.
inline constexpr std::string_view kLayoutUnverifiedNotice = "画面版式资源包没有提供 SHA256 校验值，已安装但未校验。";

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

// Carries into the package root what is the user's: the template folders of
// `current` that the previously installed package did not bring (the user's
// own; with no manifest at all, every one; with a manifest that keeps no list,
// every one the root lacks), linked in, not copied, and one the package also
// ships under a name of its own; and, for each template of the installed
// package that the root holds too, the keys of layout.json the user set
// (merged into the package's layout.json). Everything else of the package's
// templates comes from the package. Gives the warnings for renamed folders.
Result<std::vector<std::string>> carry_over_user_templates(const std::filesystem::path& current,
                                                           const std::filesystem::path& root);

// {"development", "installed", "manifest", "manifest_path", "runtime_dir"}.
json::Value get_layout_template_package_status();

// The install command's body. A package without a digest is installed
// unverified: the answer says so first in "warnings" and has "verified" false.
Result<json::Value> run_layout_package_install(host::App* app, std::string_view url,
                                               const std::optional<std::string>& sha256,
                                               const std::optional<std::string>& version,
                                               const runtime::DownloadOptions& options = {});

namespace detail {
// Runs right before the prepared library is published (tests: a client
// killed with the user's templates already carried into the staging folder).
void set_before_layout_publish_hook(std::function<void()> hook);
// Runs right after it is published, before the answer (a client killed then).
void set_after_layout_publish_hook(std::function<void()> hook);
}  // namespace detail

// Tells (as store notices) what an install killed after its publication
// could not answer: the user's templates it renamed. Run at start.
void tell_unanswered_layout_install_notices();

}  // namespace tarvo::layout_cover
