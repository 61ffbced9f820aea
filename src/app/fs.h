#pragma once
// File-system helpers: whole-file reads, the removal of a folder tree and the
// one atomic-write path every document that must survive a failed write uses.

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"
#include "app/result.h"
#include "app/unique_fd.h"

namespace tarvo {

inline constexpr const char* kNotRegularFileText = "拒绝读取非普通文件：";
inline constexpr const char* kPathHasNulText = "路径含有 NUL 字符，已拒绝。";
inline constexpr const char* kLinkRefusedText = "拒绝跟随符号链接：";
inline constexpr const char* kOutsideFolderText = "拒绝读取所在文件夹以外的文件：";

// A NUL anywhere: the system would see the path cut at the first NUL and open
// another file than the one named.
bool path_has_nul(std::string_view text);
inline bool path_has_nul(const std::string& text) { return path_has_nul(std::string_view(text)); }
inline bool path_has_nul(const char* text) { return path_has_nul(std::string_view(text)); }
bool path_has_nul(const std::filesystem::path& path);

// Why a path the user or the agent named was not opened. `text` is the
// user-facing error: the system's own text when the system refused
// (missing, no permission), one of the texts above when we did.
enum class OpenRefusalKind { nul, missing, link, not_regular, outside, system };
struct OpenRefusal {
    OpenRefusalKind kind = OpenRefusalKind::system;
    std::string text;
};

struct OpenedFile {
    UniqueFd fd;
    struct stat st {};
};

struct OpenRegularOptions {
    // A link as the last component is followed (documents of our own stores
    // that the user may have linked); by default it is refused.
    bool follow_last_link = false;
    // Leave O_NONBLOCK set on the descriptor (the caller only seeks and
    // preads); by default it is cleared so reads block as usual.
    bool keep_nonblocking = false;
    // The file must lie inside this folder once opened: its real place, as
    // the open descriptor tells it, is checked, so a link on the way that
    // leads out of the folder is refused.
    std::optional<std::filesystem::path> within;
};

// The one opener for every path that comes from outside (a route's query, an
// import's ZIP, a picked file): never blocks on a FIFO or a device (opened
// O_NONBLOCK, checked with fstat on the descriptor, so nothing can be swapped
// in between a check and the open), only regular files pass, no NUL.
std::expected<OpenedFile, OpenRefusal> open_regular_file(const std::filesystem::path& path,
                                                         const OpenRegularOptions& options = {});

// The same, opened as open_regular_file() does with `options` (its refusal
// texts are the errors).
Result<std::string> read_file(const std::filesystem::path& path, const OpenRegularOptions& options);

// The whole file; the error text is the system's (os_error_text). Only a
// regular file is read (links followed): anything else (a FIFO, a device, a
// socket, a folder) fails at once with kNotRegularFileText and the path,
// without waiting for a writer.
Result<std::string> read_file(const std::filesystem::path& path);

// The same file handed to `each` in pieces of `piece_size` bytes (the last
// one shorter) instead of whole, through one buffer of that size: for a
// large file whose text is only passed on.
Status read_file_in_pieces(const std::filesystem::path& path, std::size_t piece_size,
                           const std::function<void(std::string_view piece)>& each);

// One JSON value of any kind from a UTF-8 file, only JSON white space after
// it. Every failure (missing, unreadable, not UTF-8, bad syntax) gives nothing.
std::optional<json::Value> read_json_file(const std::filesystem::path& path);

// Removes a folder with everything below it when it exists (following links).
// A file at the path is not removed. Failure: "清理缓存失败：{system text}".
Status remove_dir_if_exists(const std::filesystem::path& path);

// A name beside `path` that no other write of any process picks:
// ".<name>.<tag>-<pid>-<counter>-<random>". The random part keeps two clients
// apart even when they share a pid (separate pid namespaces). A name longer
// than 150 bytes is cut and marked with a digest of the whole ("~<16 hex>"),
// so the sibling (with an extension added) fits wherever the name fits.
std::filesystem::path unique_sibling_path(const std::filesystem::path& path, std::string_view tag);

// Removes what writes of processes that no longer run left beside `path`
// under unique_sibling_path() names (a killed save's temporary file, a kept
// copy, a staging folder). A "replaced" folder of a replace_dir() killed
// half-way is put back instead when nothing stands at `path`, so the user's
// previous state is what remains. This process's own names are left alone: a
// write of another thread may be using them. What cannot be removed is left
// for the next time.
void remove_leftover_siblings(const std::filesystem::path& path);

// Whether the process still runs: an ended one its parent has not collected
// yet counts as ended; another account's process runs.
bool process_running(pid_t pid);

// What the system says of a process: its state ('R', 'S', 'Z' for one ended
// but not collected, ...) and its process group. Nothing when it is gone,
// also when it goes while it is read (a read of a going process fails).
struct ProcessStat {
    char state = 0;
    pid_t group = 0;
};
std::optional<ProcessStat> read_process_stat(pid_t pid);

// Creates a new file for writing with `mode` (before the umask). Fails when
// anything stands at the path; a link there, dangling or not, is never
// followed. The error text is the system's.
Result<UniqueFd> create_file_exclusive(const std::filesystem::path& path, mode_t mode);

// Which file an inode is, to tell later whether the file at a path is still
// the one a write put there.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

enum class AtomicWriteStep { write, backup, commit };

struct AtomicWriteOptions {
    // The previous content is kept here (the old backup replaced) before the
    // new content takes the target's place; restore_backup() brings it back.
    // Give a unique_sibling_path() when other writers may write the target.
    std::optional<std::filesystem::path> backup;
    // Mode of a newly created file (0600 for files holding keys).
    mode_t mode = 0644;
    // Filled on success: the file now at the target.
    FileIdentity* placed = nullptr;
    // Filled on failure: the step that failed.
    AtomicWriteStep* failed_step = nullptr;
};

// Writes `content` to a temporary file of a unique name in the target's
// folder, flushes it to disk and renames it over the target, so readers see the
// old or the new content and never a part. Success means the new content was
// renamed into place; on failure the temporary file is gone and the target
// holds what it held, with no backup beside it: a failed write needs no
// restore_backup. The error text is the system's.
Status write_file_atomic(const std::filesystem::path& target, std::string_view content,
                         const AtomicWriteOptions& options = {});
// The same with the content made a piece at a time, so that it is never
// whole in memory: `write` hands each piece in order to `put`, and returns
// the first failure put returned (or one of its own, which fails the write
// as well).
using PutPiece = std::function<Status(std::string_view piece)>;
Status write_file_atomic(const std::filesystem::path& target, const std::function<Status(const PutPiece& put)>& write,
                         const AtomicWriteOptions& options = {});

// write_file_atomic() in two steps, for a set of files whose contents are
// written and flushed side by side and then put in place one by one, in an
// order: write() puts the content in a flushed temporary file beside the
// target, commit() renames it over the target. The folder is not synced:
// the caller syncs it once after the last commit (sync_folder). A staged
// file never committed is removed. Error texts are the system's.
class StagedFile {
public:
    static Result<StagedFile> write(const std::filesystem::path& target, std::string_view content, mode_t mode = 0644);
    // The content given in pieces, written one after another.
    static Result<StagedFile> write(const std::filesystem::path& target, std::span<const std::string_view> pieces,
                                    mode_t mode = 0644);
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&&) = delete;
    StagedFile(const StagedFile&) = delete;
    ~StagedFile();
    Status commit();

private:
    StagedFile(std::filesystem::path target, std::filesystem::path temp);
    std::filesystem::path target_;
    std::filesystem::path temp_;  // empty once committed or moved from
};

