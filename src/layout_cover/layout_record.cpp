/*
 * Turns one layout template folder into a flat JSON record of its settings, slots and screen
 * positions. The builder loads the draft, an optional layout.json and an optional companion file
 * named after the folder, then walks the draft tree to find marked materials and where they are
 * placed. Slot detection has to run before the A-roll position walk, because the material ids it
 * gathers are what that walk looks for. Settings from layout.json come first, and several text
 * fields fall back to the companion or to a default. On request the resolved values are written
 * back into layout.json, together with a list of the keys the user chose, so that a later read can
 * tell choices from filled-in defaults.
 */
#include "layout_cover/layout_record.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <utility>

#include "app/clock.h"
#include "app/fs.h"
#include "app/json_members.h"
#include "app/path_text.h"
#include "app/paths.h"
#include "app/text.h"
#include "layout_cover/layout_library.h"

namespace tarvo::layout_cover {

using json::member;

namespace fs = std::filesystem;

namespace {

// One accepted spelling and the value it stands for. Both are views, so they must refer to text
// that outlives the parse call; here they are all string literals.
struct Alias {
    std::string_view text;
    std::string_view canonical;
};

// Maps free text to a fixed value: exact canonical names first, then aliases, else the fallback.
// Comparison is by exact bytes after trimming, so "上方" gives "top" for a position, while "Top"
// gives the fallback. The fallback is returned as passed and is not checked against the list.
std::string parse_enum(const json::Value* value, std::string_view fallback, std::initializer_list<std::string_view> canon,
                       std::initializer_list<Alias> aliases) {
    std::string_view input = fallback;
    // A missing value or one of another type leaves the fallback as the input, so a number in a
    // text setting behaves like an absent setting.
    if (value != nullptr && value->is_string()) input = std::string_view(value->as_string());
    const std::string_view trimmed = trim_unicode(input);
    if (trimmed.empty()) return std::string(fallback);
    for (const auto c : canon) {
        if (trimmed == c) return std::string(c);
    }
    for (const auto& a : aliases) {
        if (trimmed == a.text) return std::string(a.canonical);
    }
    return std::string(fallback);
}

// A string member's text; nothing for another type or a missing member.
std::optional<bool> bool_member(const json::Object& object, std::string_view key) {
    const auto* v = object.if_contains(key);
    // Text such as "true" or a number such as 1 is not converted; the caller then applies its own
    // default through value_or.
    if (v == nullptr || !v->is_bool()) return std::nullopt;
    return v->as_bool();
}

// The parser keeps integers and fractions as separate types, so a scale written as 1 and one
// written as 1.0 both have to be accepted here.
std::optional<double> number_at(const json::Value* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_int64()) return static_cast<double>(value->as_int64());
    if (value->is_uint64()) return static_cast<double>(value->as_uint64());
    if (value->is_double()) return value->as_double();
    return std::nullopt;
}

// Passes null through, so lookups can be nested without checks between them: with no clip at all,
// asking for "scale" and then "x" simply ends in null.
const json::Value* child(const json::Value* value, std::string_view key) {
    if (value == nullptr || !value->is_object()) return nullptr;
    return value->as_object().if_contains(key);
}

// Object keys in ascending byte order: the walk order decides slot numbers.
std::vector<std::pair<std::string_view, const json::Value*>> sorted_members(const json::Object& object) {
    // The pairs refer into the object rather than copying it, so they hold only while the object
    // lives and is not modified.
    std::vector<std::pair<std::string_view, const json::Value*>> members;
    members.reserve(object.size());
    for (const auto& kv : object) members.emplace_back(std::string_view(kv.key()), &kv.value());
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return members;
}

// Changes a to z and nothing else, without regard to locale. The bytes of multi-byte UTF-8
// characters lie outside that range, so names in other scripts come through intact.
std::string upper_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// Pads to at least three digits: 7 becomes "007", while 1000 stays "1000" and is not cut.
std::string slot_number(std::size_t n) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%03zu", n);
    return buffer;
}

// Cuts a material's path back to the draft that holds it. "root.materials.videos.0" gives "root",
// and "root.x.0.materials.images.2" gives "root.x.0". The cut is at the first occurrence of the
// marker, with videos tried before images; a path with neither counts as belonging to the root
// draft.
std::string draft_path_of(const std::string& path) {
    for (const std::string_view marker : {".materials.videos.", ".materials.images."}) {
        if (const auto at = path.find(marker); at != std::string::npos) return path.substr(0, at);
    }
    return "root";
}

