#include "presets_collection/online_install.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "app/clock.h"
#include "app/download_lock.h"
#include "app/fs.h"
#include "app/store_lock.h"
#include "app/library_dirs.h"
#include "app/path_text.h"
#include "app/paths.h"
#include "app/text.h"
#include "app/zip_extract.h"
#include "presets/import.h"
#include "presets/install.h"
#include "presets/preset_paths.h"
#include "presets/virtual_store.h"
#include "runtime/install_protocol.h"
#include "runtime/runtime_dirs.h"
#include "templates/library_paths.h"

#ifndef TARVO_DOWNLOAD_HOST
#error "TARVO_DOWNLOAD_HOST must name the preset download host"
#endif

namespace tarvo::presets {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnpackingTag = "unpacking";
constexpr std::string_view kReplacedTag = "replaced";

// The cache folder of the install kind for the validated name.
fs::path cache_folder_for(std::string_view kind, const std::string& name) {
    if (kind == "ai_preset") return ai_preset_dir() / name;
    if (kind == "hot_template") return templates::hot_template_cache_dir() / name / name;
    if (kind == "video_template") return templates::video_template_cache_dir() / name / name;
    return online_preset_cache_dir() / name;
}

// Names our own staging folders take beside a cache folder; the scan skips them.
bool is_staging_name(std::string_view name) {
    return name.starts_with(".") &&
           (name.find("." + std::string(kUnpackingTag) + "-") != std::string_view::npos ||
            name.find("." + std::string(kReplacedTag) + "-") != std::string_view::npos);
}

struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
        if (path.empty()) return;
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Puts the complete unpacked folder in place of `cache` in one exchange, so a
// kill at any moment leaves the old cache or the new one; what a killed swap
// left beside it is put back or removed by remove_leftover_siblings().
Status swap_into_cache(const fs::path& staging, const fs::path& cache) {
    if (auto swapped = replace_dir(staging, cache); !swapped) return fail("替换在线预设缓存失败：" + swapped.error());
    return {};
}

}  // namespace

OnlinePresetSource default_online_preset_source() {
    OnlinePresetSource source;
    source.prefix = "https://" TARVO_DOWNLOAD_HOST "/down/";
    if (const char* origin = std::getenv("TARVO_PRESET_DOWNLOAD_ORIGIN"); origin != nullptr && *origin != '\0') {
        std::string text(origin);
        while (text.ends_with("/")) text.pop_back();
        if (text.starts_with("https://") || runtime::is_local_debug_address(text + "/")) {
            source.prefix = text + "/down/";
        }
    }
    return source;
}

fs::path online_preset_download_dir() { return app_data_dir() / data_root::kDownloads / "presets"; }

Status organize_preset_cache_dir(const fs::path& folder) {
    if (has_preset_draft(folder)) return {};
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(it->path());
    }
    if (ec) return fail("读取解压目录失败：" + os_error_text(ec));
    if (entries.size() != 1) return {};
    const fs::path root = entries.front();
    if (!fs::is_directory(fs::symlink_status(root, ec))) return {};

    std::vector<fs::path> inner;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        inner.push_back(it->path());
    }
    if (ec) return fail("读取预设根目录失败：" + os_error_text(ec));
    std::sort(inner.begin(), inner.end());

    std::vector<fs::path> same_name;
    std::vector<fs::path> moves;
    for (const auto& entry : inner) {
        if (folder / entry.filename() == root) {
            same_name.push_back(entry);
        } else {
            moves.push_back(entry);
        }
    }
    if (same_name.size() > 1) return fail("预设缓存目录包含多个同名根目录，无法安全整理。");
    for (const auto& entry : moves) {
        const fs::path destination = folder / entry.filename();
        if (exists_no_follow(destination)) return fail("预设缓存目录已存在同名项目，已取消覆盖：" + path_text(destination));
    }
    fs::path staged;
    if (!same_name.empty()) {
        staged = folder / (".tarvo-root-" + std::to_string(unix_time_now().micros));
        if (exists_no_follow(staged)) return fail("预设缓存临时目录已存在，请重试。");
        fs::rename(same_name.front(), staged, ec);
        if (ec) return fail("暂存同名预设根目录失败：" + os_error_text(ec));
    }
    for (const auto& entry : moves) {
        fs::rename(entry, folder / entry.filename(), ec);
        if (ec) return fail("整理预设缓存目录失败：" + os_error_text(ec));
    }
    fs::remove(root, ec);
    if (ec) return fail("清理预设缓存空目录失败：" + os_error_text(ec));
    if (!staged.empty()) {
        fs::rename(staged, root, ec);
        if (ec) return fail("恢复同名预设根目录失败：" + os_error_text(ec));
    }
    return {};
}

