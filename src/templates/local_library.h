#pragma once
// Listing and deleting the templates of the two local libraries. Listing is
// also where a library mends its index: records whose files are gone leave
// it, tool and skill folders follow the running installation, a video
// template's kind follows its files.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/json.h"
#include "app/result.h"
#include "templates/index_store.h"

namespace tarvo::templates {

// The running installation's folders in display form.
struct KitFolders {
    std::string tool_dir;
    std::string skill_dir;
};

// A caller's own part of a template the library imports, done in the
// staging folder before the folder takes the template's place and its record
// is stored: it may change what lies below the staging folder and the record.
// Its writes there are made durable with the library's own, in one flush, and
// its failure is the import's, in its own words.
using FinishStagedTemplate =
    std::function<Status(const std::filesystem::path& staging, LocalHotTemplateRecord& record)>;

// The template is still on disk: its template_dir is a folder, or its copy
// folder (named by the slug) lies beside its template_config_file.
bool local_template_files_exist(const LocalHotTemplateRecord& record);

// The file as JSON, or null when it cannot be read or is not JSON.
json::Value read_json_value_or_null(const std::filesystem::path& path);

// The library's records sorted by updated_at (largest first), each with the
// content of its TemplateConfig. Saves the index when it changed. Never
// fails. A damaged or missing index lists (and is stored) as rebuilt from the
// template folders, a damaged file set aside; a library whose index cannot be
// written lists from its folders on disk. Either is told in the result's
// `warnings`. A record whose folder a dead client left aside half-way is put
// back rather than dropped.
LocalHotTemplateIndex list_local_templates(LocalLibrary library, const KitFolders& kit);

// Removes the slug's records (saved first; a failed save ends here and leaves
// the folder) and then its folder, when that lies inside the library folder,
// under the template folder's lock (an import of the slug waits).
// An entry that is a link is removed as a link: what it points to stays.
Result<LocalHotTemplateIndex> delete_local_template(LocalLibrary library, std::string_view slug);

}  // namespace tarvo::templates
