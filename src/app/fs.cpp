/*
 * Opens, reads, writes, copies, renames and removes files and folders through Linux system calls,
 * giving failures back as values. Reads go through open_regular_file, which judges the open
 * descriptor and not the name. Atomic writes fill a unique sibling of the target, sync it and
 * rename it over the target; inside a DeferredFlush scope the sync waits for flush(), which has to
 * run before the folder moves to its place. Sibling names carry the pid of their maker, from which
 * a later clean-up tells leftovers from files in use. Shared state is the counter of sibling
 * names, one injected fault for the process and one chain of flush scopes per thread.
 */
#include "app/fs.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "app/unique_fd.h"
#include "app/clock.h"
#include "app/paths.h"
#include "app/text.h"

namespace tarvo {

// write may accept fewer bytes than it was given, so the loop drops what was taken and offers the
// rest: of 10 bytes with 4 accepted, the next call gets 6. A signal before the first byte only
// repeats the call. After a failure the bytes already accepted stay in the file.
Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error_text());
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Links are followed. The error code form keeps a path that cannot be looked at from throwing; it
// counts as no folder.
bool is_dir_at(const std::filesystem::path& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_directory(path, ec);
}

namespace {

using Fd = UniqueFd;

// A rename survives a power loss only once the folder holding the name is synced as well. The
// rename has already happened by then, so a failure here is passed over. The parent of a bare file
// name is empty, which stands for the current folder.
void sync_dir(const std::filesystem::path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

std::uint64_t random_u64() {
    std::uint64_t value = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    std::size_t filled = 0;
    while (filled < sizeof value) {
        // GRND_NONBLOCK makes the call fail while the kernel has no entropy, where it would
        // otherwise wait. Bytes that did arrive stay in `value`, and the clock is mixed in below.
        const ssize_t n = ::getrandom(bytes + filled, sizeof value - filled, GRND_NONBLOCK);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    if (filled < sizeof value) {
        // No entropy yet (early boot): the clock still tells two processes apart.
        value ^= static_cast<std::uint64_t>(unix_time_now().micros) * 0x9e3779b97f4a7c15ull;
    }
    return value;
}

// One slot for the whole process, guarded by the mutex since writers on several threads look at
// it. No target means that no fault is set.
struct AtomicWriteFault {
    std::mutex mutex;
    std::optional<std::filesystem::path> target;
    AtomicWriteStep step = AtomicWriteStep::write;
    std::string message;
};

AtomicWriteFault& atomic_write_fault() {
    static AtomicWriteFault fault;
    return fault;
}

// The fault is not used up: each write of this target fails at this step until it is cleared.
// Targets are compared as written, without resolving links, so the writer has to use the same
// spelling.
std::optional<std::string> injected_fault(const std::filesystem::path& target, AtomicWriteStep step) {
    auto& fault = atomic_write_fault();
    std::lock_guard lock(fault.mutex);
    if (fault.target && fault.step == step && *fault.target == target) return fault.message;
    return std::nullopt;
}

}  // namespace

// lstat looks at the link itself, so a link that leads nowhere still counts as a taken name.
bool exists_no_follow(const std::filesystem::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// System calls stop at the first NUL: a path of "a", NUL, "b" would open "a", another file than
// the one named in the text.
bool path_has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }
bool path_has_nul(const std::filesystem::path& path) { return path_has_nul(std::string_view(path.native())); }

namespace {

std::unexpected<OpenRefusal> refuse(OpenRefusalKind kind, std::string text) {
    return std::unexpected(OpenRefusal{kind, std::move(text)});
}

// Whether `inner` is `outer` or lies below it, compared by whole components.
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    // Whole components keep "/data/ab" out of "/data/a", which a plain prefix test would let in.
    // The comparison is of text alone, so both paths have to be resolved beforehand; a ".." would
    // count as an ordinary component.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // the empty last piece of "dir/"
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

}  // namespace

// The file is opened first and then judged through its descriptor, so a name exchanged between
// check and use cannot swap in another file. The returned status belongs to that same open file.
// Each refusal closes the descriptor on return.
std::expected<OpenedFile, OpenRefusal> open_regular_file(const std::filesystem::path& path,
                                                         const OpenRegularOptions& options) {
    if (path_has_nul(path) || (options.within && path_has_nul(*options.within))) {
        return refuse(OpenRefusalKind::nul, kPathHasNulText);
    }
    // O_NONBLOCK lets a FIFO without a writer open at once, so the type check below gets its turn.
    // O_NOCTTY keeps a terminal from becoming the controlling one.
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (!options.follow_last_link) flags |= O_NOFOLLOW;
    OpenedFile out;
    out.fd = Fd(::open(path.c_str(), flags));
    if (!out.fd.valid()) {
        const int code = errno;
        // With O_NOFOLLOW, a link in the last place answers ELOOP. When links are followed the
        // same code means too many of them, and it goes on as a system error.
        if (code == ELOOP && !options.follow_last_link) {
            return refuse(OpenRefusalKind::link, kLinkRefusedText + display_path(path));
        }
        // A socket does not open at all; it is still "not a regular file".
        if (code == ENXIO || code == EOPNOTSUPP) {
            return refuse(OpenRefusalKind::not_regular, kNotRegularFileText + display_path(path));
        }
        // ENOTDIR means that something on the way is not a folder, so nothing can exist at the
        // path: missing as well.
        const auto kind = code == ENOENT || code == ENOTDIR ? OpenRefusalKind::missing : OpenRefusalKind::system;
        return refuse(kind, os_error_text(code));
    }
    if (::fstat(out.fd.get(), &out.st) != 0) return refuse(OpenRefusalKind::system, last_os_error_text());
    if (!S_ISREG(out.st.st_mode)) {
        return refuse(OpenRefusalKind::not_regular, kNotRegularFileText + display_path(path));
    }
    if (options.within) {
        // The descriptor's own path is where the file really is, whatever
        // links the name went through; the folder is resolved the same way.
        std::error_code ec;
        const auto folder = std::filesystem::canonical(*options.within, ec);
        if (ec) return refuse(OpenRefusalKind::system, os_error_text(ec));
        const auto real = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(out.fd.get()), ec);
        if (ec) return refuse(OpenRefusalKind::system, os_error_text(ec));
        if (!lies_within(real, folder)) return refuse(OpenRefusalKind::outside, kOutsideFolderText + display_path(path));
    }
    if (!options.keep_nonblocking) {
        // Non-blocking mode was needed for the open alone. The flags are read first so that
        // clearing this one keeps the others.
        const int fl = ::fcntl(out.fd.get(), F_GETFL);
        if (fl < 0 || ::fcntl(out.fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
            return refuse(OpenRefusalKind::system, last_os_error_text());
        }
    }
    return out;
}

Result<std::string> read_file(const std::filesystem::path& path) {
    return read_file(path, {.follow_last_link = true});
}

namespace {

// Reads the open file to its end, handing over each full `piece_size` bytes
// (the last piece shorter) through `buffer`.
Status read_pieces(const Fd& fd, char* buffer, std::size_t piece_size,
                   const std::function<void(std::string_view piece)>& each) {
    // Short reads are gathered until the piece is full, so only the last piece can be shorter:
    // 150000 bytes with pieces of 65536 arrive as 65536, 65536 and 18928. An empty file makes no
    // call. The view points into the buffer, which the next round overwrites, so `each` has to
    // copy what it wants to keep.
    for (bool end = false; !end;) {
        std::size_t filled = 0;
        while (filled < piece_size) {
            const ssize_t n = ::read(fd.get(), buffer + filled, piece_size - filled);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(last_os_error_text());
            }
            if (n == 0) {
                end = true;
                break;
            }
            filled += static_cast<std::size_t>(n);
        }
        if (filled > 0) each(std::string_view(buffer, filled));
    }
    return {};
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path, const OpenRegularOptions& options) {
    // Opened without blocking and checked on the open descriptor: a FIFO or a
    // device put where a document belongs would otherwise stall the open or
    // the read for good, or feed endless bytes.
    auto opened = open_regular_file(path, options);
    if (!opened) return fail(std::move(opened.error().text));
    const Fd fd = std::move(opened->fd);
    std::string out;
    // The size only saves regrowing the string. Reading goes on to the real end, so a file that
    // reports 0 bytes, as those in /proc do, or one that grows meanwhile is still read whole.
    if (opened->st.st_size > 0) out.reserve(static_cast<std::size_t>(opened->st.st_size));
    char buffer[65536];
    TRY(read_pieces(fd, buffer, sizeof buffer, [&](std::string_view piece) { out.append(piece); }));
    return out;
}

// `piece_size` must be at least 1, since the end is noticed by a read that has room for a byte and
// returns nothing. Pieces handed over before a read failure have already reached the caller.
Status read_file_in_pieces(const std::filesystem::path& path, std::size_t piece_size,
                           const std::function<void(std::string_view piece)>& each) {
    auto opened = open_regular_file(path, {.follow_last_link = true});
    if (!opened) return fail(std::move(opened.error().text));
    const Fd fd = std::move(opened->fd);
    // A file smaller than a piece needs no more room than itself (and a
    // byte to see its end): a large buffer would be a mapping of its own.
    const auto file_size = static_cast<std::uintmax_t>(std::max<off_t>(opened->st.st_size, 0));
    // For a file of 100 bytes and pieces of 65536 the buffer is 101 bytes: the first read brings
    // 100, the next one has 1 byte of room, gets nothing and ends the loop in the same round.
    const std::size_t size = static_cast<std::size_t>(std::min<std::uintmax_t>(piece_size, file_size + 1));
    const std::unique_ptr<char[]> buffer(new char[size]);
    return read_pieces(fd, buffer.get(), size, each);
}

// A missing file, an unreadable one and malformed JSON all give nothing; a caller that must tell
// them apart has to read and parse by itself.
std::optional<json::Value> read_json_file(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) return std::nullopt;
    auto value = json::parse(*text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// A path that cannot be looked at counts as nothing there, which is success. A link to a folder
// passes the folder check, but remove_all takes away the link and not the folder behind it. After
// a failed removal part of the content may be gone.
Status remove_dir_if_exists(const std::filesystem::path& path) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(st)) return {};
    if (!std::filesystem::is_directory(st)) return fail("清理缓存失败：" + os_error_text(ENOTDIR));
    std::filesystem::remove_all(path, ec);
    if (ec) return fail("清理缓存失败：" + os_error_text(ec));
    return {};
}

namespace {

// ".<name>." that every sibling name of `path` starts with. A long name is
// cut (at a character boundary) and marked with a digest of the whole name,
// so a sibling fits wherever the name itself fits (a file name is at most 255
// bytes) and two long names that start alike keep apart.
std::string sibling_prefix(const std::filesystem::path& path) {
    // A name of 200 bytes gives a prefix of at most 1 + 150 + 17 + 1 = 169 bytes, which leaves 86
    // of the 255 for tag, pid, counter and random digits.
    constexpr std::size_t kKeptBytes = 150;
    const std::string name = path.filename().string();
    if (name.size() <= kKeptBytes) return "." + name + ".";
    // Bytes of the form 10xxxxxx continue a UTF-8 character. If a three-byte character starts at
    // 148, the cut moves back from 150 to 148 and leaves that character out whole.
    std::size_t cut = kKeptBytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    // The digest has to come out the same in every run, because remove_leftover_siblings builds
    // the prefix again to find names left by earlier processes.
    std::uint64_t digest = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : name) digest = (digest ^ c) * 1099511628211ull;
    char mark[18];
    std::snprintf(mark, sizeof mark, "~%016llx", static_cast<unsigned long long>(digest));
    return "." + name.substr(0, cut) + mark + ".";
}

}  // namespace

