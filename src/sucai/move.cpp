/*
 * Moves the library base by copying the library folders into a new empty one and then pointing the
 * stored setting and the database rows at the copies. update_sucai_storage_dir holds the store
 * lock throughout, checks the chosen folder, and has copy_sucai_library_tree fill a `copied` set
 * that rewrite_library later uses to choose the path of each material. A MoveJournal names the new
 * folders on disk before they are filled; it is closed after the commit, and until then a failure
 * or a later start removes the copies. The old folders are left as they were.
 */
#include "sucai/move.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <charconv>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "app/clock.h"
#include "app/fs.h"
#include "app/path_text.h"
#include "app/paths.h"
#include "app/store_lock.h"
#include "app/text.h"
#include "sucai/db.h"
#include "sucai/library.h"
#include "sucai/made_folders.h"
#include "sucai/status.h"
#include "sucai/storage.h"

namespace tarvo::sucai {

namespace fs = std::filesystem;

namespace {

// Guards the two test settings below, which copy_fault_for reads for the files being copied.
std::mutex g_fault_mutex;
// The file name to fail on, and the text to report as the cause.
std::optional<std::pair<std::string, std::string>> g_copy_fault;

std::optional<std::string> g_copy_kill;

// Compares the last path component alone, so a name set by a test matches in whichever folder it
// turns up. With neither setting made, it returns nullopt and the copy goes ahead.
std::optional<std::string> copy_fault_for(const fs::path& source) {
    std::lock_guard lock(g_fault_mutex);
    if (g_copy_kill && source.filename().native() == *g_copy_kill) ::kill(::getpid(), SIGKILL);
    if (g_copy_fault && source.filename().native() == g_copy_fault->first) return g_copy_fault->second;
    return std::nullopt;
}


struct LibraryMove {
    std::string id;
    fs::path old_root;
    fs::path new_root;
};

struct LibraryRow {
    std::string id;
    std::string name;
    std::string root_path;
};

// The components of `path` after those of `root` (the caller checked with
// path_within() that root leads), joined with "/". Both are resolved as
// path_within() resolves them, so the count of components to skip is that of
// the folder the check found.
std::string relative_components(const fs::path& path, const fs::path& root) {
    // If the path cannot be resolved it is taken as written, made normal in either case so that
    // "." and ".." do not count as components.
    auto resolved = [](const fs::path& p) {
        std::error_code ec;
        fs::path out = fs::weakly_canonical(p, ec);
        return (ec ? p : out).lexically_normal();
    };
    std::vector<std::string> inner;
    for (const auto& part : resolved(path)) {
        // A path with a trailing slash iterates with an empty last part. Counting it for the root
        // would skip one component too many of the path.
        if (!part.empty()) inner.push_back(part.native());
    }
    std::size_t skip = 0;
    for (const auto& part : resolved(root)) {
        if (!part.empty()) ++skip;
    }
    std::string out;
    // For /a/lib/clips/b.mp4 below /a/lib the root has three parts ("/", "a", "lib"), so `skip` is
    // 3 and the result is "clips/b.mp4".
    for (std::size_t i = skip; i < inner.size(); ++i) {
        if (!out.empty()) out += '/';
        out += inner[i];
    }
    return out;
}

// The oldest library comes first, so the move picks its new folder before those of later
// libraries.
Result<std::vector<LibraryRow>> read_libraries(sqlite::Database& db) {
    auto stmt = TRY(db.prepare("SELECT id, name, root_path FROM libraries ORDER BY created_at ASC"));
    std::vector<LibraryRow> rows;
    while (TRY(stmt.step()) == sqlite::Step::row) {
        rows.push_back({stmt.column_text(0), stmt.column_text(1), stmt.column_text(2)});
    }
    return rows;
}

constexpr std::string_view kJournalPrefix = "storage-move-";

// The folders a move made in its new base, noted (in the sucai folder, by
// the mover's pid) before each is filled. Until the libraries name them a
// failure or a kill leaves only copies: taken back then, so a retry finds
// the folder it chose as empty as it was.
class MoveJournal {
public:
    // The pid in the name keeps movers apart and lets take_back_interrupted_sucai_moves() see
    // whether the writer still runs.
    MoveJournal() : path_(sucai_root_dir() / (std::string(kJournalPrefix) + std::to_string(::getpid()) + ".json")) {}
    MoveJournal(const MoveJournal&) = delete;
    MoveJournal& operator=(const MoveJournal&) = delete;
    // Runs on every early return between the first note() and done(), so the error paths of the
    // move need no cleanup of their own.
    ~MoveJournal() {
        if (!done_ && !folders_.empty()) take_back(path_);
    }
    // Must come before the folder is filled: a kill in between would otherwise leave a copy that
    // no journal names. The whole list is written again each time, atomically, so a reader finds
    // either the former list or the new one.
    Status note(const fs::path& folder) {
        folders_.emplace_back(display_path(folder));
        if (auto r = write_file_atomic(path_, json::write_compact(json::Value(json::Array(folders_.begin(), folders_.end()))));
            !r) {
            return fail("记录素材库迁移进度失败：" + r.error());
        }
        return {};
    }
    // The libraries name the new folders: they are theirs from now on.
    void done() {
        done_ = true;
        ::unlink(path_.c_str());
    }
    static void take_back(const fs::path& journal);

private:
    fs::path path_;
    std::vector<std::string> folders_;
    bool done_ = false;
};

// Removes the folders a journal lists unless a library row names them, then drops the journal. If
// the database cannot be opened or read, it returns with folders and journal untouched, since it
// cannot tell then which folders are in use. A journal that does not parse leads to no removal and
// is dropped.
void MoveJournal::take_back(const fs::path& journal) {
    auto text = read_file(journal);
    auto folders = text ? json::parse(*text) : Result<json::Value>(fail(text.error()));
    auto db = open_sucai_db();
    if (!db) return;  // tried again at the next start or move
    auto libraries = read_libraries(*db);
    if (!libraries) return;
    if (folders && folders->is_array()) {
        for (const auto& entry : folders->as_array()) {
            if (!entry.is_string()) continue;
            const fs::path folder(std::string(entry.as_string()));
            // A process can die after its commit but before done() unlinked the journal. The rows
            // name the new folders by then, and this test is what keeps the libraries' files from
            // being deleted.
            const bool named = std::any_of(libraries->begin(), libraries->end(), [&](const LibraryRow& row) {
                return is_same_path(resolved_sucai_path(row.root_path), folder);
            });
            std::error_code ec;
            if (!named) fs::remove_all(folder, ec);
        }
    }
    ::unlink(journal.c_str());
}

// Storage and status are read here, after the changes, so the answer shows what is stored now.
Result<json::Value> move_answer(std::int64_t moved, std::vector<std::string> warnings) {
    json::Object out;
    out["moved"] = moved;
    json::Array list;
    for (auto& w : warnings) list.emplace_back(std::move(w));
    out["warnings"] = std::move(list);
    out["storage"] = TRY(get_sucai_storage_status());
    out["status"] = TRY(get_sucai_db_status());
    return json::Value(std::move(out));
}

struct MaterialRow {
    std::string id;
    std::string path;
    std::string relative_path;
    std::string file_name;
};

// Points one library and its materials at the new root. It runs inside the caller's transaction:
// an error is returned before the commit, so no library is left half rewritten. `copied` decides
// for each material between the new file and the one it has.
Status rewrite_library(sqlite::Database& db, const LibraryMove& move, std::int64_t now,
                       const std::set<fs::path>& copied) {
    const std::string new_root = display_path(move.new_root);
    const std::string old_root = display_path(move.old_root);
    auto update_library = [&]() -> Status {
        auto stmt = TRY(db.prepare("UPDATE libraries SET root_path = ?2, updated_at = ?3 WHERE id = ?1"));
        TRY(stmt.bind(1, move.id));
        TRY(stmt.bind(2, new_root));
        TRY(stmt.bind(3, now));
        return stmt.run();
    };
    if (auto r = update_library(); !r) return fail("更新素材库目录失败：" + r.error());
    // The rows are read to the end before the first update, so no query is still stepping through
    // the table while its rows change.
    auto read_materials = [&]() -> Result<std::vector<MaterialRow>> {
        auto stmt = TRY(db.prepare("SELECT id, path, relative_path, file_name FROM materials WHERE library_id = ?1"));
        TRY(stmt.bind(1, move.id));
        std::vector<MaterialRow> rows;
        while (TRY(stmt.step()) == sqlite::Step::row) {
            rows.push_back({stmt.column_text(0), stmt.column_text(1), stmt.column_text(2), stmt.column_text(3)});
        }
        return rows;
    };
    auto materials = read_materials();
    if (!materials) return fail("读取素材路径失败：" + materials.error());
    auto update = db.prepare("UPDATE materials SET path = ?2, relative_path = ?3, updated_at = ?4 WHERE id = ?1");
    if (!update) return fail("更新素材文件路径失败：" + update.error());
    for (const auto& m : *materials) {
        std::string relative;
        // Three sources in order of preference. A stored relative path wins even if the absolute
        // one is out of date: "/stale/a.mp4" with "clips/a.mp4" gives "clips/a.mp4". Without it,
        // the part of the path below the old root is used, and for a path elsewhere just the file
        // name. The result is a candidate until the lookup in `copied` below.
        if (!is_blank(m.relative_path)) {
            relative = m.relative_path;
        } else if (path_within(m.path, move.old_root)) {
            relative = relative_components(m.path, move.old_root);
        } else {
            relative = m.file_name;
        }
        // Only this copy gets the platform's separators; `relative` keeps "/" and is what the row
        // stores.
        std::string native_relative = relative;
#ifdef _WIN32
        std::replace(native_relative.begin(), native_relative.end(), '/', '\\');
#endif
        const fs::path new_path = move.new_root / fs::path(native_relative);
        std::string path = display_path(new_path);
        std::string stored_relative = relative;
        // The copy inserts its targets in lexically normal form, so the lookup has to use the same
        // form: a stored "./clips/a.mp4" would otherwise miss the entry for "clips/a.mp4".
        if (!copied.contains(new_path.lexically_normal())) {
            // The file is not in the new folder (it lay outside the library,
            // or its copy failed): the material keeps pointing at the file it
            // has, through an absolute path, since the root moves away.
            path = is_blank(m.relative_path) ? m.path : resolve_material_path(old_root, m.relative_path, m.path);
            stored_relative.clear();
        }
        auto write = [&]() -> Status {
            // SQLite refuses new bindings on a statement that has run until it is reset, and this
            // one serves all the materials.
            TRY(update->reset());
            TRY(update->bind(1, m.id));
            TRY(update->bind(2, path));
            TRY(update->bind(3, stored_relative));
            TRY(update->bind(4, now));
            return update->run();
        };
        if (auto r = write(); !r) return fail("更新素材文件路径失败：" + r.error());
    }
    return {};
}

}  // namespace

namespace detail {
void set_sucai_copy_fault(std::string file_name, std::string message) {
    std::lock_guard lock(g_fault_mutex);
    g_copy_fault.emplace(std::move(file_name), std::move(message));
}
// Drops both settings, the failure and the kill.
void clear_sucai_copy_fault() {
    std::lock_guard lock(g_fault_mutex);
    g_copy_fault.reset();
    g_copy_kill.reset();
}
void set_sucai_copy_kill(std::string file_name) {
    std::lock_guard lock(g_fault_mutex);
    g_copy_kill = std::move(file_name);
}
}  // namespace detail

// Looks through the sucai folder for journals by name and takes back those whose writer is gone.
// In a move it runs under the lock and before that move has a journal of its own, an order that
// matters because a journal with this process's pid is taken back too.
void take_back_interrupted_sucai_moves() {
    const std::string prefix(kJournalPrefix);
    for (const auto& entry : list_dir_sorted(sucai_root_dir())) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(".json")) continue;
        pid_t pid = 0;
        // "storage-move-1234.json" leaves "1234"; the 5 is the length of ".json". The prefix ends
        // in "-" and the suffix starts with ".", so they cannot overlap and the length cannot go
        // below zero.
        const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 5);
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        // The digits must be used up to the last one: "12a" or an empty text is not a journal
        // name, and such a file stays where it is.
        if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) continue;
        // Another running process may be in the middle of its copy. A journal under our own pid is
        // a leftover, from an earlier process that had the same pid or from a take-back that could
        // not read the database.
        if (pid != ::getpid() && process_running(pid)) continue;
        MoveJournal::take_back(entry.path());
    }
}

