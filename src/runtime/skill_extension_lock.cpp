/*
 * Serializes the extension operations of this process behind one mutex and keeps the extension
 * entries of the agent context file in step with what is installed. The page's save, the rebuild
 * and the refresh after an operation each pass merge_extensions to the file's writer, which ends
 * in refresh_agent_context_extensions. The extension lock comes first and the file's own lock
 * second; taking them the other way round could deadlock. A holder that leaves by an exception
 * sets a flag that makes later operations refuse.
 */
#include "runtime/skill_extension_lock.h"

#include <atomic>
#include <exception>
#include <map>

#include "agent_context_file/context_file.h"
#include "app/paths.h"
#include "runtime/skill_extension_catalog.h"
#include "runtime/skill_extensions.h"

namespace tarvo::runtime {

namespace fs = std::filesystem;

namespace {

// A local static is created on first use and its creation is thread-safe, so the mutex is ready
// even for a very early caller.
std::mutex& extension_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Nothing here sets it back to false, so a broken lock stays broken until the process restarts, as
// the refusal text says.
std::atomic<bool>& extension_lock_broken() {
    static std::atomic<bool> broken{false};
    return broken;
}

// A missing member becomes an empty object and an existing object is kept. Another type is refused
// rather than overwritten, since that would lose what the document held.
Status require_object_member(json::Object& document, std::string_view key) {
    auto* member = document.if_contains(key);
    if (member == nullptr) {
        document[key] = json::Object{};
    } else if (!member->is_object()) {
        return fail("Agent 上下文的 " + std::string(key) + " 必须是对象。");
    }
    return {};
}

}  // namespace

// The constructor waits for the mutex, then notes how many exceptions are in flight. A guard made
// during unwinding starts at 1, so leaving normally compares 1 > 1 and does not mark the lock; a
// further exception gives 2 > 1 and does.
SkillExtensionLockGuard::SkillExtensionLockGuard()
    : lock_(extension_mutex()), exceptions_at_entry_(std::uncaught_exceptions()) {}

// Moving hands over the mutex. The source then owns nothing, so its destructor neither unlocks nor
// sets the flag.
SkillExtensionLockGuard::SkillExtensionLockGuard(SkillExtensionLockGuard&& other) noexcept
    : lock_(std::move(other.lock_)), exceptions_at_entry_(other.exceptions_at_entry_) {}

SkillExtensionLockGuard::~SkillExtensionLockGuard() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) {
        // The body runs before lock_ is destroyed, so the flag is set while the mutex is still
        // held and the next holder is sure to see it.
        extension_lock_broken().store(true);
    }
}

bool SkillExtensionLockGuard::broken() const { return extension_lock_broken().load(); }

Result<SkillExtensionLockGuard> take_skill_extension_lock() {
    // The flag is read after the mutex is held, so a failure that happened while this call was
    // waiting is noticed as well.
    SkillExtensionLockGuard guard;
    if (guard.broken()) return fail(extension_failure("扩展锁已损坏：此前的扩展操作异常中断，请重启应用后重试。"));
    return guard;
}

std::optional<std::pair<std::string, json::Object>> fallback_extension_status(const json::Object& entry) {
    const auto* name = entry.if_contains("skill_name");
    if (name == nullptr || !name->is_string()) return std::nullopt;
    // The status starts as a copy of the trusted entry, so its other fields are kept while the
    // install fields are set to "not installed".
    json::Object status = entry;
    status["installed"] = false;
    status["bundled"] = false;
    status["version"] = nullptr;
    status["install_dir"] = nullptr;
    return std::pair{std::string(name->get_string()), std::move(status)};
}

// Collects one status per skill name, from the listing if it is fully usable and otherwise from
// the trusted entries, and merges these into the document.
Status refresh_agent_context_extensions(const fs::path& data_root, const std::vector<json::Object>& entries,
                                        json::Object& document) {
    std::map<std::string, json::Object> table;
    bool usable = false;
    if (auto listing = write_extension_catalog(data_root, entries, false)) {
        usable = true;
        for (const auto& item : listing->at("extensions").as_array()) {
            const auto& status = item.as_object();
            const auto* name = status.if_contains("skill_name");
            // One item without a usable name rejects the whole listing, because its status could
            // not be filed under a skill.
            if (name == nullptr || !name->is_string() || name->get_string().empty()) {
                usable = false;
                break;
            }
            table[std::string(name->get_string())] = status;
        }
    }
    if (!usable) {
        // Drops rows gathered before the bad item, so listing data and fallback data are not
        // mixed.
        table.clear();
        for (const auto& entry : entries) {
            if (auto fallback = fallback_extension_status(entry)) table[fallback->first] = std::move(fallback->second);
        }
    }

    TRY(require_object_member(document, "skills"));
    TRY(require_object_member(document, "paths"));
    auto& skills = document.at("skills").as_object();
    for (const auto& [name, status] : table) {
        auto& member = skills[name];
        // A skill that is new, or stored as something other than an object, starts from an empty
        // object.
        if (!member.is_object()) member = json::Object{};
        auto& target = member.as_object();
        // Removed first, so an old path does not linger when the new status has no install_dir.
        // Other fields that the status lacks are left alone.
        target.erase("install_dir");
        for (const auto& field : status) target[field.key()] = field.value();
    }
    document.at("paths").as_object()["extensions_catalog_file"] = extension_path_text(local_catalog_path(data_root));
    return {};
}

