/*
 * Imports a preset folder as a template of the local hot template library. The preset is checked
 * and its draft analysed first; then a copy, the assembly file and the agent's brief are written
 * into a staging folder. A record describing the result is filled in beside them, and the last
 * call stores folder and record together. Each failed step returns at once with its own message,
 * before that last call is reached.
 */
#include "templates/hot_template_import.h"

#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "app/clock.h"
#include "app/fs.h"
#include "app/paths.h"
#include "app/text.h"
#include "draft/draft_model.h"
#include "templates/hot_template_analysis.h"
#include "templates/hot_template_config.h"
#include "templates/imported_template.h"
#include "templates/index_store.h"
#include "templates/library_paths.h"
#include "presets/preset_paths.h"
#include "templates/template_copy.h"
#include "templates/template_folders.h"

namespace tarvo::templates {

namespace fs = std::filesystem;

namespace {

constexpr const char* kInvalidPresetDir = "请选择有效的剪映预设目录，目录下需要包含 preset_draft。";

Result<std::string> pretty_text(const json::Value& value) {
    // Serialisation errors arrive as exceptions and are turned into a failed result here, so the
    // caller can put its own message in front.
    try {
        return json::write_pretty(value) + "\n";
    } catch (const std::exception& e) {
        return fail(std::string(e.what()));
    }
}

// The folder's own name: its last component, trailing separators ignored.
std::optional<std::string> own_name(const fs::path& folder) {
    // The path "a/demo/" has an empty filename, so the separators go first. A bare "/" is left
    // alone by the size check and is then refused for having no name.
    std::string text = folder.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const std::string name = fs::path(text).filename().string();
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return std::nullopt;
    return name;
}

std::string choose_display_name(const std::optional<std::string>& given, const fs::path& folder,
                                std::string_view name, std::string_view slug) {
    // A given name that is not blank wins and is used untrimmed. Next comes a string "name" in the
    // preset's manifest, and last the slug.
    if (given && !is_blank(*given)) return *given;
    const json::Value manifest = presets::read_preset_manifest(folder, name);
    if (const json::Value* value = draft::member(manifest, "name"); value != nullptr && value->is_string()) {
        return std::string(value->get_string());
    }
    return std::string(slug);
}

std::optional<std::string> media_path(const fs::path& folder, std::string_view stem,
                                      std::initializer_list<std::string_view> extensions) {
    auto found = presets::find_media_file_by_extensions(folder, stem, extensions);
    if (!found) return std::nullopt;
    return display_path(*found);
}

}  // namespace

Result<LocalHotTemplateRecord> import_preset_as_local_hot_template(const KitFolders& kit, std::string_view preset_dir,
                                                                   const std::optional<std::string>& display_name,
                                                                   PresetFiles files,
                                                                   const FinishStagedTemplate& finish) {
    const fs::path folder = given_path(preset_dir);
    if (folder.empty() || !is_dir_at(folder) || !is_dir_at(folder / "preset_draft")) return fail(kInvalidPresetDir);
    const auto name = own_name(folder);
    if (!name) return fail("无法识别预设目录名称。");
    const std::string slug = TRY(validate_folder_name(*name, "模板"));
    const std::string template_name = choose_display_name(display_name, folder, *name, slug);

    // Analysing before the lock and the staging folder means that a preset without a usable draft
    // fails without touching the library.
    json::Object assembly = TRY(analyze_hot_template_draft(folder, slug, template_name));
    assembly["template_type"] = "hot_template";
    for (const char* key : {"local_template_path", "tool_dir", "skill_dir", "assembly_config_file"}) {
        assembly.erase(key);
    }

    const fs::path template_dir = local_hot_template_dir() / slug;
    // The lock is taken before staging begins and stays in scope until the function returns, so
    // the final store happens under it as well.
    auto lock = lock_template_folder(template_dir);
    if (!lock) return fail("创建本地爆款模板目录失败：" + lock.error());
    auto begun = TemplateFolderWrite::begin(template_dir, TemplateFolderWrite::Start::empty);
    if (!begun) return fail("创建本地爆款模板目录失败：" + begun.error());
    TemplateFolderWrite& staging = *begun;
    // Nothing reads the staging folder before it takes the template's place,
    // so its documents are made durable once, just before that.
    DeferredFlush deferred(staging.staging());

    const auto copied = TRY(copy_template_with_resources(folder, staging.staging(), slug, files));
    assembly["source_preset_dir"] = display_path(folder);
    // Where the copy will be once the folder is in place.
    if (copied) assembly["backup_preset_dir"] = display_path(staging.as_placed(*copied));

    const std::string assembly_name = slug + ".assembly.json";
    // The assembly object is moved here, so keys have to be set above this line. The same value
    // then feeds the assembly file, the brief and the record, which keeps the three in agreement.
    const json::Value assembly_value(std::move(assembly));
    auto assembly_text = pretty_text(assembly_value);
    if (!assembly_text) return fail("生成本地模板组装参数失败：" + assembly_text.error());
    if (auto written = write_file_atomic(staging.staging() / assembly_name, *assembly_text); !written) {
        return fail("写入本地模板组装参数失败：" + written.error());
    }
    // The brief gets the bare file name because both files share a folder: the slug "demo" gives
    // demo.assembly.json and demo.template.json.
    json::Object config = build_hot_template_config(assembly_value, assembly_name);
    auto config_text = pretty_text(config);
    if (!config_text) return fail("生成本地模板参数失败：" + config_text.error());
    const std::string config_name = slug + ".template.json";
    if (auto written = write_file_atomic(staging.staging() / config_name, *config_text); !written) {
        return fail("写入本地模板参数失败：" + written.error());
    }

    LocalHotTemplateRecord record;
    record.slug = slug;
    record.name = template_name;
    // These paths name the final folder, although the files are still in staging at this point;
    // they become valid once the folder is in place.
    record.template_dir = display_path(template_dir);
    record.template_config_file = display_path(template_dir / config_name);
    record.tool_dir = kit.tool_dir;
    record.skill_dir = kit.skill_dir;
    // Cover and preview are looked up in the preset folder, under its own name, not in the staged
    // copy.
    record.cover_url = media_path(folder, *name, {"jpeg", "jpg", "png"});
    record.preview_url = media_path(folder, *name, {"mp4", "mov"});
    describe_record_from_assembly(LocalLibrary::hot, assembly_value, record);
    // The brief is moved into the record, which is possible only because its text has already been
    // written above.
    record.template_config = json::Value(std::move(config));
    record.template_kind = "standard";
    record.updated_at = unix_time_now().seconds;
    record.created_at = record.updated_at;

    // The optional hook runs before the flush, so the files it adds to the staging folder are
    // there in time. If it fails, nothing is stored.
    if (finish) TRY(finish(staging.staging(), record));
    if (auto flushed = deferred.flush(); !flushed) return fail("写入本地模板失败：" + flushed.error());
    return store_imported_template(LocalLibrary::hot, staging, std::move(record), "写入本地模板失败：");
}

}  // namespace tarvo::templates
