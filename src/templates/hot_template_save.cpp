/*
 * Turns a configuration sent as JSON text into a complete template folder in the hot cache. The
 * input is checked and the configuration completed in memory first; then, under the folder's lock,
 * the preset copy, the assembly file and the brief are built in staging and placed together. The
 * brief is derived from the finished assembly, so the assembly must have its final content before
 * the brief is made.
 */
#include "templates/hot_template_save.h"

#include <exception>
#include <system_error>

#include "app/fs.h"
#include "app/paths.h"
#include "app/text.h"
#include "draft/slots.h"
#include "templates/hot_template_config.h"
#include "templates/library_paths.h"
#include "templates/template_copy.h"
#include "templates/template_folders.h"
#include "templates/text_groups.h"

namespace tarvo::templates {

namespace fs = std::filesystem;

namespace {

// Writing JSON can throw; catching it here lets the caller return an error with its own prefix, as
// it does for its other failures.
Result<std::string> pretty_text(const json::Value& value) {
    try {
        return json::write_pretty(value) + "\n";
    } catch (const std::exception& e) {
        return fail(std::string(e.what()));
    }
}

// A template_bgm already sent is kept. When the draft cannot be read the member is left out,
// whereas a readable draft without audio gives has_bgm false, count 0 and an empty list, so the
// two cases stay distinct.
void add_template_bgm(json::Object& config, const fs::path& preset_dir) {
    if (config.contains("template_bgm")) return;
    const auto draft = read_json_file(preset_dir / "preset_draft" / "draft_content.json");
    if (!draft) return;
    std::vector<json::Value> materials;
    draft::list_draft_audio_materials(*draft, materials, "root", 0);
    json::Object bgm;
    bgm["has_bgm"] = !materials.empty();
    bgm["count"] = materials.size();
    json::Array list;
    for (json::Value& material : materials) list.push_back(std::move(material));
    bgm["materials"] = std::move(list);
    config["template_bgm"] = std::move(bgm);
}

// Without text slots nothing is touched, and grouping members that were sent stay as they are.
// Otherwise all three are replaced by values worked out from the slots.
void add_text_grouping(json::Object& config) {
    const json::Value* slots = config.if_contains("text_slots");
    if (slots == nullptr || !slots->is_array() || slots->get_array().empty()) return;
    const json::Array copy = slots->get_array();
    std::vector<json::Value> hints = build_text_group_hints(std::span<const json::Value>(copy.data(), copy.size()));
    json::Array summary;
    for (std::string& line : summarize_text_groups(hints)) summary.emplace_back(std::move(line));
    json::Object policy;
    policy["basis"] = "start_ms";
    policy["enabled"] = true;
    policy["meaning"] = kTextGroupingMeaning;
    // By the meaning text, starts at 1000 and 1005 ms belong together, while 1000 and 1006 do not.
    // The number is only written out and not passed to build_text_group_hints, so changing it here
    // does not change the grouping.
    policy["threshold_ms"] = 5;
    config["text_grouping_policy"] = std::move(policy);
    config["text_group_summary"] = std::move(summary);
    json::Array hint_list;
    for (json::Value& hint : hints) hint_list.push_back(std::move(hint));
    config["text_group_hints"] = std::move(hint_list);
}

}  // namespace

json::Object TemplateConfigSaveResult::to_json() const {
    json::Object out;
    out["config_path"] = config_path;
    out["tool_dir"] = tool_dir;
    out["skill_dir"] = skill_dir;
    return out;
}

Result<TemplateConfigSaveResult> save_hot_template_config(const HotTemplateSaveRequest& request, const KitFolders& kit) {
    const std::string slug = TRY(validate_folder_name(request.slug, "模板"));
    const std::string preset_text = trim_unicode_copy(request.template_dir);
    if (preset_text.empty()) return fail("模板目录不能为空。");
    const fs::path preset_dir(preset_text);

    auto parsed = json::parse(request.template_config_json);
    if (!parsed) return fail("解析模板参数失败：" + parsed.error());
    if (!parsed->is_object()) return fail("模板参数必须是 JSON 对象。");
    json::Object config = std::move(parsed->get_object());

    // These members are set after parsing, so they override whatever the sent configuration says
    // about its type, slug and name.
    config["template_type"] = "hot_template";
    config["template_slug"] = slug;
    // A blank name falls back to the slug, but any other name is stored untrimmed.
    const bool named = request.template_name && !is_blank(*request.template_name);
    config["template_name"] = named ? *request.template_name : slug;
    for (const char* key : {"local_template_path", "tool_dir", "skill_dir", "assembly_config_file"}) config.erase(key);
    add_template_bgm(config, preset_dir);
    add_text_grouping(config);

    const fs::path template_dir = hot_template_cache_dir() / slug;
    // Taken before staging begins, because staging starts as a copy of the current folder, which
    // another save could be replacing. It is held until the function returns.
    auto lock = lock_template_folder(template_dir);
    if (!lock) return fail("创建模板参数目录失败：" + lock.error());
    // Built beside the current folder, starting as its copy, and put in its
    // place in one step: a failure or a kill leaves the previous template.
    auto begun = TemplateFolderWrite::begin(template_dir, TemplateFolderWrite::Start::with_current);
    if (!begun) return fail("创建模板参数目录失败：" + begun.error());
    TemplateFolderWrite& staging = *begun;
    const fs::path built = staging.staging();

    // The preset may lie inside the very folder being replaced, so its path is mapped to the
    // staged copy before reading.
    const auto copied = TRY(copy_template_with_resources(staging.as_staged(preset_dir), built, slug));
    config["source_preset_dir"] = display_path(preset_dir);
    // The copy's path points into staging at this moment; the saved file needs the path it will
    // have once placed.
    if (copied) config["backup_preset_dir"] = display_path(staging.as_placed(*copied));

    const std::string assembly_name = slug + ".assembly.json";
    // `config` is moved from here on, and both files are made from `assembly`.
    const json::Value assembly(std::move(config));
    auto assembly_text = pretty_text(assembly);
    if (!assembly_text) return fail("生成模板组装参数失败：" + assembly_text.error());
    if (auto written = write_file_atomic(built / assembly_name, *assembly_text); !written) {
        return fail("写入模板组装参数失败：" + written.error());
    }

    const fs::path config_path = template_dir / (slug + ".template.json");
    auto brief_text = pretty_text(build_hot_template_config(assembly, assembly_name));
    if (!brief_text) return fail("生成模板参数失败：" + brief_text.error());
    if (auto written = write_file_atomic(staging.as_staged(config_path), *brief_text); !written) {
        return fail("写入模板参数失败：" + written.error());
    }
    if (auto placed = staging.place(); !placed) return fail("写入模板参数失败：" + placed.error());
    // Reached only when every file was written and the folder placed; each earlier return leaves
    // the write uncommitted.
    staging.commit();
    return TemplateConfigSaveResult{display_path(config_path), kit.tool_dir, kit.skill_dir};
}

}  // namespace tarvo::templates