// The file at `target` linked aside under a unique_sibling_path() name, so
// that putting another file in its place frees nothing on the spot (a large
// file's blocks take milliseconds to free); the name is removed, and the old
// file with it, when this goes. Nothing is set aside when no file stands
// there or it cannot be linked.
class SetAside {
public:
    static SetAside link(const std::filesystem::path& target);
    SetAside(SetAside&& other) noexcept;
    SetAside& operator=(SetAside&&) = delete;
    SetAside(const SetAside&) = delete;
    ~SetAside();

private:
    explicit SetAside(std::filesystem::path aside) : aside_(std::move(aside)) {}
    std::filesystem::path aside_;  // empty when nothing was set aside
};

// Flushes a folder's entries (the names renamed into it) to disk; a folder
// that cannot be opened is passed over.
void sync_folder(const std::filesystem::path& dir);

// Hands the pages written to a file to the disk every few MiB without
// waiting for them, so that the sync at the end (at once, or a deferred one
// of a whole folder) finds little left to write instead of all of it.
class WriteBehind {
public:
    static constexpr std::uint64_t kEvery = 8 * 1024 * 1024;
    void wrote(int fd, std::uint64_t bytes);
    // Starts the writing of what is still only in memory.
    void finish(int fd);

private:
    std::uint64_t unsent_ = 0;
};

// While one lives on a thread, write_file_atomic of a file below its folder
// (a staging folder that nothing reads until it is moved into place) leaves
// out its two flushes and notes the file; flush() then syncs each noted file
// once, and the folders they lie in, before the folder is moved into place.
// Every flush makes the file system commit all that was written before it
// (a whole unpacked archive the first time), and a staged template rewrites
// its few documents several times. Scopes nest; a scope ended without
// flush() leaves nothing behind, since its folder is thrown away.
class DeferredFlush {
public:
    explicit DeferredFlush(std::filesystem::path folder);
    ~DeferredFlush();
    DeferredFlush(const DeferredFlush&) = delete;
    DeferredFlush& operator=(const DeferredFlush&) = delete;

    // Syncs what was noted (a file removed since is passed over) and ends
    // the deferral; later writes below the folder flush as usual.
    Status flush();

    // The innermost scope on this thread whose folder holds `target`.
    static DeferredFlush* covering(const std::filesystem::path& target);
    void note(const std::filesystem::path& target);

private:
    std::filesystem::path folder_;
    std::vector<std::filesystem::path> files_;
    DeferredFlush* outer_ = nullptr;
    bool active_ = true;
};

