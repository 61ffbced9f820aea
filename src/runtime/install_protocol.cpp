/*
 * Carries an installation from its own staging folder to the live runtime folder, and runs tools
 * to learn whether they work. Publishing is done by renames: the old folder moves aside as a
 * backup, the new one moves in, and the backup is then deleted, or moved back if the second rename
 * fails. A file lock keeps two publishers of one target apart. Staging and backup names carry the
 * pid of their maker, so a later sweep can tell the remains of an ended process from work under
 * way. Probe verdicts sit in a cache under one mutex; the replaceable rename and sleep functions
 * sit under another.
 */
#include "runtime/install_protocol.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "app/clock.h"
#include "app/fs.h"
#include "app/paths.h"
#include "app/text.h"
#include "platform/process.h"

namespace tarvo::runtime {

namespace fs = std::filesystem;

namespace {

// Staging and backup names draw from one counter, so two installers of one
// process never pick the same name.
std::atomic<std::uint64_t> g_name_counter{0};

std::uint64_t next_counter() { return g_name_counter.fetch_add(1) + 1; }

// The name becomes part of a single path component. Without slashes and dots it cannot lead out of
// the parent folder.
bool valid_component_name(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

// An existing destination is reported with this text instead of a system one.
class InstallErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "install"; }
    std::string message(int) const override { return "安装目标已存在，未覆盖该目录"; }
};

const std::error_category& install_category() {
    static const InstallErrorCategory category;
    return category;
}

std::error_code target_exists_error() { return {1, install_category()}; }

// The install category's value 1 is no errno; printed as a system code it would read as EPERM.
bool carries_system_code(const std::error_code& ec) {
    return ec.category() == std::generic_category() || ec.category() == std::system_category();
}

std::mutex g_hook_mutex;
std::function<void(std::chrono::milliseconds)> g_sleeper;

// The function is copied under the lock and called outside it, so a long pause does not block the
// setters, and a sleeper may itself call them without a deadlock.
void retry_sleep(std::chrono::milliseconds delay) {
    std::function<void(std::chrono::milliseconds)> sleeper;
    {
        std::lock_guard lock(g_hook_mutex);
        sleeper = g_sleeper;
    }
    if (sleeper) {
        sleeper(delay);
    } else {
        std::this_thread::sleep_for(delay);
    }
}

// The rename that never replaces: renameat2 refuses an existing destination
// itself, so nothing can slip in between our check and the move.
int rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int err = errno;
    if (err != EINVAL && err != ENOSYS) return err;
    // A file system without the flag: the destination was checked just before.
    struct stat st {};
    // A plain rename would replace an empty folder without an error, hence this look first. It
    // answers EEXIST, as the flag would, so callers see one code for both ways.
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Errors that come from another program holding a file for a moment.
bool is_transient_busy(int err) { return err == EBUSY || err == ETXTBSY; }

// The staging folder and the target are one, or one holds the other.
bool overlaps(const fs::path& a, const fs::path& b) { return path_within(a, b) || path_within(b, a); }

// Accepts a negative descriptor, so the result of a failed open can be wrapped before it is
// checked. Copying is off because two owners would close the same number twice.
class FdCloser {
public:
    explicit FdCloser(int fd) : fd_(fd) {}
    ~FdCloser() {
        if (fd_ >= 0) ::close(fd_);
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;

private:
    int fd_;
};

}  // namespace

StagingDirGuard::StagingDirGuard(fs::path path, fs::path canonical_path)
    : path_(std::move(path)), canonical_path_(std::move(canonical_path)) {}

// The source is made inactive, so exactly one guard stays responsible for the folder.
StagingDirGuard::StagingDirGuard(StagingDirGuard&& other) noexcept
    : path_(std::move(other.path_)), canonical_path_(std::move(other.canonical_path_)), active_(other.active_) {
    other.active_ = false;
}

StagingDirGuard& StagingDirGuard::operator=(StagingDirGuard&& other) noexcept {
    if (this != &other) {
        // The folder held so far is removed before the new one is taken over. The self-assignment
        // test above keeps this from deleting the very folder being assigned.
        remove_if_safe();
        path_ = std::move(other.path_);
        canonical_path_ = std::move(other.canonical_path_);
        active_ = other.active_;
        other.active_ = false;
    }
    return *this;
}

StagingDirGuard::~StagingDirGuard() { remove_if_safe(); }

// Runs from the destructor, so errors and exceptions end here without a report. Clearing `active_`
// first means the removal is tried at most once.
void StagingDirGuard::remove_if_safe() noexcept {
    if (!active_) return;
    active_ = false;
    try {
        struct stat st {};
        // After a publish the folder has moved away and lstat fails, which is the normal way out
        // of a finished install.
        if (::lstat(path_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
        std::error_code ec;
        const fs::path resolved = fs::canonical(path_, ec);
        // The path must still resolve to the place recorded at creation. If a parent has since
        // become a link to somewhere else, nothing is deleted.
        if (ec || resolved != canonical_path_) return;
        // remove_all deletes links inside as links and never follows them.
        fs::remove_all(path_, ec);
    } catch (...) {
    }
}

// lstat does not follow the last component, so a link to a folder is refused. Links higher up in
// the path are accepted and resolved by canonical.
Result<fs::path> resolve_real_dir(const fs::path& path, std::string_view label) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail("读取" + std::string(label) + "失败：" + last_os_error_text());
    if (!S_ISDIR(st.st_mode)) return fail(std::string(label) + "必须是实际目录，不能是文件或符号链接。");
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    if (ec) return fail("解析" + std::string(label) + "失败：" + os_error_text(ec));
    return resolved;
}

Result<StagingDirGuard> create_install_staging_dir(const fs::path& parent, std::string_view name) {
    if (!parent.is_absolute() || !valid_component_name(name)) {
        return fail("安装暂存目录的父路径或组件名称无效。");
    }
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail("创建安装父目录失败：" + display_path(parent) + "，" + os_error_text(ec));
    const fs::path resolved_parent = TRY(resolve_real_dir(parent, "安装父目录"));
    const std::string pid = std::to_string(::getpid());
    // mkdir fails on an existing name, so success proves the folder is new and belongs to this
    // caller. A taken name gets a fresh time and counter; any other error ends the attempts at
    // once.
    for (int attempt = 0; attempt < 32; ++attempt) {
        const std::uint64_t counter = next_counter();
        const std::string leaf = "_installing_" + std::string(name) + "-" + pid + "-" + std::to_string(unix_nanos_now()) +
                                 "-" + std::to_string(counter);
        const fs::path path = parent / leaf;
        if (::mkdir(path.c_str(), 0755) != 0) {
            if (errno == EEXIST) continue;
            return fail("创建独立安装暂存目录失败：" + display_path(path) + "，" + last_os_error_text());
        }
        fs::path canonical = fs::canonical(path, ec);
        // The guard takes over only when the new folder really lies in the parent resolved above;
        // otherwise the still empty folder is removed again.
        if (!ec && canonical.parent_path() == resolved_parent) return StagingDirGuard(path, std::move(canonical));
        ::rmdir(path.c_str());
        return fail("安装暂存目录未位于预期父目录中。");
    }
    return fail("无法创建独立的安装暂存目录，请稍后重试。");
}

// Gives a name such as ".ffmpeg.previous-4242-2" without creating it. The name can be taken before
// it is used, so the move onto it has to refuse an existing destination.
fs::path unique_sibling_path(const fs::path& parent, std::string_view name) {
    const std::string pid = std::to_string(::getpid());
    for (;;) {
        fs::path candidate =
            parent / ("." + std::string(name) + ".previous-" + pid + "-" + std::to_string(next_counter()));
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) != 0) return candidate;
    }
}

