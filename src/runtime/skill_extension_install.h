#pragma once
// Installing or updating one skill extension from a ZIP package.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::runtime {

// Checks, unpacks and verifies the package in a staging folder, publishes it
// and writes its record last; the list after the change.
Result<json::Object> run_skill_extension_install(const std::filesystem::path& data_root,
                                                 const std::filesystem::path& agent_context_path,
                                                 const std::filesystem::path& zip_path,
                                                 const std::optional<std::string>& expected_id,
                                                 const std::vector<json::Object>& entries);

// The blocking work of install_skill_extension: takes the lock.
Result<json::Object> install_skill_extension(const std::filesystem::path& zip_path,
                                             const std::optional<std::string>& expected_id);

namespace detail {
// Runs once the package is unpacked in its staging folder (tests stop an
// install part-way there); null removes it.
void set_install_unpacked_hook(std::function<void()> hook);
}  // namespace detail

}  // namespace tarvo::runtime
