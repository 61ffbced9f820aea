#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <thread>

#include "app/fs.h"
#include "app/unique_fd.h"

extern char** environ;

namespace tarvo::platform {
namespace {

using Clock = std::chrono::steady_clock;

// What execvp uses when PATH is unset.
constexpr std::string_view kDefaultPath = "/bin:/usr/bin";
// After a kill (or the child's own exit) descendants may still hold the
// pipes open; this long we keep reading, then give up on them.
constexpr auto kDrainGrace = std::chrono::seconds(1);
constexpr auto kCancelTick = std::chrono::milliseconds(50);
// How long a killed group's other members get to end after the child is
// reaped (a kill reaches them at once; on a loaded machine their end may
// take a while).
constexpr auto kGroupEndWait = std::chrono::seconds(5);
constexpr std::size_t kChunk = 64 * 1024;

using Fd = UniqueFd;

// A pipe end that landed on 0..2 (the parent runs without a standard stream)
// would be clobbered by the dup2 of another end in the child.
int above_std_streams(int fd) {
    if (fd > 2) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int err = errno;
    ::close(fd);
    errno = err;
    return moved;
}

Result<std::pair<Fd, Fd>> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(last_os_error_text());
    Fd read_end(above_std_streams(fds[0]));
    if (!read_end.valid()) {
        int err = errno;
        ::close(fds[1]);
        return fail(os_error_text(err));
    }
    Fd write_end(above_std_streams(fds[1]));
    if (!write_end.valid()) return fail(last_os_error_text());
    return std::pair{std::move(read_end), std::move(write_end)};
}

Status set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(last_os_error_text());
    return {};
}

Status check(int err) {
    if (err != 0) return fail(os_error_text(err));
    return {};
}

class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Default signal handlers and an empty mask, whatever the parent set up;
    // every descriptor above 2 closed, including ones opened without O_CLOEXEC.
    Status common(short extra_flags) {
        sigset_t all;
        sigset_t none;
        sigfillset(&all);
        sigemptyset(&none);
        TRY(check(::posix_spawnattr_setsigdefault(&attr, &all)));
        TRY(check(::posix_spawnattr_setsigmask(&attr, &none)));
        TRY(check(::posix_spawnattr_setflags(
            &attr, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra_flags))));
        return {};
    }

    Status close_the_rest() { return check(::posix_spawn_file_actions_addclosefrom_np(&actions, 3)); }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

bool is_executable_file(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// execvp's search: the first executable match wins; a match that cannot be
// run is reported as EACCES only when nothing runnable turns up.
std::expected<std::filesystem::path, int> search_path(const std::string& name, std::string_view path_list,
                                                      const std::optional<std::filesystem::path>& base) {
    if (name.empty()) return std::unexpected(ENOENT);
    if (name.find('/') != std::string::npos) return std::filesystem::path(name);
    bool denied = false;
    std::size_t start = 0;
    while (start <= path_list.size()) {
        std::size_t end = path_list.find(':', start);
        if (end == std::string_view::npos) end = path_list.size();
        std::string_view dir = path_list.substr(start, end - start);
        std::filesystem::path candidate = dir.empty() ? std::filesystem::path(name) : std::filesystem::path(dir) / name;
        // A relative PATH entry is meant from the child's working directory.
        if (candidate.is_relative() && base) {
            std::error_code ec;
            candidate = std::filesystem::absolute(*base / candidate, ec);
        }
        if (is_executable_file(candidate)) return candidate;
        if (::access(candidate.c_str(), F_OK) == 0) denied = true;
        start = end + 1;
    }
    return std::unexpected(denied ? EACCES : ENOENT);
}

std::vector<std::string> child_environment(const ProcessRequest& request) {
    auto removed = [&](std::string_view name) {
        return std::ranges::find(request.removed_env, name) != request.removed_env.end();
    };
    auto replaced = [&](std::string_view name) {
        return std::ranges::any_of(request.extra_env, [&](const auto& kv) { return kv.first == name; });
    };
    std::vector<std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        std::string_view name = text.substr(0, text.find('='));
        if (!removed(name) && !replaced(name)) env.emplace_back(text);
    }
    for (const auto& [name, value] : request.extra_env) {
        if (removed(name)) continue;
        std::string entry = name + "=" + value;
        auto same = std::ranges::find_if(env, [&](const std::string& e) {
            return e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=';
        });
        if (same != env.end()) {
            *same = std::move(entry);  // a name given twice: the last one wins
        } else {
            env.push_back(std::move(entry));
        }
    }
    return env;
}