namespace {

// The owner's pid in "<prefix><name>-<pid>-<n>" (the staging name, whose name
// part may hold dashes itself, also ends in "-<nanos>-<counter>").
std::optional<pid_t> owner_from_tail(std::string_view rest, int numbers_after_pid) {
    // Cuts the trailing numbers off first. With 2 of them, "ffmpeg-4242-1700-3" becomes
    // "ffmpeg-4242", and the digits after the last dash give 4242. Reading from the end keeps
    // dashes in the name harmless.
    for (int i = 0; i < numbers_after_pid; ++i) {
        const auto dash = rest.rfind('-');
        if (dash == std::string_view::npos) return std::nullopt;
        rest = rest.substr(0, dash);
    }
    const auto dash = rest.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view digits = rest.substr(dash + 1);
    // Nine digits reach 999999999 at most, which fits a 32-bit pid, so neither the conversion nor
    // the cast can overflow.
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return static_cast<pid_t>(std::stol(std::string(digits)));
}

// A name without a readable pid counts as still owned and is left alone, as is everything that
// carries this process's own pid.
bool owner_has_ended(std::optional<pid_t> owner) {
    return owner && *owner != ::getpid() && !process_running(*owner);
}

}  // namespace

// Staging folders of ended processes are deleted, since they were never published. Backups are
// moved back when their target is gone and deleted when it exists.
void recover_install_leftovers(const fs::path& parent) {
    constexpr std::string_view kStaging = "_installing_";
    constexpr std::string_view kPrevious = ".previous-";
    for (const auto& entry : list_dir_sorted(parent)) {
        const std::string name = entry.path().filename().string();
        std::error_code ec;
        if (name.starts_with(kStaging)) {
            if (owner_has_ended(owner_from_tail(std::string_view(name).substr(kStaging.size()), 2))) {
                fs::remove_all(entry.path(), ec);
            }
            continue;
        }
        const auto mark = name.rfind(kPrevious);
        // The name needs a leading dot and at least one character before the mark, so 2 is the
        // smallest valid position. In ".ffmpeg.previous-4242-2" the mark is at 7 and the target
        // name is the 6 characters from 1, "ffmpeg".
        if (!name.starts_with('.') || mark == std::string::npos || mark < 2) continue;
        // The "- 1" keeps the dash that ends the mark, because owner_from_tail looks for a dash
        // before the pid: "-4242-2" loses "-2" and yields 4242.
        if (!owner_has_ended(owner_from_tail(std::string_view(name).substr(mark + kPrevious.size() - 1), 1))) continue;
        // Killed between moving the old folder aside and renaming the new one
        // in: the old one is still the installed runtime.
        const fs::path target = parent / name.substr(1, mark - 1);
        if (rename_no_replace(entry.path(), target) == 0) continue;
        struct stat st {};
        // The backup is surplus only if a target is there. When the rename failed for another
        // reason, the backup may be the sole copy and stays for a later sweep.
        if (::lstat(target.c_str(), &st) == 0) fs::remove_all(entry.path(), ec);
    }
}

