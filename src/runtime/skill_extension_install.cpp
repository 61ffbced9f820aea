/*
 * Installs one extension from a ZIP so that a failure leaves the earlier installation in place or
 * puts it back. The package is copied into a staging folder, unpacked, matched against the trusted
 * entries and verified there; only then is the folder published and catalog.json written. If that
 * last write fails, the published folder is rolled back from a copy taken beforehand.
 * install_skill_extension holds the extension lock around all of this, while
 * run_skill_extension_install expects its caller to have it.
 */
#include "runtime/skill_extension_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>

#include "app/fs.h"
#include "app/library_dirs.h"
#include "app/unique_fd.h"
#include "app/paths.h"
#include "app/text.h"
#include "runtime/skill_extension_catalog.h"
#include "runtime/skill_extension_lock.h"
#include "runtime/skill_extension_package.h"
#include "runtime/skill_extension_staging.h"
#include "runtime/skill_extensions.h"

namespace tarvo::runtime {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTooLarge = "ZIP 压缩包超过 128MB。";

using Fd = UniqueFd;

// Guards g_unpacked_hook, which a test may set on one thread while an install reads it on another.
std::mutex g_unpacked_hook_mutex;
std::function<void()> g_unpacked_hook;

void run_unpacked_hook() {
    std::function<void()> hook;
    {
        // The hook is copied under the mutex and called after its release, so a hook that calls
        // set_install_unpacked_hook does not deadlock.
        std::lock_guard lock(g_unpacked_hook_mutex);
        hook = g_unpacked_hook;
    }
    if (hook) hook();
}

// Everything after this copy reads the copy only: the user's file may change.
Status copy_package(const fs::path& zip_path, const fs::path& archive) {
    // O_NONBLOCK: a FIFO in place of the package must not hang the install.
    auto opened = open_regular_file(zip_path);
    if (!opened) {
        if (opened.error().kind != OpenRefusalKind::not_regular) return fail(extension_failure(opened.error().text));
        // A folder or a pipe picked as the package: say which, with its path.
        std::error_code ec;
        // symlink_status does not follow a link, so a link to a folder is not reported as a
        // folder.
        const bool folder = fs::is_directory(fs::symlink_status(zip_path, ec));
        return fail(extension_failure((folder ? "所选路径是文件夹，不是 ZIP 扩展包：" : "所选路径不是普通文件：") +
                                      to_valid_utf8(display_path(zip_path))));
    }
    const Fd in = std::move(opened->fd);
    const struct stat st = opened->st;
    // An early refusal that saves copying a file already known to be too large. The file may still
    // grow, so the loop below counts again.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxPackageBytes) return fail(kTooLarge);

    // O_EXCL makes the open fail if the archive name already exists, so nothing is overwritten.
    Fd out(::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (out.get() < 0) return fail(extension_failure(last_os_error_text()));
    std::vector<char> buffer(64 * 1024);
    std::uint64_t copied = 0;
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            // A signal may interrupt the read before data arrives; the read is simply repeated.
            if (errno == EINTR) continue;
            return fail(extension_failure(last_os_error_text()));
        }
        if (n == 0) break;
        copied += static_cast<std::uint64_t>(n);
        if (copied > kMaxPackageBytes) return fail(kTooLarge);
        if (auto written = write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            !written) {
            return fail(extension_failure(written.error()));
        }
    }
    // Some file systems report a failed write only at close. Ignoring it could let a cut-off
    // archive pass as a full copy.
    if (out.close() != 0) return fail(extension_failure(last_os_error_text()));
    return {};
}

Status rename_path(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return fail(extension_failure(os_error_text(ec)));
    return {};
}

// lstat looks at the name itself, so a dangling link counts as existing. Just ENOENT means absent;
// other errors stop the install instead of passing for "no earlier version".
Result<bool> entry_exists(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return fail(extension_failure(last_os_error_text()));
}

// The record is verified in the very layout it will have once installed.
Status verify_before_publish(const fs::path& staging, const fs::path& payload, const std::string& id,
                             const json::Object& entry, const json::Value& record) {
    // The staging folder gets its own extensions/skills tree, so the verifier can be handed `root`
    // as if it were the data root.
    const fs::path root = staging / "verify";
    const fs::path skills = root / "extensions" / "skills";
    std::error_code ec;
    fs::create_directories(skills, ec);
    if (ec) return fail(extension_failure(os_error_text(ec)));
    TRY(rename_path(payload, skills / id));
    const auto verified = verify_installed_extension(root, entry, record);
    // The payload moves back before the verdict is looked at, because the caller publishes it from
    // its old place.
    TRY(rename_path(skills / id, payload));
    if (!verified) return fail(verified.error());
    return {};
}

}  // namespace

