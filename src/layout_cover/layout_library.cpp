/*
 * Keeps the library of layout templates: scans its folder into records, writes two index files
 * from them, and saves the user's changes to a template's layout.json. A scan or a save takes the
 * library lock first. A save then finds the template's folder by id, writes the changed keys with
 * the list of keys the user has set, and rescans under the same lock, so the result reflects what
 * was just stored. The API answer is a scan turned into a reply object. Leftovers of killed
 * processes are handled by a separate recovery call.
 */
#include "layout_cover/layout_package.h"
#include "layout_cover/layout_library.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "app/clock.h"
#include "app/fs.h"
#include "app/json_members.h"
#include "app/path_text.h"
#include "app/paths.h"
#include "app/store_lock.h"
#include "app/text.h"
#include "layout_cover/layout_record.h"
#include "layout_cover/library_paths.h"
#include "runtime/install_protocol.h"

namespace tarvo::layout_cover {

namespace fs = std::filesystem;

namespace {

// Changes only the bytes A to Z, whatever the locale, so multi-byte UTF-8 characters pass through:
// 'Q' becomes 'q', 'É' stays.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// A missing key or a value of another type counts as false, so the text "true" does not switch a
// flag on.
bool record_flag(const json::Object& record, std::string_view key) {
    const auto* v = record.if_contains(key);
    return v != nullptr && v->is_bool() && v->as_bool();
}

// The caller must hold the library lock. Failing to create or list the folder ends the scan, while
// a failed index write only adds a warning and the records are still returned.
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
    // A failed increment turns the iterator into the end iterator, which leaves the loop, so the
    // error has to be looked at here.
    if (ec) return fail("读取布局模板目录项失败：" + os_error_text(ec));
    // Directory order is unspecified; sorting by path fixes the order of the warnings and of
    // templates with equal ids below.
    std::sort(entries.begin(), entries.end());

