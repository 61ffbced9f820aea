#include "sucai/search.h"

#include <algorithm>
#include <compare>
#include <clocale>
#include <cmath>
#include <locale.h>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <wctype.h>

#include "app/paths.h"
#include "app/text.h"
#include "sucai/embeddings.h"
#include "sucai/storage.h"

namespace tarvo::sucai {

namespace {

// Case mapping and classification come from the C library's full Unicode
// tables, independent of the process locale.
locale_t unicode_locale() {
    static const locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l != static_cast<locale_t>(nullptr) ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    }();
    return loc;
}

bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return iswalnum_l(static_cast<wint_t>(c), unicode_locale()) != 0;
}

bool is_cased_letter(char32_t c) {
    const auto w = static_cast<wint_t>(c);
    return iswupper_l(w, unicode_locale()) != 0 || iswlower_l(w, unicode_locale()) != 0;
}

std::string lower_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::vector<char32_t> chars;
    bool ascii = true;
    for (unsigned char b : text) ascii = ascii && b < 0x80;
    if (ascii) {
        for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        return out;
    }
    for (std::size_t pos = 0; pos < text.size();) chars.push_back(decode_utf8(text, pos));
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        if (c == 0x0130) {  // İ lower-cases to i with a combining dot
            append_utf8(out, U'i');
            append_utf8(out, 0x0307);
        } else if (c == 0x03A3) {  // Σ at the end of a word is ς
            const bool after_letter = i > 0 && is_cased_letter(chars[i - 1]);
            const bool before_letter = i + 1 < chars.size() && is_cased_letter(chars[i + 1]);
            append_utf8(out, after_letter && !before_letter ? 0x03C2 : 0x03C3);
        } else {
            append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), unicode_locale())));
        }
    }
    return out;
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n) decode_utf8(text, pos);
    return n;
}

// Decoded vectors kept between searches, so a warm search reads no vector
// text. A rewritten row gets a new updated_at and so a new key.
class VectorCache {
public:
    using Vector = std::shared_ptr<const std::vector<double>>;
    Vector find(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto it = map_.find(key);
        return it == map_.end() ? nullptr : it->second;
    }
    void put(const std::string& key, Vector vector) {
        std::lock_guard lock(mutex_);
        if (doubles_ + vector->size() > kMaxDoubles) {
            map_.clear();
            doubles_ = 0;
        }
        doubles_ += vector->size();
        map_[key] = std::move(vector);
    }
    void clear() {
        std::lock_guard lock(mutex_);
        map_.clear();
        doubles_ = 0;
    }

private:
    static constexpr std::size_t kMaxDoubles = std::size_t{160} << 20;  // 1.25 GiB
    std::mutex mutex_;
    std::unordered_map<std::string, Vector> map_;
    std::size_t doubles_ = 0;
};

VectorCache& vector_cache() {
    static VectorCache cache;
    return cache;
}

std::optional<std::vector<double>> parse_vector(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    std::vector<double> out;
    out.reserve(parsed->as_array().size());
    for (const auto& v : parsed->as_array()) {
        if (v.is_double()) {
            out.push_back(v.as_double());
        } else if (v.is_int64()) {
            out.push_back(static_cast<double>(v.as_int64()));
        } else if (v.is_uint64()) {
            out.push_back(static_cast<double>(v.as_uint64()));
        } else {
            return std::nullopt;
        }
    }
    return out;
}

Result<std::string> text_at(const sqlite::Statement& stmt, int column, std::string_view name) {
    if (stmt.column_type(column) != SQLITE_TEXT) return fail("列 " + std::string(name) + " 不是文本");
    return stmt.column_text(column);
}