// Fails only when a target folder cannot be made, and that error passes up through the recursion
// and ends the move. A source that cannot be read, or a file that cannot be copied, adds a warning
// and the rest goes on.
Status copy_sucai_library_tree(const fs::path& source, const fs::path& target, std::vector<std::string>& warnings,
                               std::set<fs::path>& copied) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return fail("创建素材库目标目录失败：" + os_error_text(ec));
    fs::directory_iterator it(source, ec);
    if (ec) {
        warnings.push_back("读取素材库目录失败，已跳过：" + display_path(source) + "，" + os_error_text(ec));
        return {};
    }
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            warnings.push_back("读取素材库目录项失败，已跳过：" + os_error_text(ec));
            break;
        }
        entries.push_back(it->path());
    }
    // Directory order is arbitrary; sorting by name makes the order of copies and warnings
    // repeatable. The kill test relies on "a.mp4" being copied before "z.mp4".
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.filename().native() < b.filename().native(); });
    for (const auto& entry : entries) {
        // lstat shows a link as a link. Following it could copy a folder from elsewhere, or one
        // that contains itself.
        struct stat st{};
        if (::lstat(entry.c_str(), &st) != 0) {
            warnings.push_back("读取素材库目录项失败，已跳过：" + last_os_error_text());
            continue;
        }
        if (S_ISLNK(st.st_mode)) continue;
        const fs::path destination = target / entry.filename();
        if (S_ISDIR(st.st_mode)) {
            TRY(copy_sucai_library_tree(entry, destination, warnings, copied));
            continue;
        }
        fs::create_directories(destination.parent_path(), ec);
        if (ec) return fail("创建素材文件目录失败：" + os_error_text(ec));
        // Stays empty when the copy succeeds; otherwise it holds the reason for the warning.
        std::string cause;
        if (auto fault = copy_fault_for(entry)) {
            cause = *fault;
        } else if (!S_ISREG(st.st_mode)) {
            // Copying a FIFO would wait for a writer that never comes.
            cause = "不是普通文件";
        } else if (auto done = copy_outside_file(entry, destination, {.follow_last_link = true}, 0644,
                                                   CopiedAttributes::source); !done) {
            // Checked again on the open descriptor: a FIFO swapped in since
            // the listing fails here instead of waiting.
            cause = done.error();
        }
        if (!cause.empty()) {
            warnings.push_back("复制素材文件失败，已跳过：" + display_path(entry) + "，" + cause);
            continue;
        }
        // Reached only after a complete copy. rewrite_library takes a missing entry as the sign to
        // leave the material on its old file.
        copied.insert(destination.lexically_normal());
    }
    return {};
}

