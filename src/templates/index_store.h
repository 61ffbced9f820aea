#pragma once
// The store of the two local libraries' index.json files. Every writer of an
// index (listing, deleting, the imports and their restore) changes it through
// update_local_template_index, which holds the index's StoreLock from the load
// to the save, so two writers never lose each other's change, whether they are
// threads of this client or another client on the same data root.
//
// An index.json that cannot be read is set aside and the index is rebuilt
// from the template folders on disk (each one's own configuration files), so
// a damaged file never hides the templates the user imported.

#include <filesystem>
#include <functional>

#include "app/json.h"
#include "app/result.h"
#include "templates/library_paths.h"
#include "templates/local_index.h"

namespace tarvo::templates {

enum class LocalLibrary { hot, video };

std::filesystem::path local_library_dir(LocalLibrary library);
std::filesystem::path local_library_index_path(LocalLibrary library);

// The stored index. An absent, unreadable or unparsable file gives the index
// rebuilt from the template folders (see rebuild_local_template_index), so
// empty only when the library holds no template. Nothing is created or moved.
LocalHotTemplateIndex load_local_template_index(LocalLibrary library);
inline LocalHotTemplateIndex load_local_hot_template_index() { return load_local_template_index(LocalLibrary::hot); }
inline LocalHotTemplateIndex load_local_video_template_index() {
    return load_local_template_index(LocalLibrary::video);
}

// Writes the records in the given order, without their template_config,
// through a temporary file renamed over index.json, under the index's lock.
// An index.json that is there but cannot be read is set aside
// (index.json.broken-<time>) first, so its records are never lost to an
// empty list; when it cannot be moved, nothing is written over it and the
// save fails. Failures (hot / video):
// "创建本地模板目录失败：…" / "创建本地视频模板目录失败：…",
// "生成本地模板索引失败：…" / "生成本地视频模板索引失败：…",
// "写入本地模板索引失败：…" / "写入本地视频模板索引失败：…".
Status save_local_template_index(LocalLibrary library, const LocalHotTemplateIndex& index);
inline Status save_local_hot_template_index(const LocalHotTemplateIndex& index) {
    return save_local_template_index(LocalLibrary::hot, index);
}
inline Status save_local_video_template_index(const LocalHotTemplateIndex& index) {
    return save_local_template_index(LocalLibrary::video, index);
}

// Under the index's lock: loads the index, lets `change` edit it, and saves
// it when `change` answers true. An error of `change` is passed on and nothing
// is saved; a failed save gives the save's message. The lock is not
// reentrant: `change` must not call into this store for the same library.
// A damaged index.json is set aside first and `change` sees the rebuilt
// index, which is then saved even when `change` answers false; so is a
// missing index.json beside template folders. The user is told through the
// store-notice queue under the index's path (the next listing's `warnings`,
// else the page's notice dock): of a set-aside always, of a missing index
// rebuilt only with `tell_rebuilt` (a listing: an import into a new library
// meets its own folder without an index, and nothing was lost). When the
// damaged file cannot be moved aside, nothing is written over it and the
// save fails with that reason.
using IndexChange = std::function<Result<bool>(LocalHotTemplateIndex& index)>;
Status update_local_template_index(LocalLibrary library, const IndexChange& change, bool tell_rebuilt = false);

// The records the library's template folders give by themselves: every
// folder <library>/<slug> that holds <slug>.template.json, described by its
// <slug>.assembly.json (name, tags, orientation, duration), its kind on disk,
// the cover and preview in its copy, and the import report the import of
// packed templates leaves (warnings and time); else the configuration's
// modification time. tool_dir and skill_dir stay empty until the next
// listing fills them. Sorted by updated_at, largest first.
LocalHotTemplateIndex rebuild_local_template_index(LocalLibrary library);

// Tags, orientation and duration of a record from the template's assembly
// configuration: the one rule for the imports and the rebuild.
void describe_record_from_assembly(LocalLibrary library, const json::Value& assembly, LocalHotTemplateRecord& record);


}  // namespace tarvo::templates
