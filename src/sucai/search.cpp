#include "sucai/search.h"

#include <algorithm>
#include <compare>
#include <clocale>
#include <cmath>
#include <locale.h>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <wctype.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/paths.h"
#include "app/text.h"
#include "app/unique_fd.h"
#include "sucai/columns.h"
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
// text. Saves through this process forget the rows they rewrite.
struct CachedVector {
    std::int64_t dimension = 0;
    std::optional<std::vector<double>> values;  // nothing: the text did not parse
    double norm_sq = 0;                          // summed in index order, as the cosine does
    bool finite = true;
};

std::shared_ptr<const CachedVector> decoded_vector(std::int64_t dimension, std::optional<std::vector<double>> values) {
    auto out = std::make_shared<CachedVector>();
    out->dimension = dimension;
    if (values) {
        for (double v : *values) {
            out->finite = out->finite && std::isfinite(v);
            out->norm_sq += v * v;
        }
    }
    out->values = std::move(values);
    return out;
}

class VectorCache {
public:
    using Entry = std::shared_ptr<const CachedVector>;
    Entry find(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto it = map_.find(key);
        return it == map_.end() ? nullptr : it->second;
    }
    void put(const std::string& key, Entry entry) {
        std::lock_guard lock(mutex_);
        const std::size_t size = entry->values ? entry->values->size() : 0;
        if (doubles_ + size > kMaxDoubles) {
            map_.clear();
            doubles_ = 0;
        }
        doubles_ += size;
        map_[key] = std::move(entry);
    }
    void erase(const std::string& key) {
        std::lock_guard lock(mutex_);
        map_.erase(key);
    }
    void clear() {
        std::lock_guard lock(mutex_);
        map_.clear();
        doubles_ = 0;
    }

private:
    static constexpr std::size_t kMaxDoubles = std::size_t{160} << 20;  // 1.25 GiB
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> map_;
    std::size_t doubles_ = 0;
};

VectorCache& vector_cache() {
    static VectorCache cache;
    return cache;
}

