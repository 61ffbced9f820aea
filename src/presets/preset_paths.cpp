/*
 * Resolves the combination preset folder from what the user typed and finds the files that belong
 * to one preset. The resolver judges a path by its last two names, compared without regard to
 * ASCII case, and looks at the disk only when those names do not settle it. The manifest reader
 * builds on the manifest search and turns its failures into an empty object, so callers that need
 * the reason must use the search itself.
 */
#include "presets/preset_paths.h"

#include <cstdlib>

#include "app/fs.h"
#include "app/library_dirs.h"
#include "app/paths.h"
#include "app/text.h"

namespace tarvo::presets {

namespace fs = std::filesystem;

namespace {

// Text that is not valid UTF-8 gives an empty string, which matches none of the known folder
// names.
std::string lower_component(const fs::path& component) {
    const std::string text = component.native();
    if (!is_valid_utf8(text)) return {};
    std::string out = text;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The last component of a path, ignoring a trailing separator.
fs::path last_component(const fs::path& path) {
    fs::path p = path;
    // A path such as "a/b/" has an empty file name, so its parent "a/b" is used. The root is left
    // alone because it is its own parent.
    if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
    return p.filename();
}

// Drops a trailing separator first, since parent_path of "a/b/" would give "a/b" and not "a".
fs::path parent_of(const fs::path& path) {
    fs::path p = path;
    if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
    return p.parent_path();
}

}  // namespace

CombinationPresetDir jianying_combination_preset_dir(std::optional<std::string_view> custom_dir) {
    const std::string_view trimmed = custom_dir ? trim_unicode(*custom_dir) : std::string_view{};
    if (trimmed.empty()) {
        const char* base = std::getenv("LOCALAPPDATA");
        if (base == nullptr || !is_valid_utf8(base)) return {};
        return {fs::path(base) / "JianyingPro" / "User Data" / "Presets" / "Combination" / "Presets", false};
    }
    const fs::path p{std::string(trimmed)};
    const std::string n = lower_component(last_component(p));
    const fs::path parent = parent_of(p);
    const std::string m = lower_component(last_component(parent));
    // This pair must be tested before the lone "presets" below, which would otherwise append a
    // second Combination/Presets.
    if (n == "presets" && m == "combination") return {p, true};
    if (n == "combination") return {p / "Presets", true};
    // Resources lies beside Presets, so ".../Combination/Resources" leads to
    // ".../Combination/Presets".
    if (n == "resources" && !parent.empty()) return {parent / "Presets", true};
    const fs::path c1 = p / "Combination" / "Presets";
    // A folder named Presets outside Combination is taken as the one in User Data, so its
    // candidate is returned even before it exists.
    if (is_dir_at(c1) || n == "presets") return {c1, true};
    const fs::path c2 = p / "Presets" / "Combination" / "Presets";
    if (is_dir_at(c2)) return {c2, true};
    return {c1, true};
}

std::optional<fs::path> find_media_file_by_extensions(const fs::path& folder, std::string_view stem,
                                                       std::initializer_list<std::string_view> extensions) {
    // The order of the extensions is the order of preference.
    for (const auto ext : extensions) {
        fs::path candidate = folder / (std::string(stem) + "." + std::string(ext));
        if (exists_at(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> find_preset_cover(const fs::path& folder, std::string_view stem) {
    return find_media_file_by_extensions(folder, stem, {"jpeg", "jpg", "png"});
}

std::optional<fs::path> find_preset_preview(const fs::path& folder, std::string_view stem) {
    return find_media_file_by_extensions(folder, stem, {"mp4", "mov"});
}

Result<fs::path> find_preset_manifest_path(const fs::path& folder, std::string_view name) {
    const fs::path named = folder / (std::string(name) + ".json");
    if (exists_at(named)) return named;
    std::error_code ec;
    // Opened only to learn why a folder cannot be read, as the sorted listing below is used
    // without an error result.
    fs::directory_iterator it(folder, ec);
    if (ec) return fail("读取预设目录失败：" + os_error_text(ec));
    // Listing order is byte order of the names, the same on every run.
    for (const auto& entry : list_dir_sorted(folder)) {
        const bool file = entry.is_regular_file(ec);
        if (ec) return fail("读取预设文件失败：" + os_error_text(ec));
        if (file && ascii_iequals(entry.path().extension().native(), ".json")) return entry.path();
    }
    return fail("预设目录缺少 manifest JSON。");
}

json::Value read_preset_manifest(const fs::path& folder, std::string_view name) {
    auto path = find_preset_manifest_path(folder, name);
    if (!path) return json::Object{};
    auto value = read_json_file(*path);
    return value ? std::move(*value) : json::Value(json::Object{});
}

fs::path ai_preset_dir() { return app_data_dir() / data_root::kAiPresets; }

fs::path online_preset_cache_dir() { return app_data_dir() / data_root::kOnlinePresets; }

bool has_preset_draft(const fs::path& folder) { return is_dir_at(folder) && is_dir_at(folder / "preset_draft"); }

fs::path folder_fill_lock_document(const fs::path& folder) {
    // "/lib/p1" gives "/lib/p1.install". The folder must come without a trailing separator, or the
    // name would be empty and the document would land inside the folder.
    return folder.parent_path() / (folder.filename().string() + ".install");
}

}  // namespace tarvo::presets