// Everything that can refuse the chosen folder itself comes before the first copy. After that the
// order is journal, copies, setting, database rows, journal closed, record of made folders.
Result<json::Value> update_sucai_storage_dir(host::App& app, std::string_view new_base_dir) {
    // storage.json is read here and written at the end, with the libraries
    // copied in between: two moves at once (two clients) would each copy
    // away from a base the other is leaving, so they take turns.
    auto lock = StoreLock::acquire(sucai_storage_config_path());
    if (!lock) return fail("锁定素材库保存目录失败：" + lock.error());
    // What an earlier move that died left in its folder (maybe the one chosen now).
    take_back_interrupted_sucai_moves();
    // Read after the lock is held, since a move that finished while this one waited has changed
    // the base.
    const fs::path old_base = resolved_sucai_path(resolve_sucai_library_base_dir());
    const fs::path checked = TRY(check_sucai_save_dir(new_base_dir));
    std::error_code ec;
    fs::create_directories(checked, ec);
    if (ec) return fail("创建素材库保存目录失败：" + os_error_text(ec));
    const fs::path new_base = resolved_sucai_path(checked);
    // Tested before the nesting check so that picking the current folder gets its own message.
    if (is_same_path(old_base, new_base)) return fail("新的保存目录不能和当前保存目录相同。");
    if (path_within(new_base, old_base) || path_within(old_base, new_base)) {
        return fail("新的保存目录不能和当前保存目录互相包含，请选择一个空的独立目录。");
    }
    const std::string shown_base = display_path(new_base);
    {
        fs::directory_iterator it(new_base, ec);
        if (ec) return fail("读取素材库保存目录失败：" + shown_base + "，" + os_error_text(ec));
        // Any entry counts, hidden ones too. Starting from an empty folder also means that the
        // folders noted in the journal hold nothing of the user's from before the move.
        if (it != fs::directory_iterator()) return fail("请选择一个空目录作为素材库保存位置，避免与已有素材冲突。");
    }
    {
        const fs::path probe = new_base / (".tarvo-storage-write-test-" + std::to_string(unix_micros_now()));
        // Whether the folder can be written to is found out by writing. This follows the test for
        // emptiness, so the probe does not count as content.
        auto file = create_file_exclusive(probe, 0600);
        if (!file) return fail("素材库保存目录不可写，请选择有权限的目录：" + shown_base + "，" + file.error());
        file->close();
        fs::remove(probe, ec);
    }
    auto db = TRY(open_sucai_db());
    auto libraries = read_libraries(db);
    if (!libraries) return fail("读取素材库目录失败：" + libraries.error());

    std::vector<std::string> warnings;
    // With no library there is nothing to copy or to journal; only the setting changes.
    if (libraries->empty()) {
        TRY(save_sucai_storage_config(new_base));
        if (auto r = allow_sucai_asset_dir(app, new_base); !r) warnings.push_back(r.error());
        return move_answer(0, std::move(warnings));
    }

    std::vector<LibraryMove> moves;
    // Shared by all the libraries: the targets are full paths below different new roots, so
    // entries of two libraries do not mix.
    std::set<fs::path> copied;
    // Declared after the lock and therefore destroyed before it, so a take-back on failure still
    // happens under the lock.
    MoveJournal journal;
    for (const auto& library : *libraries) {
        const fs::path old_root = resolved_sucai_path(library.root_path);
        // Libraries may be registered outside the old base, so each root is checked as well.
        // Copying /a/lib into a base /a/lib/new would find its own output among the source folders
        // and copy it again.
        if (is_same_path(old_root, new_base) || path_within(new_base, old_root) ||
            path_within(old_root, new_base)) {
            return fail("新的保存目录不能和已有素材库目录互相包含，请选择一个空的独立目录。");
        }
        // The old folder's name is kept if anything remains of it after cleaning, then the
        // library's name is tried, then its id.
        std::string folder_name = sanitize_file_name(path_text(old_root.filename()));
        if (folder_name.empty()) folder_name = sanitize_file_name(library.name);
        if (folder_name.empty()) folder_name = library.id;
        const fs::path new_root = TRY(pick_sucai_library_dir(new_base, folder_name));
        if (!is_same_path(old_root, new_root)) TRY(journal.note(new_root));
        auto create_root = [&]() -> Status {
            fs::create_directories(new_root, ec);
            if (ec) return fail("创建素材库目录失败：" + os_error_text(ec));
            return {};
        };
        if (is_same_path(old_root, new_root)) {
            TRY(create_root());
        } else if (fs::is_directory(old_root, ec)) {
            TRY(copy_sucai_library_tree(old_root, new_root, warnings, copied));
        } else {
            // A library whose folder is gone does not stop the move: it gets an empty folder and a
            // row that names it.
            warnings.push_back("素材库目录不存在，已仅同步数据库路径：" + display_path(old_root));
            TRY(create_root());
        }
        moves.push_back({library.id, old_root, new_root});
    }

    TRY(save_sucai_storage_config(new_base));
    if (auto r = allow_sucai_asset_dir(app, new_base); !r) warnings.push_back(r.error());
    const std::int64_t now = unix_micros_now();
    {
        // One transaction for all libraries, so after a failure or a kill the rows name either all
        // the new folders or none of them. The take-back depends on that.
        auto tx = begin_sucai_write(db, "打开素材库保存目录事务失败：");
        if (!tx) return fail(tx.error());
        for (const auto& move : moves) TRY(rewrite_library(db, move, now, copied));
        if (auto r = tx->commit(); !r) return fail("保存素材库保存目录失败：" + r.error());
    }
    // Not before the commit: until then the copies belong to no library and have to stay
    // removable.
    journal.done();
    // The copies are folders of the client's own, whoever made the old ones.
    std::map<std::string, std::string> made;
    for (const auto& move : moves) {
        if (!is_same_path(move.old_root, move.new_root)) made[move.id] = display_path(move.new_root);
    }
    // Only a warning, because the move itself is complete. Without the entry
    // is_made_library_folder() says no and the copy counts as the user's folder.
    if (auto r = record_made_library_folders(made); !r) warnings.push_back(r.error());
    // Counts changed roots, not copied files, so a library whose old folder was missing counts
    // too.
    const auto moved = std::count_if(moves.begin(), moves.end(),
                                     [](const auto& m) { return !is_same_path(m.old_root, m.new_root); });
    return move_answer(static_cast<std::int64_t>(moved), std::move(warnings));
}

}  // namespace tarvo::sucai
