/*
 * Names the folders of both runtimes, all below runtime_root_dir, and holds the checks and the
 * record an installation passes through. The request is checked before a transfer starts, the
 * package's manifest once it is unpacked, and the record is written into the staging folder so
 * that it is published together with the runtime it describes. Failures come back as finished
 * messages; wording that differs between Python and FFmpeg comes in through RuntimeTexts. Nothing
 * is kept between calls.
 */
#include "runtime/runtime_dirs.h"

#include <sys/stat.h>

#include "app/clock.h"
#include "app/fs.h"
#include "app/json_members.h"
#include "app/paths.h"
#include "app/text.h"

namespace tarvo::runtime {

namespace fs = std::filesystem;

fs::path runtime_python_dir() { return runtime_root_dir() / "python39"; }
fs::path ffmpeg_runtime_dir() { return runtime_root_dir() / "ffmpeg"; }
fs::path runtime_downloads_dir() { return runtime_root_dir() / "downloads"; }
fs::path python_install_record_path() { return runtime_python_dir() / kPythonRecordName; }
fs::path ffmpeg_install_record_path() { return ffmpeg_runtime_dir() / kFfmpegRecordName; }

// Compares the components as written and reads nothing from disk. Going by components and not by
// characters refuses a sibling such as "runtime2" next to a root named "runtime". The root itself
// passes.
Status ensure_path_in_client_data(const fs::path& path) {
    const fs::path root = runtime_root_dir();
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        // A root written with a trailing slash ends in an empty component, which a path going on
        // below the root does not have; without this break each such path would be refused.
        if (r->empty() && std::next(r) == root.end()) break;
        if (p == path.end() || *p != *r) return fail("运行环境路径不在客户端数据目录中，已停止操作。");
    }
    return {};
}

Result<std::string> file_name_from_url(std::string_view url) {
    std::string_view part = url.substr(0, url.find('?'));
    const auto slash = part.rfind('/');
    if (slash != std::string_view::npos) part = part.substr(slash + 1);
    return validate_folder_name(part, "下载文件");
}

namespace {

std::string lower_trimmed(std::string_view text) {
    std::string out = trim_unicode_copy(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

// A plain HTTP address is allowed only to this machine, for debugging.
bool is_local_debug_address(std::string_view url) {
    if (!url.starts_with("http://")) return false;
    std::string_view rest = url.substr(7);
    const auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    const auto colon = authority.find(':');
    std::string_view host = authority.substr(0, colon);
    if (host != "127.0.0.1" && host != "localhost") return false;
    if (colon == std::string_view::npos) return true;
    const std::string_view port = authority.substr(colon + 1);
    for (const char c : port) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::string normalize_platform_name(std::string_view text) {
    std::string name = lower_trimmed(text);
    if (name == "win32" || name == "windows") return "windows";
    if (name == "macos" || name == "darwin") return "macos";
    // An unknown name comes back trimmed and in lower case, so it simply fails to match the
    // build's own.
    return name;
}

std::string normalize_arch_name(std::string_view text) {
    std::string name = lower_trimmed(text);
    if (name == "x64" || name == "amd64" || name == "x86_64") return "x86_64";
    if (name == "arm64" || name == "aarch64") return "aarch64";
    return name;
}

Result<std::optional<json::Value>> check_runtime_manifest(const fs::path& manifest_path,
                                                          std::string_view runtime_name) {
    struct stat st {};
    // A package without a manifest is accepted; one that has a manifest must pass all that
    // follows.
    if (::stat(manifest_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<json::Value>{};
    auto text = read_file(manifest_path);
    if (!text) return fail("读取运行组件清单失败：" + text.error());
    if (!is_valid_utf8(*text)) return fail("读取运行组件清单失败：stream did not contain valid UTF-8");
    auto parsed = json::parse(*text);
    if (!parsed) return fail("解析运行组件清单失败：" + parsed.error());
    // The runtime name is required and compared exactly, since a missing one reads as empty.
    // Platform and architecture are checked only when given, and after normalising.
    const std::string runtime = json::string_member_or_empty(*parsed, "runtime");
    if (runtime != runtime_name) {
        return fail("运行组件类型不匹配：需要 " + std::string(runtime_name) + "，实际为 " + runtime + "。");
    }
    if (const auto platform = json::string_member(*parsed, "platform");
        platform && normalize_platform_name(*platform) != kRuntimePlatform) {
        return fail("运行组件系统不匹配：当前为 " + std::string(kRuntimePlatform) + "，安装包为 " + std::string(*platform) + "。");
    }
    if (const auto arch = json::string_member(*parsed, "arch"); arch && normalize_arch_name(*arch) != kRuntimeArch) {
        return fail("运行组件架构不匹配：当前为 " + std::string(kRuntimeArch) + "，安装包为 " + std::string(*arch) + "。");
    }
    return std::optional<json::Value>(std::move(*parsed));
}

Result<DownloadRequest> check_download_request(std::string_view url, const std::optional<std::string>& sha256,
                                               const RuntimeTexts& texts) {
    DownloadRequest request;
    request.url = trim_unicode_copy(url);
    if (!request.url.starts_with("https://") && !is_local_debug_address(request.url)) {
        return fail(std::string(texts.bad_address));
    }
    request.archive_name = TRY(file_name_from_url(request.url));
    // Only the check ignores letter case; "PYTHON.ZIP" passes and keeps its spelling in the
    // record.
    if (!lower_trimmed(request.archive_name).ends_with(".zip")) return fail(std::string(texts.not_zip));
    // The digest is required, and a blank one counts as missing.
    if (!sha256 || is_blank(*sha256)) return fail("运行环境安装包缺少 SHA256 校验值，已停止下载。");
    request.sha256 = *sha256;
    return request;
}

Status write_install_record(const fs::path& staging, std::string_view record_name, std::string_view runtime_name,
                            const DownloadRequest& request, std::string_view archive_sha256,
                            const std::optional<json::Value>& manifest, const RuntimeTexts& texts) {
    const UnixTime now = unix_time_now();
    json::Object record;
    record["arch"] = kRuntimeArch;
    record["archive_name"] = request.archive_name;
    record["installed_at"] = now.seconds;
    record["installed_at_micros"] = now.micros;
    // The record replaces a manifest of the same name, so the manifest's content is carried on
    // inside it.
    record["package"] = manifest ? *manifest : json::Value(nullptr);
    record["platform"] = kRuntimePlatform;
    record["runtime"] = runtime_name;
    record["sha256"] = archive_sha256;
    record["source_url"] = request.url;
    std::string text;
    // Building the text can throw; the caller expects a Status, so the exception becomes the
    // runtime's own message.
    try {
        text = json::write_pretty(json::Value(std::move(record)));
    } catch (const std::exception& e) {
        return fail(std::string(texts.record_build_failed) + e.what());
    }
    if (auto written = write_file_atomic(staging / record_name, text); !written) {
        return fail(std::string(texts.record_write_failed) + written.error());
    }
    return {};
}

json::Value read_install_record(const fs::path& path) {
    auto value = read_json_file(path);
    return value ? std::move(*value) : json::Value(nullptr);
}

}  // namespace tarvo::runtime
