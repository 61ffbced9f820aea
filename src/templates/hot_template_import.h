#pragma once
// Importing a prepared preset folder as a template of the local hot template
// library (hot-templates-local): analysis, copy with resources, the assembly
// and template configuration files, cover and preview, and the index record.

#include <optional>
#include <string>
#include <string_view>

#include "app/result.h"
#include "templates/local_index.h"
#include "templates/template_copy.h"
#include "templates/local_library.h"

namespace tarvo::templates {

// The stored record, with the template configuration in template_config.
// The template folder is built aside and put in place whole, and the index
// record is written last: a failure at any step leaves the library's folder
// and index.json as they were (a template of the same slug included), and so
// does a kill before the folder is in place (a kill after it leaves the new
// folder under the earlier record of its slug). Imports of one template take
// turns, in this client and across clients (the template folder's lock).
// `files` says how the preset's copy in the template is made
// (copy_template_with_resources): linked only from a staging copy of the
// caller's own. `finish`, when given, runs last in the staging folder.
Result<LocalHotTemplateRecord> import_preset_as_local_hot_template(const KitFolders& kit, std::string_view preset_dir,
                                                                   const std::optional<std::string>& display_name,
                                                                   PresetFiles files = PresetFiles::copy,
                                                                   const FinishStagedTemplate& finish = {});

}  // namespace tarvo::templates
