#include "draft_template/editor_records.h"

namespace tarvo::draft_template {

json::Value ManifestValidation::to_json() const {
    json::Object o;
    o["valid"] = errors.empty();
    o["errors"] = json::text_array(errors);
    o["warnings"] = json::text_array(warnings);
    return o;
}

json::Value DraftTemplateEditorData::to_json() const& { return DraftTemplateEditorData(*this).to_json(); }

json::Value DraftTemplateEditorData::to_json() && {
    // In the documents' own memory, so that they move in rather than being
    // copied (a fresh analysis's documents are not in the heap).
    json::Object o(manifest.storage());
    o["manifest"] = std::move(manifest);
    o["analysis"] = std::move(analysis);
    o["template_dir"] = std::move(template_dir);
    o["manifest_path"] = std::move(manifest_path);
    o["analysis_path"] = std::move(analysis_path);
    o["validation"] = validation.to_json();
    o["stored"] = stored;
    return o;
}

}  // namespace tarvo::draft_template