// Puts the backup back in the target's place (after a later step of a
// multi-file save failed). Without a backup (the target was new) the target is
// removed. With `only_if_placed`, a target that another writer has replaced
// since is left alone and only the backup is removed.
Status restore_backup(const std::filesystem::path& target, const std::filesystem::path& backup,
                      std::optional<FileIdentity> only_if_placed = std::nullopt);

// Copies `size` bytes from the current offset of `in` to `out`, by the
// kernel's in-place copy where it can, else by sendfile. Stops early (without
// an error) when the source ends sooner. The error text is the system's.
Status copy_fd_contents(int in, int out, std::uint64_t size);

// What a copy keeps of its source besides the content: nothing (a new file
// of the given mode, timed now), or the permission bits and the access and
// modification times, as a move of the user's files must (checks that compare
// size and time, such as the thumbnail cache, then still match).
enum class CopiedAttributes { none, source };

// Copies the file at `from`, opened by open_regular_file() with `options`,
// over `to` (created with `mode`; a link at `to` is never followed). The
// error is the refusal's text or the system's.
Status copy_outside_file(const std::filesystem::path& from, const std::filesystem::path& to,
                         const OpenRegularOptions& options = {}, mode_t mode = 0644,
                         CopiedAttributes attributes = CopiedAttributes::none);

// Anything stands at the path, links followed (a link that leads nowhere
// counts as nothing; exists_no_follow() counts the link itself). Never throws.
bool exists_at(const std::filesystem::path& path);

// Something stands at the path: a file, a folder, or a link, which counts as
// itself whether or not it leads anywhere; the one answer for "is this name
// taken" before a create, a rename or a removal. A path the system cannot
// look at (no permission on the way, a name too long) counts as nothing.
// Never throws.
bool exists_no_follow(const std::filesystem::path& path);

// Something other than a folder stands at the path (links followed): a
// regular file or a special one. Never throws.
bool is_non_folder_at(const std::filesystem::path& path);

// A regular file stands at the path (links followed). Never throws.
bool is_regular_file_at(const std::filesystem::path& path);

// A folder stands at the path (links followed). Never throws.
bool is_dir_at(const std::filesystem::path& path);

// Writes all of `data` to `fd`, again after a short write or a signal. The
// error text is the system's.
Status write_all(int fd, std::string_view data);

// `inner` is `outer` or lies below it. Both are resolved first (links
// followed, "." and ".." worked out; a part that does not exist yet is taken
// as written), then compared component by component, so "/a/bc" is not
// inside "/a/b" and a trailing separator changes nothing. The one rule for
// "is this path inside that folder".
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// Below `outer`, and not `outer` itself.
bool path_strictly_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// Puts the finished folder `staging` in the place of `target` (which may be
// missing): one RENAME_EXCHANGE where the file system has it, so there is no
// moment without a target; else the old folder is renamed aside under a
// unique_sibling_path(target, "replaced") name first and put back when the
// second rename fails. A kill between the two renames leaves that name, which
// remove_leftover_siblings() puts back while the target is missing. The old
// folder is removed afterwards; `staging` is gone on success and left for the
// caller on failure. The error text is the system's.
Status replace_dir(const std::filesystem::path& staging, const std::filesystem::path& target);

// The same, keeping the previous folder for the caller to roll back to or
// remove: where it now lies (the staging name after an exchange, else the
// "replaced" name), nothing when there was no folder at the target. Both
// names are unique_sibling_path() names, so a kill leaves nothing that
// remove_leftover_siblings() does not put right.
Result<std::optional<std::filesystem::path>> replace_dir_keeping_previous(const std::filesystem::path& staging,
                                                                          const std::filesystem::path& target);

// The folder's entries sorted by name (byte order), so that every answer that
// depends on a listing is the same on every run; an unreadable folder gives
// what could be read.
std::vector<std::filesystem::directory_entry> list_dir_sorted(const std::filesystem::path& folder);

// Creates the folder and every missing parent with mode 0700 (before the
// umask), so a store's folder is private to the user from the start; folders
// that exist keep their mode. The error text is the system's.
Status create_private_directories(const std::filesystem::path& path);

// A name in the target's folder for a file set aside because it could not be
// read: "<name>.broken-<unix seconds>".
std::filesystem::path broken_file_path(const std::filesystem::path& path);

// Moves an unreadable file or folder to broken_file_path(), or to that name
// with "-2", "-3", ... when it is taken, so a second set-aside in the same
// second never replaces the first; gives where it went. The error text is the
// system's.
Result<std::filesystem::path> set_aside_broken(const std::filesystem::path& path);

namespace detail {
// Lets a test make write_file_atomic to one target fail at one step with this
// text, until cleared. A failure at `write` leaves half the content in the
// temporary file first, as a full disk would.
void set_atomic_write_fault(std::filesystem::path target, AtomicWriteStep step, std::string message);
void clear_atomic_write_fault();
}  // namespace detail

}  // namespace tarvo
