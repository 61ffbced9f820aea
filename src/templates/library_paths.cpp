#include "templates/library_paths.h"

#include <system_error>

#include "app/paths.h"

namespace tarvo::templates {

namespace fs = std::filesystem;

fs::path local_hot_template_dir() { return app_data_dir() / "hot-templates-local"; }

fs::path local_video_template_dir() { return app_data_dir() / "video-templates-local"; }

fs::path local_hot_template_index_path() { return local_hot_template_dir() / "index.json"; }

fs::path local_video_template_index_path() { return local_video_template_dir() / "index.json"; }

fs::path hot_template_cache_dir() { return app_data_dir() / "hot-templates"; }

fs::path video_template_cache_dir() { return app_data_dir() / "video-templates"; }

fs::path template_copy_dir(const fs::path& template_dir, std::string_view slug) { return template_dir / slug; }

bool is_replica_template(const fs::path& template_dir, std::string_view slug, const fs::path& preset_dir) {
    auto has_manifest = [](const fs::path& folder) {
        std::error_code ec;
        return !folder.empty() && fs::is_regular_file(folder / kDraftTemplateManifestFile, ec);
    };
    return has_manifest(preset_dir) || has_manifest(template_dir) ||
           (!template_dir.empty() && !slug.empty() && has_manifest(template_copy_dir(template_dir, slug)));
}

bool path_strictly_inside(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *i != *o) return false;
    }
    // A trailing separator of `inner` is an empty last component.
    for (; i != inner.end(); ++i) {
        if (!i->empty()) return true;
    }
    return false;
}

}  // namespace tarvo::templates