namespace {
std::function<int(const fs::path&, const fs::path&)> g_rename_hook;

// A hook takes the place of the real rename and must answer in the same way: 0 for success,
// otherwise an errno value.
int do_rename(const fs::path& from, const fs::path& to) {
    std::function<int(const fs::path&, const fs::path&)> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_rename_hook;
    }
    return hook ? hook(from, to) : rename_no_replace(from, to);
}
}  // namespace

// Tries up to six times, with pauses between that add up to 3350 ms. Only a busy error is worth
// waiting for; every other one is returned at once.
std::expected<void, std::error_code> rename_dir_with_retry(const fs::path& from, const fs::path& to) {
    static constexpr std::chrono::milliseconds kPauses[] = {std::chrono::milliseconds(100),
                                                            std::chrono::milliseconds(250),
                                                            std::chrono::milliseconds(500),
                                                            std::chrono::milliseconds(1000),
                                                            std::chrono::milliseconds(1500)};
    for (int attempt = 0;; ++attempt) {
        struct stat st {};
        if (::lstat(to.c_str(), &st) == 0) return std::unexpected(target_exists_error());
        // errno is still that of the failed lstat. Only "no such entry" means the name is free;
        // with another error, such as a denied access, the destination is unknown and nothing is
        // moved.
        if (errno != ENOENT && errno != ENOTDIR) return std::unexpected(std::error_code(errno, std::generic_category()));
        const int err = do_rename(from, to);
        if (err == 0) return {};
        if (err == EEXIST || err == ENOTEMPTY) return std::unexpected(target_exists_error());
        // The limit of 5 also keeps the index below inside the five pauses.
        if (!is_transient_busy(err) || attempt >= 5) {
            return std::unexpected(std::error_code(err, std::generic_category()));
        }
        retry_sleep(kPauses[attempt]);
    }
}

