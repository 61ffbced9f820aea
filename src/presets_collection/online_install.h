#pragma once
// Online presets: a package the maker's preset download server offers is
// downloaded (verified when a digest is given), unpacked into the cache of
// its install kind and, unless told otherwise, installed into JianyingPro.

#include <filesystem>
#include <optional>
#include <string>

#include "app/host.h"
#include "app/json.h"
#include "app/result.h"
#include "presets/reply_records.h"
#include "runtime/download.h"

namespace tarvo::presets {

inline constexpr const char* kOnlinePresetDownloadLabel = "下载在线预设";
inline constexpr const char* kCacheOnlyMessage = "已下载到青禾 Tarvo 中，仅供 AI 剪辑使用。";

struct OnlinePresetRequest {
    std::string download_url;
    std::optional<std::string> sha256;
    std::optional<std::string> folder_name;
    std::optional<std::string> custom_dir;
    std::optional<bool> sync_to_jianying;
    std::optional<std::string> install_kind;
};

struct OnlinePresetSource {
    // "https://<preset download host>/down/": the only addresses accepted.
    std::string prefix;
    runtime::DownloadOptions download;
};

// The production source: the build's download host, or the origin in
// TARVO_PRESET_DOWNLOAD_ORIGIN (HTTPS or a loopback address only), which the
// browser tests point at their fake service.
OnlinePresetSource default_online_preset_source();

// `downloads/presets` in the data root: the downloader's working files.
std::filesystem::path online_preset_download_dir();

// Holds the download lock from first step to last, and from the unpacking on
// the cache folder's fill lock (presets::folder_fill_lock_document), which
// keeps out other clients. A package is unpacked
// beside its cache folder and swapped in only once it is complete and holds a
// preset, so every failure leaves the cache as it was.
Result<PresetInstallResult> download_and_install_online_preset(host::App* app, const OnlinePresetRequest& request,
                                                                    const OnlinePresetSource& source);

// Lifts the contents of a single wrapping folder one level up.
Status organize_preset_cache_dir(const std::filesystem::path& folder);

// Puts right what downloads killed half-way left beside the cache folders of
// every install kind: a cache folder that a killed swap had moved aside comes
// back when nothing took its place, and dead processes' unpacking folders go.
// Folders of processes still running are left alone. Run at start-up and by
// the cache clean-up.
void recover_interrupted_preset_installs();

// Folder name → full path of each cached preset in `presets`.
Result<json::Object> scan_online_preset_cache();

}  // namespace tarvo::presets
