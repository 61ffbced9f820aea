#include "sucai/search.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <compare>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "app/text.h"
#include "sucai/candidate_file.h"
#include "sucai/parallel_work.h"
#include "sucai/search_rows.h"
#include "sucai/search_text.h"
#include "sucai/similarities.h"
#include "sucai/storage.h"
#include "sucai/vector_file.h"
#include "sucai/vector_set.h"

namespace tarvo::sucai {

namespace {

SnapshotCache<Candidates>& candidate_cache() {
    static SnapshotCache<Candidates> cache;
    return cache;
}

// Runs a kept statement to its end and resets it.
Status run_kept(sqlite::Database& db, std::optional<sqlite::Statement>& kept, std::string_view sql) {
    if (!kept) kept.emplace(TRY(db.prepare(sql)));
    TRY(kept->reset());
    auto ran = kept->run();
    (void)kept->reset();
    return ran;
}

// A search's read transaction on the connection's kept statements; the
// schema is read at once, so that the file's read lock is taken there and
// every read after it sees one state. Rolled back unless committed.
class ReadTransaction {
public:
    static Result<ReadTransaction> begin(sqlite::Database& db, SearchStatements& kept) {
        TRY(run_kept(db, kept.begin, "BEGIN"));
        ReadTransaction tx(db, kept);
        TRY(run_kept(db, kept.lock, "SELECT COUNT(*) FROM sqlite_master"));
        return tx;
    }
    ReadTransaction(ReadTransaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)), kept_(o.kept_) {}
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;
    ~ReadTransaction() {
        if (db_) (void)run_kept(*db_, kept_.rollback, "ROLLBACK");
    }
    Status commit() { return run_kept(*std::exchange(db_, nullptr), kept_.commit, "COMMIT"); }

private:
    ReadTransaction(sqlite::Database& db, SearchStatements& kept) : db_(&db), kept_(kept) {}
    sqlite::Database* db_;
    SearchStatements& kept_;
};

// What a request asks for, checked and normalised.
struct Plan {
    std::string query;
    std::vector<std::string> terms;
    std::string media_type;
    std::string library_id;
    std::string filters;  // the key of the library and type filters
    bool semantic_pass = false;
    std::string family;   // file, provider and model of the semantic pass
    std::string set_key;  // the family with the filters
};

Result<Plan> plan_search(const SearchRequest& r) {
    Plan p;
    p.query = normalize_search_query(r.query);
    if (search_char_count(p.query) > 500) return fail("搜索内容最多 500 字。");
    p.media_type = r.media_type.value_or("");
    if (!p.media_type.empty() && p.media_type != "image" && p.media_type != "video") {
        return fail("素材类型只能选择图片或视频。");
    }
    p.library_id = r.library_id.value_or("");
    p.terms = sucai_search_terms(p.query);
    p.filters = p.library_id + "\x1f" + p.media_type;
    p.semantic_pass = r.query_embedding && r.embedding_provider && r.embedding_model && !p.query.empty() &&
                      !r.embedding_provider->empty() && !r.embedding_model->empty();
    if (p.semantic_pass) {
        p.family = sucai_db_file_path().string() + "\x1f" + *r.embedding_provider + "\x1f" + *r.embedding_model;
        p.set_key = p.family + "\x1f" + p.filters;
    }
    return p;
}

// What a search reads from the file (or finds kept from a search before it
// in the same file state).
struct Inputs {
    std::shared_ptr<const Candidates> candidates;
    bool list_read = false;  // the candidates were read from the database by this search
    std::shared_ptr<const VectorSet> vectors;  // held for as long as the similarities point into it
    std::shared_ptr<VectorSet> fresh;          // read by this search, kept once the search is done
};

// Where the rows of a fresh read come from: the sets kept in memory, else
// (the first search after a start) the vector file, which stands for the
// stored texts when it was written in this very state of the file. Such a
// file is the whole set itself for a search without filters (`whole`).
VectorSources sources_for(const Plan& p, const std::optional<std::string>& tag, std::shared_ptr<VectorSet>& whole) {
    VectorSources sources;
    sources.earlier = vector_set_cache().related(p.family);
    if (!sources.earlier.empty()) return sources;
    auto stored = load_vector_file(p.family);
    if (!stored) return sources;
    if (tag && stored->tag == *tag && p.library_id.empty() && p.media_type.empty()) {
        whole = std::move(stored->set);
    } else if (tag && stored->tag == *tag) {
        sources.trusted = std::move(stored->set);
    } else {
        sources.earlier.push_back(std::move(stored->set));
    }
    return sources;
}

// Reads the vectors, and the candidates beside them on a connection of their
// own that sees the same state of the file.
Status read_fresh_vectors(sqlite::Database& db, const SearchRequest& r, const Plan& p,
                          const std::optional<std::string>& tag, Inputs& in) {
    // Only the list crosses the threads, never a failed read's Result: a
    // Result holding an error moved into an optional here left the error
    // text's buffer owned twice, and it was freed twice (a heap checker
    // showed it under concurrent searches).
    std::optional<Candidates> beside;
    std::shared_ptr<const Candidates> filed;
    std::optional<ParallelWork> reading;
    if (!in.candidates && tag) {
        reading.emplace(1, [&](std::size_t) {
            // At a start the list of the whole library comes from the
            // client's own file when that was written in this very state.
            if (p.library_id.empty() && p.media_type.empty()) filed = load_candidate_file(*tag);
            if (filed) return;
            if (auto read = read_candidates_beside(*tag, p.library_id, p.media_type)) beside.emplace(std::move(*read));
        });
    }
    const VectorSources sources = sources_for(p, tag, in.fresh);
    if (!in.fresh) {
        // The texts are read through each connection's own small page cache,
        // not a mapping of the file: the pages of every text would otherwise
        // count towards this process's memory.
        in.fresh = TRY(read_vector_set(db, r, p.library_id, p.media_type, sources, tag));
        if (sources.trusted == nullptr) in.fresh->decoded_any = true;  // the file named another state
    }
    if (reading) {
        reading->finish();
        if (filed) in.candidates = std::move(filed);
        if (beside) in.candidates = std::make_shared<const Candidates>(std::move(*beside));
        in.list_read = beside.has_value();
    }
    if (!in.candidates) {
        in.candidates = std::make_shared<const Candidates>(TRY(read_candidates(db, p.library_id, p.media_type)));
        in.list_read = true;
    }
    assign_slots(*in.fresh, in.candidates);
    in.vectors = in.fresh;
    return {};
}

Result<Inputs> read_inputs(sqlite::Database& db, const SearchRequest& r, const Plan& p,
                           const std::optional<std::string>& tag) {
    Inputs in;
    const bool whole = p.library_id.empty() && p.media_type.empty();
    if (tag) in.candidates = candidate_cache().find(*tag + "\x1f" + p.filters);
    if (p.semantic_pass) {
        if (tag) in.vectors = vector_set_cache().find(p.set_key, *tag);
        // A set is tied to the very candidate list it indexes, read in the
        // same state of the file.
        if (in.vectors && in.candidates && in.vectors->candidates != in.candidates) in.vectors.reset();
        if (in.vectors) in.candidates = in.vectors->candidates;
        if (!in.vectors) TRY(read_fresh_vectors(db, r, p, tag, in));
    }
    // As beside the vectors: the list of the whole library from the file of this state.
    if (tag && whole && !in.candidates) in.candidates = load_candidate_file(*tag);
    if (!in.candidates) {
        in.candidates = std::make_shared<const Candidates>(TRY(read_candidates(db, p.library_id, p.media_type)));
        in.list_read = true;
    }
    if (tag) candidate_cache().put(*tag + "\x1f" + p.filters, in.candidates);
    if (tag && whole && in.list_read) store_candidate_file(*tag, in.candidates);
    return in;
}

std::atomic<std::size_t> hit_part_rows{0};

// A hit's score is exact, or within the slack where it comes from a float
// similarity; exact values are fetched only where they decide an answer.
struct Hit {
    std::uint32_t slot;
    double keyword;
    double score;
    bool close;  // within the slack
};

class Ranking {
public:
    Ranking(const Plan& p, const Candidates& candidates, std::optional<Similarities>& similarities)
        : p_(p), candidates_(candidates), sim_(similarities), slack_(sim_ ? sim_->slack() : 0) {}

