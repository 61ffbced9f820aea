#pragma once
// The installation protocol as the skill extensions use it: one staging
// folder per operation inside the skills folder, and the publish step.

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
    virtual void keep() = 0;
};

Result<std::unique_ptr<ExtensionStaging>> create_extension_staging(const std::filesystem::path& parent,
                                                                   std::string_view name);

// Moves `staging` into `target` (replacing it with backup and restore); the
// warnings of a successful publish.
Result<std::vector<std::string>> publish_extension_dir(const std::filesystem::path& staging,
                                                       const std::filesystem::path& target);

}  // namespace tarvo::runtime
