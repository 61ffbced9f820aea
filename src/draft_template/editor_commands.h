#pragma once
// The bodies of the draft-template editor's four commands. Each names one
// local video template by its slug and answers the editor's one record.
// They read, change and write the template folder's documents: the caller
// holds the folder's lock (lock_local_video_template) around each call, as
// the commands and the import of a video template do.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/json.h"
#include "app/result.h"
#include "draft_template/analyzer.h"
#include "draft_template/manifest_storage.h"
#include "draft_template/editor_records.h"
#include "draft_template/validation.h"

namespace tarvo::draft_template {


// Validates the manifest and fills the three paths.
DraftTemplateEditorData build_draft_template_editor_data(const std::filesystem::path& template_dir,
                                                         json::Value manifest, json::Value analysis,
                                                         PackageFiles package_files = PackageFiles::on_disk);

// User edits of an earlier manifest that survive a fresh analysis: the
// user-facing members of assets matched by `asset_ref`, their classification
// when a person or the agent set it, and `overrides`.
void carry_over_manifest_edits(const json::Value& earlier, json::Value& fresh);
// Only what carry_over_manifest_edits reads of an earlier manifest, copied out
// of it: carrying over from it gives the same result as from the whole.
json::Value user_edits_of(const json::Value& earlier, json::bj::storage_ptr storage = {});
// The edits in memory of their own, given back at once when they go.
struct UserEdits {
    std::unique_ptr<json::Arena> memory;  // declared first: outlives the edits
    json::Value edits;
};
// user_edits_of() the manifest file at `path`, read without building the rest
// of it; nothing when the file does not read as JSON.
std::optional<UserEdits> read_user_edits(const std::filesystem::path& path);

// Analyses a resolved template afresh and stores both documents; the template
// library runs this too when it imports a packed preset.
Result<DraftTemplateEditorData> analyze_local_video_template(const LocalVideoTemplate& local);
// The template's two configurations (<slug>.template.json and
// <slug>.assembly.json) as the caller is about to write them.
struct PendingTemplateConfigs {
    const json::Value& template_config;
    const json::Value& assembly;
    // When given: whether the template keeps the documents of this fresh
    // manifest; when not, they are answered but not stored (the package is).
    std::function<bool(const json::Value& manifest)> keeps_documents = {};
    // The draft as the caller parsed it (see ParsedDraftFile), if it did.
    ParsedDraftFile draft = {};
};
// The same for a template whose configurations are not written yet: what the
// analysis takes from them is taken from `configs`, and they are neither
// read nor marked; the caller writes them afterwards with the kind it decides.
Result<DraftTemplateEditorData> analyze_local_video_template(const LocalVideoTemplate& local,
                                                             const PendingTemplateConfigs& configs);

Result<DraftTemplateEditorData> analyze_draft_template(std::string_view slug);
Result<DraftTemplateEditorData> load_draft_template_editor(std::string_view slug);
// The user's word for an outside template: the files of their home folder
// it names are packed from now on (template_origin.h). The package is
// refilled (a stored analysis stored again) and the editor's data answered.
Result<DraftTemplateEditorData> pack_draft_template_home_files(std::string_view slug);
Result<DraftTemplateEditorData> validate_draft_template_manifest(std::string_view slug, std::string_view manifest_json);
Result<DraftTemplateEditorData> save_draft_template_manifest(std::string_view slug, std::string_view manifest_json);

// The fresh pair from the draft analysis of the template's draft.
struct FreshDraftTemplate {
    json::Value manifest;
    json::Value analysis;
};
Result<FreshDraftTemplate> run_draft_template_analysis(const std::filesystem::path& template_dir,
                                                       std::string_view slug, PackageUse package_use,
                                                       const ParsedDraftFile& parsed = {});

}  // namespace tarvo::draft_template
