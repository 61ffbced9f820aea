/*
 * Keeps a template's two configuration files, <slug>.template.json and <slug>.assembly.json, in
 * step with its draft manifest. AI usage is copied from the template configuration into the
 * manifest and back, title slots of the assembly configuration mark the manifest's title texts,
 * and both files can be marked as belonging to a replica, a mark that is read back later to decide
 * the template's kind. Functions that change a manifest work on the caller's value in memory and
 * don't store it. Those that change a configuration read it whole, set a few members and replace
 * the file; a missing file is skipped without an error, while one that isn't a JSON object is an
 * error.
 */
#include "draft_template/manifest_links.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "app/fs.h"
#include "app/paths.h"
#include "app/text.h"
#include "draft/text_segments.h"
#include "draft_template/manifest_storage.h"

namespace tarvo::draft_template {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTitleReason = "客户端标题槽位已确认该文字属于视频标题。";

fs::path template_config_path(const fs::path& dir, std::string_view slug) {
    return dir / (std::string(slug) + ".template.json");
}
fs::path assembly_config_path(const fs::path& dir, std::string_view slug) {
    return dir / (std::string(slug) + ".assembly.json");
}

std::string_view view(const json::bj::string& text) { return {text.data(), text.size()}; }

// Null, a value of another type and "" all count as nothing. The view points into the JSON value,
// so it must be used or copied before that value changes or goes away.
std::optional<std::string_view> non_empty_string(const json::Value* value) {
    if (value == nullptr || !value->is_string() || value->get_string().empty()) return std::nullopt;
    return view(value->get_string());
}

// Replaces the file in one step: a failed write leaves the previous
// configuration whole (it holds the template library's own members too).
// The file keeps its permission bits. Pretty, with a line feed at the end,
// written as it is made.
Status write_config(const fs::path& path, const json::Value& config) {
    struct stat st{};
    // The mask drops the file type bits: 0100640 becomes 0640. A file that can't be looked up gets
    // 0644.
    const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0644;
    const auto write = [&config](const PutPiece& put) -> Status {
        Status sent;
        // The callback can't stop the writer, so the first failure is kept in `sent` and the
        // remaining pieces are dropped. Returning it makes the atomic write fail as a whole.
        json::write_in_pieces(config, json::WriteOptions{.pretty = true}, 64 << 10, [&](std::string_view piece) {
            if (sent) sent = put(piece);
        });
        if (sent) sent = put("\n");
        return sent;
    };
    return write_file_atomic(path, write, AtomicWriteOptions{.mode = mode});
}

// The configuration file as a JSON object to change, or nothing when there
// is none. It is read into memory of its own, given back once it is written
// (an assembly configuration is a few MB).
Result<std::optional<json::Document>> read_config_object(const fs::path& path) {
    // A missing file is a success with nothing in it, so callers must check the inner optional as
    // well as the result.
    if (!is_regular_file_at(path)) return std::optional<json::Document>();
    json::Document config = TRY(read_template_json_document(path));
    if (!config.root().is_object()) return fail("模板参数不是 JSON 对象：" + display_path(path));
    return std::optional<json::Document>(std::move(config));
}

// Sets only the members below and leaves the rest of the file as read. Running it again writes the
// same values.
Status mark_as_replica(const fs::path& path, bool with_source) {
    std::optional<json::Document> read = TRY(read_config_object(path));
    if (!read) return {};
    json::Value& config = read->changeable_root();
    // Not null: read_config_object has refused anything but an object.
    auto* object = config.if_object();
    (*object)["schema_version"] = 2;
    (*object)["template_kind"] = "replica";
    // Only the assembly configuration gets the source, as recorded_template_kind looks for it
    // there.
    if (with_source) (*object)["template_kind_source"] = "draft_template_analysis";
    (*object)["draft_template_manifest_file"] = kManifestFileName;
    if (auto written = write_config(path, config); !written) {
        return fail("保存模板类型失败（" + display_path(path) + "）：" + written.error());
    }
    return {};
}

// Marks the titles among the manifest's text templates by its catalogue's
// title presets, else by the enabled ones of `slots`.
void apply_title_slots(const json::Array& slots, json::Value& manifest) {
    std::vector<std::string> title_ids;
    if (const auto* manifest_object = manifest.if_object()) {
        const auto* catalog = manifest_object->if_contains("semantic_catalog");
        const auto* presets =
            catalog != nullptr && catalog->is_object() ? catalog->get_object().if_contains("title_presets") : nullptr;
        if (presets != nullptr && presets->is_array()) {
            const auto& list = presets->get_array();
            title_ids = draft::title_member_material_ids(std::span<const json::Value>(list.data(), list.size()));
        }
    }
    // The catalogue's presets win outright: the slots are asked only when the presets give no id,
    // and the two lists are never joined.
    if (title_ids.empty()) title_ids = collect_enabled_title_slot_material_ids(slots);
    auto* manifest_object = manifest.if_object();
    // With no title known, the manifest stays as it was, including any title ids it already had.
    if (title_ids.empty() || manifest_object == nullptr) return;

    json::Array id_array;
    for (const auto& id : title_ids) id_array.emplace_back(id);
    (*manifest_object)["video_title_material_ids"] = std::move(id_array);

    // Looked up only after the ids are added, because adding a member may move the object's other
    // members and leave earlier pointers dangling.
    auto* assets = manifest_object->if_contains("assets");
    auto* text_templates =
        assets != nullptr && assets->is_object() ? assets->get_object().if_contains("text_templates") : nullptr;
    if (text_templates == nullptr || !text_templates->is_array()) return;
    for (auto& asset : text_templates->get_array()) {
        auto* object = asset.if_object();
        if (object == nullptr) continue;
        const auto* material_id = object->if_contains("material_id");
        if (material_id == nullptr || !material_id->is_string()) continue;
        const std::string_view id = view(material_id->get_string());
        // Texts that aren't titles keep the role they have; nothing here takes a title role away.
        if (std::find(title_ids.begin(), title_ids.end(), id) == title_ids.end()) continue;

        std::string title_text;
        // Takes the sample from the first slot with this id, enabled or not, and stops there.
        for (const auto& slot : slots) {
            const auto* slot_object = slot.if_object();
            if (slot_object == nullptr) continue;
            const auto* slot_id = slot_object->if_contains("material_id");
            if (slot_id == nullptr || !slot_id->is_string() || view(slot_id->get_string()) != id) continue;
            // The presence of `sample_text` decides, not its content: with "sample_text" blank and
            // "original_text" set to "A", the title text stays empty and "A" isn't used.
            const auto* text = slot_object->contains("sample_text") ? slot_object->if_contains("sample_text")
                                                                    : slot_object->if_contains("original_text");
            if (text != nullptr && text->is_string()) title_text = trim_unicode_copy(view(text->get_string()));
            break;
        }
        (*object)["text_role"] = "title";
        (*object)["classification_source"] = "assembly_title_slot";
        (*object)["classification_confidence"] = "high";
        (*object)["classification_reason"] = kTitleReason;
        // A blank sample leaves the asset's present name in place.
        if (!title_text.empty()) (*object)["display_name"] = title_text;
    }
}

}  // namespace

