/*
 * Installs, finds, reports and removes the portable Python runtime. An installation runs in a
 * fixed order under the download lock: check the request, download, unpack into a staging folder,
 * check the manifest, find and probe the interpreter, write the record, and last publish the
 * staging folder as the runtime folder. Whatever fails before publishing has touched only the
 * download cache and the staging folder. Installing and clearing both answer with the same status,
 * which is read from disk anew on each call.
 */
#include "runtime/python_runtime.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "app/download_lock.h"
#include "app/fs.h"
#include "app/paths.h"
#include "app/store_lock.h"
#include "app/text.h"
#include "app/zip_extract.h"
#include "platform/process.h"
#include "runtime/install_protocol.h"
#include "runtime/runtime_dirs.h"

namespace tarvo::runtime {

namespace fs = std::filesystem;

namespace {

// The whole name has to match, letter case aside: "PYTHON3" counts, "python3.9" does not, so a
// package with only the versioned name needs a link beside it.
bool is_interpreter_name(const std::string& name) {
    return is_valid_utf8(name) && (ascii_iequals(name, "python3") || ascii_iequals(name, "python"));
}

// One line that fails unless this is a complete Python core runtime.
constexpr const char* kCheckScript =
    "import argparse, imageio, json, numpy, pathlib, shutil, sqlite3, ssl, struct, subprocess, uuid, zlib, sys, "
    "pyJianYingDraft; from PIL import Image; from pymediainfo import MediaInfo; "
    "assert sys.version_info[:2] == (3, 9); assert MediaInfo.can_parse(); print(sys.version)";

}  // namespace

// `depth` is 0 for the folder the search starts in. For a/b/c/d/python3 the folder d is read at
// depth 4 and the file is found; a/b/c/d/e would be depth 5 and is not opened. The limit also ends
// a walk through links that lead back up.
std::optional<fs::path> search_python_exe(const fs::path& folder, int depth) {
    if (depth > 4) return std::nullopt;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return std::nullopt;
    for (const auto& entry : list_dir_sorted(folder)) {
        // The status follows links, so a link to a regular file counts as an interpreter and the
        // link's own path is returned.
        const auto status = entry.status(ec);
        if (ec) continue;
        if (fs::is_regular_file(status)) {
            if (is_interpreter_name(entry.path().filename().string())) return entry.path();
        } else if (auto found = search_python_exe(entry.path(), depth + 1)) {
            return found;
        }
    }
    return std::nullopt;
}

std::optional<fs::path> find_python_exe(const fs::path& folder) {
    // Looked at first because the search goes by name order, in which "python" comes before
    // "python3"; directly in the folder "python3" is preferred.
    for (const char* name : {"python3", "python"}) {
        if (is_regular_file_at(folder / name)) return folder / name;
    }
    return search_python_exe(folder, 0);
}

std::optional<fs::path> find_runtime_python() { return find_python_exe(runtime_python_dir()); }

Status probe_python_runtime(const fs::path& interpreter) {
    TRY(run_probe_command(interpreter, kPythonProbeLabel, {"-c", kCheckScript}));
    return {};
}

json::Value get_ai_runtime_status() {
    const auto python = find_runtime_python();
    const fs::path dir = runtime_python_dir();
    struct stat st {};
    json::Object status;
    status["installed"] = python.has_value();
    status["manifest"] = read_install_record(python_install_record_path());
    status["manifest_path"] = display_path(python_install_record_path());
    status["python_path"] = python ? json::Value(display_path(*python)) : json::Value(nullptr);
    status["runtime_dir"] = display_path(dir);
    // lstat looks at the entry itself, so a link whose target is gone still counts as existing.
    status["runtime_dir_exists"] = ::lstat(dir.c_str(), &st) == 0;
    // Without the runtime the core runs with the machine's own python3: the
    // page then does not ask for a download the jobs do not need.
    const auto system = platform::find_executable("python3");
    status["system_python_path"] = system ? json::Value(display_path(*system)) : json::Value(nullptr);
    return json::Value(std::move(status));
}

Result<json::Value> run_ai_runtime_install(host::App* app, std::string_view url,
                                           const std::optional<std::string>& sha256, const DownloadOptions& options) {
    // Held until the function returns, so it covers the transfer, the unpacking and the
    // publishing.
    auto lock = TRY(acquire_download_lock());
    const DownloadRequest request = TRY(check_download_request(url, sha256, kPythonTexts));
    const DownloadedFile download = TRY(download_resource_resumable(request.url, kPythonDownloadLabel, request.sha256,
                                                                    runtime_downloads_dir(), app, options));
    const fs::path& archive = download.path;
    const std::string archive_sha256 = TRY(package_sha256(archive));
    const fs::path staging = python_install_staging_dir();
    TRY(ensure_path_in_client_data(archive));
    TRY(ensure_path_in_client_data(staging));
    TRY(ensure_path_in_client_data(runtime_python_dir()));
    // The staging folder has one fixed name: a second client installing
    // another package waits here instead of emptying it under this one, and
    // the clean-up of leftovers knows it is in use.
    const auto staging_lock = StoreLock::acquire(staging);
    if (!staging_lock) return fail("访问运行环境安装暂存目录失败：" + staging_lock.error());
    // Files left by an earlier attempt would otherwise mix with this package, and the search below
    // could pick an old interpreter.
    TRY(remove_dir_if_exists(staging));
    TRY(extract_zip_file(archive, staging, ZipExtractOptions{.keep_execute_bits = true, .contained_links = true}));
    // Has to come before write_install_record, which writes its record under this same file name;
    // the parsed manifest lives on as the record's "package" member.
    const auto manifest = TRY(check_runtime_manifest(staging / kPythonRecordName, kPythonRuntimeName));
    const auto interpreter = find_python_exe(staging);
    if (!interpreter) {
        TRY(remove_dir_if_exists(staging));
        return fail("运行环境包中没有找到 Python 可执行文件，请确认上传的是当前平台的 portable Python 3.9 zip。");
    }
    // A failure here or in the next step returns with the staging folder still filled; the next
    // installation empties it, or recover_python_install_staging does.
    TRY(probe_python_runtime(*interpreter));
    TRY(write_install_record(staging, kPythonRecordName, kPythonRuntimeName, request, archive_sha256, manifest,
                             kPythonTexts));
    auto warnings = TRY(publish_runtime_dir(staging, runtime_python_dir()));
    // The runtime is already published at this point, so an archive that cannot be removed is a
    // warning and not an error.
    if (auto warning = remove_download_cache_file(archive)) warnings.push_back(*warning);
    json::Value status = get_ai_runtime_status();
    json::Array list;
    for (auto& w : warnings) list.emplace_back(w);
    status.as_object()["warnings"] = std::move(list);
    return status;
}

Result<json::Value> clear_ai_runtime() {
    auto lock = TRY(acquire_download_lock());
    // Both paths are checked before the first removal, so a refusal deletes nothing.
    TRY(ensure_path_in_client_data(runtime_python_dir()));
    TRY(ensure_path_in_client_data(runtime_downloads_dir()));
    TRY(remove_dir_if_exists(runtime_python_dir()));
    // What another client downloads there now stays until it is done.
    TRY(remove_downloads_dir(runtime_downloads_dir()));
    return get_ai_runtime_status();
}

fs::path python_install_staging_dir() { return runtime_root_dir() / "_installing_python39"; }

void recover_python_install_staging() {
    const fs::path staging = python_install_staging_dir();
    struct stat st {};
    if (::lstat(staging.c_str(), &st) != 0) return;
    auto free = StoreLock::try_acquire(staging);
    // Either the lock could not be tried or somebody holds it; the folder stays in both cases.
    if (!free || !*free) return;
    std::error_code ec;
    fs::remove_all(staging, ec);
}

}  // namespace tarvo::runtime
