/*
 * Places a staged template folder and saves its record within one index update, undoing the first
 * when the second fails.
 */
#include "templates/imported_template.h"

#include <string>

namespace tarvo::templates {

Result<LocalHotTemplateRecord> store_imported_template(LocalLibrary library, TemplateFolderWrite& staging,
                                                       LocalHotTemplateRecord record, std::string_view failure) {
    bool placed = false;
    const Status stored = update_local_template_index(library, [&](LocalHotTemplateIndex& index) -> Result<bool> {
        if (const auto* earlier = find_local_template_by_slug(index.templates, record.slug)) {
            record.created_at = earlier->created_at;
        }
        if (auto put = staging.place(); !put) return fail(std::string(failure) + put.error());
        // The index is saved only after this change returns, so a failure can still follow; the
        // flag tells whether there is a folder to take back.
        placed = true;
        std::erase_if(index.templates, [&](const LocalHotTemplateRecord& r) { return r.slug == record.slug; });
        index.templates.push_back(record);
        sort_by_updated_at(index.templates);
        return true;
    });
    if (!stored) {
        // The record never reached the index: the folder goes with it.
        if (placed) staging.restore();
        return fail(stored.error());
    }
    // Comes last because restore() may be needed until the index is saved.
    staging.commit();
    return record;
}

}  // namespace tarvo::templates
