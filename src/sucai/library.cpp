#include "sucai/library.h"

#include <sys/stat.h>

#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "app/clock.h"
#include "app/fs.h"
#include "app/paths.h"
#include "app/text.h"
#include "sucai/db.h"
#include "sucai/made_folders.h"
#include "sucai/status.h"
#include "sucai/storage.h"

namespace tarvo::sucai {

namespace fs = std::filesystem;

namespace {

bool is_forbidden_name_char(char32_t c) {
    switch (c) {
        case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': return true;
        default: return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    }
}

struct LibraryFolder {
    std::string id;
    std::string name;
    std::string root_path;
};

Result<std::vector<LibraryFolder>> read_library_folders(sqlite::Database& db) {
    auto stmt = TRY(db.prepare("SELECT id, name, root_path FROM libraries ORDER BY created_at ASC, id ASC"));
    std::vector<LibraryFolder> out;
    while (TRY(stmt.step()) == sqlite::Step::row) {
        out.push_back({stmt.column_text(0), stmt.column_text(1), stmt.column_text(2)});
    }
    return out;
}

// One folder under two names: the same place once links, "." and ".." and
// trailing separators are worked out, or the same directory on disk (a bind
// mount, a second link on the way).
bool same_folder(const fs::path& a, const fs::path& b) {
    if (path_within(a, b) && path_within(b, a)) return true;
    struct stat sa{}, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && S_ISDIR(sa.st_mode) &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool folders_overlap(const fs::path& a, const fs::path& b) {
    return same_folder(a, b) || path_within(a, b) || path_within(b, a);
}

// A library's folder must not be another library's, lie in one or hold one:
// deleting either would then remove the other's files.
Status refuse_overlapping_folder(const std::vector<LibraryFolder>& libraries, const fs::path& folder) {
    for (const auto& other : libraries) {
        const fs::path root(other.root_path);
        if (!root.is_absolute() || !folders_overlap(folder, root)) continue;
        return fail("素材库目录与已有素材库“" + other.name + "”的目录相同或相互包含，不能再登记为另一个素材库：" +
                    display_path(folder));
    }
    return {};
}

using FileId = std::pair<dev_t, ino_t>;

// The files the remaining materials name (device and inode, so another
// spelling or a link is the same file); nothing when the question cannot be
// answered.
std::optional<std::set<FileId>> files_materials_name(sqlite::Database& db) {
    auto stmt = db.prepare(
        "SELECT m.path, m.relative_path, l.root_path FROM materials m LEFT JOIN libraries l ON l.id = m.library_id");
    if (!stmt) return std::nullopt;
    std::set<FileId> out;
    while (true) {
        auto step = stmt->step();
        if (!step) return std::nullopt;
        if (*step != sqlite::Step::row) return out;
        const auto path = resolve_material_path(stmt->column_text(2), stmt->column_text(1), stmt->column_text(0));
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) out.emplace(st.st_dev, st.st_ino);
    }
}

// A remaining material whose stored path lies in the folder, in the folder's
// stored or resolved spelling (a range over the indexed path column).
bool folder_holds_material_files(sqlite::Database& db, const fs::path& stored, const fs::path& resolved) {
    for (const fs::path& spelling : {stored, resolved}) {
        std::string prefix = display_path(spelling);
        while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
        auto stmt = db.prepare("SELECT 1 FROM materials WHERE path >= ?1 AND path < ?2 LIMIT 1");
        // When the question cannot be answered the folder is kept.
        if (!stmt || !stmt->bind(1, prefix + "/") || !stmt->bind(2, prefix + "0")) return true;
        auto step = stmt->step();
        if (!step || *step == sqlite::Step::row) return true;
    }
    // A material may name a file in the folder through a link (another
    // library's folder, or a path, that leads here): the files themselves
    // are compared, device and inode, for the few folders that hold any.
    std::set<FileId> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(resolved, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.emplace(st.st_dev, st.st_ino);
    }
    if (ec) return true;
    if (files.empty()) return false;
    const auto named = files_materials_name(db);
    if (!named) return true;
    for (const auto& file : files) {
        if (named->contains(file)) return true;
    }
    return false;
}

Result<std::vector<fs::path>> library_material_files(sqlite::Database& db, std::string_view id,
                                                     std::string_view root) {
    auto stmt = TRY(db.prepare("SELECT path, relative_path FROM materials WHERE library_id = ?1"));
    TRY(stmt.bind(1, std::string(id)));
    std::vector<fs::path> out;
    while (TRY(stmt.step()) == sqlite::Step::row) {
        out.emplace_back(resolve_material_path(root, stmt.column_text(1), stmt.column_text(0)));
    }
    return out;
}

// A folder the user had (registered over it, by the page or the skill) keeps
// everything but the files of the deleted library's own materials inside it
// that no other material names. Gives how many went.
std::size_t remove_own_material_files(sqlite::Database& db, const std::vector<fs::path>& files,
                                      const fs::path& resolved_root) {
    const auto named = files_materials_name(db);
    if (!named) return 0;
    std::size_t removed = 0;
    for (const auto& file : files) {
        std::error_code ec;
        const fs::path parent = fs::canonical(file.parent_path(), ec);
        if (ec || !path_within(parent, resolved_root)) continue;
        const fs::path place = parent / file.filename();
        struct stat st {};
        if (::lstat(place.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || named->contains({st.st_dev, st.st_ino})) {
            continue;
        }
        if (fs::remove(place, ec) && !ec) ++removed;
    }
    return removed;
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
    const std::string valid = to_valid_utf8(name);
    std::string replaced;
    std::size_t pos = 0;
    while (pos < valid.size()) {
        const char32_t c = decode_utf8(valid, pos);
        if (is_forbidden_name_char(c)) {
            replaced.push_back('_');
        } else {
            append_utf8(replaced, c);
        }
    }
    const auto trimmed = [](char c) { return c == ' ' || c == '.' || c == '_'; };
    std::size_t begin = 0;
    std::size_t end = replaced.size();
    while (begin < end && trimmed(replaced[begin])) ++begin;
    while (end > begin && trimmed(replaced[end - 1])) --end;
    return replaced.substr(begin, end - begin);
}

Result<fs::path> pick_sucai_library_dir(const fs::path& base, std::string_view name) {
    std::error_code ec;
    fs::create_directories(base, ec);
    if (ec) return fail("创建素材库根目录失败：" + os_error_text(ec));
    const fs::path first = base / std::string(name);
    if (!exists_no_follow(first)) return first;
    for (int n = 2; n <= 999; ++n) {
        const fs::path candidate = base / (std::string(name) + "-" + std::to_string(n));
        if (!exists_no_follow(candidate)) return candidate;
    }
    return fail("无法生成可用的素材库目录。");
}

Result<json::Value> create_sucai_library(std::string_view name_arg) {
    const std::string name = trim_unicode_copy(name_arg);
    if (name.empty()) return fail("素材库名称不能为空。");
    const std::string folder_name = sanitize_file_name(name);
    if (folder_name.empty()) return fail("素材库名称不能只包含特殊字符。");
    auto db = TRY(open_sucai_db());
    // The folder and the id are chosen under the write lock: two creations
    // (of this client or another) never pick the same folder or number.
    auto tx = begin_sucai_write(db, "创建素材库失败：");
    if (!tx) return fail(tx.error());
    const fs::path folder = TRY(pick_sucai_library_dir(resolve_sucai_library_base_dir(), folder_name));
    {
        auto libraries = read_library_folders(db);
        if (!libraries) return fail("读取素材库失败：" + libraries.error());
        TRY(refuse_overlapping_folder(*libraries, folder));
    }
    std::error_code ec;
    const bool made_folder = fs::create_directories(folder, ec);
    if (ec) return fail("创建素材库文件目录失败：" + os_error_text(ec));
    // A creation that fails from here on leaves no empty folder of its own.
    struct FolderGuard {
        const fs::path& folder;
        bool armed;
        ~FolderGuard() {
            std::error_code ignored;
            if (armed) fs::remove(folder, ignored);
        }
    } guard{folder, made_folder};
    const std::int64_t now = unix_micros_now();
    const std::string id = TRY(next_sucai_record_id(db, "libraries", "lib", 3));
    const std::string root = display_path(folder);
    auto insert = [&]() -> Status {
        auto stmt = TRY(db.prepare(
            "INSERT INTO libraries (id, name, root_path, description, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, '', ?4, ?4)"));
        TRY(stmt.bind(1, id));
        TRY(stmt.bind(2, name));
        TRY(stmt.bind(3, root));
        TRY(stmt.bind(4, now));
        return stmt.run();
    };
    if (auto r = insert(); !r) return fail("创建素材库失败：" + r.error());
    // Only a folder noted here is ever removed whole with its library.
    TRY(record_made_library_folder(id, root));
    if (auto r = tx->commit(); !r) return fail("创建素材库失败：" + r.error());
    guard.armed = false;
    json::Object out;
    out["library_id"] = id;
    out["root_path"] = root;
    out["status"] = TRY(get_sucai_db_status());
    return json::Value(std::move(out));
}

Result<json::Value> delete_sucai_library(std::string_view library_id_arg) {
    const std::string id = trim_unicode_copy(library_id_arg);
    if (id.empty()) return fail("素材库不能为空。");
    auto db = TRY(open_sucai_db());
    auto root_row = query_one_row(db, "SELECT root_path FROM libraries WHERE id = ?1 LIMIT 1", {id});
    if (!root_row) return fail("读取素材库失败：" + root_row.error());
    // An id of no library deleted nothing: say so instead of an answer of success.
    if (!*root_row) return fail("未找到要删除的素材库：" + id);
    const std::string root_text = (*root_row)->empty() ? std::string() : (**root_row)[0];
    auto own_files = library_material_files(db, id, root_text);
    if (!own_files) return fail("读取素材库失败：" + own_files.error());
    {
        auto tx = begin_sucai_write(db, "打开素材库删除事务失败：");
        if (!tx) return fail(tx.error());
        struct Step {
            std::string_view sql;
            std::string_view message;
        };
        static constexpr Step kSteps[] = {
            {"DELETE FROM material_usage_events WHERE library_id = ?1", "删除素材使用记录失败："},
            {"DELETE FROM material_embeddings WHERE material_id IN (SELECT id FROM materials WHERE library_id = ?1)",
             "删除素材向量失败："},
            {"DELETE FROM material_segments WHERE material_id IN (SELECT id FROM materials WHERE library_id = ?1)",
             "删除素材片段失败："},
            {"DELETE FROM materials WHERE library_id = ?1", "删除素材记录失败："},
            {"DELETE FROM source_materials WHERE library_id = ?1", "删除待整理素材失败："},
            {"DELETE FROM collections WHERE library_id = ?1", "删除素材分组失败："},
            {"DELETE FROM libraries WHERE id = ?1", "删除素材库失败："},
        };
        for (const auto& step : kSteps) {
            auto run = [&]() -> Status {
                auto stmt = TRY(db.prepare(step.sql));
                TRY(stmt.bind(1, id));
                return stmt.run();
            };
            if (auto r = run(); !r) return fail(std::string(step.message) + r.error());
        }
        if (auto r = tx->commit(); !r) return fail("保存素材库删除失败：" + r.error());
    }
    json::Array warnings;
    const bool made = is_made_library_folder(id, root_text);
    // The library is gone: its note goes too (a later library may get the id).
    (void)forget_made_library_folder(id);
    if (!root_text.empty()) {
        const fs::path root(root_text);
        std::error_code ec;
        const bool present = exists_no_follow(root);
        fs::path base = resolve_sucai_library_base_dir();
        if (auto canonical = fs::canonical(base, ec); !ec) base = canonical;
        auto resolved_root = present ? fs::canonical(root, ec) : fs::path();
        // Only a folder the client made under its own base is removed: a
        // registered folder elsewhere is the user's.
        if (present && !ec && path_strictly_within(resolved_root, base) && !made) {
            const std::size_t removed = remove_own_material_files(db, *own_files, resolved_root);
            std::string warning = "素材库目录不是客户端创建的，已保留：" + display_path(root);
            if (removed > 0) warning += "（已删除其中 " + std::to_string(removed) + " 个只属于该素材库的素材文件）";
            warnings.emplace_back(std::move(warning));
        } else if (present && !ec && path_strictly_within(resolved_root, base)) {
            // A folder another library still names (the same, inside it or
            // around it, as an older release let two libraries register), or
            // that holds files other materials name, is theirs as well.
            auto others = read_library_folders(db);
            bool shared = !others;
            if (others) {
                for (const auto& other : *others) {
                    const fs::path other_root(other.root_path);
                    if (other_root.is_absolute() && folders_overlap(resolved_root, other_root)) shared = true;
                }
            }
            if (shared || folder_holds_material_files(db, root, resolved_root)) {
                warnings.emplace_back("素材库目录仍被其他素材库或素材使用，已保留：" + display_path(root));
            } else {
                fs::remove_all(resolved_root, ec);
                if (ec) return fail("删除素材库文件目录失败：" + os_error_text(ec));
            }
        }
    }
    json::Object out;
    out["status"] = TRY(get_sucai_db_status());
    out["warnings"] = std::move(warnings);
    return json::Value(std::move(out));
}

Result<json::Value> upsert_sucai_library(std::string_view name_arg, std::string_view root_arg,
                                         const std::optional<std::string>& description) {
    const std::string name = trim_unicode_copy(name_arg);
    const std::string root = trim_unicode_copy(root_arg);
    if (name.empty() || root.empty()) return fail("素材库名称和路径不能为空。");
    auto db = TRY(open_sucai_db());
    // The lookup and the id it may hand out see no other writer's rows come
    // in between.
    auto tx = begin_sucai_write(db, "保存素材库失败：");
    if (!tx) return fail(tx.error());
    const std::int64_t now = unix_micros_now();
    auto found = query_one_row(db, "SELECT id FROM libraries WHERE root_path = ?1 LIMIT 1", {root});
    if (!found) return fail("读取已有素材编号失败：" + found.error());
    std::string id;
    if (*found) {
        id = (**found)[0];
    } else if (const fs::path folder(root); folder.is_absolute()) {
        // Another spelling of a library's folder (a trailing "/", a link)
        // is that library; a folder inside or around one is refused.
        auto libraries = read_library_folders(db);
        if (!libraries) return fail("读取素材库失败：" + libraries.error());
        for (const auto& library : *libraries) {
            const fs::path other(library.root_path);
            if (other.is_absolute() && same_folder(folder, other)) {
                id = library.id;
                break;
            }
        }
        if (id.empty()) TRY(refuse_overlapping_folder(*libraries, folder));
    }
    if (id.empty()) id = TRY(next_sucai_record_id(db, "libraries", "lib", 3));
    auto write = [&]() -> Status {
        auto stmt = TRY(db.prepare(
            "INSERT INTO libraries (id, name, root_path, description, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?5) ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
            "root_path = excluded.root_path, description = excluded.description, updated_at = excluded.updated_at"));
        TRY(stmt.bind(1, id));
        TRY(stmt.bind(2, name));
        TRY(stmt.bind(3, root));
        TRY(stmt.bind(4, description.value_or("")));
        TRY(stmt.bind(5, now));
        return stmt.run();
    };
    if (auto r = write(); !r) return fail("保存素材库失败：" + r.error());
    if (auto r = tx->commit(); !r) return fail("保存素材库失败：" + r.error());
    return get_sucai_db_status();
}

}  // namespace tarvo::sucai
