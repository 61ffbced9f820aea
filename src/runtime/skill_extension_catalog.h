#pragma once
// What every skill-extension operation shares: the extension folder below the
// data root, the trusted catalogue built into the client, the local record
// file catalog.json, and the path guards all extension file access rests on.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::runtime {

inline constexpr std::string_view kExtensionFailurePrefix = "扩展技能操作失败：";
// A package path that is not absolute; the page refuses such a path with the same text.
inline constexpr std::string_view kRelativePackagePathText = "无法读取本地文件路径，请使用选择文件按钮。";
inline constexpr std::string_view kInstallMarkerName = "tarvo-extension-install.json";

// "扩展技能操作失败：" followed by the underlying failure.
std::string extension_failure(std::string_view reason);

// 1 to 128 bytes of ASCII letters, digits, '-' and '_'.
bool is_valid_extension_identifier(std::string_view text);

// <data>/extensions/skills after the link checks; created with `create`.
Result<std::filesystem::path> extension_paths(const std::filesystem::path& data_root, bool create);
std::filesystem::path extensions_dir(const std::filesystem::path& data_root);
std::filesystem::path skills_dir(const std::filesystem::path& data_root);
std::filesystem::path local_catalog_path(const std::filesystem::path& data_root);

// A path as written into JSON: its components joined again.
std::string extension_path_text(const std::filesystem::path& path);

// The trusted entries, as generic objects in catalogue order.
Result<std::vector<json::Object>> load_trusted_extension_catalog();
// The same checks over any catalogue text (the built-in one is parsed by the above).
Result<std::vector<json::Object>> parse_trusted_extension_catalog(std::string_view text);

// catalog.json, or the empty document when it does not exist.
Result<json::Object> load_local_extension_catalog(const std::filesystem::path& data_root);

// Refuses a path any of whose existing components is a link. Only the
// components from `root` down are examined when the path lies at or below
// `root` (the folders above it are the system's layout, not ours); a path
// elsewhere is examined up to the file-system root.
Status ensure_no_link_components(const std::filesystem::path& path, const std::filesystem::path& root);
// The same with the data root as `root`.
Status ensure_no_link_components(const std::filesystem::path& path);
// The path must exist and lie strictly below the root once both are resolved.
Status ensure_path_inside(const std::filesystem::path& path, const std::filesystem::path& root);

// At most 16 MiB of JSON.
Result<json::Value> read_extension_json(const std::filesystem::path& path);
// Two-space indent, sorted keys, no trailing newline, replacing the target in one step.
// `mode` applies when the file is new (0600 for documents holding keys).
Status write_extension_json(const std::filesystem::path& path, const json::Value& value, mode_t mode = 0644);
std::string serialize_extension_json(const json::Value& value);

// The member as text when it is a non-empty string, else "扩展字段 <key> 无效。".
Result<std::string> extension_string_field(const json::Object& object, std::string_view key);

namespace detail {
// Lets a test make the next JSON writes to one path fail, with this text.
void set_json_write_fault(std::filesystem::path target, std::string message);
void clear_json_write_fault();
}  // namespace detail

}  // namespace tarvo::runtime