std::string rename_failure_text(std::string_view message, const std::error_code& error, const fs::path& from,
                                const fs::path& to) {
    std::string text(message);
    text += "：" + os_error_text(error);
    if (carries_system_code(error)) text += "；系统错误码：" + std::to_string(error.value());
    text += "。\n源目录：" + display_path(from) + "\n目标目录：" + display_path(to);
    return text;
}

// The parent of `target` must exist; `target` itself need not. On success the result lists
// warnings, which is empty when the old backup was removed too. On failure the old runtime is at
// its place or in the backup that the message names.
Result<std::vector<std::string>> publish_runtime_dir(const fs::path& staging, const fs::path& target) {
    const fs::path source = TRY(resolve_real_dir(staging, "安装暂存目录"));
    fs::path target_parent = target.parent_path();
    if (target_parent.empty() || !target.has_parent_path()) return fail("安装目标没有父目录。");
    std::error_code ec;
    target_parent = fs::canonical(target_parent, ec);
    if (ec) return fail("读取安装目标父目录失败：" + os_error_text(ec));
    const fs::path name = target.filename();
    if (name.empty() || name == "." || name == "..") return fail("安装目标名称无效。");
    const std::string name_text = name.string();
    // Only the parent is resolved. The last component may not exist yet, or may be a link, which
    // has to be seen as such and refused below.
    const fs::path resolved_target = target_parent / name;

    // flock belongs to the open file: a second open in this process or another
    // client's open both see it held, and it dies with the holder.
    const fs::path lock_path = target_parent / ("." + name_text + ".install.lock");
    // The lock file stays on disk after use. Its presence means nothing; only the flock on an open
    // descriptor counts.
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    int lock_err = lock_fd < 0 ? errno : 0;
    // Lives to the end of the function, so the lock covers both renames, a restore and the
    // deletion of the backup. Closing the descriptor is what releases it.
    FdCloser lock_closer(lock_fd);
    if (lock_fd >= 0 && ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) lock_err = errno;
    if (lock_err != 0) {
        const std::string head = lock_err == EWOULDBLOCK ? "另一个客户端正在发布此运行环境，请等待完成后重试"
                                                         : "无法访问安装发布锁";
        return fail(head + "：" + display_path(lock_path) + "，" + os_error_text(lock_err) +
                    "；系统错误码：" + std::to_string(lock_err) + "。");
    }

    struct stat st {};
    const bool target_exists = ::lstat(resolved_target.c_str(), &st) == 0;
    // A folder cannot be moved into itself, and moving a target aside would take a staging folder
    // inside it along. This is checked on the paths first because the target may not exist.
    if (overlaps(source, resolved_target)) return fail("安装暂存目录与目标目录不能相同或互相包含。");
    if (target_exists) {
        const fs::path real_target = TRY(resolve_real_dir(resolved_target, "原运行环境目录"));
        if (overlaps(source, real_target)) return fail("安装暂存目录与目标目录不能相同或互相包含。");
    }

    // The backup lies beside the target, where recover_install_leftovers finds it by name if this
    // process ends halfway.
    const fs::path backup = unique_sibling_path(target_parent, name_text);
    if (target_exists) {
        if (auto moved = rename_dir_with_retry(resolved_target, backup); !moved) {
            return fail(rename_failure_text("备份原运行环境失败，原环境未被删除", moved.error(), resolved_target, backup));
        }
    }
    std::vector<std::string> warnings;
    // Between the two renames nothing exists under the target name, so a failure here has to bring
    // the backup back before returning.
    if (auto published = rename_dir_with_retry(source, resolved_target); !published) {
        std::string text = rename_failure_text("安装目录发布失败", published.error(), source, resolved_target);
        if (!target_exists) return fail(text + "\n本次没有可恢复的原环境。");
        if (auto restored = rename_dir_with_retry(backup, resolved_target); restored) {
            return fail(text + "\n原环境已保留，已恢复到原安装目录。");
        } else {
            return fail(text + "\n" + rename_failure_text("恢复原环境失败", restored.error(), backup, resolved_target) +
                        "\n原环境备份保留在 " + display_path(backup) + "。");
        }
    }
    if (target_exists) {
        fs::remove_all(backup, ec);
        // The new runtime is already in place, so a backup that cannot be deleted is a warning and
        // not a failure.
        if (ec) {
            warnings.push_back("新运行环境已安装，但清理旧备份失败：" + display_path(backup) + "，" + os_error_text(ec));
        }
    }
    return warnings;
}