    // A large list is looked through in parts side by side by the scan's
    // crew (still awake from the scan); this thread then takes the hits in
    // order, and reads the exact values that decide (the connection is
    // this thread's).
    Status collect(const std::vector<double>& keywords) {
        const std::size_t kPart = hit_part_rows.load() > 0 ? hit_part_rows.load() : 16384;
        const std::size_t count = candidates_.size();
        const std::size_t parts = (count + kPart - 1) / kPart;
        if (parts < 4) {
            for (std::size_t i = 0; i < count; ++i) TRY(consider(static_cast<std::uint32_t>(i), keywords[i]));
            return {};
        }
        const auto takes = std::make_unique_for_overwrite<Take[]>(count);  // each written by its part
        auto look = [&](std::size_t part) {
            for (std::size_t i = part * kPart; i < std::min(count, (part + 1) * kPart); ++i) {
                takes[i] = take(static_cast<std::uint32_t>(i), keywords[i]);
            }
        };
        if (!ScanCrew::get().run(parts, look, [] {})) {
            ParallelWork looking(parts, look);
            looking.finish();
        }
        for (std::size_t i = 0; i < count; ++i) {
            std::uint64_t eight = 1;  // most candidates are no hit: eight of them at once
            if (i + 8 <= count) std::memcpy(&eight, &takes[i], sizeof eight);
            if (eight == 0) {
                i += 7;
                continue;
            }
            const auto slot = static_cast<std::uint32_t>(i);
            if (takes[i] == Take::yes) hits_.push_back(hit_of(slot, keywords[i]));
            if (takes[i] == Take::resolve_first) TRY(consider(slot, keywords[i]));
        }
        return {};
    }
    std::size_t total() const { return hits_.size(); }