Result<std::unordered_map<std::string, double>> read_similarities(sqlite::Database& db, const SearchRequest& r,
                                                                   const std::string& library_id,
                                                                   const std::string& media_type) {
    const auto& query = *r.query_embedding;
    auto stmt = db.prepare(
        "SELECT e.material_id, e.source_text, m.summary, m.keywords_json, e.id, e.updated_at, e.source_hash "
        "FROM material_embeddings e JOIN materials m ON m.id = e.material_id "
        "WHERE e.provider = ?1 AND e.model = ?2 AND e.dimension = ?3 AND e.segment_id IS NULL "
        "AND m.analysis_status = 'completed' AND m.embedding_status = 'completed' "
        "AND (?4 = '' OR m.library_id = ?4) AND (?5 = '' OR m.type = ?5)");
    if (!stmt) return fail("读取素材智能索引失败：" + stmt.error());
    for (auto bound : {stmt->bind(1, *r.embedding_provider), stmt->bind(2, *r.embedding_model),
                       stmt->bind(3, static_cast<std::int64_t>(query.size())), stmt->bind(4, library_id),
                       stmt->bind(5, media_type)}) {
        if (!bound) return fail("读取素材智能索引失败：" + bound.error());
    }
    auto vector_stmt = TRY(db.prepare("SELECT embedding_json FROM material_embeddings WHERE id = ?1"));
    std::unordered_map<std::string, double> similarities;
    const std::string key_tail = "\x1f" + *r.embedding_provider + "\x1f" + *r.embedding_model + "\x1f" +
                                 sucai_db_file_path().string();
    while (TRY(stmt->step()) == sqlite::Step::row) {
        const std::string material_id = TRY(text_at(*stmt, 0, "material_id"));
        const std::string source_text = TRY(text_at(*stmt, 1, "source_text"));
        const std::string summary = TRY(text_at(*stmt, 2, "summary"));
        const std::string keywords = TRY(text_at(*stmt, 3, "keywords_json"));
        if (material_source_text(summary, keywords) != source_text) continue;
        const std::string key = material_id + "\x1f" + stmt->column_text(6) + "\x1f" + stmt->column_text(4) +
                                "\x1f" + stmt->column_text(5) + key_tail;
        auto vector = vector_cache().find(key);
        if (!vector) {
            TRY(vector_stmt.reset());
            TRY(vector_stmt.bind(1, stmt->column_text(4)));
            if (TRY(vector_stmt.step()) != sqlite::Step::row) continue;
            auto parsed = parse_vector(TRY(text_at(vector_stmt, 0, "embedding_json")));
            if (!parsed) continue;
            vector = std::make_shared<const std::vector<double>>(std::move(*parsed));
            vector_cache().put(key, vector);
        }
        const auto sim = cosine_similarity(query, *vector);
        if (!sim) continue;
        auto [it, inserted] = similarities.try_emplace(material_id, *sim);
        if (!inserted) it->second = std::max(it->second, *sim);
    }
    return similarities;
}

struct Candidate {
    json::Object record;
    std::string id;
    std::int64_t updated_at = 0;
    double score = 0;
};

Result<json::Value> real_or_null(const sqlite::Statement& stmt, int column, std::string_view name) {
    switch (stmt.column_type(column)) {
        case SQLITE_NULL: return nullptr;
        case SQLITE_INTEGER:
        case SQLITE_FLOAT: return stmt.column_double(column);
        default: return fail("列 " + std::string(name) + " 不是数字");
    }
}

Result<json::Value> integer_or_null(const sqlite::Statement& stmt, int column, std::string_view name) {
    switch (stmt.column_type(column)) {
        case SQLITE_NULL: return nullptr;
        case SQLITE_INTEGER: return stmt.column_int64(column);
        default: return fail("列 " + std::string(name) + " 不是整数");
    }
}

json::Value any_column(const sqlite::Statement& stmt, int column) {
    switch (stmt.column_type(column)) {
        case SQLITE_INTEGER: return stmt.column_int64(column);
        case SQLITE_FLOAT: return stmt.column_double(column);
        case SQLITE_TEXT: return json::Value(stmt.column_text(column));
        default: return nullptr;
    }
}

}  // namespace

