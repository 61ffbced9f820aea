/*
 * Builds the JSON objects that commands return as their results. Each to_json adds its keys in a
 * fixed order, which a writer that keeps insertion order carries through to the page. Absent
 * optional texts become null, so a record's set of keys stays the same.
 */
#include "ipc/reply_records.h"

namespace tarvo::ipc {

namespace {

json::Value optional_text(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

json::Array text_array(const std::vector<std::string>& texts) {
    json::Array out;
    out.reserve(texts.size());
    for (const auto& t : texts) out.emplace_back(t);
    return out;
}

}  // namespace

json::Value PresetInstallResult::to_json() const {
    json::Object o;
    o["installed"] = installed;
    o["message"] = message;
    o["target_path"] = target_path;
    o["cache_path"] = optional_text(cache_path);
    o["backup_path"] = optional_text(backup_path);
    return o;
}

json::Value PresetScanReply::to_json() const {
    json::Object o;
    o["preset_dir"] = preset_dir;
    o["store_path"] = store_path;
    o["exists"] = exists;
    o["categories"] = categories;
    o["presets"] = presets;
    o["warnings"] = text_array(warnings);
    return o;
}

json::Value TemplateConfigSaveResult::to_json() const {
    json::Object o;
    o["config_path"] = config_path;
    o["tool_dir"] = tool_dir;
    o["skill_dir"] = skill_dir;
    return o;
}

json::Value ManifestValidation::to_json() const {
    json::Object o;
    // Derived from errors; the struct's own valid field is not read, so filling errors is enough.
    o["valid"] = errors.empty();
    o["errors"] = text_array(errors);
    o["warnings"] = text_array(warnings);
    return o;
}

// The copy is a temporary, which selects the overload below; a plain call on *this would recurse
// without end.
json::Value DraftTemplateEditorData::to_json() const& { return DraftTemplateEditorData(*this).to_json(); }

json::Value DraftTemplateEditorData::to_json() && {
    json::Object o;
    // The documents and paths are spent after this call; only validation is left as it was.
    o["manifest"] = std::move(manifest);
    o["analysis"] = std::move(analysis);
    o["template_dir"] = std::move(template_dir);
    o["manifest_path"] = std::move(manifest_path);
    o["analysis_path"] = std::move(analysis_path);
    o["validation"] = validation.to_json();
    return o;
}

}  // namespace tarvo::ipc