// The configurations are read into memory of their own, given back as soon
// as the little taken from them is copied: the assembly configuration is a
// few MB, read while the fresh documents are held.
void apply_template_ai_usage(const fs::path& template_dir, std::string_view slug, json::Value& manifest) {
    // A configuration that can't be read leaves the manifest unchanged and reports nothing: AI
    // usage is optional here.
    auto config = read_template_json_document(template_config_path(template_dir, slug));
    if (config) apply_template_ai_usage(config->root(), manifest);
}

void apply_template_ai_usage(const json::Value& template_config, json::Value& manifest) {
    const auto* config_object = template_config.if_object();
    const auto* ai_usage = config_object == nullptr ? nullptr : config_object->if_contains("ai_usage");
    auto* manifest_object = manifest.if_object();
    if (ai_usage == nullptr || manifest_object == nullptr) return;
    // A reference into the manifest object, used again below, so no member may be added to the
    // manifest in between: that could move this one.
    json::Value& target = (*manifest_object)["ai_usage"];
    target = *ai_usage;

    const auto* catalog = manifest_object->if_contains("semantic_catalog");
    const auto* highlights =
        catalog != nullptr && catalog->is_object() ? catalog->get_object().if_contains("highlight_presets") : nullptr;
    // A template with highlight presets of its own overrides whatever source the configuration
    // named. Only the manifest's copy changes, and only when the usage is an object that can take
    // the member.
    if (highlights != nullptr && highlights->is_array() && !highlights->get_array().empty() && target.is_object()) {
        target.get_object()["highlight_source"] = "template_only";
    }
}

// The way back from apply_template_ai_usage. The manifest's usage replaces the configuration's
// member whole, without merging. A manifest without one, or a template without a configuration
// file, is a success with nothing written.
Status save_template_ai_usage(const fs::path& template_dir, std::string_view slug, const json::Value& manifest) {
    const auto* manifest_object = manifest.if_object();
    const auto* ai_usage = manifest_object == nullptr ? nullptr : manifest_object->if_contains("ai_usage");
    const fs::path path = template_config_path(template_dir, slug);
    if (ai_usage == nullptr) return {};
    std::optional<json::Document> read = TRY(read_config_object(path));
    if (!read) return {};
    json::Value& config = read->changeable_root();
    config.get_object()["ai_usage"] = *ai_usage;
    if (auto written = write_config(path, config); !written) {
        return fail("保存模板 AI 使用说明失败（" + display_path(path) + "）：" + written.error());
    }
    return {};
}