Result<json::Object> read_sucai_search_row(const sqlite::Statement& stmt) {
    json::Object m;
    m["id"] = TRY(text_at(stmt, 0, "id"));
    m["library_id"] = TRY(text_at(stmt, 1, "library_id"));
    if (stmt.is_null(2)) {
        m["collection_id"] = nullptr;
    } else {
        m["collection_id"] = TRY(text_at(stmt, 2, "collection_id"));
    }
    const std::string stored_path = TRY(text_at(stmt, 3, "path"));
    const std::string relative = TRY(text_at(stmt, 4, "relative_path"));
    const std::string root = TRY(text_at(stmt, 19, "root_path"));
    m["path"] = resolve_material_path(root, relative, stored_path);
    m["relative_path"] = relative;
    m["file_name"] = TRY(text_at(stmt, 5, "file_name"));
    m["type"] = TRY(text_at(stmt, 6, "type"));
    m["duration_sec"] = TRY(real_or_null(stmt, 7, "duration_sec"));
    m["width"] = TRY(integer_or_null(stmt, 8, "width"));
    m["height"] = TRY(integer_or_null(stmt, 9, "height"));
    m["orientation"] = TRY(text_at(stmt, 10, "orientation"));
    m["summary"] = TRY(text_at(stmt, 11, "summary"));
    m["keywords_json"] = TRY(text_at(stmt, 12, "keywords_json"));
    m["quality_score"] = TRY(real_or_null(stmt, 13, "quality_score"));
    m["analysis_status"] = TRY(text_at(stmt, 14, "analysis_status"));
    m["embedding_status"] = TRY(text_at(stmt, 15, "embedding_status"));
    m["updated_at"] = any_column(stmt, 16);
    m["original_path"] = stmt.is_null(17) ? std::string() : TRY(text_at(stmt, 17, "original_path"));
    m["original_file_name"] = stmt.is_null(18) ? std::string() : TRY(text_at(stmt, 18, "original_file_name"));
    m["collection_name"] = nullptr;
    m["library_name"] = TRY(text_at(stmt, 20, "name"));
    return m;
}

std::string normalize_search_query(std::string_view query) { return lower_text(trim_unicode(query)); }

std::vector<std::string> sucai_search_terms(std::string_view normalized) {
    std::vector<std::string> terms;
    auto add = [&](std::string term) {
        if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(std::move(term));
    };
    auto flush = [&](std::vector<char32_t>& piece) {
        if (piece.empty()) return;
        std::string text;
        for (char32_t c : piece) append_utf8(text, c);
        add(lower_text(text));
        const bool cjk = piece.size() >= 3 && std::all_of(piece.begin(), piece.end(), [](char32_t c) {
                             return c >= 0x3400 && c <= 0x9FFF;
                         });
        if (cjk) {
            for (std::size_t i = 0; i + 1 < piece.size(); ++i) {
                std::string pair;
                append_utf8(pair, piece[i]);
                append_utf8(pair, piece[i + 1]);
                add(std::move(pair));
            }
        }
        piece.clear();
    };
    std::vector<char32_t> piece;
    for (std::size_t pos = 0; pos < normalized.size();) {
        const char32_t c = decode_utf8(normalized, pos);
        if (is_alphanumeric(c)) {
            piece.push_back(c);
        } else {
            flush(piece);
        }
    }
    flush(piece);
    return terms;
}

double sucai_keyword_score(const std::vector<std::string>& terms, std::string_view normalized,
                           std::string_view haystack) {
    if (normalized.empty()) return 0;
    std::size_t found = 0;
    for (const auto& term : terms) found += haystack.find(term) != std::string_view::npos ? 1 : 0;
    double score = static_cast<double>(found) / static_cast<double>(std::max<std::size_t>(terms.size(), 1));
    if (haystack.find(normalized) != std::string_view::npos) score += 1;
    return score;
}

std::optional<double> cosine_similarity(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size() || a.empty()) return std::nullopt;
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!std::isfinite(a[i]) || !std::isfinite(b[i])) return std::nullopt;
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    const double d = std::sqrt(na) * std::sqrt(nb);
    if (!(d > 0)) return std::nullopt;
    return std::clamp(dot / d, -1.0, 1.0);
}

void clear_sucai_vector_cache() { vector_cache().clear(); }

