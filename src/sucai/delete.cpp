#include "sucai/delete.h"

#include <mutex>

#include "app/clock.h"
#include "app/fs.h"
#include "app/paths.h"
#include "app/text.h"
#include "sucai/db.h"
#include "sucai/status.h"
#include "sucai/storage.h"

namespace tarvo::sucai {

namespace fs = std::filesystem;

namespace {

std::mutex g_fault_mutex;
std::optional<std::string> g_fault;

Status fault_at(std::string_view step) {
    std::lock_guard lock(g_fault_mutex);
    if (g_fault && *g_fault == step) return fail("injected fault");
    return {};
}

Status run_with_id(sqlite::Database& db, const std::string& sql, const std::string& id) {
    auto stmt = TRY(db.prepare(sql));
    TRY(stmt.bind(1, id));
    return stmt.run();
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

}  // namespace

namespace detail {
void set_sucai_delete_fault(std::string step) {
    std::lock_guard lock(g_fault_mutex);
    g_fault = std::move(step);
}
void clear_sucai_delete_fault() {
    std::lock_guard lock(g_fault_mutex);
    g_fault.reset();
}
}  // namespace detail

Result<fs::path> canonicalize_existing_prefix(const fs::path& path) {
    std::vector<fs::path> aside;
    fs::path current = path;
    while (true) {
        std::error_code ec;
        auto canonical = fs::canonical(current, ec);
        if (!ec) {
            for (auto it = aside.rbegin(); it != aside.rend(); ++it) canonical /= *it;
            return canonical;
        }
        if (ec != std::errc::no_such_file_or_directory) return fail(error_text(ec));
        const auto name = current.filename();
        if (name.empty() || name == ".." || name == ".") return fail(error_text(ec));
        aside.push_back(name);
        if (!current.has_parent_path() || current.parent_path() == current) return fail("没有可验证的父目录");
        current = current.parent_path();
    }
}

std::optional<std::string> clean_sucai_thumbnail_cache(sqlite::Database& db, const fs::path& thumbnail_dir,
                                                       const std::string& stored_path) {
    const std::string prefix = "素材已删除，但缩略图缓存未清理：";
    std::error_code ec;
    const auto status = fs::symlink_status(stored_path, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
        return prefix + stored_path + "，" + error_text(ec);
    }
    if (!fs::exists(status)) return std::nullopt;
    std::error_code ec_file, ec_dir;
    const auto file = fs::canonical(stored_path, ec_file);
    const auto dir = fs::canonical(thumbnail_dir, ec_dir);
    if (ec_file || ec_dir || !path_strictly_within(file, dir) || !fs::is_regular_file(status)) {
        return prefix + "缓存路径不在预期目录内或不是普通文件：" + stored_path;
    }
    auto shared = query_one_row(db, "SELECT EXISTS(SELECT 1 FROM material_thumbnails WHERE path = ?1)", {stored_path});
    if (!shared) return prefix + "无法确认缓存引用：" + shared.error();
    if (*shared && (**shared)[0] == "1") return prefix + "其他素材仍引用此缓存，已保留。";
    if (!fs::remove(stored_path, ec) && ec) return prefix + stored_path + "，" + error_text(ec);
    return std::nullopt;
}

Result<std::vector<std::string>> delete_sucai_material_safely(sqlite::Database& db, std::string_view material_id,
                                                              const fs::path& thumbnail_dir) {
    const std::string id(trim_unicode(material_id));
    if (id.empty()) return fail("素材不能为空。");
    auto tx = sqlite::Transaction::begin(db, false);
    if (!tx) return fail("打开素材删除事务失败：" + tx.error());

    auto row = query_one_row(db,
                             "SELECT m.library_id, m.path, m.relative_path, m.fingerprint, l.root_path FROM materials m "
                             "JOIN libraries l ON l.id = m.library_id WHERE m.id = ?1",
                             {id});
    if (!row) return fail("读取素材失败：" + row.error());
    if (!*row) return fail("没有找到要删除的素材。");
    const auto& [library_id, stored_path, relative_path, fingerprint, root_path] =
        std::tie((**row)[0], (**row)[1], (**row)[2], (**row)[3], (**row)[4]);

    const fs::path root(root_path);
    if (!root.is_absolute()) return fail("素材库目录不是有效的绝对路径，已停止删除。");
    const std::string relative(trim_unicode(relative_path));
    if (!relative.empty()) {
        const fs::path rel(relative);
        if (rel.has_root_path()) return fail("素材相对路径超出素材库目录，已停止删除。");
        for (const auto& part : rel) {
            if (part == "..") return fail("素材相对路径超出素材库目录，已停止删除。");
        }
    }
    const std::string file_text = resolve_material_path(root_path, relative_path, stored_path);
    const fs::path file(file_text);
    if (!file.is_absolute()) return fail("素材路径不是有效的绝对路径，已停止删除。");
    auto verified_root = canonicalize_existing_prefix(root);
    if (!verified_root) return fail("无法验证素材库目录：" + verified_root.error());
    auto verified_file = canonicalize_existing_prefix(file);
    if (!verified_file) return fail("无法验证素材文件路径：" + verified_file.error());
    if (!path_strictly_within(*verified_file, *verified_root)) {
        return fail("素材文件不在素材库目录内，已停止删除：" + display_path(file));
    }
    // A link in place of the file leads the canonical form elsewhere; the
    // file's own entry is what is judged.
    std::error_code ec;
    const auto own = fs::symlink_status(file, ec);
    bool has_file = false;
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return fail("读取素材文件失败：" + display_path(file) + "，" + error_text(ec));
    }
    if (!ec && fs::exists(own)) {
        if (!fs::is_regular_file(own)) return fail("素材路径不是普通文件，已停止删除：" + display_path(file));
        has_file = true;
    }
    if (has_file) {
        auto others = db.prepare(
            "SELECT m.path, m.relative_path, l.root_path FROM materials m JOIN libraries l ON l.id = m.library_id "
            "WHERE m.id <> ?1");
        if (!others) return fail("读取素材文件引用失败：" + others.error());
        if (auto b = others->bind(1, id); !b) return fail("读取素材文件引用失败：" + b.error());
        while (true) {
            auto step = others->step();
            if (!step) return fail("读取素材文件引用失败：" + step.error());
            if (*step != sqlite::Step::row) break;
            const auto other = resolve_material_path(others->column_text(2), others->column_text(1),
                                                     others->column_text(0));
            std::error_code oc;
            const auto canonical = fs::canonical(other, oc);
            if (!oc && canonical == *verified_file) {
                return fail("其他素材记录仍引用同一个本地文件，已停止删除，避免损坏其他素材。");
            }
        }
    }
    auto has_table = query_one_row(
        db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'material_thumbnails')", {});
    if (!has_table) return fail("读取缩略图索引状态失败：" + has_table.error());
    const bool thumbnails = *has_table && (**has_table)[0] == "1";
    std::optional<std::string> thumbnail_path;
    if (thumbnails) {
        auto t = query_one_row(db, "SELECT path FROM material_thumbnails WHERE material_id = ?1", {id});
        if (!t) return fail("读取缩略图索引失败：" + t.error());
        if (*t) thumbnail_path = (**t)[0];
    }
    struct Removal {
        const char* step;
        const char* table;
        const char* label;
    };
    for (const Removal& r : {Removal{"usage", "material_usage_events", "素材使用记录"},
                             Removal{"embeddings", "material_embeddings", "素材向量"},
                             Removal{"segments", "material_segments", "素材片段"}}) {
        auto done = fault_at(r.step);
        if (done) done = run_with_id(db, std::string("DELETE FROM ") + r.table + " WHERE material_id = ?1", id);
        if (!done) return fail(std::string("删除") + r.label + "失败：" + done.error());
    }
    if (thumbnails) {
        auto done = fault_at("thumbnails");
        if (done) done = run_with_id(db, "DELETE FROM material_thumbnails WHERE material_id = ?1", id);
        if (!done) return fail("删除缩略图索引失败：" + done.error());
    }
    {
        auto done = fault_at("material");
        if (done) done = run_with_id(db, "DELETE FROM materials WHERE id = ?1", id);
        if (!done) return fail("删除素材记录失败：" + done.error());
    }
    if (!is_blank(fingerprint)) {
        auto mark = [&]() -> Status {
            TRY(fault_at("sources"));
            auto stmt = TRY(db.prepare(
                "UPDATE source_materials SET status = 'deleted', updated_at = ?3 WHERE library_id = ?1 AND "
                "fingerprint = ?2"));
            TRY(stmt.bind(1, library_id));
            TRY(stmt.bind(2, fingerprint));
            TRY(stmt.bind(3, unix_micros_now()));
            return stmt.run();
        };
        if (auto done = mark(); !done) return fail("标记原始素材来源失败：" + done.error());
    }
    if (has_file) {
        std::error_code rc;
        auto injected = fault_at("file");
        if (!injected) {
            return fail("删除素材文件失败，数据库记录已保留：" + display_path(*verified_file) + "，" + injected.error());
        }
        if (!fs::remove(*verified_file, rc) && rc && rc != std::errc::no_such_file_or_directory) {
            return fail("删除素材文件失败，数据库记录已保留：" + display_path(*verified_file) + "，" + error_text(rc));
        }
    }
    auto committed = fault_at("commit");
    if (committed) committed = tx->commit();
    if (!committed) {
        if (has_file) return fail("素材文件已删除，但数据库提交失败：" + committed.error() + "。请重试删除以清理残留记录。");
        return fail("素材删除记录提交失败：" + committed.error());
    }
    std::vector<std::string> warnings;
    if (thumbnail_path) {
        if (auto w = clean_sucai_thumbnail_cache(db, thumbnail_dir, *thumbnail_path)) warnings.push_back(*w);
    }
    return warnings;
}

Result<json::Value> delete_sucai_material(std::string_view material_id) {
    std::vector<std::string> warnings;
    {
        auto db = TRY(open_sucai_db());
        warnings = TRY(delete_sucai_material_safely(db, material_id, sucai_root_dir() / "thumbnails"));
    }
    json::Object out;
    out["status"] = TRY(get_sucai_db_status());
    json::Array list;
    for (auto& w : warnings) list.emplace_back(w);
    out["warnings"] = std::move(list);
    return json::Value(std::move(out));
}

}  // namespace tarvo::sucai
