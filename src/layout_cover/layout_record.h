#pragma once
// One layout template folder as a record: the enumerations of its metadata
// with their Chinese aliases, the slots and occupied picture bands found in
// its draft, and the normalised layout.json written back on a rebuild.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"

namespace tarvo::layout_cover {

// Enumeration parsers: a string value is trimmed and matched byte for byte
// against the canonical texts and the aliases; anything else (no value, another
// JSON type, an unknown text) gives the default. Every result is canonical.
std::string parse_layout_position(const json::Value* value, std::string_view fallback);
std::string parse_scene_type(const json::Value* value, std::string_view fallback);
std::string parse_layout_orientation(const json::Value* value);
std::string parse_template_mode(const json::Value* value);
std::string parse_standard_subtitle_mode(const json::Value* value);
std::string parse_ai_usage_priority(const json::Value* value);
std::string parse_material_orientation_requirement(const json::Value* value);

// "no_broll", "single_broll" or "multi_broll".
std::string layout_kind_for_slot_count(std::uint64_t count);

// 0 top, 1 middle, 2 bottom, 3 anything else.
int position_rank(std::string_view position);

// Every element parsed as a position; "unspecified" and what does not parse
// are dropped, the order kept.
std::vector<std::string> parse_position_list(const json::Array& values);
// parse_position_list, sorted top-middle-bottom, each at most once.
std::vector<std::string> normalize_position_list(const json::Array& values);
// The normalised override when it is an array, else the detected list.
std::vector<std::string> effective_occupied_positions(const json::Value* override_value,
                                                      const std::vector<std::string>& detected);

// The first "<folder_name>.<ext>" of `template_dir` that exists (links
// followed, files and folders alike), trying the extensions in order.
std::optional<std::filesystem::path> find_template_media_file(const std::filesystem::path& template_dir,
                                                              std::string_view folder_name,
                                                              const std::vector<std::string_view>& extensions);

// UTF-8 text with any number of leading byte-order marks skipped, parsed as one
// JSON document; nothing when unreadable, not UTF-8 or not JSON.
std::optional<json::Value> read_json_file_bom_tolerant(const std::filesystem::path& path);

// The member of layout.json that lists the keys the user set through the
// metadata save. A package update keeps exactly those (with their values, or
// their absence for a cleared override) and takes everything else from the
// new package.
inline constexpr std::string_view kUserEditedKeysMember = "user_edited_keys";

// The keys the user set, from the marker when the file has one. A file
// without the marker that an earlier version rewrote in full was edited only
// through the screen's toggles, so its toggles and overrides count as the
// user's; such a file names its own folder, `folder`, in "template_dir". A
// file that names another folder there came so from the package (made on the
// maker's machine) and holds no choice of the user's. Sorted, each once.
std::vector<std::string> user_edited_layout_keys(const json::Object& config, const std::filesystem::path& folder);

// One place a draft's materials mark for footage. Members in this order.
struct LayoutTemplateSlot {
    std::string slot_id;
    std::string material_id;
    std::string material_name;
    std::string material_type;
    std::string draft_path;
    std::string material_path;
};
json::Object slot_to_json(const LayoutTemplateSlot& slot);

// Walks `value` (whose path text is `path`) depth first, object keys in byte
// order, and appends every marked object with a string "id" to its list; the
// numbering continues from the lists' lengths.
void detect_layout_slots(const json::Value& value, const std::string& path, std::vector<LayoutTemplateSlot>& aroll,
                         std::vector<LayoutTemplateSlot>& broll);
// The "id" of every object element of every "texts" array.
void collect_text_material_ids(const json::Value& value, std::set<std::string>& ids);
// The bands that segments whose "material_id" is in `ids` occupy, in the order
// first found. In A-roll mode a clip that fills the picture occupies nothing.
void detect_occupied_positions(const json::Value& value, const std::set<std::string>& ids, bool aroll_mode,
                               std::vector<std::string>& positions);

// The record of one template folder, members in their declared order (the
// IPC reply keeps that order; the index files sort keys). Nothing when the
// folder has no draft, or a warning and nothing when the draft does not parse.
// With write_back the normalised layout.json is rewritten; a failed write is
// one more warning.
std::optional<json::Object> build_layout_template_record(const std::filesystem::path& template_dir,
                                                         std::vector<std::string>& warnings, bool write_back);

}  // namespace tarvo::layout_cover