std::string_view path_of(const std::vector<std::string>& env) {
    for (const auto& entry : env) {
        if (entry.starts_with("PATH=")) return std::string_view(entry).substr(5);
    }
    return kDefaultPath;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Held shared from the check below until a started child is entered as
// running, and alone by end_running_child_groups: each child is either in
// the set when the groups are ended, or is never started.
std::shared_mutex g_start_mutex;
bool g_children_ended = false;  // under g_start_mutex

// The children run_process is running now, for end_running_child_groups.
std::mutex g_running_mutex;
std::set<pid_t>& running_children() {
    static auto* children = new std::set<pid_t>;
    return *children;
}

// Kills and reaps the child if the runner leaves early (a throwing line
// callback), so no process group outlives the call. Registered as running
// from start to reaping (a pid is never reused before it is reaped).
struct ChildGuard {
    pid_t pid;
    bool reaped = false;
    explicit ChildGuard(pid_t child) : pid(child) {
        std::lock_guard lock(g_running_mutex);
        running_children().insert(pid);
    }
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    void forget() {
        std::lock_guard lock(g_running_mutex);
        running_children().erase(pid);
    }
    ~ChildGuard() {
        if (reaped) return;
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        forget();
    }
};

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

bool has_exited(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT leaves the zombie in place, so the pid (and the group id) stays
    // ours until the final waitpid and a late kill cannot hit a stranger.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return errno != EINTR;  // ECHILD: someone else reaped it
    }
    return info.si_pid == pid;
}

struct OutputStream {
    Fd fd;
    std::string* text;
    bool* truncated;
    std::size_t limit;

    void keep(std::string_view data) {
        std::size_t room = limit - std::min(limit, text->size());
        if (data.size() > room) *truncated = true;
        text->append(data.substr(0, std::min(room, data.size())));
    }
};

class LineSplitter {
public:
    LineSplitter(const std::function<void(std::string_view)>& sink, std::size_t limit) : sink_(sink), limit_(limit) {}

    void feed(std::string_view data) {
        if (!sink_) return;
        while (!data.empty()) {
            std::size_t nl = data.find('\n');
            std::string_view piece = data.substr(0, nl);
            if (nl == std::string_view::npos) {
                hold(piece);
                return;
            }
            if (pending_.empty() && !overflow_) {
                sink_(piece);
            } else {
                hold(piece);
                sink_(pending_);
                pending_.clear();
                overflow_ = false;
            }
            data.remove_prefix(nl + 1);
        }
    }

    void finish() {
        if (sink_ && (!pending_.empty() || overflow_)) sink_(pending_);
        pending_.clear();
        overflow_ = false;
    }

private:
    // A line longer than the output limit is cut there rather than buffered
    // without bound.
    void hold(std::string_view piece) {
        std::size_t room = limit_ - std::min(limit_, pending_.size());
        if (piece.size() > room) overflow_ = true;
        pending_.append(piece.substr(0, std::min(room, piece.size())));
    }

    const std::function<void(std::string_view)>& sink_;
    std::size_t limit_;
    std::string pending_;
    bool overflow_ = false;
};

