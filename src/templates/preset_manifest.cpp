/*
 * Finds a preset's files by name and reads its manifest, treating a missing, unreadable or
 * malformed manifest alike as an empty object.
 */
#include "templates/preset_manifest.h"

#include <system_error>

#include "app/fs.h"
#include "app/text.h"

namespace tarvo::templates {

namespace fs = std::filesystem;

std::optional<fs::path> find_media_file_by_extensions(const fs::path& folder, std::string_view stem,
                                                      std::initializer_list<std::string_view> extensions) {
    for (const std::string_view extension : extensions) {
        fs::path candidate = folder / (std::string(stem) + "." + std::string(extension));
        std::error_code ec;
        // Looks at the entry without following links, so a dangling link or a folder of that name
        // also counts as a match.
        if (fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    }
    return std::nullopt;
}

namespace {

std::optional<fs::path> find_manifest_path(const fs::path& folder, std::string_view name) {
    fs::path named = folder / (std::string(name) + ".json");
    std::error_code ec;
    // The named file wins outright: if it later fails to parse, the other JSON files are not
    // tried.
    if (fs::exists(fs::symlink_status(named, ec))) return named;
    for (const fs::directory_entry& entry : list_dir_sorted(folder)) {
        // Passes over folders whose name ends in ".json".
        if (!entry.is_regular_file(ec)) continue;
        if (ascii_iequals(entry.path().extension().string(), ".json")) return entry.path();
    }
    return std::nullopt;
}

}  // namespace

json::Value read_preset_manifest(const fs::path& folder, std::string_view name) {
    const auto path = find_manifest_path(folder, name);
    if (!path) return json::Object();
    auto parsed = read_json_file(*path);
    if (!parsed) return json::Object();
    return std::move(*parsed);
}

}  // namespace tarvo::templates