// Makes a name and creates nothing. Staying in the same folder keeps the later rename on one file
// system. The counter separates calls within a process, the pid separates processes, and the
// random part covers a pid that is used again. The tag must not be empty or contain "-", or
// sibling_owner cannot read the name back.
std::filesystem::path unique_sibling_path(const std::filesystem::path& path, std::string_view tag) {
    static std::atomic<std::uint64_t> counter{0};
    char random_part[17];
    std::snprintf(random_part, sizeof random_part, "%016llx", static_cast<unsigned long long>(random_u64()));
    std::string name = sibling_prefix(path) + std::string(tag) + "-" + std::to_string(::getpid()) + "-" +
                       std::to_string(counter.fetch_add(1)) + "-" + random_part;
    return path.parent_path() / name;
}

namespace {

// The pid of a unique_sibling_path() name of `prefix` (".<name>."), when the
// rest reads "<tag>-<pid>-<counter>-<16 hex digits>".
std::optional<pid_t> sibling_owner(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    std::vector<std::string_view> parts;
    // The loop also runs with `at` equal to the size, so a dash at the end yields an empty last
    // part. "tmp-812-3-" and 16 digits split into four parts, of which the second, 812, is the
    // pid.
    for (std::size_t at = 0; at <= name.size();) {
        const auto dash = std::min(name.find('-', at), name.size());
        parts.push_back(name.substr(at, dash - at));
        at = dash + 1;
    }
    if (parts.size() != 4 || parts[0].empty() || parts[3].size() != 16) return std::nullopt;
    const auto digits = [](std::string_view text, bool hex) {
        return !text.empty() && std::all_of(text.begin(), text.end(), [hex](char c) {
            return (c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f');
        });
    };
    // At most nine digits keep the pid below 1000000000, which fits pid_t and leaves stol nothing
    // to throw for.
    if (!digits(parts[1], false) || parts[1].size() > 9 || !digits(parts[2], false) || !digits(parts[3], true)) {
        return std::nullopt;
    }
    return static_cast<pid_t>(std::stol(std::string(parts[1])));
}

}  // namespace

bool process_running(pid_t pid) {
    // For kill, 0 and negative numbers address process groups, so the answer would not be about
    // one process.
    if (pid <= 0) return false;
    // Another account's process answers EPERM: it runs.
    if (::kill(pid, 0) != 0) return errno != ESRCH;
    // A process that has ended but whose parent has not collected it yet (a
    // client killed with its children: they wait for init) still answers
    // the signal; its state says it has ended.
    if (const auto stat = read_process_stat(pid)) return stat->state != 'Z' && stat->state != 'X';
    // Unreadable: taken as running unless it has gone meanwhile, so nothing
    // of a live process is touched.
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Gives nothing when the process is gone or its entry cannot be read or parsed; callers must not
// take that as proof that it ended.
std::optional<ProcessStat> read_process_stat(pid_t pid) {
    const Fd fd(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    std::string text;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    // "pid (name) state ppid pgrp ...": the name may hold anything but the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    ProcessStat stat;
    // In "77 (a) b) S 1 77" the last parenthesis ends the name, and the rest gives state S, parent
    // 1 and group 77. The parent is read just to get to the group behind it.
    long parent = 0;
    long group = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %ld %ld", &stat.state, &parent, &group) != 3) return std::nullopt;
    stat.group = static_cast<pid_t>(group);
    return stat;
}

// Names of this process or of one still running are passed over, as a write may be using them. A
// pid that meanwhile belongs to another process keeps its leftover until a later call. An entry
// that cannot be removed is passed over in silence.
void remove_leftover_siblings(const std::filesystem::path& path) {
    const std::string prefix = sibling_prefix(path);
    for (const auto& entry : list_dir_sorted(path.parent_path())) {
        const auto owner = sibling_owner(entry.path().filename().string(), prefix);
        if (!owner || *owner == ::getpid() || process_running(*owner)) continue;
        std::error_code ec;
        const std::string name = entry.path().filename().string();
        // The nine characters are the tag "replaced" and its dash, the name that
        // replace_dir_keeping_previous gives an old folder it moved out of the way. A process that
        // ended between its two renames leaves nothing at `path`.
        if (name.compare(prefix.size(), 9, "replaced-") == 0 &&
            !exists_no_follow(path) &&
            ::renameat2(AT_FDCWD, entry.path().c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
            continue;
        }
        std::filesystem::remove_all(entry.path(), ec);
    }
}

// O_EXCL fails when anything has the name, a dangling link included, so a success means that this
// call made the file. The process's umask still narrows `mode`.
Result<UniqueFd> create_file_exclusive(const std::filesystem::path& path, mode_t mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) return fail(last_os_error_text());
    return fd;
}

// Starts the disk early on long writes, so that the final fsync has less left to wait for. The
// count begins again after each start.
void WriteBehind::wrote(int fd, std::uint64_t bytes) {
    unsent_ += bytes;
    if (unsent_ >= kEvery) finish(fd);
}

// Offset 0 with length 0 covers the file up to its end. The call starts the writing without
// waiting for it, and its result is dropped because it promises nothing about durability.
void WriteBehind::finish(int fd) {
    // Only a head start: the fsync that follows still decides.
    if (unsent_ > 0) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    unsent_ = 0;
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view content,
                         const AtomicWriteOptions& options) {
    return write_file_atomic(target, [content](const PutPiece& put) { return put(content); }, options);
}

// Runs in the order write, backup, commit. Until the rename the target keeps its old content, and
// a failure at any step removes the temporary file and reports that step through `failed_step`.
// `write` is called once and may call `put` as often as it likes; its own error ends the write as
// well.
Status write_file_atomic(const std::filesystem::path& target, const std::function<Status(const PutPiece& put)>& write,
                         const AtomicWriteOptions& options) {
    const auto failed = [&](AtomicWriteStep step, std::string error) -> Status {
        if (options.failed_step != nullptr) *options.failed_step = step;
        return fail(std::move(error));
    };
    const std::filesystem::path temp = unique_sibling_path(target, "tmp");
    // Looked up once, so the choices below agree: either this call syncs the file and its folder,
    // or the scope found here takes over both.
    DeferredFlush* const deferred = DeferredFlush::covering(target);
    FileIdentity identity;
    {
        auto fd = create_file_exclusive(temp, options.mode);
        if (!fd) return failed(AtomicWriteStep::write, fd.error());
        Status written;
        if (auto injected = injected_fault(target, AtomicWriteStep::write)) {
            // Acts out a write that broke off: the pieces are collected and the first half reaches
            // the disk, 5 of 10 bytes, before the error is reported.
            std::string content;
            (void)write([&](std::string_view piece) -> Status {
                content.append(piece);
                return {};
            });
            (void)write_all(fd->get(), std::string_view(content).substr(0, content.size() / 2));
            written = fail(*injected);
        } else {
            WriteBehind behind;
            written = write([&](std::string_view piece) -> Status {
                TRY(write_all(fd->get(), piece));
                behind.wrote(fd->get(), piece.size());
                return {};
            });
            // A deferred flush comes later: the last pages start now. An fsync
            // of its own follows at once and needs no head start.
            if (written && deferred != nullptr) behind.finish(fd->get());
        }
        // Taken before the close, while the descriptor is at hand. A rename keeps device and
        // inode, so this identity still names the file once it stands at the target.
        struct stat st{};
        if (written && ::fstat(fd->get(), &st) != 0) written = fail(last_os_error_text());
        identity = {st.st_dev, st.st_ino};
        // The sync comes before the rename. The other way round, a power loss could leave the
        // target's name on a file whose content never reached the disk.
        if (written && deferred == nullptr && ::fsync(fd->get()) != 0) written = fail(last_os_error_text());
        if (written && fd->close() != 0) written = fail(last_os_error_text());
        if (!written) {
            ::unlink(temp.c_str());
            return failed(AtomicWriteStep::write, written.error());
        }
    }
    if (options.backup) {
        const auto& backup = *options.backup;
        // The old backup gives way to the current file; a hard link keeps the
        // target in place until the rename below replaces it in one step.
        std::string error;
        // ENOENT is no failure in either call: the first time there is no old backup, and a target
        // that does not exist yet has nothing to keep. In the second case the write goes on
        // without a backup file, which restore_backup reads as "there was no file before".
        if (auto injected = injected_fault(target, AtomicWriteStep::backup)) {
            error = *injected;
        } else if (::unlink(backup.c_str()) != 0 && errno != ENOENT) {
            error = last_os_error_text();
        } else if (::link(target.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
            // For file systems that refuse hard links.
            std::error_code ec;
            std::filesystem::copy_file(target, backup, ec);
            if (ec) error = os_error_text(ec);
        }
        if (!error.empty()) {
            ::unlink(temp.c_str());
            ::unlink(backup.c_str());
            return failed(AtomicWriteStep::backup, std::move(error));
        }
    }
    std::string commit_error;
    if (auto injected = injected_fault(target, AtomicWriteStep::commit)) {
        commit_error = *injected;
    } else if (::rename(temp.c_str(), target.c_str()) != 0) {
        commit_error = last_os_error_text();
    }
    // The target still has its old content, so the backup made above is not needed.
    if (!commit_error.empty()) {
        ::unlink(temp.c_str());
        if (options.backup) ::unlink(options.backup->c_str());
        return failed(AtomicWriteStep::commit, std::move(commit_error));
    }
    if (deferred != nullptr) {
        // The rename is done but not yet durable; flush() of that scope syncs the file and its
        // folder.
        deferred->note(target);
    } else {
        sync_dir(target.parent_path());
    }
    // Set on success alone. restore_backup can compare it to see whether the target is still the
    // file placed here.
    if (options.placed != nullptr) *options.placed = identity;
    return {};
}

StagedFile::StagedFile(std::filesystem::path target, std::filesystem::path temp)
    : target_(std::move(target)), temp_(std::move(temp)) {}

// The source is left with an empty path, so its destructor does not delete the file that now
// belongs to this object.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::exchange(other.temp_, {})) {}

// A staged file that was not committed disappears with its object.
StagedFile::~StagedFile() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

Result<StagedFile> StagedFile::write(const std::filesystem::path& target, std::string_view content, mode_t mode) {
    return write(target, std::span<const std::string_view>(&content, 1), mode);
}

Result<StagedFile> StagedFile::write(const std::filesystem::path& target, std::span<const std::string_view> pieces,
                                     mode_t mode) {
    std::filesystem::path temp = unique_sibling_path(target, "tmp");
    auto fd = create_file_exclusive(temp, mode);
    if (!fd) return fail(fd.error());
    // Built only after the exclusive create succeeded, so it owns a file made here. From this
    // point each early return deletes that file through the destructor.
    StagedFile staged(target, std::move(temp));
    if (auto injected = injected_fault(target, AtomicWriteStep::write)) {
        std::string content;
        for (const auto piece : pieces) content += piece;
        (void)write_all(fd->get(), std::string_view(content).substr(0, content.size() / 2));
        return fail(*injected);
    }
    for (const auto piece : pieces) TRY(write_all(fd->get(), piece));
    if (::fsync(fd->get()) != 0 || fd->close() != 0) return fail(last_os_error_text());
    return staged;
}

// Call it once: afterwards the path is empty and a second rename fails. If the rename fails the
// path stays, and the destructor still cleans up. The folder is not synced here; sync_folder does
// that, once for several commits if wanted.
Status StagedFile::commit() {
    if (auto injected = injected_fault(target_, AtomicWriteStep::commit)) return fail(*injected);
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail(last_os_error_text());
    temp_.clear();
    return {};
}

// A second name for the same file keeps the old content on disk when the target is replaced, until
// the destructor removes that name. When no link can be made, as with a missing target, the object
// is empty and nothing is reported.
SetAside SetAside::link(const std::filesystem::path& target) {
    std::filesystem::path aside = unique_sibling_path(target, "old");
    if (::link(target.c_str(), aside.c_str()) != 0) aside.clear();
    return SetAside(std::move(aside));
}

SetAside::SetAside(SetAside&& other) noexcept : aside_(std::exchange(other.aside_, {})) {}

SetAside::~SetAside() {
    if (!aside_.empty()) ::unlink(aside_.c_str());
}

void sync_folder(const std::filesystem::path& dir) { sync_dir(dir); }

namespace {
// The newest scope of this thread, linked to the older ones through outer_. Writes on other
// threads do not see it and sync by themselves.
thread_local DeferredFlush* g_innermost_deferral = nullptr;
}  // namespace

// The chain stores this object's address, so the object has to stay where it is and be destroyed
// on the thread that made it.
DeferredFlush::DeferredFlush(std::filesystem::path folder)
    : folder_(std::move(folder)), outer_(g_innermost_deferral) {
    g_innermost_deferral = this;
}

DeferredFlush::~DeferredFlush() {
    // Leaves the thread's chain wherever it stands in it.
    for (DeferredFlush** link = &g_innermost_deferral; *link != nullptr; link = &(*link)->outer_) {
        // `link` is the place that points to this scope, either the head or the outer_ of a newer
        // one. With C over B over A, ending B sets C's outer_ to A.
        if (*link == this) {
            *link = outer_;
            break;
        }
    }
}

// The innermost matching scope wins. One that has been flushed is skipped, so a later write falls
// to a scope further out or syncs itself. The scope's folder itself does not count as covered.
DeferredFlush* DeferredFlush::covering(const std::filesystem::path& target) {
    for (DeferredFlush* scope = g_innermost_deferral; scope != nullptr; scope = scope->outer_) {
        if (scope->active_ && path_strictly_within(target, scope->folder_)) return scope;
    }
    return nullptr;
}

// A target written several times is synced once, since the sync goes by name and finds the last
// file placed there.
void DeferredFlush::note(const std::filesystem::path& target) {
    if (std::find(files_.begin(), files_.end(), target) == files_.end()) files_.push_back(target);
}

namespace {

// The descriptor is borrowed; whoever filled the list keeps it open until the syncs are done.
struct PendingSync {
    int fd;
    bool counts;  // a folder's failure is passed over, as sync_dir does
};

// Syncs the files open on `fds` side by side, the calling thread taking its
// share: the file system commits the syncs that wait together once, where one
// after another each waits for a commit and a flush of the disk of its own.
// The first failure that counts is given.
Status sync_side_by_side(const std::vector<PendingSync>& fds) {
    constexpr std::size_t kMostThreads = 8;
    std::atomic<std::size_t> next{0};
    std::mutex failure_mutex;
    std::optional<std::string> failure;
    const auto work = [&] {
        // The shared counter gives each index to one thread, and a slow sync does not hold up the
        // others. After a failure the remaining files are still synced.
        for (std::size_t i = next++; i < fds.size(); i = next++) {
            if (::fsync(fds[i].fd) == 0 || !fds[i].counts) continue;
            // The text is made before the lock is taken, as a further call could change errno.
            const std::string error = last_os_error_text();
            const std::lock_guard lock(failure_mutex);
            if (!failure) failure = error;
        }
    };
    std::vector<std::thread> helpers;
    // The caller counts as one: 3 files start 2 helpers, 20 files start 7. An empty list starts
    // none and succeeds.
    const std::size_t wanted = std::min(fds.size(), kMostThreads);
    for (std::size_t k = 1; k < wanted; ++k) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // no thread to be had: the ones running share the rest
        }
    }
    work();
    // The helpers use variables of this function, so all of them must end before it returns.
    for (std::thread& helper : helpers) helper.join();
    if (failure) return fail(std::move(*failure));
    return {};
}

}  // namespace

Status DeferredFlush::flush() {
    // Switched off first, so a write from here on is not noted in a list that has already been
    // worked through.
    active_ = false;
    std::vector<UniqueFd> open;
    std::vector<std::filesystem::path> folders;
    for (const auto& file : files_) {
        // fsync writes out the file's pending data whichever descriptor wrote it, so opening it
        // again for reading is enough. All descriptors stay open together until the syncs end, and
        // the process's limit on open files bounds how much one scope can carry.
        UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) {
            if (errno == ENOENT) continue;  // removed again after its write
            return fail(last_os_error_text());
        }
        open.push_back(std::move(fd));
        const auto parent = file.parent_path();
        if (std::find(folders.begin(), folders.end(), parent) == folders.end()) folders.push_back(parent);
    }
    files_.clear();
    // Marks where the folders begin: with 3 files in 2 folders, entries 0 to 2 count as failures
    // and 3 and 4 do not.
    const std::size_t files = open.size();
    // The folder is not in its place yet: the order of the files' and the
    // folders' syncs does not matter, only that all are done before it moves.
    for (const auto& folder : folders) {
        UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.get() >= 0) open.push_back(std::move(fd));
    }
    std::vector<PendingSync> fds;
    for (std::size_t i = 0; i < open.size(); ++i) fds.push_back({open[i].get(), i < files});
    return sync_side_by_side(fds);
}