std::optional<std::string> remove_download_cache_file(const fs::path& path) {
    // A file that is already gone counts as removed.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return std::nullopt;
    return "组件已安装，但清理下载缓存失败：" + display_path(path) + "，" + last_os_error_text();
}

// Succeeds only if the program ends by itself with exit code 0, and then returns its trimmed
// output. A tool ended by a signal takes the last failure below, which quotes its error output.
Result<std::string> run_probe_command(const fs::path& program, std::string_view label,
                                      const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    platform::ProcessRequest request;
    request.program = program;
    request.args = args;
    request.timeout = limit;
    // The probes print a version line; far more than that is kept only to
    // report an error output.
    request.max_output_bytes = 1024 * 1024;
    // A tool that forks (a wrapper script) must not leave its children on.
    request.end_group_on_exit = true;
    auto run = platform::run_process(request);
    const std::string name(label);
    if (!run) return fail("启动 " + name + " 验证失败：" + run.error());
    if (run->timed_out) return fail(name + " 启动验证超时，请检查组件是否可在当前电脑运行。");
    if (run->exited && run->exit_code == 0) {
        std::string out = run->stdout_text;
        // Error output only fills what standard output leaves of 4096 bytes: after 4000 bytes at
        // most 96 are added. That cut can split a character, so the text is made valid UTF-8
        // afterwards.
        if (out.size() < 4096) out += run->stderr_text.substr(0, 4096 - out.size());
        return trim_unicode_copy(to_valid_utf8(out));
    }
    return fail(name + " 无法在当前电脑正常运行：" + trim_unicode_copy(to_valid_utf8(run->stderr_text)));
}