// An absent file becomes an explicit null, so the key is present in the record either way.
json::Value path_or_null(const std::optional<fs::path>& path) {
    return path ? json::Value(to_backslash_path_string(*path)) : json::Value(nullptr);
}

// Lives at namespace scope so that a reference to it can be returned without dangling.
const json::Object kEmptyObject;

// Lets missing, unparsable and non-object documents be read like an empty one. The result refers
// into the argument, so the optional has to be a named variable that outlives it, not a temporary.
const json::Object& as_object_or_empty(const std::optional<json::Value>& value) {
    return value && value->is_object() ? value->as_object() : kEmptyObject;
}

}  // namespace

// "unspecified" is itself an accepted value, so a file can state it outright and it will not be
// replaced by the fallback.
std::string parse_layout_position(const json::Value* value, std::string_view fallback) {
    return parse_enum(value, fallback, {"top", "middle", "bottom", "unspecified"},
                      {{"上方", "top"}, {"中间", "middle"}, {"下方", "bottom"}});
}

std::string parse_scene_type(const json::Value* value, std::string_view fallback) {
    return parse_enum(value, fallback, {"with_aroll", "broll_only"},
                      {{"有 A-roll", "with_aroll"},
                       {"有A-roll", "with_aroll"},
                       {"有口播人物", "with_aroll"},
                       {"无 A-roll", "broll_only"},
                       {"无A-roll", "broll_only"},
                       {"纯素材", "broll_only"},
                       {"无口播人物", "broll_only"}});
}

std::string parse_layout_orientation(const json::Value* value) {
    return parse_enum(value, "portrait", {"portrait", "landscape", "any"},
                      {{"竖屏", "portrait"}, {"横屏", "landscape"}, {"通用", "any"}});
}

// The combined spelling is listed with both the ASCII and the full-width plus sign, because
// aliases are matched byte for byte.
std::string parse_template_mode(const json::Value* value) {
    return parse_enum(value, "visual_only", {"visual_only", "visual_with_text"},
                      {{"仅画面", "visual_only"},
                       {"不带字幕", "visual_only"},
                       {"自带字幕", "visual_with_text"},
                       {"画面+字幕", "visual_with_text"},
                       {"画面＋字幕", "visual_with_text"}});
}

std::string parse_standard_subtitle_mode(const json::Value* value) {
    return parse_enum(value, "hide", {"keep", "hide"},
                      {{"保留", "keep"},
                       {"保留普通字幕", "keep"},
                       {"隐藏", "hide"},
                       {"隐藏普通字幕", "hide"},
                       {"替代普通字幕", "hide"}});
}

std::string parse_ai_usage_priority(const json::Value* value) {
    return parse_enum(value, "occasional", {"common", "occasional", "rare"},
                      {{"常用", "common"}, {"偶尔用", "occasional"}, {"少用", "rare"}});
}

std::string parse_material_orientation_requirement(const json::Value* value) {
    return parse_enum(value, "any",
                      {"any", "require_portrait", "require_landscape", "require_square", "prefer_portrait",
                       "prefer_landscape"},
                      {{"不限制", "any"},
                       {"必须竖屏", "require_portrait"},
                       {"强制竖屏", "require_portrait"},
                       {"必须横屏", "require_landscape"},
                       {"强制横屏", "require_landscape"},
                       {"必须方图", "require_square"},
                       {"强制方图", "require_square"},
                       {"必须方形", "require_square"},
                       {"建议竖屏", "prefer_portrait"},
                       {"建议横屏", "prefer_landscape"}});
}

std::string layout_kind_for_slot_count(std::uint64_t count) {
    if (count == 0) return "no_broll";
    if (count == 1) return "single_broll";
    return "multi_broll";
}

// Order from top to bottom of the screen, used as a sort key; other text ranks last.
int position_rank(std::string_view position) {
    if (position == "top") return 0;
    if (position == "middle") return 1;
    if (position == "bottom") return 2;
    return 3;
}

std::vector<std::string> parse_position_list(const json::Array& values) {
    std::vector<std::string> out;
    for (const auto& v : values) {
        // Using "unspecified" as the fallback makes unknown text and an explicit "unspecified"
        // look the same, so one test drops both.
        auto position = parse_layout_position(&v, "unspecified");
        if (position != "unspecified") out.push_back(std::move(position));
    }
    return out;
}

