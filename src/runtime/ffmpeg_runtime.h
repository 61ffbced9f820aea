#pragma once
// FFmpeg and ffprobe: the one finder every subsystem asks (installed runtime
// first, then PATH), the status with its probes, and the installation and
// removal of the runtime's own copy.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/host.h"
#include "app/json.h"
#include "app/result.h"
#include "runtime/download.h"

namespace tarvo::runtime {

inline constexpr std::string_view kFfmpegRuntimeName = "ffmpeg";
inline constexpr std::string_view kFfmpegDownloadLabel = "下载 FFmpeg 运行组件";

// `tool` is "ffmpeg" or "ffprobe". Nothing is run here.
std::optional<std::filesystem::path> find_ffmpeg_tools(std::string_view tool);

// The file named `name` (ASCII case ignored) in `folder` or up to five folder
// levels below it, entries by name, depth first.
std::optional<std::filesystem::path> find_file_below(const std::filesystem::path& folder, std::string_view name,
                                                     int depth);

// FfmpegRuntimeStatus; never fails. Probes go through the probe cache, so a
// status poll starts no process while the tools are unchanged.
json::Value read_ffmpeg_runtime_status();

// `validation_error` while the found tools have not been probed yet.
inline constexpr const char* kFfmpegCheckPending = "正在检查 FFmpeg 组件，请稍后刷新。";

// FfmpegRuntimeStatus for a poll that must answer at once, however long a
// tool takes to answer: built from the probes' last verdicts, without running
// anything. A missing or stale verdict is renewed in the background, one pass
// at a time; until the first one ends the tools count as not installed, with
// kFfmpegCheckPending.
json::Value last_known_ffmpeg_runtime_status();

// Starts that background pass now (start-up), unless one runs.
void refresh_ffmpeg_runtime_status_in_background();

Result<json::Value> run_ffmpeg_runtime_install(host::App* app, std::string_view url,
                                               const std::optional<std::string>& sha256,
                                               const DownloadOptions& options = {});

Result<json::Value> clear_ffmpeg_runtime();

}  // namespace tarvo::runtime
