#pragma once
// What the two runtimes (Python and FFmpeg) share: their folders below the
// data root, the rule that nothing outside that folder is touched, the check
// of a download request, the optional package manifest and the install record.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::runtime {

// This build's identity, which runtime manifests are checked against.
inline constexpr std::string_view kRuntimePlatform = "linux";
inline constexpr std::string_view kRuntimeArch = "x86_64";

std::filesystem::path runtime_python_dir();
std::filesystem::path ffmpeg_runtime_dir();
std::filesystem::path runtime_downloads_dir();
std::filesystem::path python_install_record_path();
std::filesystem::path ffmpeg_install_record_path();

inline constexpr std::string_view kPythonRecordName = "pellori-runtime.json";
inline constexpr std::string_view kFfmpegRecordName = "pellori-ffmpeg-runtime.json";

// Refuses a path that does not begin, component by component, with
// runtime_root_dir.
Status ensure_path_in_client_data(const std::filesystem::path& path);

// "http://" to 127.0.0.1 or localhost, with or without a port: the only
// plain HTTP addresses an installer accepts.
bool is_local_debug_address(std::string_view url);

// The archive's file name: after the last '/' of the part before '?'.
Result<std::string> file_name_from_url(std::string_view url);

std::string normalize_platform_name(std::string_view text);
std::string normalize_arch_name(std::string_view text);

// Nothing when there is no manifest file; else the parsed document or the
// refusal.
Result<std::optional<json::Value>> check_runtime_manifest(const std::filesystem::path& manifest_path,
                                                          std::string_view runtime_name);

// The messages one runtime uses for its request check and record.
struct RuntimeTexts {
    std::string_view bad_address;
    std::string_view not_zip;
    std::string_view record_build_failed;
    std::string_view record_write_failed;
};
inline constexpr RuntimeTexts kPythonTexts{"运行环境下载地址必须是 HTTPS，或本机调试地址。", "运行环境下载文件必须是 zip。",
                                           "生成运行环境安装记录失败：", "写入运行环境安装记录失败："};
inline constexpr RuntimeTexts kFfmpegTexts{"FFmpeg 下载地址必须是 HTTPS，或本机调试地址。",
                                           "FFmpeg 运行组件下载文件必须是 zip。", "生成 FFmpeg 安装记录失败：",
                                           "写入 FFmpeg 安装记录失败："};

struct DownloadRequest {
    std::string url;           // trimmed
    std::string archive_name;  // as file_name_from_url gave it
    std::string sha256;
};

// Steps 1 to 5 of every runtime installation, before anything is downloaded.
Result<DownloadRequest> check_download_request(std::string_view url, const std::optional<std::string>& sha256,
                                               const RuntimeTexts& texts);

// Writes the install record (indented, keys in byte order) at the root of
// `staging` under `record_name`, replacing a package manifest of that name.
Status write_install_record(const std::filesystem::path& staging, std::string_view record_name,
                            std::string_view runtime_name, const DownloadRequest& request,
                            std::string_view archive_sha256, const std::optional<json::Value>& manifest,
                            const RuntimeTexts& texts);

// The record as the status commands answer it: null when missing or not JSON.
json::Value read_install_record(const std::filesystem::path& path);

}  // namespace tarvo::runtime