// Gives one fixed form to a list typed in any order: ["下方", "top", "bottom"] becomes ["top",
// "bottom"].
std::vector<std::string> normalize_position_list(const json::Array& values) {
    auto list = parse_position_list(values);
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return position_rank(a) < position_rank(b); });
    // std::unique removes neighbouring duplicates only, so the sort above has to come first.
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

// An override replaces the detected list as a whole, with no merging. An empty array is still an
// override and means that nothing is occupied; null or another type leaves detection in force.
std::vector<std::string> effective_occupied_positions(const json::Value* override_value,
                                                      const std::vector<std::string>& detected) {
    if (override_value != nullptr && override_value->is_array()) return normalize_position_list(override_value->as_array());
    return detected;
}

// The order of the extensions is the order of preference: if both a jpeg and a png exist, the one
// listed first is returned.
std::optional<fs::path> find_template_media_file(const fs::path& template_dir, std::string_view folder_name,
                                                 const std::vector<std::string_view>& extensions) {
    for (const auto ext : extensions) {
        fs::path candidate = template_dir / (std::string(folder_name) + "." + std::string(ext));
        if (exists_at(candidate)) return candidate;
    }
    return std::nullopt;
}

// An unreadable file, invalid UTF-8 and a parse error all give the same empty result, so the
// caller decides whether that deserves a warning.
std::optional<json::Value> read_json_file_bom_tolerant(const fs::path& path) {
    auto text = read_file(path);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    std::string_view rest = *text;
    // The UTF-8 byte order mark. The loop strips repeated marks too, so the parser starts at the
    // real text.
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
    auto parsed = json::parse(rest);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

json::Object slot_to_json(const LayoutTemplateSlot& slot) {
    json::Object o;
    o["slot_id"] = slot.slot_id;
    o["material_id"] = slot.material_id;
    o["material_name"] = slot.material_name;
    o["material_type"] = slot.material_type;
    o["draft_path"] = slot.draft_path;
    o["material_path"] = slot.material_path;
    return o;
}

// Walks the whole tree and appends each marked material to one of two lists. The path grows by a
// dot and a key or array index per level, for example "root.materials.videos.0", and is stored in
// the slot as the way back to the material. The lists are appended to, so they should start empty
// for numbering to begin at 001.
void detect_layout_slots(const json::Value& value, const std::string& path, std::vector<LayoutTemplateSlot>& aroll,
                         std::vector<LayoutTemplateSlot>& broll) {
    if (value.is_array()) {
        const auto& array = value.as_array();
        for (std::size_t i = 0; i < array.size(); ++i) {
            detect_layout_slots(array[i], path + "." + std::to_string(i), aroll, broll);
        }
        return;
    }
    if (!value.is_object()) return;
    const auto& object = value.as_object();
    std::string marker;
    // The marker may sit in any of these fields, including a file path. The space between them
    // keeps a marker from forming across the end of one field and the start of the next.
    for (const std::string_view key : {"material_name", "name", "path", "media_path"}) {
        if (auto text = json::string_member(object, key)) {
            if (!marker.empty()) marker += ' ';
            marker += *text;
        }
    }
    marker = upper_ascii(std::move(marker));
    std::vector<LayoutTemplateSlot>* list = nullptr;
    std::string_view prefix;
    // A-roll is tested first, so an object carrying both markers becomes an A-roll slot and is not
    // listed twice.
    if (marker.find("TARVO_AROLL") != std::string::npos) {
        list = &aroll;
        prefix = "aroll_";
    } else if (marker.find("TARVO_BROLL") != std::string::npos) {
        list = &broll;
        prefix = "broll_";
    }
    if (list != nullptr) {
        // A marked object without a text id makes no slot and uses up no number, since positions
        // could not be linked to it later.
        if (auto id = json::string_member(object, "id")) {
            LayoutTemplateSlot slot;
            // Numbers run separately per list: with two A-roll slots found, the next A-roll is
            // "aroll_003" while the first B-roll is still "broll_001".
            slot.slot_id = std::string(prefix) + slot_number(list->size() + 1);
            slot.material_id = std::string(*id);
            const json::Value* name = member(object, "material_name");
            if (name == nullptr) name = member(object, "name");
            if (name != nullptr && name->is_string()) slot.material_name = std::string(name->as_string());
            slot.material_type = std::string(json::string_member(object, "type").value_or(""));
            slot.draft_path = draft_path_of(path);
            slot.material_path = path;
            list->push_back(std::move(slot));
        }
    }
    // The walk goes on below a matched object too. Parents are handled before their children, so
    // an outer match takes the lower number.
    for (const auto& [key, child_value] : sorted_members(object)) {
        detect_layout_slots(*child_value, path + "." + std::string(key), aroll, broll);
    }
}

// Gathers ids from "texts" arrays at every depth, so texts in nested drafts are included. The set
// absorbs ids that occur more than once.
void collect_text_material_ids(const json::Value& value, std::set<std::string>& ids) {
    if (value.is_array()) {
        for (const auto& element : value.as_array()) collect_text_material_ids(element, ids);
        return;
    }
    if (!value.is_object()) return;
    const auto& object = value.as_object();
    if (const auto* texts = object.if_contains("texts"); texts != nullptr && texts->is_array()) {
        for (const auto& element : texts->as_array()) {
            if (!element.is_object()) continue;
            if (auto id = json::string_member(element.as_object(), "id")) ids.emplace(*id);
        }
    }
    for (const auto& [key, child_value] : sorted_members(object)) collect_text_material_ids(*child_value, ids);
}

// Finds objects whose "material_id" is in the given set and turns their vertical offset into top,
// middle or bottom. Results are added in the order first met, not in screen order.
void detect_occupied_positions(const json::Value& value, const std::set<std::string>& ids, bool aroll_mode,
                               std::vector<std::string>& positions) {
    if (value.is_array()) {
        for (const auto& element : value.as_array()) detect_occupied_positions(element, ids, aroll_mode, positions);
        return;
    }
    if (!value.is_object()) return;
    const auto& object = value.as_object();
    const std::string material_id(json::string_member(object, "material_id").value_or(""));
    if (!ids.empty() && ids.contains(material_id)) {
        const json::Value* clip = member(object, "clip");
        double scale = 1.0;
        // The smaller of the two absolute scales counts, so mirroring by a negative value does not
        // matter: x -0.5 and y 0.9 give 0.5. With x missing, 1.0 stands in, so y 1.4 alone gives
        // 1.0.
        if (auto x = number_at(child(child(clip, "scale"), "x"))) scale = std::fabs(*x);
        if (auto y = number_at(child(child(clip, "scale"), "y"))) scale = std::min(scale, std::fabs(*y));
        // A-roll at 0.85 or larger is treated as filling the frame and occupies no single
        // position; at 0.5 it counts as placed. Without a scale it is 1.0 and is left out. Text
        // counts at any size.
        if (!aroll_mode || scale < 0.85) {
            std::string position = "middle";
            if (auto offset = number_at(child(child(clip, "transform"), "y"))) {
                // Positive offsets point up. Both limits are inclusive: 0.18 is top, -0.18 is
                // bottom, while 0.17 or a missing offset stays middle.
                if (*offset >= 0.18) position = "top";
                else if (*offset <= -0.18) position = "bottom";
            }
            if (std::find(positions.begin(), positions.end(), position) == positions.end()) {
                positions.push_back(std::move(position));
            }
        }
    }
    for (const auto& [key, child_value] : sorted_members(object)) {
        detect_occupied_positions(*child_value, ids, aroll_mode, positions);
    }
}

namespace {

// Makes two spellings of a folder comparable by text alone: relative paths are made absolute and
// dot segments are folded. Symbolic links are not resolved.
std::filesystem::path comparable_path(const std::filesystem::path& path) {
    std::error_code ec;
    auto absolute = fs::absolute(path, ec);
    if (ec) absolute = path;
    absolute = absolute.lexically_normal();
    // A trailing separator leaves an empty last element, which would make "a/b/" differ from
    // "a/b"; taking the parent removes it.
    if (!absolute.has_filename() && absolute.has_parent_path()) absolute = absolute.parent_path();
    return absolute;
}

// "template_dir" of the file is the folder the file lies in, as this
// client's rebuild writes it.
bool names_own_folder(const json::Object& config, const fs::path& folder) {
    const auto stored = json::string_member(config, "template_dir");
    if (!stored || stored->empty()) return false;
    return comparable_path(fs::path(std::string(*stored))) == comparable_path(folder);
}

// The record's slots, A-roll and B-roll apart.
json::Object slots_to_json(const std::vector<LayoutTemplateSlot>& aroll, const std::vector<LayoutTemplateSlot>& broll) {
    json::Array a;
    json::Array b;
    for (const auto& s : aroll) a.emplace_back(slot_to_json(s));
    for (const auto& s : broll) b.emplace_back(slot_to_json(s));
    json::Object slots;
    slots["aroll"] = std::move(a);
    slots["broll"] = std::move(b);
    return slots;
}

// Rewrites layout.json in its normalised form: every value of the record
// pinned, the user's overrides and the marker of their own keys kept. A
// write that fails is a warning; the record stands.
void write_back_layout_config(const json::Object& record, const json::Object& config, const fs::path& template_dir,
                              const fs::path& draft_file,
                              const std::optional<std::vector<std::string>>& aroll_override_list,
                              const std::optional<std::vector<std::string>>& text_override_list,
                              std::vector<std::string>& warnings) {
    // Starts from an empty object, so keys of the old file that are not set below drop out, such
    // as "description" and "ai_editing_ready". Their values have already been considered for the
    // record.
    json::Object normalized;
    normalized["schema_version"] = 2;
    // The record is const here and at() cannot add a key, so each name in this list must be one
    // that the builder sets before calling.
    for (const std::string_view key :
         {"layout_id", "name", "enabled", "ai_auto_use", "ai_usage_priority", "material_fit_note",
          "material_orientation_requirement", "template_mode", "standard_subtitle_mode", "scene_type",
          "orientation", "layout_kind", "slot_count", "is_default", "ai_description",
          "recommended_subtitle_position", "fallback_subtitle_position", "detected_aroll_occupied_positions",
          "detected_layout_text_occupied_positions", "aroll_occupied_positions", "layout_text_occupied_positions",
          "cover_path", "preview_path", "template_dir", "slots", "updated_at"}) {
        normalized[key] = record.at(key);
    }
    if (aroll_override_list) normalized["aroll_occupied_positions_override"] = json::text_array(*aroll_override_list);
    if (text_override_list) normalized["layout_text_occupied_positions_override"] = json::text_array(*text_override_list);
    normalized["draft_content_file"] = to_backslash_path_string(draft_file);
    // The rewrite pins every value; the marker still tells a package
    // update which of them the user chose.
    normalized[kUserEditedKeysMember] = json::text_array(user_edited_layout_keys(config, template_dir));
    if (auto written = write_layout_json_file(template_dir / "layout.json", json::Value(std::move(normalized)));
        !written) {
        warnings.push_back(written.error());
    }
}

}  // namespace

// Tells which keys of a layout.json the user chose. A marker array is taken at its word, even when
// empty. Without one, a file that names its own folder is taken as locally written, and the four
// keys below count if present. This needs the config as it was read: a rewritten one always holds
// "enabled" and "ai_auto_use", so defaults would pass for choices. Keys come back sorted and
// without duplicates.
std::vector<std::string> user_edited_layout_keys(const json::Object& config, const fs::path& folder) {
    std::set<std::string> keys;
    if (const auto* marker = config.if_contains(kUserEditedKeysMember); marker != nullptr && marker->is_array()) {
        for (const auto& key : marker->as_array()) {
            if (key.is_string()) keys.emplace(key.as_string());
        }
    } else if (names_own_folder(config, folder)) {
        for (const std::string_view key : {"enabled", "ai_auto_use", "aroll_occupied_positions_override",
                                           "layout_text_occupied_positions_override"}) {
            if (config.contains(key)) keys.emplace(key);
        }
    }
    return {keys.begin(), keys.end()};
}

// Returns nothing when the folder has no usable name or no draft, silently, and when the draft
// cannot be parsed, with a warning. The other two documents are optional, and their absence or
// failure to parse adds no warning. A failed write-back still returns the record.
std::optional<json::Object> build_layout_template_record(const fs::path& template_dir,
                                                         std::vector<std::string>& warnings, bool write_back) {
    // A path ending in a separator has an empty filename, so the name is then taken from the
    // parent path: "layouts/two-up/" still gives "two-up".
    const fs::path leaf = template_dir.filename().empty() ? template_dir.parent_path().filename() : template_dir.filename();
    if (leaf.empty() || leaf == "." || leaf == "..") return std::nullopt;
    const std::string folder_name = path_text(leaf);
    const fs::path draft_file = template_dir / "preset_draft" / "draft_content.json";
    if (!exists_at(draft_file)) return std::nullopt;
    const auto companion_doc = read_json_file_bom_tolerant(template_dir / (folder_name + ".json"));
    const auto config_doc = read_json_file_bom_tolerant(template_dir / "layout.json");
    // These references point into the two optionals above, which therefore have to stay alive and
    // unchanged until the record is finished.
    const json::Object& companion = as_object_or_empty(companion_doc);
    const json::Object& config = as_object_or_empty(config_doc);

    const auto draft = read_json_file_bom_tolerant(draft_file);
    if (!draft) {
        warnings.push_back("布局模板 draft_content.json 解析失败：" + to_backslash_path_string(draft_file));
        return std::nullopt;
    }
    std::vector<LayoutTemplateSlot> aroll;
    std::vector<LayoutTemplateSlot> broll;
    detect_layout_slots(*draft, "root", aroll, broll);
    std::set<std::string> aroll_ids;
    // Links the two walks: the ids of the A-roll slots are the ones looked up as "material_id"
    // when positions are detected.
    for (const auto& slot : aroll) aroll_ids.insert(slot.material_id);
    std::set<std::string> text_ids;
    collect_text_material_ids(*draft, text_ids);
    std::vector<std::string> detected_aroll;
    std::vector<std::string> detected_text;
    detect_occupied_positions(*draft, aroll_ids, true, detected_aroll);
    detect_occupied_positions(*draft, text_ids, false, detected_text);

    const json::Value* aroll_override = member(config, "aroll_occupied_positions_override");
    const json::Value* text_override = member(config, "layout_text_occupied_positions_override");
    std::optional<std::vector<std::string>> aroll_override_list;
    std::optional<std::vector<std::string>> text_override_list;
    if (aroll_override != nullptr && aroll_override->is_array()) {
        aroll_override_list = normalize_position_list(aroll_override->as_array());
    }
    if (text_override != nullptr && text_override->is_array()) {
        text_override_list = normalize_position_list(text_override->as_array());
    }

    auto non_blank = [](std::optional<std::string_view> s) { return s && !is_blank(*s); };

    std::string layout_id;
    if (auto v = json::string_member(config, "layout_id"); non_blank(v)) {
        layout_id = std::string(*v);
    } else {
        layout_id = folder_name;
        // Applies to an id derived from the folder, so "two-up" becomes "two_up". An id given in
        // layout.json keeps its hyphens.
        std::replace(layout_id.begin(), layout_id.end(), '-', '_');
    }
    std::string name = folder_name;
    if (auto v = json::string_member(config, "name"); non_blank(v)) {
        name = std::string(*v);
    } else if (auto c = json::string_member(companion, "name"); non_blank(c)) {
        name = trim_unicode_copy(*c);
    }
    const bool enabled = bool_member(config, "enabled").value_or(true);
    // The presence of the newer key decides, not its type: a non-boolean "ai_auto_use" gives false
    // and does not fall back to "ai_editing_ready".
    const bool ai_auto_use = config.contains("ai_auto_use") ? bool_member(config, "ai_auto_use").value_or(false)
                                                            : bool_member(config, "ai_editing_ready").value_or(false);
    std::string material_fit_note;
    if (auto v = json::string_member(config, "material_fit_note"); non_blank(v)) {
        material_fit_note = trim_unicode_copy(*v);
    } else if (auto c = json::string_member(companion, "material_fit_note")) {
        material_fit_note = trim_unicode_copy(*c);
    }
    const std::string template_mode = parse_template_mode(member(config, "template_mode"));
    // The stored subtitle choice matters only for templates that bring their own text, where it
    // defaults to "hide". For the rest it is forced to "keep", whatever the file says.
    const std::string standard_subtitle_mode = template_mode == "visual_with_text"
                                                   ? parse_standard_subtitle_mode(member(config, "standard_subtitle_mode"))
                                                   : std::string("keep");
    // The detected slots merely supply the default; a recognised scene type in layout.json wins
    // even if it disagrees with the draft.
    const std::string scene_type = parse_scene_type(member(config, "scene_type"), aroll.empty() ? "broll_only" : "with_aroll");
    const std::string orientation = parse_layout_orientation(
        config.contains("orientation") ? member(config, "orientation") : member(companion, "orientation"));
    // Capped at 4: six detected B-roll slots give 4 here, while "broll_slot_count" still reports
    // 6. A stored whole number of zero or more replaces the detected count, so after a write-back
    // the stored one decides. Negative or fractional values are ignored.
    std::uint64_t slot_count = std::min<std::uint64_t>(broll.size(), 4);
    if (const auto* v = member(config, "slot_count")) {
        if (v->is_uint64()) slot_count = std::min<std::uint64_t>(v->as_uint64(), 4);
        else if (v->is_int64() && v->as_int64() >= 0) slot_count = std::min<std::uint64_t>(static_cast<std::uint64_t>(v->as_int64()), 4);
    }
    std::string ai_description;
    // The order is layout.json, then the companion, then the older "description" key; blank text
    // in either of the first two passes the search on.
    if (auto v = json::string_member(config, "ai_description"); non_blank(v)) {
        ai_description = trim_unicode_copy(*v);
    } else if (auto c = json::string_member(companion, "ai_description"); non_blank(c)) {
        ai_description = trim_unicode_copy(*c);
    } else if (auto d = json::string_member(config, "description")) {
        ai_description = trim_unicode_copy(*d);
    }
    const auto cover = find_template_media_file(template_dir, folder_name, {"jpeg", "jpg", "png"});
    const auto preview = find_template_media_file(template_dir, folder_name, {"mp4", "mov"});
    const std::string recommended = parse_layout_position(member(config, "recommended_subtitle_position"), "top");
    const std::string fallback = parse_layout_position(member(config, "fallback_subtitle_position"), "middle");
    const auto aroll_positions = effective_occupied_positions(aroll_override, detected_aroll);
    const auto text_positions = effective_occupied_positions(text_override, detected_text);
    // Null means that no override is set and detection applies, whereas an empty list means the
    // override leaves every position free.
    auto optional_list = [](const std::optional<std::vector<std::string>>& list) {
        return list ? json::Value(json::text_array(*list)) : json::Value(nullptr);
    };
    const std::uint64_t updated_at = unix_time_now().seconds;

    json::Object record;
    record["layout_id"] = layout_id;
    record["name"] = name;
    record["enabled"] = enabled;
    record["ai_auto_use"] = ai_auto_use;
    record["ai_usage_priority"] = parse_ai_usage_priority(member(config, "ai_usage_priority"));
    record["material_fit_note"] = material_fit_note;
    record["material_orientation_requirement"] =
        parse_material_orientation_requirement(member(config, "material_orientation_requirement"));
    record["template_mode"] = template_mode;
    record["standard_subtitle_mode"] = standard_subtitle_mode;
    record["scene_type"] = scene_type;
    record["orientation"] = orientation;
    record["layout_kind"] = layout_kind_for_slot_count(slot_count);
    record["slot_count"] = slot_count;
    record["is_default"] = bool_member(config, "is_default").value_or(false);
    record["ai_description"] = ai_description;
    record["cover_path"] = path_or_null(cover);
    record["preview_path"] = path_or_null(preview);
    record["template_dir"] = to_backslash_path_string(template_dir);
    record["layout_config_file"] = to_backslash_path_string(template_dir / "layout.json");
    record["recommended_subtitle_position"] = recommended;
    record["fallback_subtitle_position"] = fallback;
    record["detected_aroll_occupied_positions"] = json::text_array(detected_aroll);
    record["detected_layout_text_occupied_positions"] = json::text_array(detected_text);
    record["aroll_occupied_positions"] = json::text_array(aroll_positions);
    record["layout_text_occupied_positions"] = json::text_array(text_positions);
    record["aroll_occupied_positions_override"] = optional_list(aroll_override_list);
    record["layout_text_occupied_positions_override"] = optional_list(text_override_list);
    record["slots"] = slots_to_json(aroll, broll);
    record["aroll_slot_count"] = static_cast<std::uint64_t>(aroll.size());
    record["broll_slot_count"] = static_cast<std::uint64_t>(broll.size());
    record["updated_at"] = updated_at;

    // Comes last because the write-back copies finished values out of the record, including the
    // cover and preview paths and the time stamp.
    if (write_back) {
        write_back_layout_config(record, config, template_dir, draft_file, aroll_override_list, text_override_list,
                                 warnings);
    }
    return record;
}

}  // namespace tarvo::layout_cover
