/*
 * Builds the library and cache paths below the data root, and looks on disk for a template's
 * draft, manifest and kind. The lookups try their places in a fixed order and the first hit wins.
 * For the kind, the value recorded in the template configuration is asked first where a
 * configuration is given, and the manifest decides otherwise; manifest_template_kind looks at the
 * manifest alone.
 */
#include "templates/library_paths.h"

#include <system_error>
#include <vector>

#include "app/fs.h"
#include "app/library_dirs.h"
#include "app/paths.h"
#include "draft_template/manifest_links.h"

namespace tarvo::templates {

namespace fs = std::filesystem;

fs::path local_hot_template_dir() { return app_data_dir() / data_root::kLocalHotTemplates; }

fs::path local_video_template_dir() { return app_data_dir() / data_root::kLocalVideoTemplates; }

fs::path local_hot_template_index_path() { return local_hot_template_dir() / "index.json"; }

fs::path local_video_template_index_path() { return local_video_template_dir() / "index.json"; }

fs::path hot_template_cache_dir() { return app_data_dir() / data_root::kHotTemplates; }

fs::path video_template_cache_dir() { return app_data_dir() / data_root::kVideoTemplates; }

fs::path template_copy_dir(const fs::path& template_dir, std::string_view slug) { return template_dir / slug; }

namespace {

// An empty folder must be refused here: joined with the file name it would give a relative path,
// looked up in the current directory. Callers do pass one, such as the default preset_dir.
bool has_manifest(const fs::path& folder) { return !folder.empty() && is_regular_file_at(folder / kDraftTemplateManifestFile); }

bool holds_timeline(const fs::path& folder) {
    return is_regular_file_at(folder / "draft_content.json") || is_regular_file_at(folder / "draft_info.json");
}

// "/a/b/" names the folder b, as "/a/b" does.
fs::path without_trailing_separator(const fs::path& path) {
    // The root "/" has no file name either, but it has no relative part and is returned unchanged,
    // as is an empty path.
    return path.has_filename() || !path.has_relative_path() ? path : path.parent_path();
}

}  // namespace

std::optional<fs::path> find_template_draft_dir(const fs::path& given) {
    if (given.empty()) return std::nullopt;
    const fs::path template_dir = without_trailing_separator(given);
    // For "/lib/x/" the order is "/lib/x/preset_draft", "/lib/x/x/preset_draft", "/lib/x". The
    // root has no name to repeat, so it skips the second.
    std::vector<fs::path> candidates{template_dir / "preset_draft"};
    if (template_dir.has_filename()) {
        candidates.push_back(template_copy_dir(template_dir, template_dir.filename().native()) / "preset_draft");
    }
    candidates.push_back(template_dir);
    for (const fs::path& candidate : candidates) {
        if (holds_timeline(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> find_template_manifest(const fs::path& given, std::string_view slug) {
    if (given.empty()) return std::nullopt;
    const fs::path template_dir = without_trailing_separator(given);
    if (has_manifest(template_dir)) return template_dir / kDraftTemplateManifestFile;
    const std::string name = slug.empty() ? template_dir.filename().native() : std::string(slug);
    if (name.empty()) return std::nullopt;
    const fs::path copy = template_copy_dir(template_dir, name);
    if (has_manifest(copy)) return copy / kDraftTemplateManifestFile;
    return std::nullopt;
}

bool is_replica_template(const fs::path& template_dir, std::string_view slug, const fs::path& preset_dir) {
    if (has_manifest(preset_dir)) return true;
    // Without a slug the copy is not searched. Passing the empty slug on would make
    // find_template_manifest use the folder's own name and look there too.
    return slug.empty() ? has_manifest(template_dir) : find_template_manifest(template_dir, slug).has_value();
}

std::optional<fs::path> replica_manifest(const fs::path& template_dir, const fs::path& template_config_file) {
    // An unrecorded kind is an empty optional and never equals "standard", so such a template
    // still goes on to the manifest search.
    if (draft_template::recorded_template_kind(template_config_file) == std::optional<std::string_view>("standard")) return std::nullopt;
    return find_template_manifest(template_dir);
}

std::string_view local_video_template_kind(const fs::path& template_dir, const fs::path& template_config_file) {
    if (const auto kind = draft_template::recorded_template_kind(template_config_file)) return *kind;
    return manifest_template_kind(template_dir, template_config_file);
}

std::string_view manifest_template_kind(const fs::path& template_dir, const fs::path& template_config_file) {
    if (has_manifest(template_dir)) return "replica";
    // A bare file name or an empty path has an empty parent, which has_manifest refuses, so the
    // answer is then "standard".
    const fs::path config_dir = template_config_file.parent_path();
    return has_manifest(config_dir) ? "replica" : "standard";
}

}  // namespace tarvo::templates
