/*
 * Turns a chosen preset folder into a named copy under a target folder and describes that copy as
 * JSON. Both public preset functions trim the path and share raw_folder_name, so the name a caller
 * locks on through ai_preset_folder_name is the one the copy takes. Checks run before copying, and
 * cover and preview are looked up in the finished copy.
 */
#include "presets_collection/key_subtitle_presets.h"

#include "app/paths.h"
#include "app/text.h"
#include "presets/analysis.h"
#include "presets/preset_paths.h"
#include "templates/template_copy.h"

namespace tarvo::presets {

namespace fs = std::filesystem;

namespace {

json::Value display_or_null(const std::optional<fs::path>& path) {
    return path ? json::Value(path_into_display_string(*path)) : json::Value(nullptr);
}

}  // namespace

std::string path_into_display_string(const fs::path& path) { return display_path(path); }

std::optional<std::string> json_string_value(const json::Value* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return std::string(value->as_string());
}

namespace {

std::string raw_folder_name(const fs::path& source) {
    // A path that ends in a slash has an empty filename: "/x/甲/" falls back to its parent path
    // "/x/甲" and gives "甲".
    const fs::path last = source.filename().empty() ? source.parent_path().filename() : source.filename();
    return last.string();
}

}  // namespace

Result<std::string> ai_preset_folder_name(std::string_view preset_dir) {
    const fs::path source{std::string(trim_unicode(preset_dir))};
    if (!has_preset_draft(source)) return fail(kNotAPresetFolder);
    const std::string raw_name = raw_folder_name(source);
    if (raw_name.empty() || !is_valid_utf8(raw_name)) return fail("无法识别预设目录名称。");
    return validate_folder_name(raw_name, "重点字幕预设");
}

Result<json::Object> copy_preset_into_ai_presets(std::string_view preset_dir,
                                                 std::optional<std::string_view> preset_name,
                                                 const fs::path& target) {
    const fs::path source{std::string(trim_unicode(preset_dir))};
    // A refused folder or name returns here, before the copy touches the target.
    const std::string name = TRY(ai_preset_folder_name(preset_dir));
    const std::string raw_name = raw_folder_name(source);

    auto copied = TRY(templates::copy_template_with_resources(source, target, name));
    if (!copied) return fail("复制重点字幕预设失败。");
    const fs::path copy = *copied;

    // The folder is renamed but its files keep their names, so the untrimmed source name is tried
    // before the validated one.
    auto cover = find_preset_cover(copy, raw_name);
    if (!cover) cover = find_preset_cover(copy, name);
    auto preview = find_preset_preview(copy, raw_name);
    if (!preview) preview = find_preset_preview(copy, name);

    // A missing name and a blank one both become an empty view, which selects the folder name
    // below.
    const std::string_view wanted = preset_name ? trim_unicode(*preset_name) : std::string_view();
    json::Object description;
    description["name"] = wanted.empty() ? name : std::string(wanted);
    description["preset_path"] = path_into_display_string(copy);
    description["cover_path"] = display_or_null(cover);
    description["preview_path"] = display_or_null(preview);
    return description;
}

}  // namespace tarvo::presets
