/*
 * Stores the preset index and derives a smaller one from it. A save turns the index into text,
 * takes the store lock, moves an unparsable file out of the way, writes the index, then builds and
 * writes the light form from the same value in memory. The light form is not read back here, as
 * the index alone is enough to rebuild it. Loading takes no lock and falls back to an empty
 * object.
 */
#include "presets/ai_preset_index.h"

#include <array>
#include <cstdio>
#include <set>
#include <system_error>
#include <utility>

#include "app/fs.h"
#include "app/paths.h"
#include "app/store_lock.h"
#include "app/store_notices.h"
#include "presets/preset_paths.h"

namespace tarvo::presets {

namespace {

// The members a light entry copies, with the value a record without it gets.
json::Value light_default(std::string_view key) {
    if (key == "slot_max_chars" || key == "tags") return json::Array{};
    if (key == "ai_editing_ready") return false;
    if (key == "category_ids") return json::Array{"default"};
    if (key == "subtitle_position" || key == "subtitle_style_type") return "unspecified";
    return nullptr;
}

// These 14 keys and `preset_id`, which the builder copies itself, make up an entry's fifteen
// members. A key added here without a case in light_default becomes null for records that lack it.
constexpr std::array<std::string_view, 14> kLightMembers{
    "name",     "preset_path", "cover_path", "preview_path",     "style_level",       "slot_count",
    "slot_max_chars", "duration_ms", "orientation", "tags", "ai_editing_ready", "category_ids",
    "subtitle_position", "subtitle_style_type"};

// Both index files are pretty JSON with sorted keys and a final line feed.
Result<std::string> serialize_index(const json::Value& value) {
    // Turns a throw from the writer into an error result, so the save can report it under its own
    // step.
    try {
        return json::write_pretty(value) + "\n";
    } catch (const std::exception& e) {
        return fail(std::string(e.what()));
    }
}

// An index.json that exists but no longer parses is the user's only copy of
// their preset list: it goes aside instead of being overwritten.
void set_aside_unreadable(const std::filesystem::path& path) {
    std::error_code ec;
    if (!exists_no_follow(path)) return;
    // Only a regular file that parses stays in place; a directory under this name counts as
    // unreadable too.
    if (std::filesystem::is_regular_file(path, ec) && read_json_file(path)) return;
    if (const auto aside = set_aside_broken(path); !aside) {
        std::fprintf(stderr, "AI 重点预设索引无法读取，也无法移开：%s（%s）\n", path.string().c_str(), aside.error().c_str());
    } else {
        tell_store_notice(path, "AI 重点预设索引无法读取，已另存为 " + display_path(*aside) +
                                    "，原有内容未被覆盖；其中的预设暂不显示，可从该文件找回。");
    }
}

}  // namespace

std::filesystem::path ai_preset_index_path() { return ai_preset_dir() / "index.json"; }

std::filesystem::path ai_preset_light_index_path() { return ai_preset_dir() / "ai-preset-index.json"; }

json::Value load_local_ai_preset_index() {
    if (auto value = read_json_file(ai_preset_index_path())) return std::move(*value);
    return json::Object{};
}

Status save_local_ai_preset_index(const json::Value& index) {
    const auto folder = ai_preset_dir();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail("创建 AI 重点预设目录失败：" + os_error_text(ec));

    // Made into text before the lock is taken and before either file is touched, so a failure here
    // leaves the stored pair as it was.
    auto index_text = serialize_index(index);
    if (!index_text) return fail("生成 AI 重点预设索引失败：" + index_text.error());
    // Both files are one save: under the index's lock, so a second client
    // saving at the same moment never leaves its light index beside our index.
    auto lock = StoreLock::acquire(ai_preset_index_path());
    if (!lock) return fail("创建 AI 重点预设目录失败：" + lock.error());
    set_aside_unreadable(ai_preset_index_path());
    if (auto written = write_file_atomic(ai_preset_index_path(), *index_text); !written) {
        return fail("写入 AI 重点预设索引失败：" + written.error());
    }

    // From here on a failure returns an error with the new index already in place; nothing is
    // rolled back.
    auto light_text = serialize_index(build_ai_preset_light_index(index));
    if (!light_text) return fail("生成 AI 字幕预设轻量索引失败：" + light_text.error());
    if (auto written = write_file_atomic(ai_preset_light_index_path(), *light_text); !written) {
        return fail("写入 AI 字幕预设轻量索引失败：" + written.error());
    }

    // `ec` is not looked at: both files are written by now, so the save succeeds whether or not
    // there was an old file to remove.
    std::filesystem::remove(folder / "subtitle-preset-index.json", ec);
    return {};
}

// Gathers the switched-on ids first, then walks the records in their stored order. Enabled ids
// ["a","a",7,"c"] become ["a","c"]; c stays listed even when no record has it, while two records
// with id a give two entries. An index that is not an object gives both lists empty.
json::Object build_ai_preset_light_index(const json::Value& index) {
    std::set<std::string> enabled;
    const auto* object = index.if_object();
    if (object != nullptr) {
        if (const auto* ids = object->if_contains("enabled_preset_ids"); ids && ids->is_array()) {
            for (const auto& id : ids->as_array()) {
                if (id.is_string()) enabled.emplace(id.as_string());
            }
        }
    }
    json::Array presets;
    if (object != nullptr && !enabled.empty()) {
        if (const auto* records = object->if_contains("presets"); records && records->is_array()) {
            for (const auto& record : records->as_array()) {
                const auto* r = record.if_object();
                if (r == nullptr) continue;
                const auto* id = r->if_contains("preset_id");
                if (id == nullptr || !id->is_string() || !enabled.contains(std::string(id->as_string()))) continue;
                json::Object entry;
                entry["preset_id"] = *id;
                for (const auto key : kLightMembers) {
                    const auto* member = r->if_contains(key);
                    // The default stands in only for an absent key; a member stored as null is
                    // copied as null.
                    entry[key] = member != nullptr ? *member : light_default(key);
                }
                presets.emplace_back(std::move(entry));
            }
        }
    }
    json::Array ids;
    for (const auto& id : enabled) ids.emplace_back(id);
    json::Object light;
    light["schema_version"] = 2;
    light["kind"] = "ai_preset_index";
    light["enabled_preset_ids"] = std::move(ids);
    light["presets"] = std::move(presets);
    return light;
}

}  // namespace tarvo::presets