// Undoes a write_file_atomic that was given this backup. With `only_if_placed` the target is
// touched only while it is still the file which that write put there; a missing target counts as
// changed too.
Status restore_backup(const std::filesystem::path& target, const std::filesystem::path& backup,
                      std::optional<FileIdentity> only_if_placed) {
    if (only_if_placed) {
        struct stat st{};
        if (::lstat(target.c_str(), &st) != 0 || FileIdentity{st.st_dev, st.st_ino} != *only_if_placed) {
            // A later write replaced ours: its content stays, our backup is stale.
            ::unlink(backup.c_str());
            return {};
        }
    }
    // No backup means that there was no target before the write, so undoing it means deleting the
    // file. Use this only after a write that asked for a backup.
    if (exists_no_follow(backup)) {
        if (::rename(backup.c_str(), target.c_str()) != 0) return fail(last_os_error_text());
    } else if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
        return fail(last_os_error_text());
    }
    sync_dir(target.parent_path());
    return {};
}

// The destination is written in place, not through a temporary file: an existing one is emptied
// first, and a failure leaves whatever was copied so far for the caller to remove.
Status copy_outside_file(const std::filesystem::path& from, const std::filesystem::path& to,
                         const OpenRegularOptions& options, mode_t mode, CopiedAttributes attributes) {
    auto in = open_regular_file(from, options);
    if (!in) return fail(std::move(in.error().text));
    if (path_has_nul(to)) return fail(kPathHasNulText);
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out.valid()) return fail(last_os_error_text());
    // The size was taken at the open, so bytes appended to the source later are not copied.
    TRY(copy_fd_contents(in->fd.get(), out.get(), static_cast<std::uint64_t>(in->st.st_size)));
    if (attributes == CopiedAttributes::source) {
        // The permission bits only: set-id and sticky bits are not carried over.
        if (::fchmod(out.get(), in->st.st_mode & 0777) != 0) return fail(last_os_error_text());
        // Set after the content, because writing changes the modification time. Both times come
        // from the status read before the copy touched the source.
        const struct timespec times[2] = {in->st.st_atim, in->st.st_mtim};
        if (::futimens(out.get(), times) != 0) return fail(last_os_error_text());
    }
    if (out.close() != 0) return fail(last_os_error_text());
    return {};
}

