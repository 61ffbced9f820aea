#pragma once
// The one lock that serializes every skill-extension operation (the
// extension folders and catalog.json), and the extension entries of
// agent-context.json, which these operations hand to the file's writer.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::runtime {

// Holds skill_extension_lock. A holder that leaves by an exception marks the
// lock broken; later holders still take and release it, but the operations
// refuse to run (see take_skill_extension_lock).
class SkillExtensionLockGuard {
public:
    SkillExtensionLockGuard();
    ~SkillExtensionLockGuard();
    SkillExtensionLockGuard(SkillExtensionLockGuard&& other) noexcept;
    SkillExtensionLockGuard& operator=(SkillExtensionLockGuard&&) = delete;
    SkillExtensionLockGuard(const SkillExtensionLockGuard&) = delete;
    SkillExtensionLockGuard& operator=(const SkillExtensionLockGuard&) = delete;

    // True when an earlier holder failed while holding the lock.
    bool broken() const;

private:
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
};

// Waits for the lock; a broken one gives "扩展技能操作失败：<why>" (and is
// released again). It is taken before the lock of agent-context.json, never
// while that one is held.
Result<SkillExtensionLockGuard> take_skill_extension_lock();

// Writes the status of every trusted extension into the document's `skills`
// and the path of catalog.json into `paths` (the rest is left as it is).
Status refresh_agent_context_extensions(const std::filesystem::path& data_root,
                                        const std::vector<json::Object>& entries, json::Object& document);

// The page's save of agent-context.json: takes the lock, and has the file's
// writer replace it with the complete document and the extension entries.
Status refresh_skill_extension_catalog(const std::filesystem::path& path, json::Value document);

// The file made again without a page: `rebuild` turns the document as it
// stands ({} when there is none or it was set aside) into the new one, and
// the extension entries are merged in, all under the lock and the file's
// own lock, so no page save in between is lost. Nothing is written when the
// text comes out the same.
Status rebuild_agent_context_file(const std::filesystem::path& path,
                                  const std::function<json::Object(const json::Object& current)>& rebuild);

// After an extension operation: patches agent-context.json on disk when it
// exists (only the page's save makes it); a damaged one set aside is told in
// `warnings`. Caller holds the lock.
Status refresh_agent_context_file(const std::filesystem::path& data_root, const std::filesystem::path& path,
                                  const std::vector<json::Object>& entries,
                                  std::vector<std::string>* warnings = nullptr);

// The common ending of an installation or removal; the reply list.
Result<json::Object> finish_extension_operation(const std::filesystem::path& data_root,
                                                const std::filesystem::path& path,
                                                const std::vector<json::Object>& entries,
                                                std::vector<std::string> warnings);

// (skill name, status) of an entry as not installed; nothing when its
// skill_name is not a string.
std::optional<std::pair<std::string, json::Object>> fallback_extension_status(const json::Object& entry);

}  // namespace tarvo::runtime