// Writes what the pipe takes without blocking. SIGPIPE is blocked on this
// thread only while writing, and the one a closed reader raises is taken
// back so it never reaches the process. True once nothing more is to be
// written.
bool write_input(int fd, std::string_view data, std::size_t& offset) {
    sigset_t pipe_set;
    sigset_t old_mask;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    sigset_t pending;
    sigpending(&pending);
    bool already_pending = sigismember(&pending, SIGPIPE) == 1;

    bool finished = false;
    while (offset < data.size()) {
        std::size_t n = std::min(kChunk, data.size() - offset);
        ssize_t written = ::write(fd, data.data() + offset, n);
        if (written > 0) {
            offset += static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (written < 0 && errno == EPIPE && !already_pending) {
            const timespec zero{};
            while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        finished = true;  // the child stopped reading
        break;
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return finished || offset >= data.size();
}

// Reads one chunk; false at end of file.
bool read_output(OutputStream& stream, LineSplitter* lines) {
    char buffer[kChunk];
    for (;;) {
        ssize_t n = ::read(stream.fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            std::string_view data(buffer, static_cast<std::size_t>(n));
            stream.keep(data);
            if (lines) lines->feed(data);
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

// What the child of run_process does between fork and exec. Only
// async-signal-safe calls: the parent has other threads, whose locks the
// child inherits held.
struct ChildPlan {
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* working_dir;  // null: the parent's
    int stdin_fd, stdout_fd, stderr_fd;
    int report_fd;            // close-on-exec; gets errno when the start fails
    pid_t parent;
    int fd_limit;             // for marking descriptors without close_range
};

[[noreturn]] void report_and_exit(int report_fd, int err) {
    while (::write(report_fd, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// The group's leader stays behind as its guard, and the program runs in a
// second child: a client killed outright takes the leader with it (its death
// signal), but the program's own children would live on. The guard learns of
// the death by a signal of its own and ends the whole group; else it ends as
// the program ended, so the runner sees the program's status. Returns in the
// program's process; the guard never returns. The signals are still blocked
// here (start_child blocks them around the fork).
void guard_group(const ChildPlan& plan) {
    const pid_t program = ::fork();
    if (program < 0) report_and_exit(plan.report_fd, errno);
    if (program == 0) {
        // The program itself ends with the guard, whichever way it goes.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(plan.report_fd, errno);
        return;
    }
    // Only the program reports its start, and the guard holds nothing of the
    // client open: it never execs, so descriptors marked close-on-exec (the
    // pipes of other children, sockets) would stay open in it.
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 0U, ~0U, 0U) != 0)
#endif
    {
        for (int fd = 0; fd < plan.fd_limit; ++fd) (void)::close(fd);
    }
    if (::prctl(PR_SET_PDEATHSIG, SIGHUP) != 0 || ::getppid() != plan.parent) {
        ::kill(0, SIGKILL);
        ::_exit(127);
    }
    // A client that ignores SIGCHLD would have the program reaped unseen.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    (void)::sigaction(SIGCHLD, &dfl, nullptr);
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGHUP);
    sigaddset(&wanted, SIGCHLD);
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(program, &status, WNOHANG);
        if (ended < 0 && errno == ECHILD) ::_exit(127);
        if (ended == program) {
            if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
            const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
            (void)::sigaction(sig, &dfl, nullptr);
            sigset_t just;
            sigemptyset(&just);
            sigaddset(&just, sig);
            (void)::sigprocmask(SIG_UNBLOCK, &just, nullptr);
            ::kill(::getpid(), sig);
            ::_exit(128 + sig);
        }
        siginfo_t info{};
        if (::sigwaitinfo(&wanted, &info) == SIGHUP && ::getppid() != plan.parent) {
            // The client is gone: nothing of what it started runs on.
            ::kill(0, SIGKILL);
            ::_exit(127);
        }
    }
}

[[noreturn]] void become_child(const ChildPlan& plan) {
    // The child ends with the client: a client killed outright (SIGKILL, a
    // crash) must not leave a generation running on and writing a draft no
    // job will ever own. The signal follows the thread that forked, and that
    // thread waits in run_process until the child has ended, so a thread that
    // ends normally never takes a child still wanted with it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(plan.report_fd, errno);
    // The parent may have died before the line above: then no signal comes.
    if (::getppid() != plan.parent) ::_exit(127);
    // Its own process group, so one kill reaches everything it starts.
    if (::setpgid(0, 0) != 0) report_and_exit(plan.report_fd, errno);
    guard_group(plan);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // Default handlers whatever the parent set up (SIGPIPE is ignored there);
    // the ones the C library keeps for itself refuse, which is fine.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
    }
    if (::dup2(plan.stdin_fd, 0) < 0 || ::dup2(plan.stdout_fd, 1) < 0 || ::dup2(plan.stderr_fd, 2) < 0) {
        report_and_exit(plan.report_fd, errno);
    }
    if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) report_and_exit(plan.report_fd, errno);
    // Every descriptor above 2 ends at exec, including ones opened without
    // O_CLOEXEC; the report pipe stays usable until then.
#ifdef SYS_close_range
    constexpr unsigned kCloexecRange = 1U << 2;  // CLOSE_RANGE_CLOEXEC
    if (::syscall(SYS_close_range, 3U, ~0U, kCloexecRange) != 0)
#endif
    {
        for (int fd = 3; fd < plan.fd_limit; ++fd) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.program, plan.argv, plan.envp);
    report_and_exit(plan.report_fd, errno);
}

int descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

// Starts the child as run_process wants it; the error is the reason it could
// not start, from the child's own failed call when it got that far.
Result<pid_t> start_child(const std::filesystem::path& program, const std::vector<char*>& argv,
                          const std::vector<char*>& envp, const std::optional<std::filesystem::path>& working_dir,
                          int stdin_fd, int stdout_fd, int stderr_fd) {
    auto [report_read, report_write] = TRY(make_pipe());
    ChildPlan plan{program.c_str(), argv.data(), envp.data(),
                   working_dir ? working_dir->c_str() : nullptr,
                   stdin_fd, stdout_fd, stderr_fd, report_write.get(), ::getpid(), descriptor_limit()};
    // No handler of the parent may run in the child before its own are reset.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) become_child(plan);
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return fail(os_error_text(fork_error));
    report_write.close();
    int child_error = 0;
    ssize_t got;
    do {
        got = ::read(report_read.get(), &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return pid;  // the exec closed the pipe: the program runs
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof child_error)) return fail(std::string("子进程启动失败"));
    return fail(os_error_text(child_error));
}

// The child's argv: the program as it was asked for, then its arguments.
std::vector<std::string> argument_strings(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::vector<std::string> strings;
    strings.reserve(args.size() + 1);
    strings.push_back(program.string());
    strings.insert(strings.end(), args.begin(), args.end());
    return strings;
}

// Whether a process of the group has not ended yet: one the kill has
// reached still runs until the system has taken it down. An ended one that
// nobody has collected (its parent gone, it waits for init) has ended.
bool group_has_live_member(pid_t group) {
    if (::kill(-group, 0) != 0) return false;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9) continue;
        const auto stat = read_process_stat(static_cast<pid_t>(std::stol(name)));
        if (stat && stat->group == group && stat->state != 'Z' && stat->state != 'X') return true;
    }
    return false;
}

// Waits for the child and records how it ended. Until it is reaped the
// child's pid names its group, so ending the group reaches only what it
// started. A group that was killed is waited for as a whole: the child
// reaped here is the group's guard, not the program, which (like anything
// it started) may still be on its way out; what it left (a half-written
// draft) is cleared only once it can write no more.
void reap_child(ChildGuard& guard, bool end_group, bool group_killed, ProcessResult& result) {
    const pid_t pid = guard.pid;
    if (end_group) ::kill(-pid, SIGKILL);
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // Reaped, the child's pid still names the group while a member is left.
    if (end_group || group_killed) {
        const auto until = Clock::now() + kGroupEndWait;
        while (group_has_live_member(pid) && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    guard.forget();
    guard.reaped = true;
    if (waited == pid) {
        if (WIFEXITED(status)) {
            result.exited = true;
            result.exit_code = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            result.term_signal = WTERMSIG(status);
        }
    }
}

}  // namespace

void end_running_child_groups() {
    std::unique_lock start_lock(g_start_mutex);
    g_children_ended = true;
    std::lock_guard lock(g_running_mutex);
    for (const pid_t pid : running_children()) ::kill(-pid, SIGKILL);
}

bool child_groups_ended() {
    std::shared_lock start_lock(g_start_mutex);
    return g_children_ended;
}

std::optional<std::filesystem::path> find_executable(const std::string& name) {
    const char* path = std::getenv("PATH");
    auto found = search_path(name, path ? std::string_view(path) : kDefaultPath, std::nullopt);
    if (!found || !is_executable_file(*found)) return std::nullopt;
    return *found;
}

Result<ProcessResult> run_process(const ProcessRequest& request) {
    std::vector<std::string> env = child_environment(request);
    auto program = search_path(request.program.string(), path_of(env), request.working_dir);
    if (!program) return fail(os_error_text(program.error()));

    std::vector<std::string> argv_strings = argument_strings(request.program, request.args);
    std::vector<char*> argv = c_strings(argv_strings);
    std::vector<char*> envp = c_strings(env);

    auto [stdin_read, stdin_write] = TRY(make_pipe());
    auto [stdout_read, stdout_write] = TRY(make_pipe());
    // A child that streams a lot (a decoder writing raw samples) runs ahead
    // in larger pieces instead of waking us for every 64 KiB; refused sizes
    // keep the default.
    (void)::fcntl(stdout_read.get(), F_SETPIPE_SZ, 1024 * 1024);
    auto [stderr_read, stderr_write] = TRY(make_pipe());

    std::shared_lock start_lock(g_start_mutex);
    if (g_children_ended) return fail(os_error_text(ECANCELED));
    const pid_t pid = TRY(start_child(*program, argv, envp, request.working_dir, stdin_read.get(),
                                      stdout_write.get(), stderr_write.get()));
    ChildGuard guard{pid};
    start_lock.unlock();
    stdin_read.close();
    stdout_write.close();
    stderr_write.close();

    ProcessResult result;
    OutputStream out{std::move(stdout_read), &result.stdout_text, &result.stdout_truncated,
                     request.max_output_bytes};
    OutputStream err{std::move(stderr_read), &result.stderr_text, &result.stderr_truncated,
                     request.max_output_bytes};
    LineSplitter lines(request.on_stdout_line, request.max_output_bytes);
    TRY(set_nonblocking(out.fd.get()));
    TRY(set_nonblocking(err.fd.get()));

    std::string_view input = request.stdin_data ? std::string_view(*request.stdin_data) : std::string_view();
    std::size_t input_offset = 0;
    if (input.empty()) {
        stdin_write.close();
    } else {
        TRY(set_nonblocking(stdin_write.get()));
    }

    Fd pidfd(open_pidfd(pid));
    bool exited = false;
    bool killed = false;
    std::optional<Clock::time_point> limit;
    if (request.timeout) limit = Clock::now() + *request.timeout;
    std::optional<Clock::time_point> drain_until;
    // Without a pidfd the exit is noticed by polling, briefly once the pipes
    // are closed so a finished child is not kept waiting for.
    auto exit_check_tick = std::chrono::milliseconds(5);

    for (;;) {
        auto now = Clock::now();
        if (!killed) {
            bool cancel = request.cancel != nullptr && request.cancel->load();
            bool late = limit && now >= *limit;
            if (cancel || late) {
                ::kill(-pid, SIGKILL);
                killed = true;
                result.cancelled = cancel;
                result.timed_out = !cancel && late;
                stdin_write.close();
                auto until = now + kDrainGrace;
                drain_until = drain_until ? std::min(*drain_until, until) : until;
            }
        }
        if (exited) {
            stdin_write.close();
            if (!drain_until) drain_until = now + kDrainGrace;
        }
        bool outputs_open = out.fd.valid() || err.fd.valid();
        if (!outputs_open && exited) break;
        if (drain_until && now >= *drain_until && (exited || killed)) break;

        pollfd fds[4];
        nfds_t count = 0;
        int in_slot = -1, out_slot = -1, err_slot = -1, pid_slot = -1;
        if (stdin_write.valid()) {
            in_slot = static_cast<int>(count);
            fds[count++] = {stdin_write.get(), POLLOUT, 0};
        }
        if (out.fd.valid()) {
            out_slot = static_cast<int>(count);
            fds[count++] = {out.fd.get(), POLLIN, 0};
        }
        if (err.fd.valid()) {
            err_slot = static_cast<int>(count);
            fds[count++] = {err.fd.get(), POLLIN, 0};
        }
        if (!exited && pidfd.valid()) {
            pid_slot = static_cast<int>(count);
            fds[count++] = {pidfd.get(), POLLIN, 0};
        }

        std::optional<Clock::duration> wait;
        auto at_most = [&](Clock::duration d) { wait = wait ? std::min(*wait, d) : d; };
        if (!killed && request.cancel != nullptr) at_most(kCancelTick);
        if (!killed && limit) at_most(*limit - now);
        if (drain_until) at_most(*drain_until - now);
        if (!exited && !pidfd.valid()) at_most(outputs_open ? Clock::duration(kCancelTick) : exit_check_tick);
        int timeout_ms = -1;
        if (wait) {
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(*wait, Clock::duration::zero()));
            timeout_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(ms.count(), 60'000));
        }

        int ready = ::poll(fds, count, timeout_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error_text());
        }

        if (in_slot >= 0 && fds[in_slot].revents != 0) {
            if (write_input(stdin_write.get(), input, input_offset)) stdin_write.close();
        }
        if (out_slot >= 0 && fds[out_slot].revents != 0 && !read_output(out, &lines)) out.fd.close();
        if (err_slot >= 0 && fds[err_slot].revents != 0 && !read_output(err, nullptr)) err.fd.close();
        if (!exited) {
            if (pid_slot >= 0) {
                exited = fds[pid_slot].revents != 0;
            } else if (!pidfd.valid() && (ready == 0 || !(out.fd.valid() || err.fd.valid()))) {
                exited = has_exited(pid);
                if (!exited && !outputs_open) exit_check_tick = std::min(exit_check_tick * 2, kCancelTick);
            }
        }
    }
    lines.finish();
    out.fd.close();
    err.fd.close();
    stdin_write.close();

    reap_child(guard, request.end_group_on_exit, killed, result);
    return result;
}

namespace {

Result<pid_t> spawn_in_own_session(const std::filesystem::path& program, const std::vector<std::string>& args) {
    const char* path = std::getenv("PATH");
    auto resolved = search_path(program.string(), path ? std::string_view(path) : kDefaultPath, std::nullopt);
    if (!resolved) return fail(os_error_text(resolved.error()));

    std::vector<std::string> argv_strings = argument_strings(program, args);
    std::vector<char*> argv = c_strings(argv_strings);

    pid_t pid = -1;
    {
        SpawnSetup setup;
        // Its own session: no terminal signals from ours, and it outlives us.
        TRY(setup.common(POSIX_SPAWN_SETSID));
        for (int fd : {0, 1, 2}) {
            TRY(check(::posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                                         0)));
        }
        TRY(setup.close_the_rest());
        TRY(check(::posix_spawn(&pid, resolved->c_str(), &setup.actions, &setup.attr, argv.data(), environ)));
    }
    return pid;
}

void reap_in_background(pid_t pid) {
    try {
        std::thread([pid] {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to reap it: it stays a zombie until we exit, but it runs.
    }
}

}  // namespace

Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
    reap_in_background(TRY(spawn_in_own_session(program, args)));
    return {};
}

Result<std::optional<int>> spawn_detached_watched(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args,
                                                  std::chrono::milliseconds grace) {
    const pid_t pid = TRY(spawn_in_own_session(program, args));
    const auto until = std::chrono::steady_clock::now() + grace;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status)) return std::optional<int>(WEXITSTATUS(status));
            return std::optional<int>(128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0));
        }
        if (done < 0 && errno != EINTR) return std::optional<int>();
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    reap_in_background(pid);
    return std::optional<int>();
}

}  // namespace tarvo::platform