// Follows links, so one that leads nowhere counts as absent here while exists_no_follow finds it.
bool exists_at(const std::filesystem::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_regular_file_at(const std::filesystem::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Not the opposite of is_dir_at: with nothing at the path both are false.
bool is_non_folder_at(const std::filesystem::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

namespace {

// weakly_canonical resolves the part that exists and adds the rest as text, so a file still to be
// written can be compared too. If that fails, the absolute path is used, and as a last resort the
// path as given.
std::filesystem::path resolved_for_comparison(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
    if (ec) {
        resolved = std::filesystem::absolute(path, ec);
        if (ec) resolved = path;
    }
    return resolved.lexically_normal();
}

// Components without the empty one a trailing separator leaves.
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> out;
    for (const auto& part : path) {
        if (!part.empty()) out.push_back(part);
    }
    return out;
}

// 1: inner is outer, 2: inner lies below it, 0: neither.
int containment(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    if (inner.empty() || outer.empty()) return 0;
    const auto in = components(resolved_for_comparison(inner));
    const auto out = components(resolved_for_comparison(outer));
    // The sizes are compared first because std::equal would otherwise read past the end of `in`.
    // "/a/b" has 3 components with the root and "/a/b/c" has 4 with the same beginning, which
    // gives 2.
    if (out.size() > in.size() || !std::equal(out.begin(), out.end(), in.begin())) return 0;
    return in.size() == out.size() ? 1 : 2;
}

}  // namespace

bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    return containment(inner, outer) != 0;
}

bool path_strictly_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    return containment(inner, outer) == 2;
}

