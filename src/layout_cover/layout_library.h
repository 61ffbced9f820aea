#pragma once
// The layout template library: the scan that turns its folder into records
// and writes the two index files, the answer of the agent's route, and the
// metadata save.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/json.h"
#include "app/result.h"
#include "app/store_lock.h"

namespace tarvo::layout_cover {

// Two-space indented JSON and one line feed, written through a temporary file
// and a rename so a concurrent reader never sees half a file; the parent
// folder is created first.
Status write_layout_json_file(const std::filesystem::path& path, const json::Value& value);

struct LayoutTemplateRefresh {
    std::string layout_dir;
    std::string index_file;
    std::string agent_index_file;
    std::vector<json::Object> templates;  // records, members in declared order
    std::vector<std::string> warnings;
};

// The IPC reply: members in declared order, records in theirs.
json::Object refresh_to_reply(const LayoutTemplateRefresh& refresh);

// The reduced entry the agent index holds, or nothing for a record that is not
// both enabled and allowed for automatic AI use.
std::optional<json::Object> layout_agent_index_entry(const json::Object& record);

// The library's one lock, held by every thread and every process on this
// data root: scans, metadata saves and the package's publication take turns.
// Not reentrant.
Result<StoreLock> lock_layout_library();

// Scans the layout folder (created when missing) and rewrites both index
// files. Scans take turns (the library's one lock); a failed index write is a
// warning.
Result<LayoutTemplateRefresh> scan_layout_templates(bool write_back);

// Removes what writes of processes that died left beside the two index files
// and beside each template's layout.json.
void recover_layout_library_leftovers();

// GET "/ai-editing/workbench/api/layout-templates": 200 with {"ok": true, ...}
// or 500 with {"ok": false, "error": "layout_templates_failed", "message"}.
std::pair<int, json::Value> serve_layout_templates_api();

// What a save does to one occupied-position override: nothing when the caller
// did not send the key (a toggle on the screen), clear it when it sent null,
// store the list otherwise.
struct PositionOverrideChange {
    bool given = false;
    std::optional<std::vector<std::string>> list;

    static PositionOverrideChange keep() { return {}; }
    static PositionOverrideChange clear() { return {true, std::nullopt}; }
    static PositionOverrideChange set(std::vector<std::string> values) { return {true, std::move(values)}; }
};

// The metadata the layout screen saves for one template.
struct LayoutMetadataInput {
    std::string layout_id;
    std::string name;
    std::string template_mode;
    std::string standard_subtitle_mode;
    std::string scene_type;
    std::string orientation;
    std::string layout_kind;  // accepted, not used: the kind follows slot_count
    std::uint64_t slot_count = 0;
    bool is_default = false;
    bool ai_auto_use = false;
    std::string ai_usage_priority;
    std::string material_fit_note;
    std::string material_orientation_requirement;
    std::string ai_description;
    std::string recommended_subtitle_position;
    std::string fallback_subtitle_position;
    PositionOverrideChange aroll_occupied_positions_override;
    PositionOverrideChange layout_text_occupied_positions_override;
    bool enabled = true;
};

// The first folder of `layout_dir` named `id`, or so named with '-' read as
// '_', or whose layout.json says "layout_id" `id` once trimmed.
std::optional<std::filesystem::path> find_layout_template_dir(const std::filesystem::path& layout_dir,
                                                              const std::string& id);

// Writes into the template's layout.json only the values that differ from
// what the template shows now (the package's or the user's earlier choice),
// adds their keys to the user's marker and keeps every other key: a later
// package update takes the rest from the package.
Status write_layout_config(const std::filesystem::path& layout_dir, const std::string& id,
                           const LayoutMetadataInput& input);

// Saves, then scans the library (no other template's layout.json is
// rewritten) and answers the scan.
Result<LayoutTemplateRefresh> save_layout_template_metadata(const LayoutMetadataInput& input);

// What one of the screen's switches changes: only the keys given, and only
// they become the user's choice. The page's copy of the other values may be
// older than the installed package, so it sends none of them.
struct LayoutSwitchChange {
    std::string layout_id;
    std::optional<bool> enabled;
    std::optional<bool> ai_auto_use;
};

// Sets the given switches in the template's layout.json and adds their keys
// to the user's marker; every other key stays.
Status write_layout_switches(const std::filesystem::path& layout_dir, const LayoutSwitchChange& change);

// Saves the switches, then scans the library and answers the scan.
Result<LayoutTemplateRefresh> save_layout_template_switches(const LayoutSwitchChange& change);

}  // namespace tarvo::layout_cover
