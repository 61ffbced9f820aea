#pragma once
// Importing JianyingPro presets (folders and ZIP packages) as local hot or
// video templates and as key-subtitle presets. Every job runs in a work
// folder of its own, which it removes; jobs run side by side, and only the
// writes of one template's folder and of a library's index wait for each
// other (under their store locks).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/host.h"
#include "app/json.h"
#include "app/result.h"
#include "app/store_lock.h"
#include "templates/index_store.h"
#include "templates/video_template_import.h"
#include "templates/local_index.h"
#include "template_import/import_checks.h"
#include "template_import/neighbours.h"

namespace tarvo::template_import {

using templates::LocalHotTemplateRecord;

// The outcome of one input or one preset of import_local_templates.
struct TemplateImportEntry {
    std::string source_path;
    std::string name;
    bool ok = false;
    std::string message;
    std::vector<std::string> warnings;
    std::optional<LocalHotTemplateRecord> template_record;
    // Refused only because the library holds a template of that name: the
    // page may ask the user and import again with the choice to replace.
    bool exists = false;
    json::Object to_json() const;
};

// The refusal of an import that would replace the template `folder_name`.
std::string existing_template_text(const std::string& folder_name);

struct KeySubtitleImportEntry {
    std::string source_path;
    std::string name;
    std::string folder_name;
    bool ok = false;
    std::string message;
    std::vector<std::string> warnings;
    std::optional<std::string> preset_path;
    std::optional<std::string> cover_path;
    std::optional<std::string> preview_path;
    std::optional<json::Value> analysis;
    json::Object to_json() const;
};

// Make room for <library>/<name> and put everything back on failure. The
// StoreLock of the target's folder_fill_lock_document is held from prepare to
// finish or restore, so two clients never install one name at once. The previous folder waits under a
// unique_sibling_path(target, "replaced") name, and a journal beside it
// (unique_sibling_path(target, "journal")) tells a later
// recover_interrupted_installs() how to undo an installation whose process
// died half-way. `library` names the template library whose index.json
// records the folder: only that folder's record is put back on failure, so
// the records other writers changed meanwhile stay.
struct LibraryReplacement {
    std::filesystem::path target;
    std::filesystem::path backup;
    std::filesystem::path journal;
    std::optional<templates::LocalLibrary> library;
    std::optional<LocalHotTemplateRecord> previous_record;
    bool backup_made = false;
    std::optional<FolderLock> lock;
};
// With `may_replace` false a folder (or record) of that name already there
// refuses with existing_template_text(), before anything is moved.
Result<LibraryReplacement> prepare_library_replacement(const std::filesystem::path& library,
                                                       const std::string& folder_name,
                                                       std::optional<templates::LocalLibrary> indexed_by,
                                                       bool may_replace = true);
// The commit point is the journal's removal; the previous folder goes after it.
void finish_library_replacement(const LibraryReplacement& replacement);
// `error` itself, or "<error>；恢复原模板失败：<restore errors>".
std::string restore_library_replacement(const LibraryReplacement& replacement, const std::string& error);

// Puts right what installations killed half-way left in the two template
// libraries and the AI preset folder: the previous folder of a journal whose
// installer no longer holds its lock comes back (the unfinished new one
// goes, and the index record is put back), a first installation's unfinished
// folder and record go, and dead imports' work folders are removed. Run at
// start-up and by the cache clean-up. Live installations are left alone.
void recover_interrupted_installs();


struct ImportContext {
    const host::App* app = nullptr;
    ImportNeighbours neighbours;
    // A ZIP or a folder from outside (someone else's draft), not a preset of
    // the user's own: its template packs none of the user's home files
    // until the user says so.
    bool from_outside = false;
};

// What one import of a preset as a template was asked to do.
struct PresetTemplateOptions {
    bool is_hot = false;  // a hot template, else a video template
    // The combination preset folder the user named, where the preset's
    // shared Resources are also looked for.
    std::optional<std::string> custom_dir;
    std::optional<std::string> template_name;  // else the preset's own
    // The job's extraction of the ZIP the preset came from (empty for a
    // folder of the user's); what lies in it is linked, not copied.
    std::filesystem::path extracted_root;
    // Whether a template of the same name may be replaced (the user said
    // so); without it that template stays and the import is refused.
    bool may_replace = true;
};

// `draft`: the copy root's main draft as it stands there, parsed, when the
// caller holds it; the template library's analysis reads it and empties it.
Result<LocalHotTemplateRecord> install_packed_template(const ImportContext& context,
                                                       const std::filesystem::path& library,
                                                       const std::string& folder_name,
                                                       const std::vector<std::string>& warnings,
                                                       const std::filesystem::path& copy_root,
                                                       const PresetTemplateOptions& options,
                                                       std::optional<json::Value>* draft = nullptr,
                                                       templates::BegunVideoTemplateAnalysis* analysed = nullptr);

Result<LocalHotTemplateRecord> pack_preset_as_template(const ImportContext& context,
                                                       const std::filesystem::path& preset_dir,
                                                       const std::filesystem::path& work_dir,
                                                       const PresetTemplateOptions& options);

std::vector<KeySubtitleImportEntry> import_key_subtitle_presets(const ImportContext& context,
                                                                const std::vector<std::string>& paths,
                                                                const std::optional<std::string>& custom_dir,
                                                                const std::filesystem::path& work_dir,
                                                                const std::filesystem::path& ai_preset_dir);

// The jobs of the four commands. A library template of the preset's folder
// name is replaced only with `replace_existing` (the user chose a preset, not
// to replace another template): else existing_template_text.
Result<LocalHotTemplateRecord> save_preset_as_template(const ImportContext& context, const std::string& preset_dir,
                                                       const std::optional<std::string>& template_name, bool is_hot,
                                                       bool replace_existing = false);
// `replace_existing`: the user's word that templates of the same names may
// be replaced; without it each such preset gets an entry marked `exists`.
Result<std::vector<TemplateImportEntry>> import_local_templates_job(const ImportContext& context,
                                                                    const std::vector<std::string>& paths,
                                                                    const std::string& template_kind,
                                                                    const std::optional<std::string>& custom_dir,
                                                                    bool replace_existing = false);
Result<std::vector<KeySubtitleImportEntry>> import_local_ai_presets_job(const ImportContext& context,
                                                                        const std::vector<std::string>& paths,
                                                                        const std::optional<std::string>& custom_dir);

// <data root>/template-import-work.
std::filesystem::path import_work_root();

namespace detail {
// Lets a test stop an installation at a named step, as a kill there would
// ("moved aside"; in the staging folder "copied" and "reported"; once the
// template stands and is listed "placed" and "indexed"); empty: no hook.
void set_install_step_hook(std::function<void(std::string_view step)> hook);
// Lets a test fail the write of import-report.json with this text, until cleared.
void set_import_report_fault(std::string message);
void clear_import_report_fault();
}  // namespace detail

}  // namespace tarvo::template_import