namespace {

using ProbeKey = std::tuple<std::string, std::uintmax_t, std::int64_t>;

// Ages are measured on the steady clock, so a change of the system time neither expires a verdict
// nor prolongs it.
struct ProbeEntry {
    std::optional<std::string> error;  // nothing: the tool works
    std::chrono::steady_clock::time_point checked;
};

// Guards the map alone and is not held while a tool runs, so a slow tool cannot hold up
// last_tool_probe.
std::mutex g_probe_mutex;
// Never destroyed: a background probe may still finish while the process ends.
std::map<ProbeKey, ProbeEntry>& probe_cache() {
    static auto* cache = new std::map<ProbeKey, ProbeEntry>;
    return *cache;
}

// A good verdict spares a new run for 60 seconds, a failure for just 5, so a repaired tool is
// noticed soon.
constexpr auto kProbeSuccessLife = std::chrono::seconds(60);
constexpr auto kProbeFailureLife = std::chrono::seconds(5);
// Past its life a verdict is still the last known one a poll answers with
// while a new probe runs; only much older ones are dropped.
constexpr auto kProbeKeptFor = std::chrono::minutes(10);

// Size and write time are part of the key, so a replaced file no longer matches its old verdict.
// Links to one file share a key. Nothing is returned when the file cannot be read this way, and
// its verdict is then not kept.
std::optional<ProbeKey> probe_key(const fs::path& tool) {
    std::error_code ec;
    const fs::path resolved = fs::canonical(tool, ec);
    if (ec) return std::nullopt;
    const auto size = fs::file_size(resolved, ec);
    if (ec) return std::nullopt;
    const auto written = fs::last_write_time(resolved, ec);
    if (ec) return std::nullopt;
    return ProbeKey{resolved.string(), size, written.time_since_epoch().count()};
}

std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

// Answers from the cache while the verdict is fresh, otherwise runs the tool with "-version" and
// stores the result. Two callers may run the same tool at once; the one that finishes last sets
// the entry.
Status probe_ffmpeg_tool(const fs::path& tool, std::string_view label) {
    const auto key = probe_key(tool);
    if (key) {
        std::lock_guard lock(g_probe_mutex);
        const auto it = probe_cache().find(*key);
        if (it != probe_cache().end()) {
            const auto age = std::chrono::steady_clock::now() - it->second.checked;
            if (!it->second.error && age < kProbeSuccessLife) return {};
            if (it->second.error && age < kProbeFailureLife) return fail(*it->second.error);
        }
    }
    std::optional<std::string> error;
    if (auto output = run_probe_command(tool, label, {"-version"}); !output) {
        error = output.error();
    } else {
        // The label decides which text is expected: "FFprobe" contains "probe" and needs "ffprobe
        // version", while "FFmpeg" needs "ffmpeg version". Exit code 0 without that text is still
        // a failure.
        const bool probe_tool = ascii_lower(std::string(label)).find("probe") != std::string::npos;
        const std::string wanted = probe_tool ? "ffprobe version" : "ffmpeg version";
        if (ascii_lower(*output).find(wanted) == std::string::npos) {
            error = std::string(label) + " 没有返回有效的版本信息，请重新安装视频处理组件。";
        }
    }
    // The key was taken before the run, so if the file is replaced meanwhile, the verdict stays
    // with the old size and time.
    if (key) {
        std::lock_guard lock(g_probe_mutex);
        auto& cache = probe_cache();
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(cache, [&](const auto& item) { return now - item.second.checked >= kProbeKeptFor; });
        // With 64 entries the map is emptied before the next is added, so it never grows past 64.
        if (cache.size() > 63) cache.clear();
        cache[*key] = ProbeEntry{error, now};
    }
    if (error) return fail(*error);
    return {};
}

// Runs nothing. An expired verdict is still returned, marked stale: a success from 90 seconds ago
// comes back as good and stale, a failure from 3 seconds ago as failed and not stale.
ToolProbeVerdict last_tool_probe(const fs::path& tool) {
    const auto key = probe_key(tool);
    if (!key) return {};
    std::lock_guard lock(g_probe_mutex);
    const auto it = probe_cache().find(*key);
    if (it == probe_cache().end()) return {};
    const auto age = std::chrono::steady_clock::now() - it->second.checked;
    ToolProbeVerdict found;
    if (it->second.error) {
        found.verdict = fail(*it->second.error);
        found.stale = age >= kProbeFailureLife;
    } else {
        found.verdict = Status{};
        found.stale = age >= kProbeSuccessLife;
    }
    return found;
}

// A probe running at this moment can still store its verdict after the clearing.
void clear_tool_probe_cache() {
    std::lock_guard lock(g_probe_mutex);
    probe_cache().clear();
}

// An empty function brings back the real sleep.
void set_rename_retry_sleeper(std::function<void(std::chrono::milliseconds)> sleeper) {
    std::lock_guard lock(g_hook_mutex);
    g_sleeper = std::move(sleeper);
}

// An empty function brings back rename_no_replace. The hook serves rename_dir_with_retry;
// recover_install_leftovers calls the real rename directly.
void set_rename_hook(std::function<int(const fs::path&, const fs::path&)> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_rename_hook = std::move(hook);
}

}  // namespace tarvo::runtime
