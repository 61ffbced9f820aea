#include "layout_cover/layout_library.h"

#include <algorithm>
#include <system_error>

#include "app/clock.h"
#include "app/fs.h"
#include "app/paths.h"
#include "app/store_lock.h"
#include "app/text.h"
#include "layout_cover/layout_record.h"
#include "layout_cover/library_paths.h"

namespace tarvo::layout_cover {

namespace fs = std::filesystem;

namespace {

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string record_text(const json::Object& record, std::string_view key) {
    const auto* v = record.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

bool record_flag(const json::Object& record, std::string_view key) {
    const auto* v = record.if_contains(key);
    return v != nullptr && v->is_bool() && v->as_bool();
}

json::Array texts_to_array(const std::vector<std::string>& list) {
    json::Array out;
    for (const auto& s : list) out.emplace_back(s);
    return out;
}

Result<LayoutTemplateRefresh> scan_locked(bool write_back) {
    const fs::path folder = layout_templates_dir();
    const std::string folder_text = to_backslash_path_string(folder);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("创建布局模板目录失败：" + folder_text + "，" + os_error_text(ec));
    fs::directory_iterator it(folder, ec);
    if (ec) return fail("读取布局模板目录失败：" + folder_text + "，" + os_error_text(ec));
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail("读取布局模板目录项失败：" + os_error_text(ec));
        entries.push_back(it->path());
    }
    if (ec) return fail("读取布局模板目录项失败：" + os_error_text(ec));
    std::sort(entries.begin(), entries.end());

    LayoutTemplateRefresh refresh;
    refresh.layout_dir = folder_text;
    refresh.index_file = to_backslash_path_string(layout_template_index_path());
    refresh.agent_index_file = to_backslash_path_string(layout_template_agent_index_path());
    for (const auto& entry : entries) {
        std::error_code kind_ec;
        if (!fs::is_directory(fs::status(entry, kind_ec))) continue;
        if (auto record = build_layout_template_record(entry, refresh.warnings, write_back)) {
            refresh.templates.push_back(std::move(*record));
        }
    }
    std::stable_sort(refresh.templates.begin(), refresh.templates.end(), [](const auto& a, const auto& b) {
        return lower_ascii(record_text(a, "layout_id")) < lower_ascii(record_text(b, "layout_id"));
    });

    json::Object index;
    index["kind"] = "layout_template_index";
    index["layout_dir"] = folder_text;
    index["schema_version"] = 2;
    json::Array all;
    for (const auto& record : refresh.templates) all.emplace_back(record);
    index["templates"] = std::move(all);
    index["updated_at"] = unix_time_now().seconds;
    if (auto written = write_layout_json_file(layout_template_index_path(), json::Value(std::move(index))); !written) {
        refresh.warnings.push_back(written.error());
    }

    json::Object agent;
    agent["kind"] = "layout_template_agent_index";
    agent["schema_version"] = 2;
    json::Array picked;
    for (const auto& record : refresh.templates) {
        if (auto entry = layout_agent_index_entry(record)) picked.emplace_back(std::move(*entry));
    }
    agent["templates"] = std::move(picked);
    agent["updated_at"] = unix_time_now().seconds;
    if (auto written = write_layout_json_file(layout_template_agent_index_path(), json::Value(std::move(agent)));
        !written) {
        refresh.warnings.push_back(written.error());
    }
    return refresh;
}

}  // namespace

Status write_layout_json_file(const fs::path& path, const json::Value& value) {
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fail("创建目录失败：" + os_error_text(ec));
    }
    std::string text;
    try {
        text = json::write_pretty(value);
    } catch (const std::exception& e) {
        return fail(std::string("生成 JSON 失败：") + e.what());
    }
    text += '\n';
    if (auto written = write_file_atomic(path, text); !written) {
        return fail("写入 JSON 失败：" + to_backslash_path_string(path) + "，" + written.error());
    }
    return {};
}

json::Object refresh_to_reply(const LayoutTemplateRefresh& refresh) {
    json::Object reply;
    reply["layout_dir"] = refresh.layout_dir;
    reply["source_layout_dir"] = refresh.layout_dir;
    reply["index_file"] = refresh.index_file;
    reply["user_index_file"] = refresh.index_file;
    reply["agent_index_file"] = refresh.agent_index_file;
    json::Array templates;
    for (const auto& record : refresh.templates) templates.emplace_back(record);
    reply["templates"] = std::move(templates);
    reply["warnings"] = texts_to_array(refresh.warnings);
    return reply;
}

std::optional<json::Object> layout_agent_index_entry(const json::Object& record) {
    if (!record_flag(record, "enabled") || !record_flag(record, "ai_auto_use")) return std::nullopt;
    json::Object entry;
    entry["description"] = record.at("ai_description");
    for (const std::string_view key :
         {"layout_id", "name", "ai_auto_use", "ai_usage_priority", "material_fit_note",
          "material_orientation_requirement", "template_mode", "standard_subtitle_mode", "scene_type", "orientation",
          "layout_kind", "slot_count", "recommended_subtitle_position", "fallback_subtitle_position",
          "aroll_occupied_positions", "layout_text_occupied_positions", "is_default"}) {
        entry[key] = record.at(key);
    }
    return entry;
}

Result<StoreLock> lock_layout_library() {
    // The lock file lies beside the folder, not in it: the package's
    // publication puts a new folder in the old one's place while it holds
    // the lock, and a lock file inside would go with the old folder.
    auto lock = StoreLock::acquire(layout_templates_dir());
    if (!lock) return fail("锁定布局模板库失败：" + lock.error());
    return std::move(*lock);
}

