#pragma once
// The last step every import of a local template shares: its folder and its
// record go in together.

#include <string_view>

#include "app/result.h"
#include "templates/index_store.h"
#include "templates/local_index.h"
#include "templates/template_folders.h"

namespace tarvo::templates {

// Puts the staged folder in the template's place and `record` into the
// library's index, both under the index's lock. The folder is placed only
// once the index has been read: an index made again from the folders (a first
// import into a library without one) then never takes this import's own
// folder for an earlier template. The record keeps the creation time of the
// template it replaces. On a failure the previous template (or none) is back
// and the error is `failure` followed by the cause (the index's own message
// as it is).
Result<LocalHotTemplateRecord> store_imported_template(LocalLibrary library, TemplateFolderWrite& staging,
                                                       LocalHotTemplateRecord record, std::string_view failure);

}  // namespace tarvo::templates
