#pragma once
// The store of the two local libraries' index.json files. Every writer of an
// index (listing, deleting, the imports and their restore) changes it through
// update_local_template_index, which holds the library's lock from the load
// to the save, so two writers never lose each other's change.

#include <filesystem>
#include <functional>

#include "app/result.h"
#include "templates/library_paths.h"
#include "templates/local_index.h"

namespace tarvo::templates {

enum class LocalLibrary { hot, video };

std::filesystem::path local_library_dir(LocalLibrary library);
std::filesystem::path local_library_index_path(LocalLibrary library);

// The stored index. An absent, unreadable or unparsable file gives an empty
// index; nothing is created or moved.
LocalHotTemplateIndex load_local_template_index(LocalLibrary library);
inline LocalHotTemplateIndex load_local_hot_template_index() { return load_local_template_index(LocalLibrary::hot); }
inline LocalHotTemplateIndex load_local_video_template_index() {
    return load_local_template_index(LocalLibrary::video);
}

// Writes the records in the given order, without their template_config,
// through a temporary file renamed over index.json. An index.json that is
// there but cannot be read is set aside (index.json.broken-<time>) first, so
// its records are never lost to an empty list. Failures (hot / video):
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

// Under the library's lock: loads the index, lets `change` edit it, and saves
// it when `change` answers true. An error of `change` is passed on and nothing
// is saved; a failed save gives the save's message. The lock is not
// reentrant: `change` must not call into this store for the same library.
using IndexChange = std::function<Result<bool>(LocalHotTemplateIndex& index)>;
Status update_local_template_index(LocalLibrary library, const IndexChange& change);

}  // namespace tarvo::templates