    // The hits from `offset` to `end`, in order. Only hits that may rank among
    // the first `end` are ordered: the end-th best lower bound of a score cuts
    // off every hit whose upper bound lies below it.
    Result<std::vector<Hit>> first(std::size_t end) {
        double cut = -INFINITY;
        if (std::none_of(hits_.begin(), hits_.end(), [](const Hit& h) { return std::isnan(h.score); })) {
            std::vector<double> lower(hits_.size());
            for (std::size_t i = 0; i < hits_.size(); ++i) lower[i] = hits_[i].score - (hits_[i].close ? slack_ : 0);
            std::nth_element(lower.begin(), lower.begin() + static_cast<std::ptrdiff_t>(end - 1), lower.end(),
                             std::greater<>());
            cut = lower[end - 1];
        }
        std::vector<std::uint32_t> open;
        for (const auto& h : hits_) {
            if (h.close && h.score + slack_ >= cut) open.push_back(h.slot);
        }
        if (!open.empty()) TRY(sim_->prefetch(open));
        std::vector<Hit> running;
        for (auto& h : hits_) {
            if (h.score + (h.close ? slack_ : 0) < cut) continue;
            if (h.close) {
                TRY(sim_->resolve(h.slot));
                score(h);
            }
            running.push_back(h);
        }
        auto before = [&](const Hit& a, const Hit& b) {
            if (auto o = std::strong_order(a.score, b.score); o != 0) return o > 0;
            const auto& ca = candidates_[a.slot];
            const auto& cb = candidates_[b.slot];
            if (ca.updated_at != cb.updated_at) return ca.updated_at > cb.updated_at;
            return ca.id < cb.id;
        };
        std::partial_sort(running.begin(), running.begin() + static_cast<std::ptrdiff_t>(end), running.end(), before);
        running.resize(end);
        return running;
    }

private:
    void score(Hit& h) const {
        const bool has_sim = sim_ && sim_->has(h.slot);
        h.score = std::min(h.keyword * 0.5, 1.0) * 0.25 + (has_sim ? sim_->value(h.slot) * 0.75 : 0);
        h.close = has_sim && !sim_->exact(h.slot);
    }