// Does the reads of link_template_configs_to_manifest without its writes, so a broken
// configuration can be found before either file is changed. Missing files pass.
Status check_template_configs_linkable(const fs::path& template_dir, std::string_view slug) {
    TRY(read_config_object(template_config_path(template_dir, slug)));
    TRY(read_config_object(assembly_config_path(template_dir, slug)));
    return {};
}

// Gives nothing unless both the kind and its source are recorded as strings and the kind is one of
// the two known words. The views returned are of string literals, so they outlive the documents
// read here.
std::optional<std::string_view> recorded_template_kind(const fs::path& template_config_file) {
    if (template_config_file.empty()) return std::nullopt;
    // Only a kind the client decided counts: the assembly configuration the
    // import's analysis (or the editor's) wrote names its source; a bare
    // kind may be stale.
    const auto config = read_json_file(template_config_file);
    const auto* assembly_name = config ? json::member(*config, "assembly_config_file") : nullptr;
    if (assembly_name == nullptr || !assembly_name->is_string()) return std::nullopt;
    const fs::path name(std::string(assembly_name->get_string()));
    // Only a bare file name is followed: "a.assembly.json" is looked up beside the template
    // configuration, "sub/a.json" or an absolute path gives nothing.
    if (name.empty() || name.has_parent_path() || name.is_absolute()) return std::nullopt;
    const auto assembly = read_json_file(template_config_file.parent_path() / name);
    const auto* kind = assembly ? json::member(*assembly, "template_kind") : nullptr;
    const auto* source = assembly ? json::member(*assembly, "template_kind_source") : nullptr;
    if (kind == nullptr || !kind->is_string() || source == nullptr || !source->is_string()) return std::nullopt;
    if (kind->get_string() == "replica") return "replica";
    if (kind->get_string() == "standard") return "standard";
    return std::nullopt;
}

// A recorded kind decides even against the files: "standard" with a manifest present is not a
// replica. Only without a record does the manifest's presence count.
bool template_is_replica(const fs::path& template_dir, std::string_view slug) {
    if (const auto kind = recorded_template_kind(template_config_path(template_dir, slug))) return *kind == "replica";
    return is_regular_file_at(template_dir / kManifestFileName);
}

// The template configuration is written first, so a failure on the assembly configuration leaves
// the first file already marked. Calling it again completes the pair.
Status link_template_configs_to_manifest(const fs::path& template_dir, std::string_view slug) {
    TRY(mark_as_replica(template_config_path(template_dir, slug), false));
    TRY(mark_as_replica(assembly_config_path(template_dir, slug), true));
    return {};
}

std::vector<std::string> collect_enabled_title_slot_material_ids(const json::Array& title_slots) {
    std::vector<std::string> ids;
    for (const auto& slot : title_slots) {
        const auto* object = slot.if_object();
        if (object == nullptr) continue;
        const auto* enabled = object->if_contains("enabled");
        // Only an explicit false turns a slot off; a missing `enabled`, or one that isn't a
        // boolean, counts as on.
        if (enabled != nullptr && enabled->is_bool() && !enabled->get_bool()) continue;
        // Slots without a usable id are left out. The order of the slots is kept, and repeated ids
        // stay repeated.
        if (const auto id = non_empty_string(object->if_contains("material_id"))) ids.emplace_back(*id);
    }
    return ids;
}

void apply_assembly_title_slots(const fs::path& template_dir, std::string_view slug, json::Value& manifest) {
    json::Array slots;
    {
        auto assembly = read_template_json_document(assembly_config_path(template_dir, slug));
        // An unreadable assembly configuration ends it here. One that reads but has no title slots
        // goes on with an empty list, since the manifest's own catalogue may still name titles.
        if (!assembly) return;
        if (const auto* object = assembly->root().if_object()) {
            if (const auto* found = object->if_contains("title_slots"); found != nullptr && found->is_array()) {
                // Copied, because the document is given back at the end of this block, before the
                // manifest is changed.
                slots = found->get_array();
            }
        }
    }
    apply_title_slots(slots, manifest);
}

void apply_assembly_title_slots(const json::Value& assembly, json::Value& manifest) {
    // Gives the choice below an array to refer to when there are no slots, so that slots which do
    // exist are passed by reference and not copied.
    static const json::Array none;
    const auto* object = assembly.if_object();
    const auto* found = object == nullptr ? nullptr : object->if_contains("title_slots");
    apply_title_slots(found != nullptr && found->is_array() ? found->get_array() : none, manifest);
}

}  // namespace tarvo::draft_template
