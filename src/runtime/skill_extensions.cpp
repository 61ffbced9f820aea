/*
 * Decides which trusted extensions count as installed, reports them, keeps the local catalog in
 * step and removes extensions on request. The entry points take the extension lock, load the
 * trusted entries and pass them to workers that expect the lock to be held already. In the local
 * catalog, "extensions" maps an id to its install record or null, and "catalog" holds the last
 * computed statuses. A record alone proves nothing: listing and lookup both go through
 * verify_installed_extension, which compares it with the marker and files on disk.
 */
#include "runtime/skill_extensions.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "app/fs.h"
#include "app/library_dirs.h"
#include "app/paths.h"
#include "runtime/skill_extension_catalog.h"
#include "runtime/skill_extension_lock.h"
#include "runtime/skill_extension_package.h"
#include "runtime/skill_extension_staging.h"

namespace tarvo::runtime {

namespace fs = std::filesystem;

namespace {

// Checks the form only: exactly 64 hex digits in either case. No digest is computed here.
bool is_sha256_text(const json::Value* value) {
    if (value == nullptr || !value->is_string()) return false;
    const auto& text = value->get_string();
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// The JSON library keeps integers and doubles as separate kinds, so 1 and 1.0 both pass, while "1"
// and true do not.
bool is_one(const json::Value* value) {
    return value != nullptr && ((value->is_int64() && value->get_int64() == 1) ||
                                (value->is_uint64() && value->get_uint64() == 1) ||
                                (value->is_double() && value->get_double() == 1.0));
}

// A key missing from either object counts as a mismatch, so two objects that both lack it are not
// the same.
bool same_member(const json::Object& a, const json::Object& b, std::string_view key) {
    const auto* x = a.if_contains(key);
    const auto* y = b.if_contains(key);
    return x != nullptr && y != nullptr && *x == *y;
}

// Whether anything is at the path, without following a link there.
Result<bool> entry_exists(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) return true;
    // Only ENOENT means absent. Other errors, such as a denied search permission, are returned as
    // failures so that callers don't take an unreadable place for an empty one.
    if (errno == ENOENT) return false;
    return fail(extension_failure(last_os_error_text()));
}

// A rename does not copy between file systems, so both paths have to be on the same one. The
// uninstall makes its staging folder inside the skills folder, next to the target.
Status rename_path(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return fail(extension_failure(os_error_text(ec)));
    return {};
}

fs::path agent_context_path_of(const fs::path& data_root) { return data_root / tarvo::data_root::kAgentContextFile; }

// "extensions" is present from the start because write_extension_catalog goes on to use it as an
// object.
json::Object empty_local_catalog() { return json::Object{{"schema_version", 1}, {"extensions", json::Object{}}}; }

// The records as the installed folders' own markers give them; verification
// against the files still decides what counts as installed.
json::Object records_from_markers(const fs::path& skills, const std::vector<json::Object>& entries) {
    json::Object records;
    for (const auto& entry : entries) {
        const auto id = extension_string_field(entry, "id");
        if (!id) continue;
        const fs::path marker_path = skills / *id / std::string(kInstallMarkerName);
        if (auto present = entry_exists(marker_path); !present || !*present) continue;
        auto marker = read_extension_json(marker_path);
        if (!marker || !marker->is_object()) continue;
        const auto* marker_id = marker->as_object().if_contains("id");
        // The marker has to name the folder it lies in. A folder copied from "a" to "b" still says
        // "a" and gives no record for "b".
        if (marker_id == nullptr || !marker_id->is_string() || marker_id->get_string() != *id) continue;
        // The whole marker is stored, since verification later requires record and marker to be
        // equal as complete values.
        records[*id] = std::move(*marker);
    }
    return records;
}

// An unreadable catalog.json is moved aside before it is replaced, never
// overwritten; the new name, or why it could not be moved.
Result<fs::path> set_aside_local_catalog(const fs::path& path) {
    auto target = set_aside_broken(path);
    if (!target) return fail(extension_failure(target.error()));
    return target;
}

}  // namespace

// The trusted entry is copied first and the local findings are laid over it, so its other fields
// reach the listing unchanged.
json::Object extension_status_entry(const fs::path& data_root, const json::Object& entry,
                                    const std::optional<std::string>& version) {
    json::Object status = entry;
    status["installed"] = version.has_value();
    status["bundled"] = false;
    if (version) {
        status["version"] = *version;
        const auto* id = entry.if_contains("id");
        const std::string folder = id != nullptr && id->is_string() ? std::string(id->get_string()) : std::string();
        status["install_dir"] = extension_path_text(skills_dir(data_root) / folder);
    } else {
        // Set to null rather than left alone: a version carried by the trusted entry would
        // otherwise show up as an installed one.
        status["version"] = nullptr;
        status["install_dir"] = nullptr;
    }
    return status;
}

// Returns at the first check that fails, so success means that location, marker, SKILL.md,
// extension JSON and file list all agreed. Nothing is written or repaired here.
Result<json::Object> verify_installed_extension(const fs::path& data_root, const json::Object& entry,
                                                const json::Value& record) {
    const fs::path skills = TRY(extension_paths(data_root, false));
    const std::string id = TRY(extension_string_field(entry, "id"));
    const fs::path folder = skills / id;
    // The id becomes part of a path, so the folder is checked to lie inside the skills folder
    // before anything in it is read.
    TRY(ensure_path_inside(folder, skills));
    const json::Value marker_value = TRY(read_extension_json(folder / kInstallMarkerName));
    const SkillMdFields skill = TRY(parse_skill_md(folder / "SKILL.md"));

    constexpr const char* kMismatch = "扩展安装标记与本地记录或 SKILL.md 不匹配。";
    const auto* marker = marker_value.if_object();
    // The marker must be an object and equal the record, so a null record can never pass. Callers
    // rely on this when they hand in null for an extension without a record.
    if (marker == nullptr || marker_value != record || !is_one(marker->if_contains("schema_version")) ||
        !same_member(*marker, entry, "id") || !same_member(*marker, entry, "skill_name")) {
        return fail(kMismatch);
    }
    const auto* version = marker->if_contains("version");
    // The version is tied to SKILL.md, not to the trusted entry, so the version reported is the
    // one that lies on disk.
    if (version == nullptr || !version->is_string() || version->get_string() != skill.version) return fail(kMismatch);
    if (TRY(extension_string_field(entry, "skill_name")) != skill.name) return fail(kMismatch);
    if (!is_sha256_text(marker->if_contains("archive_sha256"))) return fail(kMismatch);

    TRY(check_extension_json(folder, entry, skill.version));
    const json::Object files = TRY(collect_extension_files(folder));
    const auto* recorded = marker->if_contains("files");
    // Whole objects are compared, so an entry too many fails just like a missing or changed one.
    if (recorded == nullptr || !recorded->is_object() || recorded->get_object() != files) {
        return fail("扩展文件缺失或校验失败。");
    }
    return *marker;
}

Result<json::Object> write_extension_catalog(const fs::path& data_root, const std::vector<json::Object>& entries,
                                             bool write) {
    const fs::path skills = TRY(extension_paths(data_root, write));
    json::Array warnings;
    json::Object document;
    // Separate from `write`, because a catalog that could not be moved aside must not be
    // overwritten even when writing was asked for.
    bool may_write = write;
    if (auto loaded = load_local_extension_catalog(data_root)) {
        document = std::move(*loaded);
    } else {
        // The record file is lost, the installations are not: each carries
        // its own marker, the very record the file held for it.
        warnings.emplace_back(loaded.error());
        document = empty_local_catalog();
        document["extensions"] = records_from_markers(skills, entries);
        const fs::path path = local_catalog_path(data_root);
        // Three outcomes: false means there is nothing to move and a new file may be written, true
        // means the old file is moved aside first, and an error turns writing off. With `write`
        // false the answer is fixed to false, so a pure look moves nothing and the rebuilt records
        // stay in memory.
        const auto present = write ? entry_exists(path) : Result<bool>(false);
        if (!present || *present) {
            const Result<fs::path> aside =
                present ? set_aside_local_catalog(path) : Result<fs::path>(fail(present.error()));
            if (aside) {
                std::fprintf(stderr, "本地扩展记录无法读取，已另存为 %s 并按安装标记重建：%s\n",
                             display_path(*aside).c_str(), loaded.error().c_str());
                warnings.emplace_back("本地扩展记录已按安装标记重建，原文件另存为 " + display_path(*aside) +
                                      "；已安装的扩展照常可用，如有缺少请重新安装。");
            } else {
                // Left as it is rather than overwritten.
                may_write = false;
                warnings.emplace_back("本地扩展记录无法另存，未重写：" + aside.error());
            }
        }
    }
    auto& records = document["extensions"].as_object();

    json::Array statuses;
    for (const auto& entry : entries) {
        const std::string id = TRY(extension_string_field(entry, "id"));
        const json::Value* found = records.if_contains(id);
        // Copied, because the insertion into `records` at the end of the loop body may move its
        // elements. After that, `found` must not be dereferenced.
        const json::Value record = found ? *found : json::Value(nullptr);
        std::optional<std::string> version;
        // A record that verifies gives a version, and one that fails gives a warning and the
        // status "not installed". Without a record, a folder on disk is only warned about, and no
        // folder at all is the ordinary uninstalled case without a warning.
        if (!record.is_null()) {
            if (auto marker = verify_installed_extension(data_root, entry, record)) {
                version = std::string(marker->at("version").as_string());
            } else {
                warnings.emplace_back(id + "：" + marker.error());
            }
        } else if (auto present = entry_exists(skills / id); present && *present) {
            warnings.emplace_back(id + "：缺少匹配的本地安装记录，扩展未启用。");
        }
        statuses.emplace_back(extension_status_entry(data_root, entry, version));
        // Gives each trusted id a key. A record that failed verification is kept, so the extension
        // counts as installed again once its files match, and records of ids outside `entries` are
        // left alone.
        if (found == nullptr) records[id] = nullptr;
    }
    // A copy, since the same statuses are moved into the result below. Adding this key may also
    // move the document's elements, so `records` must not be used from here on.
    document["catalog"] = statuses;
    if (may_write) TRY(write_extension_json(local_catalog_path(data_root), document));
    return json::Object{{"extensions", std::move(statuses)}, {"warnings", std::move(warnings)}};
}

// A listing only looks: the page lists the extensions whenever it shows them,
// and the agent's file is not rewritten for that.
Result<json::Object> list_skill_extensions() {
    // Held across both attempts, so the fallback listing sees the same installations as the failed
    // one.
    auto guard = TRY(take_skill_extension_lock());
    const auto entries = TRY(load_trusted_extension_catalog());
    auto written = write_extension_catalog(app_data_dir(), entries, true);
    if (written) return written;
    // A full or read-only data root: the list still shows what is installed,
    // and says that its record was not brought up to date.
    auto listing = write_extension_catalog(app_data_dir(), entries, false);
    // When even looking fails, the first error is returned, not the second.
    if (!listing) return written;
    (*listing)["warnings"].as_array().emplace_back("本地扩展记录未能更新：" + written.error());
    return listing;
}

void refresh_skill_extensions_at_startup() {
    const fs::path data_root = app_data_dir();
    // What an install or removal killed part-way left behind.
    remove_stale_extension_staging(data_root);
    // The lambda gives TRY a function to return from, so every early failure ends in the single
    // message below. The lock is released when it returns. The sweep above runs without that lock
    // because staging folders carry their own.
    auto refreshed = [&]() -> Status {
        auto guard = TRY(take_skill_extension_lock());
        const auto entries = TRY(load_trusted_extension_catalog());
        TRY(write_extension_catalog(data_root, entries, true));
        // The agent's file follows what this start found installed; a failure
        // here leaves the listing as it is.
        if (auto context = refresh_agent_context_file(data_root, agent_context_path_of(data_root), entries);
            !context) {
            std::fprintf(stderr, "刷新 Agent 上下文失败：%s\n", context.error().c_str());
        }
        return {};
    }();
    if (!refreshed) std::fprintf(stderr, "扩展信息初始化失败：%s\n", refreshed.error().c_str());
}

// The caller holds the extension lock. The folder is moved into staging first, the catalog is
// written next, and the files are deleted last, when `staging` goes out of scope. Until the
// catalog is written, the removal can be undone by one rename.
Result<json::Object> run_skill_extension_uninstall(const fs::path& data_root, const fs::path& agent_context_path,
                                                   std::string_view id, const std::vector<json::Object>& entries) {
    // `id` comes from the caller and is used as a folder name below, so it must match a trusted
    // entry before any path is built from it.
    const bool trusted = std::any_of(entries.begin(), entries.end(), [&](const json::Object& entry) {
        const auto* value = entry.if_contains("id");
        return value != nullptr && value->is_string() && value->get_string() == id;
    });
    if (!trusted) return fail("扩展不在可信目录中，拒绝卸载。");
    const fs::path skills = TRY(extension_paths(data_root, true));

    // Unlike the listing, an unreadable catalog stops the removal here and is not rebuilt from
    // markers.
    json::Object document = TRY(load_local_extension_catalog(data_root));
    auto& records = document["extensions"].as_object();
    // Set to null, not erased, which is how the listing also records an extension that is not
    // installed.
    records[id] = nullptr;
    for (const auto& entry : entries) {
        const std::string entry_id = TRY(extension_string_field(entry, "id"));
        if (!records.contains(entry_id)) records[entry_id] = nullptr;
    }

    auto staging = TRY(create_extension_staging(skills, "extension-remove"));
    const fs::path target = skills / std::string(id);
    const fs::path removed = staging->path() / "removed";
    bool moved = false;
    // A missing folder is no error: `moved` stays false, the record is still cleared, and removing
    // an extension twice works.
    if (TRY(entry_exists(target))) {
        // The folder is moved whole and deleted without following links, so
        // a damaged installation (a link or a special file inside) can still
        // be removed; only the folder itself must be a real one in place.
        TRY(ensure_path_inside(target, skills));
        TRY(rename_path(target, removed));
        moved = true;
    }
    if (auto written = write_extension_json(local_catalog_path(data_root), document); !written) {
        if (moved) {
            // The catalog on disk still has the old record, so the folder goes back to match it.
            // If that fails too, staging holds the only copy, and without keep() it would be
            // deleted on return.
            if (auto back = rename_path(removed, target); !back) {
                staging->keep();
                return fail(written.error() + "；恢复卸载目录失败：" + back.error() + "；备份保留在 " +
                            display_path(staging->path()));
            }
        }
        return fail(written.error());
    }
    // Evaluated while `staging` is still alive, so the removed files are deleted only after this
    // call has finished.
    return finish_extension_operation(data_root, agent_context_path, entries, {});
}

Result<json::Object> uninstall_skill_extension(std::string_view id) {
    auto guard = TRY(take_skill_extension_lock());
    const fs::path data_root = app_data_dir();
    // Loaded after the lock is taken, so the whole removal works from one view of the trusted
    // entries.
    const auto entries = TRY(load_trusted_extension_catalog());
    return run_skill_extension_uninstall(data_root, agent_context_path_of(data_root), id, entries);
}

// Every failure gives an empty result without a message, so callers cannot tell "not installed"
// from "could not be checked".
std::optional<fs::path> installed_skill_dir(std::string_view skill_name) {
    SkillExtensionLockGuard guard;
    if (guard.broken()) return std::nullopt;
    const fs::path data_root = app_data_dir();
    const auto entries = load_trusted_extension_catalog();
    if (!entries) return std::nullopt;
    for (const auto& entry : *entries) {
        const auto* name = entry.if_contains("skill_name");
        // The first entry with this skill name decides. If it turns out to be unusable, the search
        // ends there and does not go on to a later entry.
        if (name == nullptr || !name->is_string() || name->get_string() != skill_name) continue;
        const auto* id = entry.if_contains("id");
        if (id == nullptr || !id->is_string()) return std::nullopt;
        const auto document = load_local_extension_catalog(data_root);
        if (!document) return std::nullopt;
        const auto* record = document->at("extensions").as_object().if_contains(id->get_string());
        // A missing record is passed as null, which verification rejects, so an unrecorded folder
        // is not returned even if its files are intact.
        if (!verify_installed_extension(data_root, entry, record ? *record : json::Value(nullptr))) return std::nullopt;
        // The lock is released on return, so the path was verified at the time of the call and
        // does not reserve the folder.
        return skills_dir(data_root) / std::string(id->get_string());
    }
    return std::nullopt;
}

}  // namespace tarvo::runtime
