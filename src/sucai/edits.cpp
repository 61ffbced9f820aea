/*
 * Changes one stored material, either by saving a corrected analysis or by clearing it for a new
 * one. Both calls check their input before opening the database, then begin a write transaction,
 * look the material up, delete its vectors, update its row and commit. A failure along the way
 * returns before the commit. The statuses written steer later work: an edit leaves the analysis
 * completed and the vector pending, a reset leaves both pending.
 */
#include "sucai/edits.h"

#include <algorithm>

#include "app/clock.h"
#include "app/text.h"
#include "sucai/db.h"
#include "sucai/status.h"

namespace tarvo::sucai {

namespace {

// For statements whose one parameter, ?1, is the material id.
Status run_with(sqlite::Database& db, std::string_view sql, const std::string& id) {
    auto stmt = TRY(db.prepare(sql));
    TRY(stmt.bind(1, id));
    return stmt.run();
}

Result<json::Value> answer_status() {
    json::Object out;
    out["status"] = TRY(get_sucai_db_status());
    return json::Value(std::move(out));
}

}  // namespace

std::vector<std::string> normalize_sucai_keywords(const std::vector<std::string>& keywords) {
    std::vector<std::string> out;
    for (const auto& keyword : keywords) {
        // The cap counts kept keywords, so blanks and repeats use up no place. Whatever follows
        // the twentieth kept one is dropped without an error.
        if (out.size() == kSucaiMaxKeywords) break;
        std::string trimmed = trim_unicode_copy(keyword);
        // Repeats are looked for after trimming, and case counts: "a", " a ", "", "b", "A" gives
        // a, b, A.
        if (trimmed.empty() || std::find(out.begin(), out.end(), trimmed) != out.end()) continue;
        out.push_back(std::move(trimmed));
    }
    return out;
}

Result<json::Value> update_sucai_material(std::string_view material_id, std::string_view summary,
                                          const std::vector<std::string>& keywords,
                                          std::optional<double> quality_score) {
    const std::string id = trim_unicode_copy(material_id);
    if (id.empty()) return fail("素材不能为空。");
    const std::string text = trim_unicode_copy(summary);
    if (text.empty()) return fail("素材描述不能为空。");
    // Written as a negated range so that NaN is refused too, since both comparisons are false for
    // it. A missing score passes.
    if (quality_score && !(*quality_score >= 0.0 && *quality_score <= 1.0)) return fail("质量分必须在 0 到 1 之间。");
    json::Array list;
    for (auto& keyword : normalize_sucai_keywords(keywords)) list.emplace_back(keyword);
    const std::string keywords_json = json::write_compact(json::Value(std::move(list)));

    auto db = TRY(open_sucai_db());
    // Begun before the lookup, so that the check that the material exists and the writes that rely
    // on it share one transaction.
    auto tx = begin_sucai_write(db, "打开素材修改事务失败：");
    if (!tx) return fail(tx.error());
    auto found = query_one_row(db, "SELECT id FROM materials WHERE id = ?1 LIMIT 1", {id});
    if (!found) return fail("读取素材失败：" + found.error());
    if (!*found) return fail("没有找到要修改的素材。");
    // There is no condition on segment_id, so vectors of single segments go along with those of
    // the whole material.
    if (auto r = run_with(db, "DELETE FROM material_embeddings WHERE material_id = ?1", id); !r) {
        return fail("清理旧素材向量失败：" + r.error());
    }
    auto save = [&]() -> Status {
        auto stmt = TRY(db.prepare(
            "UPDATE materials SET summary = ?2, keywords_json = ?3, quality_score = ?4, analysis_status = "
            "'completed', embedding_status = 'pending', updated_at = ?5 WHERE id = ?1"));
        TRY(stmt.bind(1, id));
        TRY(stmt.bind(2, text));
        TRY(stmt.bind(3, keywords_json));
        // A missing score is stored as NULL and replaces an earlier one; it does not mean that the
        // old value is kept.
        TRY(stmt.bind(4, quality_score));
        TRY(stmt.bind(5, unix_micros_now()));
        return stmt.run();
    };
    if (auto r = save(); !r) return fail("保存素材修改失败：" + r.error());
    if (auto r = tx->commit(); !r) return fail("提交素材修改失败：" + r.error());
    return answer_status();
}

Result<json::Value> reset_sucai_material_analysis(std::string_view material_id) {
    const std::string id = trim_unicode_copy(material_id);
    if (id.empty()) return fail("素材不能为空。");
    auto db = TRY(open_sucai_db());
    auto tx = begin_sucai_write(db, "打开素材重新分析事务失败：");
    if (!tx) return fail(tx.error());
    auto found = query_one_row(db, "SELECT library_id, file_name, fingerprint FROM materials WHERE id = ?1 LIMIT 1", {id});
    if (!found) return fail("读取素材失败：" + found.error());
    if (!*found) return fail("没有找到要重新分析的素材。");
    // The outer dereference opens the Result, the inner one the optional row. The indexes follow
    // the column order of the SELECT.
    const std::string library_id = (**found)[0];
    const std::string file_name = (**found)[1];
    const std::string fingerprint = (**found)[2];
    if (auto r = run_with(db, "DELETE FROM material_embeddings WHERE material_id = ?1", id); !r) {
        return fail("清理素材向量失败：" + r.error());
    }
    // Only a reset removes the segments; an edit leaves them in place.
    if (auto r = run_with(db, "DELETE FROM material_segments WHERE material_id = ?1", id); !r) {
        return fail("清理素材片段失败：" + r.error());
    }
    auto reset = [&]() -> Status {
        // While analysis_status is pending, list_sucai_embedding_items passes the row over, so the
        // placeholder summary is not offered for a vector.
        auto stmt = TRY(db.prepare(
            "UPDATE materials SET summary = ?2, keywords_json = '[]', quality_score = NULL, analysis_status = "
            "'pending', embedding_status = 'pending', updated_at = ?3 WHERE id = ?1"));
        TRY(stmt.bind(1, id));
        TRY(stmt.bind(2, "待分析：" + file_name));
        TRY(stmt.bind(3, unix_micros_now()));
        return stmt.run();
    };
    if (auto r = reset(); !r) return fail("重置素材分析失败：" + r.error());
    // An empty fingerprint would match the library's sources that have an empty one too, and send
    // unrelated files back for analysis.
    if (!is_blank(fingerprint)) {
        auto source = [&]() -> Status {
            auto stmt = TRY(db.prepare(
                "UPDATE source_materials SET status = 'pending', error_message = '', updated_at = ?3 WHERE "
                "library_id = ?1 AND fingerprint = ?2"));
            TRY(stmt.bind(1, library_id));
            TRY(stmt.bind(2, fingerprint));
            TRY(stmt.bind(3, unix_micros_now()));
            return stmt.run();
        };
        if (auto r = source(); !r) return fail("重置原始素材来源失败：" + r.error());
    }
    if (auto r = tx->commit(); !r) return fail("提交素材重新分析失败：" + r.error());
    return answer_status();
}

}  // namespace tarvo::sucai