Result<json::Object> run_skill_extension_install(const fs::path& data_root, const fs::path& agent_context_path,
                                                 const fs::path& zip_path,
                                                 const std::optional<std::string>& expected_id,
                                                 const std::vector<json::Object>& entries) {
    // An id outside the trusted entries is refused before a staging folder is made or the package
    // is read.
    if (expected_id) {
        const bool trusted = std::any_of(entries.begin(), entries.end(), [&](const json::Object& entry) {
            const auto* id = entry.if_contains("id");
            return id != nullptr && id->is_string() && id->get_string() == *expected_id;
        });
        if (!trusted) return fail("所选扩展不在可信目录中。");
    }
    const fs::path skills = TRY(extension_paths(data_root, true));
    // Leftovers of installs killed part-way would otherwise pile up here.
    remove_stale_extension_staging(data_root);
    auto staging = TRY(create_extension_staging(skills, "extension"));
    const fs::path stage = staging->path();
    const fs::path payload = stage / "payload";
    // Unlike create_directories, mkdir fails when the folder exists, so unpacking starts from an
    // empty one.
    if (::mkdir(payload.c_str(), 0755) != 0) return fail(extension_failure(last_os_error_text()));

    // The package may lie anywhere the user keeps files: only the chosen
    // entry itself must not be a link.
    TRY(ensure_no_link_components(zip_path, zip_path));
    const fs::path archive = stage / "archive.zip";
    TRY(copy_package(zip_path, archive));
    TRY(validate_extension_zip(archive, payload));
    // The hook runs after unpacking and before the metadata is read, with the live installation
    // still untouched.
    run_unpacked_hook();
    const SkillMdFields skill = TRY(parse_skill_md(payload / "SKILL.md"));

    // The package is identified by the name in its SKILL.md, not by its file name or by
    // expected_id. The id then comes from the matching trusted entry.
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const json::Object& entry) {
        const auto* name = entry.if_contains("skill_name");
        return name != nullptr && name->is_string() && name->get_string() == skill.name;
    });
    if (found == entries.end()) return fail("ZIP 中的技能不在可信扩展目录中。");
    const json::Object& entry = *found;
    const std::string id = TRY(extension_string_field(entry, "id"));
    if (expected_id && *expected_id != id) return fail("ZIP 与所选扩展不匹配，原安装保持不变。");
    TRY(check_extension_json(payload, entry, skill.version));
    // The digest is taken from the staged copy, so it describes the very bytes that were unpacked.
    const FileDigest package_digest = TRY(hash_file_limited(archive, kMaxPackageBytes));

    json::Object record{{"schema_version", 1},
                        {"id", id},
                        {"skill_name", skill.name},
                        {"version", skill.version},
                        {"archive_sha256", package_digest.sha256},
                        {"files", TRY(collect_extension_files(payload))}};
    // Written after the file list was collected. The marker cannot be in its own list, and
    // collect_extension_files skips it later too.
    TRY(write_extension_json(payload / std::string(kInstallMarkerName), record));

    json::Object document = TRY(load_local_extension_catalog(data_root));
    auto& records = document["extensions"].as_object();
    records[id] = record;
    // Trusted extensions without a record get an explicit null, and existing records stay. With
    // entries a and b, a first install of a gives {a: record, b: null}.
    for (const auto& other : entries) {
        const std::string other_id = TRY(extension_string_field(other, "id"));
        if (!records.contains(other_id)) records[other_id] = nullptr;
    }
    // The final check before the live folder is touched; a failure here leaves the earlier
    // installation as it was.
    TRY(verify_before_publish(stage, payload, id, entry, records.at(id)));

    const fs::path target = skills / id;
    const fs::path previous = stage / "previous";
    const bool had_previous = TRY(entry_exists(target));
    if (had_previous) {
        TRY(ensure_path_inside(target, skills));
        // The returned list is dropped; the call is made for its checks. It refuses links, special
        // files and oversized trees, limits that copy_extension_tree does not apply to counts and
        // sizes itself.
        TRY(collect_extension_files(target));
        // The old version is copied rather than moved, so it stays usable until the new folder is
        // published.
        TRY(copy_extension_tree(target, previous));
    }
    // Storing the full document in staging first lets a write problem, such as a full disk, show
    // up while nothing has been published.
    TRY(write_extension_json(stage / "pending.json", document));
    const std::vector<std::string> publish_warnings = TRY(publish_extension_dir(payload, target));

    // The new folder is live from here on, so a failure of this write has to be undone below.
    const auto written = write_extension_json(local_catalog_path(data_root), document);
    if (written) return finish_extension_operation(data_root, agent_context_path, entries, publish_warnings);

    Status rollback;
    // With an earlier version, its copy is published over the new folder. Without one, the new
    // folder is moved back into staging, so the target is absent again.
    if (had_previous) {
        auto restored = publish_extension_dir(previous, target);
        if (!restored) rollback = fail(restored.error());
    } else {
        rollback = ensure_path_inside(target, skills);
        if (rollback) rollback = rename_path(target, stage / "failed");
    }
    if (!rollback) {
        // Keeps the staging folder on disk, since the message names it as the place of the backup.
        staging->keep();
        return fail(written.error() + "；回滚失败：" + rollback.error() + "；备份保留在 " + display_path(stage));
    }
    return fail(written.error() + "；原扩展安装已恢复。");
}

Result<json::Object> install_skill_extension(const fs::path& zip_path, const std::optional<std::string>& expected_id) {
    // A relative path would be read from wherever the client was started;
    // the page refuses one with the same words.
    if (!zip_path.is_absolute()) return fail(std::string(kRelativePackagePathText));
    // The guard lives until the function returns, so it covers loading the catalogue as well as
    // the whole install.
    auto guard = TRY(take_skill_extension_lock());
    const fs::path data_root = app_data_dir();
    const auto entries = TRY(load_trusted_extension_catalog());
    return run_skill_extension_install(data_root, data_root / tarvo::data_root::kAgentContextFile, zip_path, expected_id, entries);
}

namespace detail {

// Takes the mutex that run_unpacked_hook copies under, so a hook is never read while it is being
// replaced.
void set_install_unpacked_hook(std::function<void()> hook) {
    std::lock_guard lock(g_unpacked_hook_mutex);
    g_unpacked_hook = std::move(hook);
}

}  // namespace detail

}  // namespace tarvo::runtime