// Gives the path where the old folder now stands, which the caller has to remove or move back, or
// nothing when there was none. Both paths must be on one file system, as everything is done by
// rename.
Result<std::optional<std::filesystem::path>> replace_dir_keeping_previous(const std::filesystem::path& staging,
                                                                          const std::filesystem::path& target) {
    using Previous = std::optional<std::filesystem::path>;
    // Settles the case without an old folder in one step, and does not overwrite a target that
    // appears meanwhile.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return Previous();
    const auto unsupported = [](int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; };
    if (errno != EEXIST && errno != ENOTEMPTY && !unsupported(errno)) return fail(last_os_error_text());
    // The exchange swaps both names in one step, so the target exists at every moment.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
        return Previous(staging);  // the staging name now holds the old folder
    }
    if (!unsupported(errno)) return fail(last_os_error_text());
    // Without support for the exchange it takes two renames, with a short time in which nothing
    // stands at the target. The tag is the one remove_leftover_siblings looks for.
    const std::filesystem::path old = unique_sibling_path(target, "replaced");
    if (::rename(target.c_str(), old.c_str()) != 0) {
        if (errno != ENOENT) return fail(last_os_error_text());
        if (::rename(staging.c_str(), target.c_str()) != 0) return fail(last_os_error_text());
        return Previous();
    }
    if (::rename(staging.c_str(), target.c_str()) != 0) {
        // Kept before the old folder is moved back, since that rename may change errno.
        const std::string error = last_os_error_text();
        ::rename(old.c_str(), target.c_str());
        return fail(error);
    }
    return Previous(old);
}