    LayoutTemplateRefresh refresh;
    refresh.layout_dir = folder_text;
    refresh.index_file = to_backslash_path_string(layout_template_index_path());
    refresh.agent_index_file = to_backslash_path_string(layout_template_agent_index_path());
    for (const auto& entry : entries) {
        // status follows symbolic links, so a link to a folder is scanned too. An entry that
        // cannot be examined is skipped without a warning.
        std::error_code kind_ec;
        if (!fs::is_directory(fs::status(entry, kind_ec))) continue;
        if (auto record = build_layout_template_record(entry, refresh.warnings, write_back)) {
            refresh.templates.push_back(std::move(*record));
        }
    }
    // Ids compare without ASCII case, so "B1" comes after "a2". Ids that differ only in case keep
    // their path order, because the sort is stable.
    std::stable_sort(refresh.templates.begin(), refresh.templates.end(), [](const auto& a, const auto& b) {
        return lower_ascii(json::string_member_or_empty(a, "layout_id")) < lower_ascii(json::string_member_or_empty(b, "layout_id"));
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
        // A template needs both flags to get an entry, so this list can be shorter than the full
        // index, or empty.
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

// The text is complete before the file is touched, and an exception while building it becomes an
// ordinary failure, so a value that cannot be serialised leaves an existing file as it was.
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

// The folder and the main index each go out under two keys with the same value, so a change to one
// of a pair must reach the other.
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
    reply["warnings"] = json::text_array(refresh.warnings);
    return reply;
}

// When both flags are on, the record must hold every key copied here: at throws on a missing one
// instead of leaving it out. With a flag off the function returns before it looks any of them up.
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

// Callers keep the returned lock in a local variable until they return, so a save and the rescan
// after it are one step to others who take this lock.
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

namespace {

// The pid in "<prefix><pid>-<rest>", the names the package installation
// gives its staging folder and the previous layout folder it sets aside.
std::optional<pid_t> leftover_owner(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    const auto dash = name.find('-');
    // At most nine digits are accepted, so the number built below stays at or under 999999999 and
    // fits a 32-bit pid_t. After the prefix, "4321-x" gives 4321; "-x" and "4321" give nothing.
    if (dash == 0 || dash == std::string_view::npos || dash > 9) return std::nullopt;
    pid_t pid = 0;
    for (const char c : name.substr(0, dash)) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

// Pid 0 and this process's own pid never count as dead. If the system has meanwhile given the pid
// to another process, the leftover stays for now.
bool left_by_dead_process(std::string_view name, std::string_view prefix) {
    const auto owner = leftover_owner(name, prefix);
    return owner && *owner > 0 && *owner != ::getpid() && !process_running(*owner);
}

// A killed package installation leaves its staging folder in the download
// folder, and, when killed while publishing, the previous layout folder set
// aside beside the new one: put back when no layout folder stands there,
// removed otherwise.
void recover_layout_package_leftovers() {
    for (const auto& entry : list_dir_sorted(layout_download_dir())) {
        if (!left_by_dead_process(entry.path().filename().string(), "_installing_layout-")) continue;
        std::error_code ec;
        fs::remove_all(entry.path(), ec);
    }
    const fs::path folder = layout_templates_dir();
    // Built from the folder's own name: a folder called "layouts" gives ".layouts.previous-",
    // looked for beside it in the parent.
    const std::string prefix = "." + folder.filename().string() + ".previous-";
    for (const auto& entry : list_dir_sorted(folder.parent_path())) {
        if (!left_by_dead_process(entry.path().filename().string(), prefix)) continue;
        std::error_code ec;
        if (!exists_no_follow(folder) && runtime::rename_dir_with_retry(entry.path(), folder)) continue;
        fs::remove_all(entry.path(), ec);
    }
}

}  // namespace

// The package leftovers come first: if that step puts a layout folder back, the loop at the end
// also clears what lies beside the layout.json files in it.
void recover_layout_library_leftovers() {
    recover_layout_package_leftovers();
    tell_unanswered_layout_install_notices();
    remove_leftover_siblings(layout_template_index_path());
    remove_leftover_siblings(layout_template_agent_index_path());
    for (const auto& entry : list_dir_sorted(layout_templates_dir())) {
        if (is_dir_at(entry.path())) remove_leftover_siblings(entry.path() / "layout.json");
    }
}

// Scan warnings still give 200 and travel in the reply; only a scan that fails as a whole gives
// 500.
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

// Returns the first folder, in sorted order, that matches by its name, by that name with '-'
// turned into '_', or by the trimmed layout_id in its layout.json. The id "two_person" thus finds
// the folder "two-person", but not the other way round unless the file says so. An earlier
// folder's stored id wins over a later folder's name. A missing library folder also gives nullopt.
std::optional<fs::path> find_layout_template_dir(const fs::path& layout_dir, const std::string& id) {
    std::error_code ec;
    if (!fs::is_directory(layout_dir, ec)) return std::nullopt;
    for (const auto& entry : list_dir_sorted(layout_dir)) {
        std::error_code kind_ec;
        if (!fs::is_directory(entry.status(kind_ec)) || kind_ec) continue;
        const std::string name = path_text(entry.path().filename());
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

namespace {

// Writes a template's layout.json with the marker naming the user's keys.
Status write_user_layout_config(const fs::path& file, json::Object config, const std::set<std::string>& edited) {
    config["schema_version"] = 2;
    config[kUserEditedKeysMember] = json::text_array(std::vector<std::string>(edited.begin(), edited.end()));
    config["updated_at"] = unix_time_now().seconds;
    return write_layout_json_file(file, json::Value(std::move(config)));
}

}  // namespace

// Call it with the library lock held. It stores only values that differ from what the template
// shows, and adds their keys to the user's list. If the name shown is "A", the input " A " is
// trimmed to the same and changes nothing, while "B" is stored and marked.
Status write_layout_config(const fs::path& layout_dir, const std::string& id, const LayoutMetadataInput& input) {
    const auto folder = find_layout_template_dir(layout_dir, id);
    if (!folder) return fail("没有找到布局模板：" + id);
    const fs::path file = *folder / "layout.json";
    auto existing = read_json_file_bom_tolerant(file);
    // Starts from the whole existing object, so keys this function does not know are carried over;
    // without a readable object it starts empty.
    json::Object config = existing && existing->is_object() ? std::move(existing->as_object()) : json::Object();
    // What the template shows now; a value equal to it is no change of the
    // user's and stays out of the file, so the package may change it later.
    std::vector<std::string> ignored;
    const auto current = build_layout_template_record(*folder, ignored, false);
    const std::vector<std::string> earlier = user_edited_layout_keys(config, *folder);
    std::set<std::string> edited(earlier.begin(), earlier.end());
    bool changed = false;
    // Without a current record there is nothing to compare with, so each value passed in is stored
    // and marked.
    auto set_if_changed = [&](std::string_view key, json::Value value) {
        const json::Value* shown = current ? current->if_contains(key) : nullptr;
        if (shown != nullptr && *shown == value) return;
        config[key] = std::move(value);
        edited.emplace(key);
        changed = true;
    };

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
    // The id the caller named the template by becomes its id, as before; it
    // is no choice a package update keeps.
    if (!current || current->at("layout_id") != json::Value(text(id))) {
        config["layout_id"] = id;
        changed = true;
    }
    set_if_changed("name", text(trim_unicode_copy(input.name)));
    set_if_changed("enabled", input.enabled);
    set_if_changed("ai_auto_use", input.ai_auto_use);
    set_if_changed("ai_usage_priority", text(parse_ai_usage_priority(&priority)));
    set_if_changed("material_fit_note", text(trim_unicode_copy(input.material_fit_note)));
    set_if_changed("material_orientation_requirement", text(parse_material_orientation_requirement(&requirement)));
    set_if_changed("template_mode", text(template_mode));
    // The input's subtitle mode counts only under "visual_with_text"; for another template mode
    // "keep" is compared and stored in its place.
    set_if_changed("standard_subtitle_mode", text(template_mode == "visual_with_text"
                                                      ? parse_standard_subtitle_mode(&subtitle_mode)
                                                      : std::string("keep")));
    set_if_changed("scene_type", text(parse_scene_type(&scene, "with_aroll")));
    set_if_changed("orientation", text(parse_layout_orientation(&orientation)));
    // The count was capped at 4 before this comparison. If 2 is shown and 7 comes in, both keys
    // are written for a count of 4; if 4 is shown, 7 changes nothing.
    if (!current || current->at("slot_count") != json::Value(slot_count)) {
        // The kind follows the count; both are the user's from now on.
        config["slot_count"] = slot_count;
        config["layout_kind"] = layout_kind_for_slot_count(slot_count);
        edited.emplace("slot_count");
        edited.emplace("layout_kind");
        changed = true;
    }
    set_if_changed("is_default", input.is_default);
    set_if_changed("ai_description", text(trim_unicode_copy(input.ai_description)));
    set_if_changed("recommended_subtitle_position", text(parse_layout_position(&recommended, "top")));
    set_if_changed("fallback_subtitle_position", text(parse_layout_position(&fallback, "middle")));
    // Three cases: a change not given leaves the key alone, one given without a list removes it,
    // and one given with a list stores the normalized list.
    auto apply_override = [&](std::string_view key, const PositionOverrideChange& change) {
        if (!change.given) return;
        if (!change.list) {
            const json::Value* shown = current ? current->if_contains(key) : nullptr;
            // With nothing to remove, nothing is marked. Otherwise the key is marked although it
            // no longer has a value in the file, so the list still records that the user removed
            // it.
            if (config.contains(key) || (shown != nullptr && !shown->is_null())) {
                config.erase(key);
                edited.emplace(key);
                changed = true;
            }
            return;
        }
        json::Array values;
        for (const auto& s : *change.list) values.emplace_back(s);
        set_if_changed(key, json::Value(json::text_array(normalize_position_list(values))));
    };
    apply_override("aroll_occupied_positions_override", input.aroll_occupied_positions_override);
    apply_override("layout_text_occupied_positions_override", input.layout_text_occupied_positions_override);
    // Nothing differs from what the template shows: the file stays as it is.
    if (!changed) return {};
    return write_user_layout_config(file, std::move(config), edited);
}

// Writes whenever a switch is given, without comparing it with the value shown. The folder is
// looked up first, so an unknown id fails even when neither switch is given.
Status write_layout_switches(const fs::path& layout_dir, const LayoutSwitchChange& change) {
    const auto folder = find_layout_template_dir(layout_dir, change.layout_id);
    if (!folder) return fail("没有找到布局模板：" + change.layout_id);
    if (!change.enabled && !change.ai_auto_use) return {};
    const fs::path file = *folder / "layout.json";
    auto existing = read_json_file_bom_tolerant(file);
    json::Object config = existing && existing->is_object() ? std::move(existing->as_object()) : json::Object();
    const std::vector<std::string> earlier = user_edited_layout_keys(config, *folder);
    std::set<std::string> edited(earlier.begin(), earlier.end());
    // The user clicked the switch: its value is theirs from now on, even
    // where it happens to equal the package's.
    if (change.enabled) {
        config["enabled"] = *change.enabled;
        edited.emplace("enabled");
    }
    if (change.ai_auto_use) {
        config["ai_auto_use"] = *change.ai_auto_use;
        edited.emplace("ai_auto_use");
    }
    return write_user_layout_config(file, std::move(config), edited);
}

// An id of only white space is refused before the lock is taken. A failed write returns its error
// without a rescan; after a good one scan_locked is called directly, since the lock is already
// held.
Result<LayoutTemplateRefresh> save_layout_template_switches(const LayoutSwitchChange& change) {
    LayoutSwitchChange trimmed = change;
    trimmed.layout_id = trim_unicode_copy(change.layout_id);
    if (trimmed.layout_id.empty()) return fail("布局模板 ID 不能为空。");
    const auto lock = TRY(lock_layout_library());
    TRY(write_layout_switches(layout_templates_dir(), trimmed));
    return scan_locked(false);
}

// Only the trimmed id is passed on for the lookup; the write does not read input.layout_id, which
// may still have spaces around it.
Result<LayoutTemplateRefresh> save_layout_template_metadata(const LayoutMetadataInput& input) {
    const std::string id = trim_unicode_copy(input.layout_id);
    if (id.empty()) return fail("布局模板 ID 不能为空。");
    const auto lock = TRY(lock_layout_library());
    TRY(write_layout_config(layout_templates_dir(), id, input));
    return scan_locked(false);
}

}  // namespace tarvo::layout_cover