namespace {

// The extension entries go in while the file's lock is held, so they are the
// ones installed when the document is written, whichever process writes it.
agent_context::ContextChange merge_extensions(const fs::path& data_root, const fs::path& path,
                                              const std::vector<json::Object>& entries) {
    // The arguments are captured by reference, so the returned change must not outlive them.
    return [&data_root, &path, &entries](json::Object& document) -> Status {
        TRY(refresh_agent_context_extensions(data_root, entries, document));
        // Checked again right before the rename: a folder may have changed.
        return ensure_no_link_components(path);
    };
}

}  // namespace

Status refresh_skill_extension_catalog(const fs::path& path, json::Value document) {
    auto guard = TRY(take_skill_extension_lock());
    const fs::path data_root = app_data_dir();
    const auto entries = TRY(load_trusted_extension_catalog());
    auto* root = document.if_object();
    // Refused before the file is touched: there would be no object to merge the entries into.
    if (root == nullptr) return fail("Agent 上下文必须是对象。");
    // Before the lock file is made beside the target.
    TRY(ensure_no_link_components(path));
    return agent_context::replace_agent_context_file(path, std::move(*root), kExtensionFailurePrefix,
                                                     merge_extensions(data_root, path, entries));
}

Status rebuild_agent_context_file(const fs::path& path,
                                  const std::function<json::Object(const json::Object& current)>& rebuild) {
    auto guard = TRY(take_skill_extension_lock());
    const fs::path data_root = app_data_dir();
    const auto entries = TRY(load_trusted_extension_catalog());
    TRY(ensure_no_link_components(path));
    const auto merge = merge_extensions(data_root, path, entries);
    return agent_context::edit_agent_context_file(
        path,
        agent_context::ContextEdit{.failure_prefix = std::string(kExtensionFailurePrefix), .create_when_missing = true},
        [&](json::Object& document) -> Status {
            // The rebuild replaces the whole document, so the merge has to follow it; in the other
            // order the extension entries could be lost.
            document = rebuild(document);
            return merge(document);
        });
}

Status refresh_agent_context_file(const fs::path& data_root, const fs::path& path,
                                  const std::vector<json::Object>& entries, std::vector<std::string>* warnings) {
    TRY(ensure_no_link_components(path));
    return agent_context::edit_agent_context_file(
        path,
        agent_context::ContextEdit{.failure_prefix = std::string(kExtensionFailurePrefix), .warnings = warnings},
        merge_extensions(data_root, path, entries));
}

// Called once the operation itself has taken effect, so trouble from here on is reported as a
// warning where possible instead of making the operation look failed.
Result<json::Object> finish_extension_operation(const fs::path& data_root, const fs::path& path,
                                                const std::vector<json::Object>& entries,
                                                std::vector<std::string> warnings) {
    if (auto refreshed = refresh_agent_context_file(data_root, path, entries, &warnings); !refreshed) {
        warnings.push_back("扩展操作已完成，刷新 Agent 上下文失败：" + refreshed.error());
    }
    auto listing = write_extension_catalog(data_root, entries, true);
    if (!listing) {
        warnings.push_back("扩展操作已完成，刷新目录信息失败：" + listing.error());
        // A second attempt with the flag off. If this one fails too there is no list to return,
        // and the error goes to the caller.
        listing = TRY(write_extension_catalog(data_root, entries, false));
    }
    auto& list_warnings = listing->at("warnings").as_array();
    // These go after the warnings that the listing brought along, in the order in which they
    // arose.
    for (auto& warning : warnings) list_warnings.emplace_back(std::move(warning));
    return std::move(*listing);
}

}  // namespace tarvo::runtime