Result<json::Value> search_sucai_library(sqlite::Database& db, const SearchRequest& r) {
    const std::string query = normalize_search_query(r.query);
    if (char_count(query) > 500) return fail("搜索内容最多 500 字。");
    const std::string media_type = r.media_type.value_or("");
    if (!media_type.empty() && media_type != "image" && media_type != "video") {
        return fail("素材类型只能选择图片或视频。");
    }
    const std::string library_id = r.library_id.value_or("");
    const auto terms = sucai_search_terms(query);

    std::unordered_map<std::string, double> similarities;
    if (r.query_embedding && r.embedding_provider && r.embedding_model && !query.empty() &&
        !r.embedding_provider->empty() && !r.embedding_model->empty()) {
        similarities = TRY(read_similarities(db, r, library_id, media_type));
    }
    const bool semantic = !similarities.empty();

    auto stmt = db.prepare(
        "SELECT m.id, m.library_id, m.collection_id, m.path, m.relative_path, m.file_name, m.type, "
        "m.duration_sec, m.width, m.height, m.orientation, m.summary, m.keywords_json, m.quality_score, "
        "m.analysis_status, m.embedding_status, m.updated_at, m.original_path, m.original_file_name, "
        "l.root_path, l.name FROM materials m JOIN libraries l ON l.id = m.library_id "
        "WHERE m.analysis_status = 'completed' AND (?1 = '' OR m.library_id = ?1) AND (?2 = '' OR m.type = ?2) "
        "ORDER BY m.updated_at DESC, m.id ASC");
    if (!stmt) return fail("搜索素材失败：" + stmt.error());
    for (auto bound : {stmt->bind(1, library_id), stmt->bind(2, media_type)}) {
        if (!bound) return fail("搜索素材失败：" + bound.error());
    }
    std::vector<Candidate> hits;
    while (true) {
        auto step = stmt->step();
        if (!step) return fail("读取搜索结果失败：" + step.error());
        if (*step != sqlite::Step::row) break;
        auto record = read_sucai_search_row(*stmt);
        if (!record) return fail("读取搜索结果失败：" + record.error());
        std::string haystack;
        for (const char* field : {"file_name", "summary", "keywords_json", "library_name"}) {
            const auto* value = record->if_contains(field);
            if (value == nullptr || !value->is_string()) continue;
            if (!haystack.empty()) haystack += ' ';
            haystack += std::string_view(value->as_string());
        }
        const double keyword = sucai_keyword_score(terms, query, lower_text(haystack));
        Candidate c;
        c.id = std::string(record->at("id").as_string());
        const auto& updated = record->at("updated_at");
        c.updated_at = updated.is_int64() ? updated.as_int64() : 0;
        if (!semantic) {
            if (!query.empty() && !(keyword > 0)) continue;
            c.score = query.empty() ? 0 : keyword;
        } else {
            auto it = similarities.find(c.id);
            const bool has_sim = it != similarities.end();
            if (!(keyword > 0) && !(has_sim && it->second > 0.25)) continue;
            c.score = std::min(keyword * 0.5, 1.0) * 0.25 + (has_sim ? it->second * 0.75 : 0);
        }
        c.record = std::move(*record);
        hits.push_back(std::move(c));
    }
    std::sort(hits.begin(), hits.end(), [](const Candidate& a, const Candidate& b) {
        if (auto o = std::strong_order(a.score, b.score); o != 0) return o > 0;
        if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
        return a.id < b.id;
    });
    const std::uint64_t offset = std::min<std::uint64_t>(r.offset, 1'000'000);
    const std::uint64_t limit = std::clamp<std::uint64_t>(r.limit, 1, 120);
    json::Array page;
    for (std::uint64_t i = offset; i < hits.size() && i < offset + limit; ++i) {
        hits[i].record["score"] = hits[i].score;
        page.emplace_back(std::move(hits[i].record));
    }
    json::Object out;
    out["materials"] = std::move(page);
    out["total"] = static_cast<std::int64_t>(hits.size());
    out["offset"] = offset;
    out["limit"] = limit;
    out["has_more"] = offset + limit < hits.size();
    out["mode"] = semantic ? "semantic" : "keyword";
    out["message"] = !semantic && !query.empty() ? "当前使用关键词搜索" : "";
    return json::Value(std::move(out));
}

}  // namespace tarvo::sucai