Result<LayoutTemplateRefresh> scan_layout_templates(bool write_back) {
    const auto lock = TRY(lock_layout_library());
    return scan_locked(write_back);
}

void recover_layout_library_leftovers() {
    remove_leftover_siblings(layout_template_index_path());
    remove_leftover_siblings(layout_template_agent_index_path());
    for (const auto& entry : list_dir_sorted(layout_templates_dir())) {
        if (is_dir_at(entry.path())) remove_leftover_siblings(entry.path() / "layout.json");
    }
}

std::pair<int, json::Value> serve_layout_templates_api() {
    auto refresh = scan_layout_templates(false);
    if (!refresh) {
        json::Object body;
        body["ok"] = false;
        body["error"] = "layout_templates_failed";
        body["message"] = refresh.error();
        return {500, json::Value(std::move(body))};
    }
    json::Object body = refresh_to_reply(*refresh);
    body["ok"] = true;
    return {200, json::Value(std::move(body))};
}

std::optional<fs::path> find_layout_template_dir(const fs::path& layout_dir, const std::string& id) {
    std::error_code ec;
    if (!fs::is_directory(layout_dir, ec)) return std::nullopt;
    for (const auto& entry : list_dir_sorted(layout_dir)) {
        std::error_code kind_ec;
        if (!fs::is_directory(entry.status(kind_ec)) || kind_ec) continue;
        const std::string name = to_valid_utf8(entry.path().filename().native());
        std::string underscored = name;
        std::replace(underscored.begin(), underscored.end(), '-', '_');
        if (name == id || underscored == id) return entry.path();
        const auto config = read_json_file_bom_tolerant(entry.path() / "layout.json");
        if (config && config->is_object()) {
            const auto* stored = config->as_object().if_contains("layout_id");
            if (stored != nullptr && stored->is_string() && trim_unicode(stored->as_string()) == id) {
                return entry.path();
            }
        }
    }
    return std::nullopt;
}

Status write_layout_config(const fs::path& layout_dir, const std::string& id, const LayoutMetadataInput& input) {
    const auto folder = find_layout_template_dir(layout_dir, id);
    if (!folder) return fail("没有找到布局模板：" + id);
    const fs::path file = *folder / "layout.json";
    auto existing = read_json_file_bom_tolerant(file);
    json::Object config = existing && existing->is_object() ? std::move(existing->as_object()) : json::Object();
    auto text = [](const std::string& s) { return json::Value(json::bj::string(s)); };
    const json::Value mode = text(input.template_mode);
    const std::string template_mode = parse_template_mode(&mode);
    const json::Value subtitle_mode = text(input.standard_subtitle_mode);
    const std::uint64_t slot_count = std::min<std::uint64_t>(input.slot_count, 4);
    const json::Value scene = text(input.scene_type);
    const json::Value orientation = text(input.orientation);
    const json::Value priority = text(input.ai_usage_priority);
    const json::Value requirement = text(input.material_orientation_requirement);
    const json::Value recommended = text(input.recommended_subtitle_position);
    const json::Value fallback = text(input.fallback_subtitle_position);
    config["schema_version"] = 2;
    config["layout_id"] = id;
    config["name"] = trim_unicode_copy(input.name);
    config["enabled"] = input.enabled;
    config["ai_auto_use"] = input.ai_auto_use;
    config["ai_usage_priority"] = parse_ai_usage_priority(&priority);
    config["material_fit_note"] = trim_unicode_copy(input.material_fit_note);
    config["material_orientation_requirement"] = parse_material_orientation_requirement(&requirement);
    config["template_mode"] = template_mode;
    config["standard_subtitle_mode"] =
        template_mode == "visual_with_text" ? parse_standard_subtitle_mode(&subtitle_mode) : std::string("keep");
    config["scene_type"] = parse_scene_type(&scene, "with_aroll");
    config["orientation"] = parse_layout_orientation(&orientation);
    config["layout_kind"] = layout_kind_for_slot_count(slot_count);
    config["slot_count"] = slot_count;
    config["is_default"] = input.is_default;
    config["ai_description"] = trim_unicode_copy(input.ai_description);
    config["recommended_subtitle_position"] = parse_layout_position(&recommended, "top");
    config["fallback_subtitle_position"] = parse_layout_position(&fallback, "middle");
    auto set_override = [&](std::string_view key, const std::optional<std::vector<std::string>>& list) {
        if (!list) {
            config.erase(key);
            return;
        }
        json::Array values;
        for (const auto& s : *list) values.emplace_back(s);
        config[key] = texts_to_array(normalize_position_list(values));
    };
    set_override("aroll_occupied_positions_override", input.aroll_occupied_positions_override);
    set_override("layout_text_occupied_positions_override", input.layout_text_occupied_positions_override);
    config["updated_at"] = unix_time_now().seconds;
    return write_layout_json_file(file, json::Value(std::move(config)));
}

Result<LayoutTemplateRefresh> save_layout_template_metadata(const LayoutMetadataInput& input) {
    const std::string id = trim_unicode_copy(input.layout_id);
    if (id.empty()) return fail("布局模板 ID 不能为空。");
    const auto lock = TRY(lock_layout_library());
    TRY(write_layout_config(layout_templates_dir(), id, input));
    return scan_locked(true);
}

}  // namespace tarvo::layout_cover
