/*
 * Locates the ffmpeg and ffprobe programs, reports as JSON whether both can be used, and installs
 * or removes a private copy of them. An install downloads, unpacks into a staging folder, probes
 * the tools there and writes the record, and only then swaps that folder into place, so a failure
 * before the swap leaves the installed copy as it was. Install and removal both take the download
 * lock first. The two status readers share one builder and differ in the check they hand it: one
 * may run the tools, the other reads kept verdicts and leaves the running to a single background
 * thread.
 */
#include "runtime/ffmpeg_runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

#include "app/download_lock.h"
#include "app/fs.h"
#include "app/paths.h"
#include "app/text.h"
#include "app/thread_pool.h"
#include "app/zip_extract.h"
#include "runtime/install_protocol.h"
#include "runtime/runtime_dirs.h"

namespace tarvo::runtime {

namespace fs = std::filesystem;

namespace {

json::Value path_or_null(const std::optional<fs::path>& path) {
    return path ? json::Value(display_path(*path)) : json::Value(nullptr);
}

}  // namespace

// Callers start with depth 0. The folder a/b/c/d/e below the start has depth 5 and is still
// searched; one more level gives depth 6 and ends the descent.
std::optional<fs::path> find_file_below(const fs::path& folder, std::string_view name, int depth) {
    if (depth > 5) return std::nullopt;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return std::nullopt;
    for (const auto& entry : list_dir_sorted(folder)) {
        // This status follows links, so a linked folder is entered as well, and the depth limit is
        // what ends a cycle of links.
        const auto status = entry.status(ec);
        if (ec) continue;
        const std::string leaf = entry.path().filename().string();
        if (fs::is_regular_file(status)) {
            if (is_valid_utf8(leaf) && ascii_iequals(leaf, name)) return entry.path();
        } else if (fs::is_directory(status)) {
            if (auto found = find_file_below(entry.path(), name, depth + 1)) return found;
        }
    }
    return std::nullopt;
}

std::optional<fs::path> find_ffmpeg_tools(std::string_view tool) {
    const fs::path runtime = ffmpeg_runtime_dir();
    if (is_regular_file_at(runtime / tool)) return runtime / tool;
    if (is_regular_file_at(runtime / "bin" / tool)) return runtime / "bin" / tool;
    if (auto found = find_file_below(runtime, tool, 0)) return found;
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest = path;
        while (true) {
            const auto colon = rest.find(':');
            // Without a further colon this takes the whole rest, so the last entry is checked
            // before the loop ends. "/a::/b" gives "/a", an empty entry and "/b"; the empty one is
            // skipped, not read as the current folder.
            const std::string_view dir = rest.substr(0, colon);
            if (!dir.empty() && is_regular_file_at(fs::path(dir) / tool)) return fs::path(dir) / tool;
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return std::nullopt;
}

namespace {

// How a status learns whether a found tool works: nothing when that is not
// known yet.
using ToolCheck = std::function<std::optional<Status>(const fs::path& tool, std::string_view label)>;

// `installed` is true exactly when no error was set: both tools were found and `check` passed
// both.
json::Value build_ffmpeg_runtime_status(const ToolCheck& check) {
    const auto ffmpeg = find_ffmpeg_tools("ffmpeg");
    const auto ffprobe = find_ffmpeg_tools("ffprobe");
    std::optional<std::string> error;
    if (!ffmpeg || !ffprobe) {
        error = "未找到完整的 FFmpeg 和 FFprobe 视频组件。";
    } else {
        // ffmpeg comes first and the first pending or failed verdict ends the loop, so `check` is
        // not asked about ffprobe until ffmpeg has passed.
        for (const auto& [tool, label] : {std::pair{*ffmpeg, "FFmpeg"}, std::pair{*ffprobe, "FFprobe"}}) {
            const auto verdict = check(tool, label);
            if (!verdict) {
                error = kFfmpegCheckPending;
                break;
            }
            if (!*verdict) {
                error = verdict->error();
                break;
            }
        }
    }
    const fs::path dir = ffmpeg_runtime_dir();
    struct stat st {};
    json::Object status;
    status["ffmpeg_path"] = path_or_null(ffmpeg);
    status["ffprobe_path"] = path_or_null(ffprobe);
    status["installed"] = !error.has_value();
    status["manifest"] = read_install_record(ffmpeg_install_record_path());
    status["manifest_path"] = display_path(ffmpeg_install_record_path());
    status["runtime_dir"] = display_path(dir);
    status["runtime_dir_exists"] = ::lstat(dir.c_str(), &st) == 0;
    status["validation_error"] = error ? json::Value(*error) : json::Value(nullptr);
    return json::Value(std::move(status));
}

// The background probes: one pass at a time on a thread of their own. Never
// destroyed, so a probe still running at exit is not joined.
struct BackgroundProbes {
    ThreadPool pool{1, "ffmpeg-probe"};
    std::atomic<bool> running{false};
};

BackgroundProbes& background_probes() {
    static auto* probes = new BackgroundProbes;
    return *probes;
}

// Probes the tools as found now, through the probe cache, unless a pass runs.
void start_background_probe(std::vector<std::pair<fs::path, std::string>> tools) {
    auto& probes = background_probes();
    // exchange tests and sets in one step, so of two callers at the same moment only one posts a
    // pass. The other's list is dropped.
    if (probes.running.exchange(true)) return;
    probes.pool.post([tools = std::move(tools), &probes] {
        for (const auto& [tool, label] : tools) {
            if (!probe_ffmpeg_tool(tool, label)) break;  // the status stops at the first failure too
        }
        probes.running = false;
    });
}

}  // namespace

json::Value read_ffmpeg_runtime_status() {
    // This check waits for the probe and always gives a verdict, so kFfmpegCheckPending cannot
    // appear in this status.
    return build_ffmpeg_runtime_status(
        [](const fs::path& tool, std::string_view label) -> std::optional<Status> { return probe_ffmpeg_tool(tool, label); });
}

json::Value last_known_ffmpeg_runtime_status() {
    std::vector<std::pair<fs::path, std::string>> looked_at;
    bool renew = false;
    // The builder stops at the first tool without a good verdict, so `looked_at` holds only what
    // it asked about. With no verdicts yet that is ffmpeg alone; ffprobe joins once ffmpeg has
    // passed.
    auto status = build_ffmpeg_runtime_status([&](const fs::path& tool, std::string_view label) {
        looked_at.emplace_back(tool, std::string(label));
        auto found = last_tool_probe(tool);
        renew = renew || found.stale;
        return found.verdict;
    });
    if (renew) start_background_probe(std::move(looked_at));
    return status;
}

void refresh_ffmpeg_runtime_status_in_background() {
    std::vector<std::pair<fs::path, std::string>> tools;
    if (auto ffmpeg = find_ffmpeg_tools("ffmpeg")) tools.emplace_back(*ffmpeg, "FFmpeg");
    if (auto ffprobe = find_ffmpeg_tools("ffprobe")) tools.emplace_back(*ffprobe, "FFprobe");
    // With one tool missing the status is an error before any check, so a probe of the other would
    // change nothing.
    if (tools.size() == 2) start_background_probe(std::move(tools));
}

Result<json::Value> run_ffmpeg_runtime_install(host::App* app, std::string_view url,
                                               const std::optional<std::string>& sha256,
                                               const DownloadOptions& options) {
    auto lock = TRY(acquire_download_lock());
    const DownloadRequest request = TRY(check_download_request(url, sha256, kFfmpegTexts));
    const DownloadedFile download = TRY(download_resource_resumable(request.url, kFfmpegDownloadLabel, request.sha256,
                                                                    runtime_downloads_dir(), app, options));
    const fs::path& archive = download.path;
    const std::string archive_sha256 = TRY(package_sha256(archive));
    TRY(ensure_path_in_client_data(archive));
    // The guard deletes the staging folder on every early return below. After a successful publish
    // the folder has been renamed away and the guard finds nothing to delete.
    StagingDirGuard guard = TRY(create_install_staging_dir(runtime_root_dir(), "ffmpeg"));
    const fs::path staging = guard.path();
    TRY(ensure_path_in_client_data(staging));
    TRY(ensure_path_in_client_data(ffmpeg_runtime_dir()));
    auto opened = open_regular_file(archive);
    if (!opened) return fail("打开 FFmpeg 安装包失败：" + opened.error().text);
    TRY(extract_zip_archive(opened->fd.release(), staging, false,
                            ZipExtractOptions{.keep_execute_bits = true, .contained_links = true}));
    const auto manifest = TRY(check_runtime_manifest(staging / kFfmpegRecordName, kFfmpegRuntimeName));
    const auto ffmpeg = find_file_below(staging, "ffmpeg", 0);
    const auto ffprobe = find_file_below(staging, "ffprobe", 0);
    if (!ffmpeg || !ffprobe) {
        // Removed here although the guard would do it too: the guard is silent, while this reports
        // a failed removal.
        TRY(remove_dir_if_exists(staging));
        return fail("FFmpeg 包中没有找到 ffmpeg 和 ffprobe，请确认上传的是当前平台的 FFmpeg zip。");
    }
    // Run from staging, so a package that cannot work on this machine fails before the installed
    // copy is touched.
    TRY(probe_ffmpeg_tool(*ffmpeg, "FFmpeg"));
    TRY(probe_ffmpeg_tool(*ffprobe, "FFprobe"));
    // The record is written into staging so that the same rename publishes it together with the
    // tools.
    TRY(write_install_record(staging, kFfmpegRecordName, kFfmpegRuntimeName, request, archive_sha256, manifest,
                             kFfmpegTexts));
    auto published = publish_runtime_dir(staging, ffmpeg_runtime_dir());
    if (!published) {
        // The archive is deleted only after a successful publish, which is why this message can
        // name its place.
        return fail("FFmpeg 组件已下载并验证，安装目录替换失败。" + published.error() + "\n安装包保留在：" +
                    display_path(archive));
    }
    std::vector<std::string> warnings = std::move(*published);
    if (auto warning = remove_download_cache_file(archive)) warnings.push_back(*warning);
    // Verdicts are kept by resolved path, so those gained in staging do not count for the
    // published files, and this status probes them at their final place.
    json::Value status = read_ffmpeg_runtime_status();
    json::Array list;
    for (auto& w : warnings) list.emplace_back(w);
    status.as_object()["warnings"] = std::move(list);
    return status;
}

Result<json::Value> clear_ffmpeg_runtime() {
    auto lock = TRY(acquire_download_lock());
    TRY(ensure_path_in_client_data(ffmpeg_runtime_dir()));
    TRY(remove_dir_if_exists(ffmpeg_runtime_dir()));
    // The finder goes on to PATH, so this status can still say installed after the runtime's own
    // copy is gone.
    return read_ffmpeg_runtime_status();
}

}  // namespace tarvo::runtime