Status replace_dir(const std::filesystem::path& staging, const std::filesystem::path& target) {
    const auto previous = TRY(replace_dir_keeping_previous(staging, target));
    std::error_code ec;
    // The new folder is already in place, so an old one that cannot be removed does not turn the
    // result into a failure.
    if (previous) std::filesystem::remove_all(*previous, ec);
    return {};
}

// A folder that cannot be opened gives an empty list, the same as an empty folder, and a read
// error half-way gives the entries found so far. Names are ordered by their bytes, independent of
// the locale.
std::vector<std::filesystem::directory_entry> list_dir_sorted(const std::filesystem::path& folder) {
    std::vector<std::filesystem::directory_entry> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return out;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        out.push_back(*it);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a.path().filename().native() < b.path().filename().native();
    });
    return out;
}

// Works up to the nearest folder that exists and creates downwards from there: with "/a" present,
// "/a/b/c" makes b and then c, both with 0700. Folders that already exist keep their permissions.
Status create_private_directories(const std::filesystem::path& path) {
    if (path.empty()) return {};
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(os_error_text(ENOTDIR));
    }
    const auto parent = path.parent_path();
    if (!parent.empty() && parent != path) TRY(create_private_directories(parent));
    if (::mkdir(path.c_str(), 0700) != 0) {
        // Saved before stat can change it. A path ending in a separator also comes through here:
        // its parent is the same folder, which the recursion has just made.
        const int error = errno;
        // Another process may have made it meanwhile.
        if (error == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return fail(os_error_text(error == EEXIST ? ENOTDIR : error));
    }
    return {};
}

