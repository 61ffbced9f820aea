#pragma once
// Installed skill extensions: verification against the local record, the
// listing, removal, and the lookup of an installed skill folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::runtime {

// The install marker when the folder of `entry` matches `record` in every file.
Result<json::Object> verify_installed_extension(const std::filesystem::path& data_root, const json::Object& entry,
                                                const json::Value& record);

// {"extensions": [status...], "warnings": [...]}; with `write` the skills
// folder is created and catalog.json rewritten. Caller holds the lock.
Result<json::Object> write_extension_catalog(const std::filesystem::path& data_root,
                                             const std::vector<json::Object>& entries, bool write);

// The status entry of a trusted entry (installed when `version` is given).
json::Object extension_status_entry(const std::filesystem::path& data_root, const json::Object& entry,
                                    const std::optional<std::string>& version);

// The command's listing (catalog.json is rewritten, agent-context.json is
// not): takes the lock.
Result<json::Object> list_skill_extensions();

// Start-up: one listing, and the extension entries of agent-context.json
// brought up to date; failures are printed ("扩展信息初始化失败：…").
void refresh_skill_extensions_at_startup();

Result<json::Object> run_skill_extension_uninstall(const std::filesystem::path& data_root,
                                                   const std::filesystem::path& agent_context_path,
                                                   std::string_view id, const std::vector<json::Object>& entries);
// The blocking work of uninstall_skill_extension: takes the lock.
Result<json::Object> uninstall_skill_extension(std::string_view id);

// The verified install folder of the trusted extension with that skill name.
std::optional<std::filesystem::path> installed_skill_dir(std::string_view skill_name);

}  // namespace tarvo::runtime
