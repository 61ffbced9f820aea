/*
 * Turns a cache folder into a JSON object of its installable templates. The scan lists the
 * subfolders first, then looks for a preset in each one's copy folder and describes the hits by
 * preset path, config path and kind. The two scans without arguments only choose the folder and
 * the label for the shared one.
 */
#include "templates/template_cache.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include "app/fs.h"
#include "app/path_text.h"
#include "app/text.h"
#include "presets/import.h"
#include "templates/library_paths.h"

namespace tarvo::templates {

namespace fs = std::filesystem;

namespace {

// Only whether a preset is found matters here.
std::optional<fs::path> find_installable_preset(const fs::path& copy_dir) {
    auto found = presets::find_installable_preset_dir(copy_dir);
    if (!found) return std::nullopt;
    return *found;
}

}  // namespace

Result<json::Object> scan_template_cache(const fs::path& cache_dir, std::string_view label) {
    json::Object out;
    std::error_code ec;
    // The test is also false for a path that can't be resolved, such as a link to itself, so that
    // reads as an empty cache.
    if (!fs::is_directory(cache_dir, ec)) return out;
    fs::directory_iterator it(cache_dir, ec);
    if (ec) return fail("读取" + std::string(label) + "缓存失败：" + os_error_text(ec));
    std::vector<fs::path> folders;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return fail("读取" + std::string(label) + "缓存失败：" + os_error_text(ec));
        // An entry that can't be examined is passed over; its own error code keeps `ec` for the
        // listing alone.
        std::error_code entry_ec;
        if (it->is_directory(entry_ec)) folders.push_back(it->path());
    }
    // A failed increment makes `it` the end iterator, so the loop stops before its inner test and
    // the error shows up here.
    if (ec) return fail("读取" + std::string(label) + "缓存失败：" + os_error_text(ec));
    for (const fs::path& folder : folders) {
        const std::string name = folder.filename().string();
        const fs::path copy_dir = template_copy_dir(folder, name);
        const auto preset_dir = find_installable_preset(copy_dir);
        if (!preset_dir) continue;
        json::Object entry;
        entry["template_path"] = path_text(*preset_dir);
        const fs::path config = folder / (name + ".template.json");
        const bool config_there = exists_at(config);
        entry["config_path"] = config_there ? json::Value(path_text(config)) : json::Value(nullptr);
        entry["template_kind"] =
            is_replica_template(folder, name, *preset_dir) ? json::Value("replica") : json::Value(nullptr);
        out[to_valid_utf8(name)] = std::move(entry);
    }
    return out;
}

Result<json::Object> scan_hot_template_cache() { return scan_template_cache(hot_template_cache_dir(), "爆款模板"); }

Result<json::Object> scan_video_template_cache() {
    return scan_template_cache(video_template_cache_dir(), "视频模板");
}

}  // namespace tarvo::templates
