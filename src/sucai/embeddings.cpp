/*
 * Builds the text a material's vector is made from, lists the materials that need a vector, and
 * stores the vectors sent back. The text is the link between the steps: listing hashes it and
 * compares the hash with the one stored beside the newest vector, and the caller returns that hash
 * when saving. Any change to how the text is built therefore makes stored vectors count as out of
 * date. A second routine checks a given text against the same format without building it, and the
 * two must agree on every input.
 */
#include "sucai/embeddings.h"

#include <algorithm>
#include <optional>

#include "app/clock.h"
#include "app/digest.h"
#include "app/paths.h"
#include "app/sqlite.h"
#include "app/text.h"
#include "sucai/db.h"
#include "sucai/storage.h"
#include "sucai/vector_text.h"

namespace tarvo::sucai {

namespace {

// One element that is not a string voids the whole list, so ["a", 3] gives no keywords and not
// just "a". Blank keywords are left out, but the kept ones are not trimmed: "户外 " keeps its space.
std::vector<std::string> keyword_list(std::string_view keywords_json) {
    auto parsed = json::parse(keywords_json);
    if (!parsed || !parsed->is_array()) return {};
    std::vector<std::string> out;
    for (const auto& element : parsed->as_array()) {
        if (!element.is_string()) return {};
        std::string keyword(element.as_string());
        if (!is_blank(keyword)) out.push_back(std::move(keyword));
    }
    return out;
}

using json::skip_json_space;

// A material's text for its vector: the summary, then its keywords after
// the lead, one separator between each two.
constexpr std::string_view kKeywordsLead = "。关键词：";
// Both constants serve the building and the checking of the text, which keeps the two in step. A
// new separator changes the hash of each material with two or more kept keywords, a new lead that
// of each with at least one, and those are then listed for a new vector.
constexpr std::string_view kKeywordSeparator = "、";

// The strings of a JSON array of strings without escapes or control
// characters, in valid UTF-8; nothing for any other text (which the JSON
// parser then reads).
std::optional<std::vector<std::string_view>> plain_string_array(std::string_view text) {
    // The returned views point into the caller's text, so that text must outlive them.
    text = skip_json_space(text);
    if (!text.starts_with('[')) return std::nullopt;
    text = skip_json_space(text.substr(1));
    std::vector<std::string_view> out;
    if (text.starts_with(']')) return skip_json_space(text.substr(1)).empty() ? std::optional(out) : std::nullopt;
    // Each round starts at an opening quote. For "a"] the closing quote is found at end = 2, the
    // item is the one byte between, and the rest is "]". A trailing comma as in ["a",] leads to a
    // round that starts at "]" and gives up.
    for (;;) {
        if (!text.starts_with('"')) return std::nullopt;
        std::size_t end = 1;
        bool ascii = true;
        for (; end < text.size() && text[end] != '"'; ++end) {
            const auto c = static_cast<unsigned char>(text[end]);
            // A backslash means that the raw bytes differ from the string's value, so a view of
            // them would be wrong.
            if (c == '\\' || c < 0x20) return std::nullopt;
            ascii = ascii && c < 0x80;
        }
        // The text ended before a closing quote.
        if (end == text.size()) return std::nullopt;
        const std::string_view item = text.substr(1, end - 1);
        // Pure ASCII is valid UTF-8 already, so the check runs only when a byte of 0x80 or above
        // was seen.
        if (!ascii && !is_valid_utf8(item)) return std::nullopt;
        out.push_back(item);
        text = skip_json_space(text.substr(end + 1));
        if (text.starts_with(']')) return skip_json_space(text.substr(1)).empty() ? std::optional(out) : std::nullopt;
        if (!text.starts_with(',')) return std::nullopt;
        text = skip_json_space(text.substr(1));
    }
}

}  // namespace

bool is_material_source_text(std::string_view source_text, std::string_view summary, std::string_view keywords_json) {
    const auto keywords = plain_string_array(keywords_json);
    // Not a plain array, so the text is built and compared. This covers escapes and broken JSON
    // alike, with the parser deciding which it is.
    if (!keywords) return material_source_text(summary, keywords_json) == source_text;
    const std::string_view head = trim_unicode(summary);
    if (!source_text.starts_with(head)) return false;
    std::string_view rest = source_text.substr(head.size());
    bool first = true;
    for (const std::string_view keyword : *keywords) {
        // The same blank test as in keyword_list; if the two differed, the quick check and the
        // built text would disagree.
        if (is_blank(keyword)) continue;
        const std::string_view before = first ? kKeywordsLead : kKeywordSeparator;
        // Takes one lead or separator and one keyword off the front. For 跑步 and 户外 the rest must
        // begin with 。关键词：跑步 and then 、户外. As the keywords are known beforehand, one that itself
        // contains a separator causes no confusion.
        if (!rest.starts_with(before) || !rest.substr(before.size()).starts_with(keyword)) return false;
        rest.remove_prefix(before.size() + keyword.size());
        first = false;
    }
    // Anything left over is a mismatch; without kept keywords this demands that the source text is
    // the trimmed summary alone.
    return rest.empty();
}

std::string material_source_text(std::string_view summary, std::string_view keywords_json) {
    std::string text(trim_unicode(summary));
    const auto keywords = keyword_list(keywords_json);
    if (keywords.empty()) return text;
    text += kKeywordsLead;
    text += join_texts(keywords, kKeywordSeparator);
    return text;
}

Result<json::Value> list_sucai_embedding_items(std::string_view library_id, std::string_view collection_id,
                                               std::optional<std::int64_t> limit) {
    auto db = TRY(open_sucai_db());
    // Out-of-range limits are pulled in and not refused: 0 and -5 become 1, 1000 becomes 500.
    const std::int64_t bound = std::clamp<std::int64_t>(limit.value_or(100), 1, 500);
    auto read = [&]() -> Result<json::Array> {
        // An empty library or collection id means no filter on it. Whether a vector is current can
        // be told only after hashing the text below, so three rows are read for each place asked
        // for: limit 1 examines up to 3 rows. The subquery gives the hash of the newest
        // whole-material vector, or NULL if there is none.
        auto stmt = TRY(db.prepare(
            "SELECT m.id, m.summary, m.keywords_json, m.embedding_status, "
            "(SELECT e.source_hash FROM material_embeddings e WHERE e.material_id = m.id AND e.segment_id IS NULL "
            "ORDER BY e.updated_at DESC LIMIT 1) "
            "FROM materials m WHERE m.analysis_status = 'completed' AND TRIM(m.summary) != '' "
            "AND (?1 = '' OR m.library_id = ?1) AND (?2 = '' OR m.collection_id = ?2) "
            "ORDER BY m.updated_at DESC LIMIT ?3 * 3"));
        TRY(stmt.bind(1, library_id));
        TRY(stmt.bind(2, collection_id));
        TRY(stmt.bind(3, bound));
        json::Array items;
        while (TRY(stmt.step()) == sqlite::Step::row) {
            if (std::ssize(items) >= bound) break;
            const std::string text = material_source_text(stmt.column_text(1), stmt.column_text(2));
            const std::string hash = sha256_hex(text);
            const auto existing = stmt.column_optional_text(4);
            // A row is skipped only if the status and the hash both say it is done. A fitting hash
            // with status pending is still listed, and so is a completed row whose text has
            // changed.
            if (stmt.column_text(3) == "completed" && existing && *existing == hash) continue;
            json::Object item;
            item["id"] = stmt.column_text(0);
            item["source_hash"] = hash;
            item["text"] = text;
            items.emplace_back(std::move(item));
        }
        return items;
    };
    auto items = read();
    if (!items) return fail("读取待向量化素材失败：" + items.error());
    json::Object out;
    out["items"] = std::move(*items);
    return json::Value(std::move(out));
}

Result<json::Value> save_sucai_embeddings(std::string_view provider_arg, std::string_view model_arg,
                                          const std::vector<EmbeddingSaveItem>& items) {
    const std::string provider(trim_unicode(provider_arg));
    const std::string model(trim_unicode(model_arg));
    if (provider.empty() || model.empty()) return fail("向量 provider 和 model 不能为空。");
    auto db = TRY(open_sucai_db());
    auto tx = begin_sucai_write(db, "保存向量失败：");
    if (!tx) return fail(tx.error());
    // One time for the whole batch, used for the vector rows and the materials alike.
    const std::int64_t now = unix_micros_now();
    std::int64_t saved = 0;
    for (const auto& item : items) {
        // Unusable items are passed over and not counted, while a database error ends the batch
        // before the commit.
        if (is_blank(item.id) || item.embedding.empty()) continue;
        auto material = query_one_row(db, "SELECT summary, keywords_json FROM materials WHERE id = ?1", {item.id});
        if (!material) return fail("读取素材分析文本失败：" + material.error());
        if (!*material) continue;
        const std::string text = material_source_text((**material)[0], (**material)[1]);
        json::Array vector;
        vector.reserve(item.embedding.size());
        for (double v : item.embedding) vector.emplace_back(v);
        const std::string vector_json = json::write_compact(json::Value(std::move(vector)));
        // A row for the same material and hash is reused, otherwise a new id is made, such as
        // emb_0001. Two items with the same id and hash in one call thus end in one row holding
        // the later vector, though both are counted.
        const std::string row_id = TRY(existing_or_next_sucai_record_id(
            db, "material_embeddings", "emb", 4,
            "SELECT id FROM material_embeddings WHERE material_id = ?1 AND segment_id IS NULL AND source_hash = ?2",
            {item.id, item.source_hash}));
        auto write = [&]() -> Status {
            // On a reused id created_at is missing from the update list, so the row keeps its
            // first creation time.
            auto stmt = TRY(db.prepare(
                "INSERT INTO material_embeddings (id, material_id, segment_id, provider, model, source_text, "
                "source_hash, embedding_json, dimension, created_at, updated_at) "
                "VALUES (?1, ?2, NULL, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9) "
                "ON CONFLICT(id) DO UPDATE SET provider = excluded.provider, model = excluded.model, "
                "source_text = excluded.source_text, source_hash = excluded.source_hash, "
                "embedding_json = excluded.embedding_json, dimension = excluded.dimension, "
                "updated_at = excluded.updated_at"));
            TRY(stmt.bind(1, row_id));
            TRY(stmt.bind(2, item.id));
            TRY(stmt.bind(3, provider));
            TRY(stmt.bind(4, model));
            TRY(stmt.bind(5, text));
            // Stored as the caller sent it and not computed anew, so a hash of an older text does
            // not match at the next listing and the material is offered again.
            TRY(stmt.bind(6, item.source_hash));
            TRY(stmt.bind(7, vector_json));
            TRY(stmt.bind(8, static_cast<std::int64_t>(item.embedding.size())));
            TRY(stmt.bind(9, now));
            return stmt.run();
        };
        if (auto r = write(); !r) return fail("写入素材向量失败：" + r.error());
        auto mark = [&]() -> Status {
            auto stmt = TRY(db.prepare(
                "UPDATE materials SET embedding_status = 'completed', updated_at = ?1 WHERE id = ?2"));
            TRY(stmt.bind(1, now));
            TRY(stmt.bind(2, item.id));
            return stmt.run();
        };
        if (auto r = mark(); !r) return fail("更新素材向量状态失败：" + r.error());
        ++saved;
    }
    if (auto r = tx->commit(); !r) return fail("保存向量失败：" + r.error());
    json::Object out;
    out["db_path"] = display_path(sucai_db_file_path());
    out["saved"] = saved;
    return json::Value(std::move(out));
}

}  // namespace tarvo::sucai
