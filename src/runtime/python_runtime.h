#pragma once
// The portable Python 3.9 runtime of the Python core: where its interpreter
// is, its status, its installation from a verified package, its removal.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/host.h"
#include "app/json.h"
#include "app/result.h"
#include "runtime/download.h"

namespace tarvo::runtime {

inline constexpr std::string_view kPythonRuntimeName = "python39";
inline constexpr std::string_view kPythonDownloadLabel = "下载 AI 运行环境";
inline constexpr std::string_view kPythonProbeLabel = "Python 3.9 运行环境";

// The interpreter of the installed runtime, or nothing.
std::optional<std::filesystem::path> find_runtime_python();
// "python3" or "python" directly in `folder`, else the first one found up to
// four folder levels below it (entries by name, depth first).
std::optional<std::filesystem::path> find_python_exe(const std::filesystem::path& folder);
std::optional<std::filesystem::path> search_python_exe(const std::filesystem::path& folder, int depth);

// Runs the interpreter once on the check script (modules, version 3.9,
// MediaInfo).
Status probe_python_runtime(const std::filesystem::path& interpreter);

// AiRuntimeStatus: installed, manifest, manifest_path, python_path,
// runtime_dir, runtime_dir_exists. No probe runs.
json::Value get_ai_runtime_status();

// The whole installation under the download lock; the status with
// `warnings`, or one error text. A failure leaves the installed runtime as it
// was.
Result<json::Value> run_ai_runtime_install(host::App* app, std::string_view url,
                                           const std::optional<std::string>& sha256,
                                           const DownloadOptions& options = {});

// "_installing_python39" in the runtime folder: where an installation
// unpacks, under a lock on ".<that name>.lock" beside it.
std::filesystem::path python_install_staging_dir();

// Removes the staging folder when no installation (of any client) holds it:
// what a killed or failed one left.
void recover_python_install_staging();

// Removes the installed runtime and the download cache; answers the status.
Result<json::Value> clear_ai_runtime();

}  // namespace tarvo::runtime