Result<PresetInstallResult> download_and_install_online_preset(host::App* app, const OnlinePresetRequest& request,
                                                                    const OnlinePresetSource& source) {
    auto lock = TRY(acquire_download_lock());

    const std::string url = trim_unicode_copy(request.download_url);
    if (source.prefix.empty() || !url.starts_with(source.prefix)) {
        return fail("在线预设地址不在允许的官方下载目录中。");
    }
    const std::string file_name = TRY(runtime::file_name_from_url(url));
    std::string lower = file_name;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower.size() < 4 || !lower.ends_with(".zip")) return fail("在线预设下载文件必须是 zip。");

    std::optional<std::string_view> digest;
    if (request.sha256) digest = *request.sha256;
    const runtime::DownloadedFile download = TRY(runtime::download_resource_resumable(
        url, kOnlinePresetDownloadLabel, digest, online_preset_download_dir(), app, source.download));
    const fs::path& archive = download.path;

    // The name handed to JianyingPro: the caller's, else the URL's without
    // ".zip"; a capitalised ending leaves it to the preset folder found.
    std::string chosen;
    std::optional<std::string> install_name;
    if (request.folder_name && !is_blank(*request.folder_name)) {
        chosen = *request.folder_name;
        install_name = chosen;
    } else if (file_name.ends_with(".zip")) {
        chosen = file_name.substr(0, file_name.size() - 4);
        install_name = chosen;
    } else {
        chosen = file_name;
    }
    const std::string name = TRY(validate_folder_name(chosen, "在线预设缓存"));
    const std::string kind = trim_unicode_copy(request.install_kind.value_or("preset"));
    const fs::path cache = cache_folder_for(kind, name);

    // The package is unpacked beside its cache folder and only swapped in when
    // it is complete and holds a preset: a damaged or hostile package, or a
    // crash half-way, never leaves a partial preset in the cache.
    std::error_code ec;
    fs::create_directories(cache.parent_path(), ec);
    if (ec) return fail("创建在线预设缓存目录失败：" + os_error_text(ec));
    // The download lock keeps out this process only: a second client on the
    // same data root swapping the same cache folder would pull it away under
    // the installation below, which copies from it. The lock is the one every
    // filler of the folder takes (an AI preset folder is also filled by the
    // key-subtitle import and the copy for AI editing).
    auto cache_lock = StoreLock::acquire(folder_fill_lock_document(cache));
    if (!cache_lock) return fail("创建在线预设缓存目录失败：" + cache_lock.error());
    remove_leftover_siblings(cache);
    TRY(check_preset_package_entries(archive));
    RemoveOnExit staging{unique_sibling_path(cache, kUnpackingTag)};
    TRY(extract_zip_file(archive, staging.path));
    TRY(organize_preset_cache_dir(staging.path));
    const fs::path found = TRY(find_installable_preset_dir(staging.path));
    const fs::path preset = found == staging.path ? cache : cache / found.lexically_relative(staging.path);
    TRY(swap_into_cache(staging.path, cache));
    staging.path.clear();

    if (auto warning = runtime::remove_download_cache_file(archive)) std::fprintf(stderr, "%s\n", warning->c_str());

    const std::string preset_path = path_text(preset);
    PresetInstallResult result;
    if (request.sync_to_jianying == false) {
        result.installed = true;
        result.message = kCacheOnlyMessage;
        result.target_path = preset_path;
        result.cache_path = preset_path;
        return result;
    }
    std::optional<std::string_view> custom_dir;
    if (request.custom_dir) custom_dir = *request.custom_dir;
    std::optional<std::string_view> installed_name;
    if (install_name) installed_name = *install_name;
    const auto outcome = TRY(install_preset_into_jianying(fs::path(preset_path), custom_dir, installed_name,
                                                          InstallCategory{kBuiltinCategoryId, kBuiltinCategoryName}));
    result.installed = outcome.installed;
    result.message = outcome.message();
    result.target_path = path_text(outcome.target);
    result.cache_path = preset_path;
    if (outcome.backup) result.backup_path = path_text(*outcome.backup);
    return result;
}

namespace {

// The cache folder that a staging or set-aside name beside it belongs to:
// ".<name>.unpacking-…" or ".<name>.replaced-…" → <name>.
std::optional<std::string> staged_for(const std::string& entry) {
    if (!is_staging_name(entry)) return std::nullopt;
    for (const std::string_view tag : {kUnpackingTag, kReplacedTag}) {
        const auto at = entry.rfind("." + std::string(tag) + "-");
        if (at != std::string::npos && at > 1) return entry.substr(1, at - 1);
    }
    return std::nullopt;
}

void recover_cache_root(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& entry : list_dir_sorted(root)) {
        const auto name = staged_for(entry.path().filename().string());
        if (name && std::find(names.begin(), names.end(), *name) == names.end()) names.push_back(*name);
    }
    for (const auto& name : names) remove_leftover_siblings(root / name);
}

}  // namespace

void recover_interrupted_preset_installs() {
    recover_cache_root(online_preset_cache_dir());
    recover_cache_root(ai_preset_dir());
    // Template packages are cached as <kind cache>/<name>/<name>.
    for (const fs::path& kind : {templates::hot_template_cache_dir(), templates::video_template_cache_dir()}) {
        for (const auto& entry : list_dir_sorted(kind)) {
            if (is_dir_at(entry.path())) recover_cache_root(entry.path());
        }
    }
}

Result<json::Object> scan_online_preset_cache() {
    json::Object cached;
    const fs::path folder = online_preset_cache_dir();
    std::error_code ec;
    if (!is_dir_at(folder)) return cached;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail("读取 AI 预设主库失败：" + os_error_text(ec));
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = path_text(it->path().filename());
        if (is_staging_name(name) || !has_preset_draft(it->path())) continue;
        cached[name] = path_text(it->path());
    }
    return cached;
}

}  // namespace tarvo::presets
