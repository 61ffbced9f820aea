#include "runtime/skill_extension_lock.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <map>

#include "app/paths.h"
#include "runtime/skill_extension_catalog.h"
#include "runtime/skill_extensions.h"

namespace tarvo::runtime {

namespace fs = std::filesystem;

namespace {

std::mutex& extension_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::atomic<bool>& extension_lock_broken() {
    static std::atomic<bool> broken{false};
    return broken;
}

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

SkillExtensionLockGuard::SkillExtensionLockGuard()
    : lock_(extension_mutex()), exceptions_at_entry_(std::uncaught_exceptions()) {}

SkillExtensionLockGuard::SkillExtensionLockGuard(SkillExtensionLockGuard&& other) noexcept
    : lock_(std::move(other.lock_)), exceptions_at_entry_(other.exceptions_at_entry_) {}

SkillExtensionLockGuard::~SkillExtensionLockGuard() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) {
        extension_lock_broken().store(true);
    }
}

bool SkillExtensionLockGuard::broken() const { return extension_lock_broken().load(); }

Result<SkillExtensionLockGuard> take_skill_extension_lock() {
    SkillExtensionLockGuard guard;
    if (guard.broken()) return fail(extension_failure("扩展锁已损坏：此前的扩展操作异常中断，请重启应用后重试。"));
    return guard;
}

std::optional<std::pair<std::string, json::Object>> fallback_extension_status(const json::Object& entry) {
    const auto* name = entry.if_contains("skill_name");
    if (name == nullptr || !name->is_string()) return std::nullopt;
    json::Object status = entry;
    status["installed"] = false;
    status["bundled"] = false;
    status["version"] = nullptr;
    status["install_dir"] = nullptr;
    return std::pair{std::string(name->get_string()), std::move(status)};
}

Status refresh_agent_context_extensions(const fs::path& data_root, const std::vector<json::Object>& entries,
                                        json::Value& document) {
    std::map<std::string, json::Object> table;
    bool usable = false;
    if (auto listing = write_extension_catalog(data_root, entries, false)) {
        usable = true;
        for (const auto& item : listing->at("extensions").as_array()) {
            const auto& status = item.as_object();
            const auto* name = status.if_contains("skill_name");
            if (name == nullptr || !name->is_string() || name->get_string().empty()) {
                usable = false;
                break;
            }
            table[std::string(name->get_string())] = status;
        }
    }
    if (!usable) {
        table.clear();
        for (const auto& entry : entries) {
            if (auto fallback = fallback_extension_status(entry)) table[fallback->first] = std::move(fallback->second);
        }
    }

    auto* root = document.if_object();
    if (root == nullptr) return fail("Agent 上下文必须是对象。");
    TRY(require_object_member(*root, "skills"));
    TRY(require_object_member(*root, "paths"));
    auto& skills = root->at("skills").as_object();
    for (const auto& [name, status] : table) {
        auto& member = skills[name];
        if (!member.is_object()) member = json::Object{};
        auto& target = member.as_object();
        target.erase("install_dir");
        for (const auto& field : status) target[field.key()] = field.value();
    }
    root->at("paths").as_object()["extensions_catalog_file"] = extension_path_text(local_catalog_path(data_root));
    return {};
}

Status refresh_skill_extension_catalog(const fs::path& path, json::Value document) {
    auto guard = TRY(take_skill_extension_lock());
    const fs::path data_root = app_data_dir();
    const auto entries = TRY(load_trusted_extension_catalog());
    TRY(refresh_agent_context_extensions(data_root, entries, document));
    return write_extension_json(path, document, kAgentContextMode);
}

Status refresh_agent_context_file(const fs::path& data_root, const fs::path& path,
                                  const std::vector<json::Object>& entries) {
    TRY(ensure_no_link_components(path));
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return fail(extension_failure(last_os_error_text()));
    }
    json::Value document = TRY(read_extension_json(path));
    TRY(refresh_agent_context_extensions(data_root, entries, document));
    return write_extension_json(path, document, kAgentContextMode);
}

Result<json::Object> finish_extension_operation(const fs::path& data_root, const fs::path& path,
                                                const std::vector<json::Object>& entries,
                                                std::vector<std::string> warnings) {
    if (auto refreshed = refresh_agent_context_file(data_root, path, entries); !refreshed) {
        warnings.push_back("扩展操作已完成，刷新 Agent 上下文失败：" + refreshed.error());
    }
    auto listing = write_extension_catalog(data_root, entries, true);
    if (!listing) {
        warnings.push_back("扩展操作已完成，刷新目录信息失败：" + listing.error());
        listing = TRY(write_extension_catalog(data_root, entries, false));
    }
    auto& list_warnings = listing->at("warnings").as_array();
    for (auto& warning : warnings) list_warnings.emplace_back(std::move(warning));
    return std::move(*listing);
}

}  // namespace tarvo::runtime
