#pragma once
// The installation protocol as the skill extensions use it: one staging
// folder per operation inside the skills folder, and the publish step.
//
// A staging folder is locked (flock on the folder itself) by its owner for
// as long as the owner uses it, so a folder whose lock is free belongs to a
// process that is gone (killed part-way, say) and can be removed. Creating a
// folder and locking it happen under a shared lock on a file in the skills
// folder, which the clean-up takes exclusively: it never sees a folder that
// is made but not yet locked.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/result.h"

namespace tarvo::runtime {

// Removes its folder when it goes out of scope, unless kept.
class ExtensionStaging {
public:
    virtual ~ExtensionStaging() = default;
    virtual const std::filesystem::path& path() const = 0;
    // Leaves the folder in place: it holds the only copy of an installation.
    // It is marked so that the clean-up of leftovers never removes it.
    virtual void keep() = 0;
};

Result<std::unique_ptr<ExtensionStaging>> create_extension_staging(const std::filesystem::path& parent,
                                                                   std::string_view name);

// Moves `staging` into `target` (replacing it with backup and restore); the
// warnings of a successful publish.
Result<std::vector<std::string>> publish_extension_dir(const std::filesystem::path& staging,
                                                       const std::filesystem::path& target);

// Removes the staging folders in the skills folder of `data_root` that no
// live operation holds (kept ones excepted). Never fails: what cannot be
// removed is reported on stderr and tried again next time.
void remove_stale_extension_staging(const std::filesystem::path& data_root);

}  // namespace tarvo::runtime
