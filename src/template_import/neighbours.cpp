#include "template_import/neighbours.h"

#include <algorithm>

#include "app/clock.h"
#include "app/fs.h"
#include "app/paths.h"
#include "app/text.h"
#include "generation/python_core.h"
#include "runtime/agent_kit.h"
#include "templates/hot_template_config.h"
#include "templates/index_store.h"
#include "templates/template_copy.h"
#include "template_import/import_checks.h"

namespace tarvo::template_import {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotAPresetDir = "请选择有效的剪映预设目录，目录下需要包含 preset_draft。";

bool is_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

std::optional<fs::path> find_beside(const fs::path& folder, const std::string& stem,
                                    std::initializer_list<std::string_view> extensions) {
    for (const auto ext : extensions) {
        const fs::path candidate = folder / (stem + "." + std::string(ext));
        if (is_regular_file_at(candidate)) return candidate;
    }
    return std::nullopt;
}

json::Value manifest_of(const fs::path& folder, std::string_view name) {
    auto value = read_json_file(folder / (std::string(name) + ".json"));
    if (value && value->is_object()) return std::move(*value);
    return json::Object{};
}

// Until the template library's own import lands: the copy with its
// resources, the two configuration files built from the preset's name, and
// the record upserted under the library's index lock.
Result<templates::LocalHotTemplateRecord> build_local_template(const ipc::App* app, bool is_hot,
                                                               const std::string& preset_text,
                                                               const std::optional<std::string>& name) {
    const fs::path preset(trim_unicode_copy(preset_text));
    if (preset.empty() || !is_dir(preset) || !is_dir(preset / "preset_draft")) return fail(kNotAPresetDir);
    const std::string raw = preset.filename().native();
    if (raw.empty() || !is_valid_utf8(raw)) return fail("无法识别预设目录名称。");
    const std::string slug = TRY(validate_folder_name(raw, is_hot ? "模板" : "视频模板"));
    const auto library = is_hot ? templates::LocalLibrary::hot : templates::LocalLibrary::video;
    const fs::path folder = templates::local_library_dir(library) / slug;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(std::string(is_hot ? "创建本地爆款模板目录失败：" : "创建本地视频模板目录失败：") + os_error_text(ec));

    std::string display_name = slug;
    if (name && !is_blank(*name)) {
        display_name = *name;
    } else if (const auto manifest = manifest_of(preset, raw); manifest.as_object().contains("name") &&
                                                                 manifest.as_object().at("name").is_string()) {
        display_name = std::string(manifest.as_object().at("name").get_string());
    }
    const auto copied = TRY(templates::copy_template_with_resources(preset, folder, slug));
    json::Object assembly;
    assembly["template_type"] = is_hot ? "hot_template" : "video_template";
    assembly["name"] = display_name;
    assembly["source_preset_dir"] = display_path(preset);
    if (copied) assembly["backup_preset_dir"] = display_path(*copied);
    const std::string assembly_name = slug + ".assembly.json";
    json::Object config = templates::build_hot_template_config(assembly, assembly_name);
    config["source_preset_dir"] = display_path(preset);
    TRY(write_file_atomic(folder / assembly_name, json::write_pretty(assembly) + "\n"));
    const fs::path config_file = folder / (slug + ".template.json");
    TRY(write_file_atomic(config_file, json::write_pretty(config) + "\n"));

    templates::LocalHotTemplateRecord record;
    record.slug = slug;
    record.name = display_name;
    record.template_dir = display_path(is_hot ? preset : folder);
    record.template_config_file = display_path(config_file);
    record.tool_dir = display_path(runtime::resolve_agent_kit_dir(app));
    record.skill_dir =
        display_path(is_hot ? runtime::hot_template_skill_dir(app) : runtime::video_template_skill_dir(app));
    if (auto cover = find_beside(preset, raw, {"jpeg", "jpg", "png"})) record.cover_url = display_path(*cover);
    if (auto preview = find_beside(preset, raw, {"mp4", "mov"})) record.preview_url = display_path(*preview);
    record.tags = {"本地模板"};
    record.template_config = config;
    record.template_kind = "standard";
    record.updated_at = unix_time_now().micros / 1000000;
    record.created_at = record.updated_at;
    TRY(templates::update_local_template_index(library, [&](templates::LocalHotTemplateIndex& index) -> Result<bool> {
        if (const auto* old = templates::find_local_template_by_slug(index.templates, slug)) {
            record.created_at = old->created_at;
        }
        std::erase_if(index.templates, [&](const auto& r) { return r.slug == slug; });
        index.templates.push_back(record);
        templates::sort_by_updated_at(index.templates);
        return true;
    }));
    return record;
}

// Until the preset library's own copy lands: the folder tree, and the cover
// and preview named after the preset inside the copy.
Result<json::Value> copy_into_ai_presets(const std::string& source_text, const std::optional<std::string>& name,
                                         const fs::path& target_root) {
    const fs::path source(source_text);
    if (!is_dir(source) || !is_dir(source / "preset_draft")) return fail(kNotAPresetDir);
    const std::string raw = source.filename().native();
    if (!is_valid_utf8(raw)) return fail("无法识别预设目录名称。");
    const std::string slug = TRY(validate_folder_name(raw, "重点字幕预设"));
    const fs::path target = target_root / slug;
    TRY(templates::copy_template_folder(source, target));
    json::Object object;
    object["name"] = name && !is_blank(*name) ? *name : slug;
    object["preset_path"] = display_path(target);
    const auto cover = find_beside(target, raw, {"jpeg", "jpg", "png"});
    const auto preview = find_beside(target, raw, {"mp4", "mov"});
    object["cover_path"] = cover ? json::Value(display_path(*cover)) : json::Value(nullptr);
    object["preview_path"] = preview ? json::Value(display_path(*preview)) : json::Value(nullptr);
    return json::Value(std::move(object));
}

// Until the preset library's analysis lands: one slot per text material,
// limited to the length of its sample text.
Result<json::Value> analyze_preset(const fs::path& preset_dir, std::string_view name) {
    if (!is_dir(preset_dir) || !is_dir(preset_dir / "preset_draft")) return fail(kNotAPresetDir);
    json::Array limits;
    if (auto draft = read_json_file(preset_dir / "preset_draft" / "draft_content.json"); draft && draft->is_object()) {
        const auto* materials = draft->as_object().if_contains("materials");
        const auto* texts = materials && materials->is_object() ? materials->as_object().if_contains("texts") : nullptr;
        if (texts && texts->is_array()) {
            for (const auto& text : texts->as_array()) {
                if (!text.is_object()) continue;
                std::string sample;
                if (const auto* content = text.as_object().if_contains("content"); content && content->is_string()) {
                    if (auto inner = json::parse(content->get_string()); inner && inner->is_object()) {
                        sample = json_string_field(*inner, "text");
                    }
                }
                limits.push_back(static_cast<std::uint64_t>(std::max<std::size_t>(visible_text_length(sample), 1)));
            }
        }
    }
    json::Object analysis;
    analysis["name"] = std::string(name);
    analysis["slot_count"] = static_cast<std::uint64_t>(limits.size());
    analysis["slot_max_chars"] = std::move(limits);
    return json::Value(std::move(analysis));
}

}  // namespace

ImportNeighbours default_import_neighbours() {
    ImportNeighbours n;
    n.import_preset_as_local_template = build_local_template;
    n.copy_preset_into_ai_presets = copy_into_ai_presets;
    n.analyze_ai_preset_from_dir = analyze_preset;
    n.read_preset_manifest = manifest_of;
    n.run_preset_packer = [](const ipc::App* app, const fs::path& request) {
        return generation::run_preset_packer(generation::resolve_python_core_location(app), request);
    };
    return n;
}

}  // namespace tarvo::template_import