    // Whether a candidate is a hit, from what the scan left: a float value
    // within the slack of the similarity floor needs its exact value first.
    enum class Take : std::uint8_t { no, yes, resolve_first };
    Take take(std::uint32_t slot, double keyword) const {
        if (!sim_) return !p_.query.empty() && !(keyword > 0) ? Take::no : Take::yes;
        if (keyword > 0) return Take::yes;
        if (!sim_->has(slot)) return Take::no;
        if (sim_->exact(slot)) return sim_->value(slot) > 0.25 ? Take::yes : Take::no;
        const double sim = sim_->value(slot);
        if (sim <= 0.25 - slack_) return Take::no;
        return sim <= 0.25 + slack_ ? Take::resolve_first : Take::yes;
    }
    Hit hit_of(std::uint32_t slot, double keyword) const {
        if (!sim_) return {slot, keyword, p_.query.empty() ? 0 : keyword, false};
        Hit h{slot, keyword, 0, false};
        score(h);
        return h;
    }

    Status consider(std::uint32_t slot, double keyword) {
        switch (take(slot, keyword)) {
            case Take::no:
                return {};
            case Take::resolve_first:
                TRY(sim_->resolve(slot));
                if (!sim_->has(slot) || !(sim_->value(slot) > 0.25)) return {};
                break;
            case Take::yes:
                break;
        }
        hits_.push_back(hit_of(slot, keyword));
        return {};
    }

    const Plan& p_;
    const Candidates& candidates_;
    std::optional<Similarities>& sim_;
    double slack_;
    std::vector<Hit> hits_;
};

json::Object result_of(json::Array page, std::size_t total, std::uint64_t offset, std::uint64_t limit, bool semantic,
                       const std::string& query, const std::vector<std::string>& skipped = {}) {
    json::Object out;
    // Rows another writer left unreadable, passed over by the search.
    json::Array warnings;
    for (const auto& text : skipped) warnings.emplace_back(text);
    out["warnings"] = std::move(warnings);
    out["materials"] = std::move(page);
    out["total"] = static_cast<std::int64_t>(total);
    out["offset"] = offset;
    out["limit"] = limit;
    out["has_more"] = offset + limit < total;
    out["mode"] = semantic ? "semantic" : "keyword";
    out["message"] = !semantic && !query.empty() ? "当前使用关键词搜索" : "";
    return out;
}

SnapshotCache<FirstRows>& first_rows_cache() {
    static SnapshotCache<FirstRows> cache;
    return cache;
}

// An empty query: every candidate is a hit of score 0, newest first, and
// only the page's records are read. The order is kept for the same file
// state, filters and page end.
Result<json::Value> first_page(sqlite::Database& db, const Plan& p, std::uint64_t offset, std::uint64_t limit,
                              SearchStatements& statements) {
    const auto end = static_cast<std::size_t>(offset + limit);
    const auto tag = snapshot_tag(db);
    const std::string key = tag ? *tag + "\x1f" + p.filters + "\x1f" + std::to_string(end) : std::string();
    auto kept = tag ? first_rows_cache().find(key) : nullptr;
    if (!kept) {
        // The candidate list of this state, where a search kept it in
        // memory, holds every row the order needs; the whole library is read
        // through its indexes, as far as the page.
        std::shared_ptr<const Candidates> list;
        if (tag) list = candidate_cache().find(*tag + "\x1f" + p.filters);
        std::optional<FirstRows> rows;
        if (!list && p.library_id.empty() && p.media_type.empty()) rows = TRY(read_first_rows_by_index(db, end));
        if (!rows) rows = list ? first_rows_of(*list, end) : TRY(read_first_rows(db, p.library_id, p.media_type, end));
        kept = std::make_shared<const FirstRows>(std::move(*rows));
        if (tag) first_rows_cache().put(key, kept);
    }
    const FirstRows& rows = *kept;
    json::Array page;
    PageReader reader(db, statements.page, tag);
    for (std::size_t i = static_cast<std::size_t>(offset); i < rows.ids.size(); ++i) {
        json::Object record = TRY(reader.read(rows.ids[i]));
        record["score"] = 0.0;
        page.emplace_back(std::move(record));
    }
    return json::Value(result_of(std::move(page), rows.total, offset, limit, false, p.query));
}

}  // namespace