std::filesystem::path broken_file_path(const std::filesystem::path& path) {
    return path.parent_path() /
           (path.filename().string() + ".broken-" + std::to_string(unix_time_now().seconds));
}

// Names made within one second are the same, so a taken one gets a number: "x.broken-1700000000",
// then the same with "-2", "-3" and so on up to "-1000". Errors other than a taken name end the
// search at once.
Result<std::filesystem::path> set_aside_broken(const std::filesystem::path& path) {
    const auto first = broken_file_path(path);
    auto target = first;
    for (int n = 2;; ++n) {
        // RENAME_NOREPLACE: a name taken meanwhile is never overwritten.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
        if (errno != EEXIST || n > 1000) return fail(last_os_error_text());
        target = first.string() + "-" + std::to_string(n);
    }
}

namespace detail {

// Replaces a fault set earlier; it holds until it is cleared.
void set_atomic_write_fault(std::filesystem::path target, AtomicWriteStep step, std::string message) {
    auto& fault = atomic_write_fault();
    std::lock_guard lock(fault.mutex);
    fault.target = std::move(target);
    fault.step = step;
    fault.message = std::move(message);
}

void clear_atomic_write_fault() {
    auto& fault = atomic_write_fault();
    std::lock_guard lock(fault.mutex);
    // The target alone decides whether a fault is set, so step and message may stay.
    fault.target.reset();
}

}  // namespace detail

// Both descriptors are read and written at their current positions, which move along with the
// copy.
Status copy_fd_contents(int in, int out, std::uint64_t size) {
    bool kernel_copy = true;
    std::uint64_t done = 0;
    while (done < size) {
        // At most 1 GiB per call: 2.5 GiB go as 1, 1 and 0.5.
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, std::uint64_t{1} << 30));
        ssize_t n = -1;
        if (kernel_copy) {
            n = ::copy_file_range(in, nullptr, out, nullptr, chunk, 0);
            // These answers mean that the kernel or file system cannot copy directly between the
            // two files. sendfile takes over for good, and since the positions and `done` hold
            // what was copied, nothing is repeated.
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                kernel_copy = false;
                continue;
            }
        } else {
            n = ::sendfile(out, in, nullptr, chunk);
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error_text());
        }
        // Ends as a success with fewer bytes than `size`.
        if (n == 0) break;  // the file shrank while it was copied
        done += static_cast<std::uint64_t>(n);
    }
    return {};
}

}  // namespace tarvo