std::string vector_key(std::string_view row_id, std::string_view material_id, std::string_view source_hash,
                       std::string_view provider, std::string_view model) {
    std::string key = sucai_db_file_path().string();
    for (auto part : {row_id, material_id, source_hash, provider, model}) {
        key += '\x1f';
        key += part;
    }
    return key;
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

struct FreshVector {
    std::string material_id;
    std::shared_ptr<const CachedVector> vector;
};
using FreshVectors = std::vector<FreshVector>;

// The usable vectors of a provider and model under the filters: rows whose
// text still matches their material and whose vector text parsed.
Result<FreshVectors> read_fresh_vectors(sqlite::Database& db, const SearchRequest& r, const std::string& library_id,
                                        const std::string& media_type) {
    // The dimension and the vector lie behind the long vector text in each
    // row: the scan reads neither, the cache (or one look-up) gives both.
    auto stmt = db.prepare(
        "SELECT e.material_id, e.source_text, m.summary, m.keywords_json, e.id, e.source_hash "
        "FROM material_embeddings e JOIN materials m ON m.id = e.material_id "
        "WHERE e.provider = ?1 AND e.model = ?2 AND e.segment_id IS NULL "
        "AND m.analysis_status = 'completed' AND m.embedding_status = 'completed' "
        "AND (?3 = '' OR m.library_id = ?3) AND (?4 = '' OR m.type = ?4)");
    if (!stmt) return fail("读取素材智能索引失败：" + stmt.error());
    for (auto bound : {stmt->bind(1, *r.embedding_provider), stmt->bind(2, *r.embedding_model),
                       stmt->bind(3, library_id), stmt->bind(4, media_type)}) {
        if (!bound) return fail("读取素材智能索引失败：" + bound.error());
    }
    auto vector_stmt = db.prepare("SELECT dimension, embedding_json FROM material_embeddings WHERE id = ?1");
    if (!vector_stmt) return fail("读取素材智能索引失败：" + vector_stmt.error());
    FreshVectors out;
    while (TRY(stmt->step()) == sqlite::Step::row) {
        std::string material_id = TRY(text_at(*stmt, 0, "material_id"));
        const std::string source_text = TRY(text_at(*stmt, 1, "source_text"));
        const std::string summary = TRY(text_at(*stmt, 2, "summary"));
        const std::string keywords = TRY(text_at(*stmt, 3, "keywords_json"));
        if (material_source_text(summary, keywords) != source_text) continue;
        const std::string row_id = stmt->column_text(4);
        const std::string key =
            vector_key(row_id, material_id, stmt->column_text(5), *r.embedding_provider, *r.embedding_model);
        auto entry = vector_cache().find(key);
        if (!entry) {
            TRY(vector_stmt->reset());
            TRY(vector_stmt->bind(1, row_id));
            if (TRY(vector_stmt->step()) != sqlite::Step::row) continue;
            const auto dimension = vector_stmt->column_int64(0);
            entry = decoded_vector(dimension, parse_vector(TRY(text_at(*vector_stmt, 1, "embedding_json"))));
            vector_cache().put(key, entry);
        }
        if (!entry->values) continue;
        out.push_back({std::move(material_id), std::move(entry)});
    }
    return out;
}

// The same value as cosine_similarity, with the stored vector's norm summed
// once. Four rows at a time: each sum still runs in index order.
void similarities_of(const std::vector<double>& q, const FreshVectors& rows,
                     std::unordered_map<std::string, double>& out) {
    const auto dimension = static_cast<std::int64_t>(q.size());
    double qn = 0;
    for (double v : q) {
        if (!std::isfinite(v)) return;
        qn += v * v;
    }
    std::vector<const FreshVector*> usable;
    usable.reserve(rows.size());
    for (const auto& row : rows) {
        if (row.vector->dimension == dimension && std::ssize(*row.vector->values) == dimension && row.vector->finite) {
            usable.push_back(&row);
        }
    }
    // Dot products of rows [begin, end): eight rows at a time, each sum in
    // index order, so the values are those of cosine_similarity.
    std::vector<double> dots(usable.size());
    const std::size_t n = q.size();
    auto dot_range = [&](std::size_t begin, std::size_t end) {
        std::size_t i = begin;
        for (; i + 8 <= end; i += 8) {
            const double* b[8];
            for (int r = 0; r < 8; ++r) b[r] = usable[i + r]->vector->values->data();
            double d[8] = {};
            for (std::size_t k = 0; k < n; ++k) {
                const double qk = q[k];
                for (int r = 0; r < 8; ++r) d[r] += qk * b[r][k];
            }
            for (int r = 0; r < 8; ++r) dots[i + r] = d[r];
        }
        for (; i < end; ++i) {
            const double* b = usable[i]->vector->values->data();
            double dot = 0;
            for (std::size_t k = 0; k < n; ++k) dot += q[k] * b[k];
            dots[i] = dot;
        }
    };
    // Large sets are split over a few threads; small ones stay on this one.
    const std::size_t work = usable.size() * n;
    const std::size_t threads =
        work < (std::size_t{1} << 22) ? 1 : std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
    if (threads == 1) {
        dot_range(0, usable.size());
    } else {
        std::vector<std::thread> pool;
        const std::size_t step = (usable.size() + threads - 1) / threads;
        for (std::size_t t = 0; t < threads; ++t) {
            const std::size_t begin = std::min(usable.size(), t * step);
            const std::size_t end = std::min(usable.size(), begin + step);
            pool.emplace_back(dot_range, begin, end);
        }
        for (auto& th : pool) th.join();
    }
    for (std::size_t i = 0; i < usable.size(); ++i) {
        const auto& row = *usable[i];
        const double d = std::sqrt(qn) * std::sqrt(row.vector->norm_sq);
        if (!(d > 0)) continue;
        const double sim = std::clamp(dots[i] / d, -1.0, 1.0);
        auto [it, inserted] = out.try_emplace(row.material_id, sim);
        if (!inserted) it->second = std::max(it->second, sim);
    }
}

// Names the state of the database file while a read transaction holds it:
// its identity and the change counter that every commit in rollback-journal
// mode raises. Nothing in WAL mode, where the counter does not move.
std::optional<std::string> snapshot_tag() {
    const auto path = sucai_db_file_path();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    struct stat st {};
    unsigned char header[32];
    if (::fstat(fd.get(), &st) != 0 || ::pread(fd.get(), header, sizeof header, 0) != sizeof header) {
        return std::nullopt;
    }
    if (header[18] != 1 || header[19] != 1) return std::nullopt;
    const std::uint32_t counter = (std::uint32_t{header[24]} << 24) | (std::uint32_t{header[25]} << 16) |
                                  (std::uint32_t{header[26]} << 8) | std::uint32_t{header[27]};
    return path.string() + "\x1f" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
           std::to_string(st.st_size) + ":" + std::to_string(counter);
}

// What a search derives from one state of the file, for the searches after
// it; a commit anywhere gives a new tag, so a stale entry is never found.
template <class T>
class SnapshotCache {
public:
    std::shared_ptr<const T> find(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto it = map_.find(key);
        return it == map_.end() ? nullptr : it->second;
    }
    void put(const std::string& key, std::shared_ptr<const T> value) {
        std::lock_guard lock(mutex_);
        if (map_.size() >= 4) map_.clear();
        map_[key] = std::move(value);
    }
    void clear() {
        std::lock_guard lock(mutex_);
        map_.clear();
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<const T>> map_;
};

struct Candidate {
    json::Object record;
    std::string haystack;  // lower-cased
    std::string id;
    std::int64_t updated_at = 0;
};
using Candidates = std::vector<Candidate>;

SnapshotCache<FreshVectors>& vector_set_cache() {
    static SnapshotCache<FreshVectors> cache;
    return cache;
}

SnapshotCache<Candidates>& candidate_cache() {
    static SnapshotCache<Candidates> cache;
    return cache;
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

void clear_sucai_vector_cache() {
    vector_cache().clear();
    vector_set_cache().clear();
    candidate_cache().clear();
}

void forget_sucai_vector(std::string_view row_id, std::string_view material_id, std::string_view source_hash,
                         std::string_view provider, std::string_view model) {
    vector_cache().erase(vector_key(row_id, material_id, source_hash, provider, model));
}

namespace {

Result<Candidates> read_candidates(sqlite::Database& db, const std::string& library_id,
                                   const std::string& media_type) {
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
    Candidates out;
    while (true) {
        auto step = stmt->step();
        if (!step) return fail("读取搜索结果失败：" + step.error());
        if (*step != sqlite::Step::row) break;
        auto record = read_sucai_search_row(*stmt);
        if (!record) return fail("读取搜索结果失败：" + record.error());
        std::string haystack;
        bool first = true;
        for (const char* field : {"file_name", "summary", "keywords_json", "library_name"}) {
            const auto* value = record->if_contains(field);
            if (value == nullptr || !value->is_string()) continue;
            if (!first) haystack += ' ';
            first = false;
            haystack += std::string_view(value->as_string());
        }
        Candidate c;
        c.haystack = lower_text(haystack);
        c.id = std::string(record->at("id").as_string());
        const auto& updated = record->at("updated_at");
        c.updated_at = updated.is_int64() ? updated.as_int64() : 0;
        c.record = std::move(*record);
        out.push_back(std::move(c));
    }
    return out;
}

// Reads through the snapshot caches when the file can name its state.
template <class T, class Read>
Result<std::shared_ptr<const T>> cached_read(SnapshotCache<T>& cache, const std::optional<std::string>& tag,
                                             const std::string& key, Read read) {
    if (tag) {
        if (auto hit = cache.find(*tag + "\x1f" + key)) return hit;
    }
    auto value = std::make_shared<const T>(TRY(read()));
    if (tag) cache.put(*tag + "\x1f" + key, value);
    return std::shared_ptr<const T>(value);
}

}  // namespace

Result<json::Value> search_sucai_library(sqlite::Database& db, const SearchRequest& r) {
    const std::string query = normalize_search_query(r.query);
    if (char_count(query) > 500) return fail("搜索内容最多 500 字。");
    const std::string media_type = r.media_type.value_or("");
    if (!media_type.empty() && media_type != "image" && media_type != "video") {
        return fail("素材类型只能选择图片或视频。");
    }
    const std::string library_id = r.library_id.value_or("");
    const auto terms = sucai_search_terms(query);

    // One read transaction: both reads and the file's tag see one state.
    auto tx = sqlite::Transaction::begin(db, false);
    if (!tx) return fail("搜索素材失败：" + tx.error());
    if (auto lock = db.exec("SELECT COUNT(*) FROM sqlite_master"); !lock) return fail("搜索素材失败：" + lock.error());
    const auto tag = snapshot_tag();
    const std::string filters = library_id + "\x1f" + media_type;

    std::unordered_map<std::string, double> similarities;
    if (r.query_embedding && r.embedding_provider && r.embedding_model && !query.empty() &&
        !r.embedding_provider->empty() && !r.embedding_model->empty()) {
        const auto vectors = TRY(cached_read(vector_set_cache(), tag,
                                             *r.embedding_provider + "\x1f" + *r.embedding_model + "\x1f" + filters,
                                             [&] { return read_fresh_vectors(db, r, library_id, media_type); }));
        similarities_of(*r.query_embedding, *vectors, similarities);
    }
    const bool semantic = !similarities.empty();
    const auto candidates = TRY(cached_read(candidate_cache(), tag, filters,
                                            [&] { return read_candidates(db, library_id, media_type); }));

    struct Hit {
        const Candidate* candidate;
        double score;
    };
    std::vector<Hit> hits;
    for (const auto& c : *candidates) {
        const double keyword = sucai_keyword_score(terms, query, c.haystack);
        double score = 0;
        if (!semantic) {
            if (!query.empty() && !(keyword > 0)) continue;
            score = query.empty() ? 0 : keyword;
        } else {
            auto it = similarities.find(c.id);
            const bool has_sim = it != similarities.end();
            if (!(keyword > 0) && !(has_sim && it->second > 0.25)) continue;
            score = std::min(keyword * 0.5, 1.0) * 0.25 + (has_sim ? it->second * 0.75 : 0);
        }
        hits.push_back({&c, score});
    }
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
        if (auto o = std::strong_order(a.score, b.score); o != 0) return o > 0;
        if (a.candidate->updated_at != b.candidate->updated_at) return a.candidate->updated_at > b.candidate->updated_at;
        return a.candidate->id < b.candidate->id;
    });
    const std::uint64_t offset = std::min<std::uint64_t>(r.offset, 1'000'000);
    const std::uint64_t limit = std::clamp<std::uint64_t>(r.limit, 1, 120);
    json::Array page;
    for (std::uint64_t i = offset; i < hits.size() && i < offset + limit; ++i) {
        json::Object record = hits[i].candidate->record;
        record["score"] = hits[i].score;
        page.emplace_back(std::move(record));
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