void clear_sucai_vector_cache() {
    clear_exact_vectors();
    vector_set_cache().clear();
    candidate_cache().clear();
    first_rows_cache().clear();
    clear_page_records();
}

std::size_t detail::sucai_cached_vector_rows() { return vector_set_cache().rows() + exact_vector_count(); }

void detail::set_sucai_vector_part_rows(std::int64_t rows) { set_vector_part_rows(rows); }

void detail::set_sucai_hit_part_rows(std::size_t rows) { hit_part_rows = rows; }

void finish_sucai_file_writes() { wait_for_vector_files(); }

void detail::wait_for_sucai_vector_files() { wait_for_vector_files(); }

void detail::remove_sucai_vector_files() {
    wait_for_vector_files();
    std::error_code ec;
    std::filesystem::remove_all(vector_file_dir(), ec);
    std::filesystem::remove_all(candidate_file_path().parent_path(), ec);
}

Result<json::Value> search_sucai_library(sqlite::Database& db, const SearchRequest& r) {
    SearchStatements statements;
    return search_sucai_library(db, r, statements);
}

Result<json::Value> search_sucai_library(sqlite::Database& db, const SearchRequest& r, SearchStatements& statements) {
    const Plan p = TRY(plan_search(r));

    // One read transaction: both reads, the page and the file's tag see one state.
    auto tx = ReadTransaction::begin(db, statements);
    if (!tx) return fail("搜索素材失败：" + tx.error());
    const std::uint64_t offset = std::min<std::uint64_t>(r.offset, 1'000'000);
    const std::uint64_t limit = std::clamp<std::uint64_t>(r.limit, 1, 120);
    if (p.query.empty()) {
        auto listed = first_page(db, p, offset, limit, statements);
        (void)tx->commit();
        return listed;
    }
    const auto tag = snapshot_tag(db);
    Inputs in = TRY(read_inputs(db, r, p, tag));
    const Candidates& candidates = *in.candidates;

    // The keyword scores are worked out while the vectors stream past.
    std::vector<double> keywords(candidates.size());
    auto score_keywords = [&] {
        const KeywordScorer scorer(p.terms, p.query);
        for (std::size_t i = 0; i < candidates.size(); ++i) keywords[i] = scorer.score(candidates[i].haystack);
    };
    std::optional<Similarities> similarities;
    if (p.semantic_pass) {
        similarities.emplace(db, *in.vectors, *r.query_embedding);
        TRY(similarities->compute(score_keywords));
        if (!similarities->any()) similarities.reset();
    } else {
        score_keywords();
    }
    Ranking ranking(p, candidates, similarities);
    TRY(ranking.collect(keywords));

    json::Array page;
    if (offset < ranking.total()) {
        const auto end = static_cast<std::size_t>(std::min<std::uint64_t>(offset + limit, ranking.total()));
        const auto ranked = TRY(ranking.first(end));
        PageReader reader(db, statements.page, tag);
        for (std::size_t i = offset; i < end; ++i) {
            json::Object record = TRY(reader.read(candidates[ranked[i].slot].id));
            record["score"] = ranked[i].score;
            page.emplace_back(std::move(record));
        }
    }
    const bool semantic = similarities.has_value();
    similarities.reset();
    const std::vector<std::string> skipped = in.vectors ? in.vectors->skipped : std::vector<std::string>{};
    (void)tx->commit();
    if (in.fresh) {
        vector_set_cache().put(p.family, p.set_key, tag, in.fresh);
        // The file keeps the set of every library and type, so that any
        // search after the next start can take its rows.
        if (tag && in.fresh->decoded_any && p.library_id.empty() && p.media_type.empty()) {
            store_vector_file(p.family, *tag, in.fresh);
        }
    }
    return json::Value(result_of(std::move(page), ranking.total(), offset, limit, semantic, p.query, skipped));
}

}  // namespace tarvo::sucai
