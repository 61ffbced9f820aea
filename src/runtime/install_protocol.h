#pragma once
// Replacing an installed folder safely: a uniquely named staging folder beside
// the target, a publish step under a cross-process lock file that moves the
// old folder aside, renames the new one in without ever overwriting, and puts
// the old one back when that fails. Also the removal of a downloaded archive
// and the one-shot probe that proves an installed program runs.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <expected>
#include <system_error>
#include <vector>

#include "app/result.h"

namespace tarvo::runtime {

// Removes its staging folder when dropped, but only while the folder is still
// the real directory it created (never through a link, never a folder that now
// resolves elsewhere). After a successful publish the folder is gone and the
// guard does nothing. Never fails.
class StagingDirGuard {
public:
    StagingDirGuard(std::filesystem::path path, std::filesystem::path canonical_path);
    StagingDirGuard(StagingDirGuard&& other) noexcept;
    StagingDirGuard& operator=(StagingDirGuard&& other) noexcept;
    StagingDirGuard(const StagingDirGuard&) = delete;
    StagingDirGuard& operator=(const StagingDirGuard&) = delete;
    ~StagingDirGuard();

    // The folder as created, below the parent the caller passed.
    const std::filesystem::path& path() const { return path_; }
    // The folder fully resolved right after it was created.
    const std::filesystem::path& canonical_path() const { return canonical_path_; }

private:
    void remove_if_safe() noexcept;
    std::filesystem::path path_;
    std::filesystem::path canonical_path_;
    bool active_ = true;
};

// "_installing_<name>-<pid>-<nanos>-<counter>" in `parent` (created with its
// ancestors). `parent` must be absolute; `name` is ASCII letters, digits, '-'
// and '_' only.
Result<StagingDirGuard> create_install_staging_dir(const std::filesystem::path& parent, std::string_view name);

// Puts back or removes what installers of processes that no longer run left
// in `parent`: their staging folders ("_installing_<name>-<pid>-…") are
// removed, and a folder they moved aside before publishing
// (".<name>.previous-<pid>-<n>") is put back when nothing stands in its place
// yet, else removed. What a live process uses is left alone. Never fails:
// what cannot be mended is tried again next time.
void recover_install_leftovers(const std::filesystem::path& parent);

// Moves `staging` to `target`, replacing an existing target through a backup
// that is restored when the final rename fails. Holds ".<name>.install.lock"
// in the target's parent (flock, never waited for) for the whole step. On
// success gives the warnings (none, or one about a backup left behind).
Result<std::vector<std::string>> publish_runtime_dir(const std::filesystem::path& staging,
                                                     const std::filesystem::path& target);

// A rename that never replaces an existing destination, retried on busy
// errors with pauses of 100, 250, 500, 1000 and 1500 ms (six tries in all).
std::expected<void, std::error_code> rename_dir_with_retry(const std::filesystem::path& from,
                                                           const std::filesystem::path& to);

// The first free "<parent>/.<name>.previous-<pid>-<counter>".
std::filesystem::path unique_sibling_path(const std::filesystem::path& parent, std::string_view name);

// The path fully resolved, after checking that its own entry is a directory
// and not a link.
Result<std::filesystem::path> resolve_real_dir(const std::filesystem::path& path, std::string_view label);

// "<message>：<system error>；系统错误码：<code>。\n源目录：<from>\n目标目录：<to>"
std::string rename_failure_text(std::string_view message, const std::error_code& error,
                                const std::filesystem::path& from, const std::filesystem::path& to);

// Deletes a downloaded archive after installation. A missing file is fine;
// any other failure gives the warning to pass on to the user.
std::optional<std::string> remove_download_cache_file(const std::filesystem::path& path);

inline constexpr std::chrono::milliseconds kProbeTimeLimit{15'000};

// Runs `program` once with `args` (no input, both outputs piped) within
// `limit`. Exit code 0: standard output plus standard error up to 4096 bytes
// in all, trimmed. Otherwise one of the probe texts naming `label`.
Result<std::string> run_probe_command(const std::filesystem::path& program, std::string_view label,
                                      const std::vector<std::string>& args,
                                      std::chrono::milliseconds limit = kProbeTimeLimit);

// "<tool> -version" must print "ffmpeg version" (or "ffprobe version" when the
// label names a probe tool). Results are kept per (resolved path, size,
// last-write time): a success for 60 s, a failure for 5 s, so status polls do
// not start a process each time.
Status probe_ffmpeg_tool(const std::filesystem::path& tool, std::string_view label);

// What probe_ffmpeg_tool last found for the tool as it is now (same path,
// size and write time), whatever its age, without running anything. `stale`
// when there is none or it is past the lives above.
struct ToolProbeVerdict {
    std::optional<Status> verdict;
    bool stale = true;
};
ToolProbeVerdict last_tool_probe(const std::filesystem::path& tool);

// Forgets every cached probe result (tests, and after replacing the runtime).
void clear_tool_probe_cache();

// Test seam: how rename_dir_with_retry waits between tries. Null restores the
// real sleep.
void set_rename_retry_sleeper(std::function<void(std::chrono::milliseconds)> sleeper);
// Test seam: replaces the no-replace rename; returns 0 or an errno value.
// Null restores the real rename.
void set_rename_hook(std::function<int(const std::filesystem::path&, const std::filesystem::path&)> hook);

}  // namespace tarvo::runtime
