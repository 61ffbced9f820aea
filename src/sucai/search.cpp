#include "sucai/search.h"

#include <algorithm>
#include <atomic>
#include <compare>
#include <clocale>
#include <cfloat>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <optional>
#include <locale.h>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <wctype.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/paths.h"
#include "app/text.h"
#include "app/thread_pool.h"
#include "app/unique_fd.h"
#include "sucai/columns.h"
#include "sucai/embeddings.h"
#include "sucai/storage.h"
#include "sucai/vector_text.h"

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

struct Candidate {
    json::Object record;
    std::string haystack;  // lower-cased
    std::string id;
    std::int64_t updated_at = 0;
};
using Candidates = std::vector<Candidate>;

// A decoded vector kept between searches, so a warm search reads no vector
// text. Saves through this process forget the rows they rewrite. Searches
// scan a float copy (half the memory to stream) and take the exact value
// from the stored text wherever the float copy could change an answer; the
// few vectors a float cannot hold closely stay as they are.
struct CachedVector {
    std::int64_t dimension = 0;
    bool usable = false;         // parsed, as long as its dimension says, every element finite
    double norm_sq = 0;          // summed in index order, as the cosine does
    std::vector<float> approx;   // each element within 2^-24 of its value
    std::vector<double> exact;   // instead of approx where a float cannot be that close
};

std::shared_ptr<const CachedVector> decoded_vector(std::int64_t dimension, std::optional<std::vector<double>> values) {
    auto out = std::make_shared<CachedVector>();
    out->dimension = dimension;
    if (!values) return out;
    bool finite = true, float_close = true;
    for (double v : *values) {
        finite = finite && std::isfinite(v);
        out->norm_sq += v * v;
        const float f = static_cast<float>(v);
        float_close = float_close && std::isfinite(f) && (v == 0 || std::fabs(f) >= FLT_MIN);
    }
    out->usable = finite && std::ssize(*values) == dimension;
    if (!out->usable) return out;
    if (float_close) {
        out->approx.assign(values->begin(), values->end());
    } else {
        out->exact = std::move(*values);
    }
    return out;
}

// Decoded vectors by row, each kept with the stamp its row had when it was
// read: the database raises a row's stamp on every write of it, by this
// client or any other writer, so a vector rewritten behind our back is a miss
// and is read again, and only that one.
class VectorCache {
public:
    using Entry = std::shared_ptr<const CachedVector>;
    Entry find(const std::string& key, std::int64_t stamp) {
        std::lock_guard lock(mutex_);
        auto it = map_.find(key);
        return it == map_.end() || it->second.stamp != stamp ? nullptr : it->second.value;
    }
    void put(const std::string& key, std::int64_t stamp, Entry entry) {
        std::lock_guard lock(mutex_);
        const std::size_t size = entry->approx.size() * sizeof(float) + entry->exact.size() * sizeof(double);
        if (bytes_ + size > kMaxBytes) {
            map_.clear();
            bytes_ = 0;
        }
        bytes_ += size;
        map_[key] = {stamp, std::move(entry)};
    }
    // The exact values of the few vectors whose float copy left an answer
    // open, as a search asks for them again and again.
    std::shared_ptr<const std::vector<double>> find_exact(const std::string& key, std::int64_t stamp) {
        std::lock_guard lock(mutex_);
        auto it = exact_.find(key);
        return it == exact_.end() || it->second.stamp != stamp ? nullptr : it->second.value;
    }
    void put_exact(const std::string& key, std::int64_t stamp, std::shared_ptr<const std::vector<double>> values) {
        std::lock_guard lock(mutex_);
        if (exact_doubles_ + values->size() > kMaxExactDoubles) {
            exact_.clear();
            exact_doubles_ = 0;
        }
        exact_doubles_ += values->size();
        exact_[key] = {stamp, std::move(values)};
    }
    void erase(const std::string& key) {
        std::lock_guard lock(mutex_);
        map_.erase(key);
        exact_.erase(key);
    }
    void clear() {
        std::lock_guard lock(mutex_);
        map_.clear();
        bytes_ = 0;
        exact_.clear();
        exact_doubles_ = 0;
    }

private:
    static constexpr std::size_t kMaxBytes = std::size_t{5} << 28;  // 1.25 GiB
    static constexpr std::size_t kMaxExactDoubles = std::size_t{8} << 20;  // 64 MiB
    template <class T>
    struct Stamped {
        std::int64_t stamp = 0;
        T value;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Stamped<Entry>> map_;
    std::size_t bytes_ = 0;
    std::unordered_map<std::string, Stamped<std::shared_ptr<const std::vector<double>>>> exact_;
    std::size_t exact_doubles_ = 0;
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

// The threads of a search: the decoding of vector texts, most of a cold
// search, beside the scan, and the streaming of a large set. The pool is never
// destroyed, so no worker can outlive it at exit.
std::size_t decode_threads() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8); }

ThreadPool& decode_pool() {
    static ThreadPool* const pool = new ThreadPool(decode_threads(), "sucai-decode");
    return *pool;
}

// work(0) … work(count - 1) on the pool's threads, and on the caller's
// once it waits for them.
class ParallelWork {
public:
    ParallelWork(std::size_t count, std::function<void(std::size_t)> work)
        : shared_(std::make_shared<Shared>(std::move(work), count)) {
        const std::size_t helpers = std::min(count, decode_threads());
        shared_->helpers = helpers;
        for (std::size_t t = 0; t < helpers; ++t) {
            decode_pool().post([shared = shared_] {
                drain(*shared);
                std::lock_guard lock(shared->mutex);
                if (--shared->helpers == 0) shared->done.notify_all();
            });
        }
    }
    ParallelWork(const ParallelWork&) = delete;
    ParallelWork& operator=(const ParallelWork&) = delete;
    // What the calls point into outlives them, also on an early return.
    ~ParallelWork() { join(); }

    // Returns when every call has returned; the first exception is thrown here.
    void finish() {
        join();
        if (shared_->error) std::rethrow_exception(std::exchange(shared_->error, nullptr));
    }

private:
    struct Shared {
        Shared(std::function<void(std::size_t)> w, std::size_t n) : work(std::move(w)), count(n) {}
        std::function<void(std::size_t)> work;
        std::size_t count;
        std::atomic<std::size_t> next{0};
        std::mutex mutex;
        std::condition_variable done;
        std::size_t helpers = 0;
        std::exception_ptr error;
    };

    static void drain(Shared& s) {
        try {
            for (std::size_t i; (i = s.next.fetch_add(1)) < s.count;) s.work(i);
        } catch (...) {
            s.next = s.count;
            std::lock_guard lock(s.mutex);
            if (!s.error) s.error = std::current_exception();
        }
    }

    void join() {
        drain(*shared_);
        std::unique_lock lock(shared_->mutex);
        shared_->done.wait(lock, [&] { return shared_->helpers == 0; });
    }

    std::shared_ptr<Shared> shared_;
};

void run_parallel(std::size_t count, std::function<void(std::size_t)> work) {
    ParallelWork(count, std::move(work)).finish();
}

Result<std::string> text_at(const sqlite::Statement& stmt, int column, std::string_view name) {
    if (stmt.column_type(column) != SQLITE_TEXT) return fail("列 " + std::string(name) + " 不是文本");
    return stmt.column_text(column);
}

constexpr std::uint32_t kNoSlot = UINT32_MAX;
constexpr std::size_t kBlock = 8;

// The float copies of one dimension's vectors, eight rows to a block and
// element-major inside it (block b, element k, row r at (b * dim + k) * 8 + r),
// so eight sums run side by side, each in index order.
struct VectorGroup {
    std::int64_t dimension = 0;
    std::size_t rows = 0;
    std::unique_ptr<float[]> blocks;  // filled on the pool, so not zeroed first
    std::vector<double> norm_sq;
    std::vector<std::uint32_t> slot;  // index into the candidates, or kNoSlot
    std::vector<std::string> row_id;
    std::vector<std::string> cache_key;
    std::vector<std::int64_t> stamp;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> by_slot;  // (slot, row), sorted
};

struct ExactVector {
    std::uint32_t slot = kNoSlot;
    std::shared_ptr<const CachedVector> vector;
};

// The usable vectors of a provider and model under the filters, each tied
// to its material's place in one candidate list.
struct VectorSet {
    std::shared_ptr<const Candidates> candidates;
    std::vector<VectorGroup> groups;
    std::vector<ExactVector> exact;  // sorted by slot
};

constexpr std::size_t kDecodeBatchBytes = std::size_t{32} << 20;
std::atomic<std::size_t> decode_batch_bytes{kDecodeBatchBytes};

struct FreshVector {
    std::string material_id;
    std::string row_id;
    std::string cache_key;
    std::int64_t stamp = 0;
    std::shared_ptr<const CachedVector> vector;
};

// Rows whose text still matches their material and whose vector text parsed
// into a usable vector, in scan order.
Result<std::vector<FreshVector>> read_fresh_vectors(sqlite::Database& db, const SearchRequest& r,
                                                    const std::string& library_id, const std::string& media_type) {
    // The dimension and the vector lie behind the long vector text in each
    // row: the scan reads neither, the cache (or one look-up) gives both.
    auto stmt = db.prepare(
        "SELECT e.material_id, e.source_text, m.summary, m.keywords_json, e.id, e.source_hash, s.stamp "
        "FROM material_embeddings e JOIN materials m ON m.id = e.material_id "
        "LEFT JOIN material_embedding_stamps s ON s.embedding_id = e.id "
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
    std::vector<FreshVector> out;
    // Texts not in the cache are read here and decoded on the pool, a
    // bounded batch at a time while the next one is read. A batch's texts lie
    // end to end in one buffer that the batch after next reuses, so a cold
    // search holds two batches of text at most and does not ask the system
    // for fresh memory for each.
    struct Pending {
        std::size_t index;  // into out
        std::int64_t dimension;
        std::size_t begin, size;  // in the batch's text
        std::shared_ptr<const CachedVector> vector;
    };
    struct Batch {
        std::string text;
        std::vector<Pending> rows;
    };
    Batch pending, decoding;
    const std::size_t batch_bytes = decode_batch_bytes.load();
    std::optional<ParallelWork> decoder;  // over decoding; ends before it
    auto finish_decoding = [&] {
        if (!decoder) return;
        decoder->finish();
        decoder.reset();
        for (auto& p : decoding.rows) {
            vector_cache().put(out[p.index].cache_key, out[p.index].stamp, p.vector);
            out[p.index].vector = std::move(p.vector);
        }
        decoding.rows.clear();
        decoding.text.clear();
    };
    auto decode_pending = [&] {
        finish_decoding();
        std::swap(decoding, pending);
        decoder.emplace(decoding.rows.size(), [&decoding](std::size_t i) {
            auto& p = decoding.rows[i];
            p.vector = decoded_vector(p.dimension,
                                      parse_vector_text(std::string_view(decoding.text).substr(p.begin, p.size)));
        });
    };
    while (TRY(stmt->step()) == sqlite::Step::row) {
        std::string material_id = TRY(text_at(*stmt, 0, "material_id"));
        const std::string source_text = TRY(text_at(*stmt, 1, "source_text"));
        const std::string summary = TRY(text_at(*stmt, 2, "summary"));
        const std::string keywords = TRY(text_at(*stmt, 3, "keywords_json"));
        if (material_source_text(summary, keywords) != source_text) continue;
        std::string row_id = stmt->column_text(4);
        std::string key =
            vector_key(row_id, material_id, stmt->column_text(5), *r.embedding_provider, *r.embedding_model);
        // A row written before stamps existed has none until its next write.
        const std::int64_t stamp = stmt->column_type(6) == SQLITE_INTEGER ? stmt->column_int64(6) : 0;
        auto entry = vector_cache().find(key, stamp);
        if (entry && !entry->usable) continue;
        if (!entry) {
            TRY(vector_stmt->reset());
            TRY(vector_stmt->bind(1, row_id));
            if (TRY(vector_stmt->step()) != sqlite::Step::row) continue;
            const auto dimension = vector_stmt->column_int64(0);
            const std::string text = TRY(text_at(*vector_stmt, 1, "embedding_json"));
            if (pending.text.capacity() < batch_bytes) pending.text.reserve(batch_bytes + text.size());
            pending.rows.push_back({out.size(), dimension, pending.text.size(), text.size(), nullptr});
            pending.text += text;
        }
        out.push_back({std::move(material_id), std::move(row_id), std::move(key), stamp, std::move(entry)});
        if (pending.text.size() >= batch_bytes) decode_pending();
    }
    decode_pending();
    finish_decoding();
    std::erase_if(out, [](const FreshVector& row) { return !row.vector->usable; });
    return out;
}

Result<VectorSet> read_vector_set(sqlite::Database& db, const SearchRequest& r, const std::string& library_id,
                                  const std::string& media_type, std::shared_ptr<const Candidates> candidates) {
    const auto fresh = TRY(read_fresh_vectors(db, r, library_id, media_type));
    std::unordered_map<std::string_view, std::uint32_t> slots;
    slots.reserve(candidates->size());
    for (std::size_t i = 0; i < candidates->size(); ++i) slots.emplace((*candidates)[i].id, static_cast<std::uint32_t>(i));
    auto slot_of = [&](const std::string& material_id) {
        auto it = slots.find(material_id);
        return it == slots.end() ? kNoSlot : it->second;
    };
    VectorSet set;
    set.candidates = std::move(candidates);
    std::unordered_map<std::int64_t, std::size_t> group_of;
    for (const auto& row : fresh) {
        if (row.vector->approx.empty() && !row.vector->exact.empty()) continue;
        auto [it, added] = group_of.try_emplace(row.vector->dimension, set.groups.size());
        if (added) set.groups.push_back(VectorGroup{.dimension = row.vector->dimension});
        ++set.groups[it->second].rows;
    }
    for (auto& g : set.groups) {
        const auto dim = static_cast<std::size_t>(g.dimension);
        g.blocks = std::make_unique_for_overwrite<float[]>((g.rows + kBlock - 1) / kBlock * kBlock * dim);
        g.norm_sq.reserve(g.rows);
        g.slot.reserve(g.rows);
        g.row_id.reserve(g.rows);
        g.cache_key.reserve(g.rows);
        g.stamp.reserve(g.rows);
    }
    std::vector<std::vector<const CachedVector*>> group_rows(set.groups.size());
    for (const auto& row : fresh) {
        const std::uint32_t slot = slot_of(row.material_id);
        if (row.vector->approx.empty() && !row.vector->exact.empty()) {
            set.exact.push_back({slot, row.vector});
            continue;
        }
        const std::size_t group = group_of.at(row.vector->dimension);
        auto& g = set.groups[group];
        const std::size_t i = g.norm_sq.size();
        group_rows[group].push_back(row.vector.get());
        g.norm_sq.push_back(row.vector->norm_sq);
        g.slot.push_back(slot);
        g.row_id.push_back(row.row_id);
        g.cache_key.push_back(row.cache_key);
        g.stamp.push_back(row.stamp);
        if (slot != kNoSlot) g.by_slot.emplace_back(slot, static_cast<std::uint32_t>(i));
    }
    // The float copies go into their blocks on the pool, a run of whole
    // blocks to a call.
    constexpr std::size_t kRowsPerCall = kBlock * 64;
    std::vector<std::pair<std::size_t, std::size_t>> calls;  // (group, first row)
    for (std::size_t group = 0; group < set.groups.size(); ++group) {
        for (std::size_t i = 0; i < group_rows[group].size(); i += kRowsPerCall) calls.emplace_back(group, i);
    }
    run_parallel(calls.size(), [&](std::size_t c) {
        const auto [group, first] = calls[c];
        auto& g = set.groups[group];
        const auto& rows = group_rows[group];
        const std::size_t dim = static_cast<std::size_t>(g.dimension);
        // The last block's rows past the end are zeros.
        const std::size_t end = std::min((rows.size() + kBlock - 1) / kBlock * kBlock, first + kRowsPerCall);
        for (std::size_t i = first; i < end; ++i) {
            float* block = g.blocks.get() + i / kBlock * kBlock * dim + i % kBlock;
            if (i < rows.size()) {
                for (std::size_t k = 0; k < dim; ++k) block[k * kBlock] = rows[i]->approx[k];
            } else {
                for (std::size_t k = 0; k < dim; ++k) block[k * kBlock] = 0.0f;
            }
        }
    });
    for (auto& g : set.groups) std::sort(g.by_slot.begin(), g.by_slot.end());
    std::stable_sort(set.exact.begin(), set.exact.end(),
                     [](const ExactVector& a, const ExactVector& b) { return a.slot < b.slot; });
    return set;
}

typedef double Double2 __attribute__((vector_size(16)));

// The dot products of the query with one block's eight rows.
void block_dots(const double* q, const float* block, std::size_t dim, double* out) {
    Double2 a0{}, a1{}, a2{}, a3{};
    for (std::size_t k = 0; k < dim; ++k) {
        const Double2 qk{q[k], q[k]};
        const float* b = block + k * kBlock;
        a0 += qk * Double2{b[0], b[1]};
        a1 += qk * Double2{b[2], b[3]};
        a2 += qk * Double2{b[4], b[5]};
        a3 += qk * Double2{b[6], b[7]};
    }
    for (int r = 0; r < 2; ++r) {
        out[r] = a0[r];
        out[2 + r] = a1[r];
        out[4 + r] = a2[r];
        out[6 + r] = a3[r];
    }
}

// `meanwhile` runs on this thread while the others stream the vectors.
std::vector<double> group_dots(const std::vector<double>& q, const VectorGroup& g, const std::function<void()>& meanwhile) {
    const std::size_t dim = q.size(), blocks = (g.rows + kBlock - 1) / kBlock;
    std::vector<double> dots(blocks * kBlock);
    auto range = [&](std::size_t begin, std::size_t end) {
        for (std::size_t b = begin; b < end; ++b) block_dots(q.data(), g.blocks.get() + b * kBlock * dim, dim, &dots[b * kBlock]);
    };
    // Large sets are split over a few threads; small ones stay on this one.
    const std::size_t work = g.rows * dim;
    const std::size_t threads =
        work < (std::size_t{1} << 22) ? 1 : std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
    if (threads == 1) {
        range(0, blocks);
        meanwhile();
    } else {
        const std::size_t step = (blocks + threads - 1) / threads;
        ParallelWork scan(threads, [&](std::size_t t) {
            const std::size_t begin = std::min(blocks, t * step);
            range(begin, std::min(blocks, begin + step));
        });
        meanwhile();
        scan.finish();
    }
    return dots;
}

// A float element lies within 2^-24 of its value, so a cosine from the float
// copy lies within about 6e-8 of the exact one; answers are only taken from
// it where this margin cannot change them.
constexpr double kSlack = 1e-6;

// The similarity of each candidate: the best of its material's vectors,
// exact or within kSlack.
class Similarities {
public:
    Similarities(sqlite::Database& db, const VectorSet& set, const std::vector<double>& q)
        : db_(db), set_(set), q_(q), sim_(set.candidates->size()), state_(set.candidates->size(), kNone) {}

    // `meanwhile` runs once, beside the scan where there is one.
    Status compute(const std::function<void()>& meanwhile) {
        bool ran = false;
        auto once = [&] {
            if (!ran) meanwhile();
            ran = true;
        };
        auto status = scan(once);
        once();
        return status;
    }

    bool any() const { return any_; }
    bool has(std::uint32_t slot) const { return state_[slot] != kNone; }
    bool exact(std::uint32_t slot) const { return state_[slot] == kExact; }
    double value(std::uint32_t slot) const { return sim_[slot]; }

    // Replaces the value within kSlack by the exact one.
    Status resolve(std::uint32_t slot) {
        if (state_[slot] == kExact || state_[slot] == kNone) return {};
        std::optional<double> best;
        auto take = [&](std::optional<double> sim) {
            if (sim) best = best ? std::max(*best, *sim) : *sim;
        };
        if (group_ != nullptr) {
            auto it = std::lower_bound(group_->by_slot.begin(), group_->by_slot.end(), std::pair{slot, std::uint32_t{0}});
            for (; it != group_->by_slot.end() && it->first == slot; ++it) {
                const auto values = TRY(stored_vector(group_->row_id[it->second], group_->cache_key[it->second],
                                                      group_->stamp[it->second]));
                take(exact_similarity(*values, group_->norm_sq[it->second]));
            }
        }
        auto it = std::lower_bound(set_.exact.begin(), set_.exact.end(), slot,
                                   [](const ExactVector& e, std::uint32_t s) { return e.slot < s; });
        for (; it != set_.exact.end() && it->slot == slot; ++it) {
            if (it->vector->dimension == static_cast<std::int64_t>(q_.size())) {
                take(exact_similarity(it->vector->exact, it->vector->norm_sq));
            }
        }
        if (!best) return fail("读取素材智能索引失败：素材向量已变化");
        sim_[slot] = *best;
        state_[slot] = kExact;
        return {};
    }

private:
    enum State : std::uint8_t { kNone, kApprox, kPending, kExact };

    Status scan(const std::function<void()>& meanwhile) {
        qn_ = 0;
        for (double v : q_) {
            if (!std::isfinite(v)) return {};
            qn_ += v * v;
        }
        const auto dimension = static_cast<std::int64_t>(q_.size());
        for (const auto& g : set_.groups) {
            if (g.dimension != dimension) continue;
            group_ = &g;
            const auto dots = group_dots(q_, g, meanwhile);
            for (std::size_t i = 0; i < g.rows; ++i) {
                const double d = std::sqrt(qn_) * std::sqrt(g.norm_sq[i]);
                if (!(d > 0)) continue;
                any_ = true;
                if (g.slot[i] == kNoSlot) continue;
                // Far from the float range's ends the margin holds.
                const bool close = std::isfinite(dots[i]) && std::isfinite(d) && d > 1e-250;
                merge(g.slot[i], close ? std::clamp(dots[i] / d, -1.0, 1.0) : 0.0, close ? kApprox : kPending);
            }
        }
        for (const auto& e : set_.exact) {
            if (e.vector->dimension != dimension) continue;
            const auto sim = exact_similarity(e.vector->exact, e.vector->norm_sq);
            if (!sim) continue;
            any_ = true;
            if (e.slot != kNoSlot) merge(e.slot, *sim, kExact);
        }
        for (std::size_t s = 0; s < state_.size(); ++s) {
            if (state_[s] == kPending) TRY(resolve(static_cast<std::uint32_t>(s)));
        }
        return {};
    }

    void merge(std::uint32_t slot, double sim, State state) {
        auto& s = state_[slot];
        if (s == kNone) {
            sim_[slot] = sim;
            s = state;
            return;
        }
        if (s == kPending || state == kPending) {
            s = kPending;
            return;
        }
        sim_[slot] = std::max(sim_[slot], sim);
        if (state != kExact) s = kApprox;
    }

    // The value cosine_similarity gives, with the stored norm.
    std::optional<double> exact_similarity(const std::vector<double>& b, double norm_sq) const {
        if (b.size() != q_.size()) return std::nullopt;
        double dot = 0;
        for (std::size_t k = 0; k < b.size(); ++k) dot += q_[k] * b[k];
        const double d = std::sqrt(qn_) * std::sqrt(norm_sq);
        if (!(d > 0)) return std::nullopt;
        return std::clamp(dot / d, -1.0, 1.0);
    }

    Result<std::shared_ptr<const std::vector<double>>> stored_vector(const std::string& row_id,
                                                                     const std::string& cache_key,
                                                                     std::int64_t stamp) {
        if (auto hit = vector_cache().find_exact(cache_key, stamp)) return hit;
        if (!vector_stmt_) {
            auto stmt = db_.prepare("SELECT embedding_json FROM material_embeddings WHERE id = ?1");
            if (!stmt) return fail("读取素材智能索引失败：" + stmt.error());
            vector_stmt_.emplace(std::move(*stmt));
        }
        TRY(vector_stmt_->reset());
        TRY(vector_stmt_->bind(1, row_id));
        if (TRY(vector_stmt_->step()) != sqlite::Step::row) return fail("读取素材智能索引失败：素材向量已变化");
        auto values = parse_vector_text(TRY(text_at(*vector_stmt_, 0, "embedding_json")));
        if (!values) return fail("读取素材智能索引失败：素材向量已变化");
        auto shared = std::make_shared<const std::vector<double>>(std::move(*values));
        vector_cache().put_exact(cache_key, stamp, shared);
        return shared;
    }

    sqlite::Database& db_;
    const VectorSet& set_;
    const std::vector<double>& q_;
    const VectorGroup* group_ = nullptr;
    std::optional<sqlite::Statement> vector_stmt_;
    double qn_ = 0;
    bool any_ = false;
    std::vector<double> sim_;
    std::vector<State> state_;
};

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


SnapshotCache<VectorSet>& vector_set_cache() {
    static SnapshotCache<VectorSet> cache;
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
    std::optional<bool> whole;  // a one-word query is its own term: looked for once
    for (const auto& term : terms) {
        const bool hit = haystack.find(term) != std::string_view::npos;
        found += hit ? 1 : 0;
        if (term == normalized) whole = hit;
    }
    double score = static_cast<double>(found) / static_cast<double>(std::max<std::size_t>(terms.size(), 1));
    if (whole ? *whole : haystack.find(normalized) != std::string_view::npos) score += 1;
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

void detail::set_sucai_decode_batch_bytes(std::size_t bytes) {
    decode_batch_bytes = bytes == 0 ? kDecodeBatchBytes : bytes;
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
        // A row of the wrong shape is no hit; the library status names it, so
        // one such row does not stop every search.
        if (!record) continue;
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
    const auto candidates = TRY(cached_read(candidate_cache(), tag, filters,
                                            [&] { return read_candidates(db, library_id, media_type); }));

    // The keyword scores are worked out while the vectors stream past.
    std::vector<double> keywords(candidates->size());
    auto score_keywords = [&] {
        for (std::size_t i = 0; i < candidates->size(); ++i) {
            keywords[i] = sucai_keyword_score(terms, query, (*candidates)[i].haystack);
        }
    };
    bool scored = false;
    std::shared_ptr<const VectorSet> vectors;  // held for as long as the similarities point into it
    std::optional<Similarities> similarities;
    if (r.query_embedding && r.embedding_provider && r.embedding_model && !query.empty() &&
        !r.embedding_provider->empty() && !r.embedding_model->empty()) {
        const std::string key = *r.embedding_provider + "\x1f" + *r.embedding_model + "\x1f" + filters;
        if (tag) vectors = vector_set_cache().find(*tag + "\x1f" + key);
        // A set is tied to the very candidate list it indexes.
        if (!vectors || vectors->candidates != candidates) {
            vectors = std::make_shared<const VectorSet>(TRY(read_vector_set(db, r, library_id, media_type, candidates)));
            if (tag) vector_set_cache().put(*tag + "\x1f" + key, vectors);
        }
        similarities.emplace(db, *vectors, *r.query_embedding);
        TRY(similarities->compute(score_keywords));
        scored = true;
        if (!similarities->any()) similarities.reset();
    }
    if (!scored) score_keywords();
    const bool semantic = similarities.has_value();

    // A hit's score is exact, or within kSlack where it comes from a float
    // similarity; exact values are fetched only where they decide an answer.
    struct Hit {
        std::uint32_t slot;
        double keyword;
        double score;
        bool close;  // within kSlack
    };
    auto score_of = [&](Hit& h) {
        const bool has_sim = semantic && similarities->has(h.slot);
        h.score = std::min(h.keyword * 0.5, 1.0) * 0.25 + (has_sim ? similarities->value(h.slot) * 0.75 : 0);
        h.close = has_sim && !similarities->exact(h.slot);
    };
    std::vector<Hit> hits;
    for (std::size_t i = 0; i < candidates->size(); ++i) {
        const auto slot = static_cast<std::uint32_t>(i);
        const double keyword = keywords[i];
        if (!semantic) {
            if (!query.empty() && !(keyword > 0)) continue;
            hits.push_back({slot, keyword, query.empty() ? 0 : keyword, false});
            continue;
        }
        if (!(keyword > 0)) {
            if (!similarities->has(slot)) continue;
            if (!similarities->exact(slot)) {
                const double sim = similarities->value(slot);
                if (sim <= 0.25 - kSlack) continue;
                if (sim <= 0.25 + kSlack) TRY(similarities->resolve(slot));
            }
            if (similarities->exact(slot) && !(similarities->value(slot) > 0.25)) continue;
        }
        Hit h{slot, keyword, 0, false};
        score_of(h);
        hits.push_back(h);
    }

    const std::uint64_t offset = std::min<std::uint64_t>(r.offset, 1'000'000);
    const std::uint64_t limit = std::clamp<std::uint64_t>(r.limit, 1, 120);
    auto before = [&](const Hit& a, const Hit& b) {
        if (auto o = std::strong_order(a.score, b.score); o != 0) return o > 0;
        const auto& ca = (*candidates)[a.slot];
        const auto& cb = (*candidates)[b.slot];
        if (ca.updated_at != cb.updated_at) return ca.updated_at > cb.updated_at;
        return ca.id < cb.id;
    };
    json::Array page;
    if (offset < hits.size()) {
        // Only hits that may rank among the first `end` are ordered: the
        // end-th best lower bound of a score cuts off every hit whose upper
        // bound lies below it.
        const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(offset + limit, hits.size()));
        double cut = -INFINITY;
        if (std::none_of(hits.begin(), hits.end(), [](const Hit& h) { return std::isnan(h.score); })) {
            std::vector<double> lower(hits.size());
            for (std::size_t i = 0; i < hits.size(); ++i) lower[i] = hits[i].score - (hits[i].close ? kSlack : 0);
            std::nth_element(lower.begin(), lower.begin() + static_cast<std::ptrdiff_t>(end - 1), lower.end(),
                             std::greater<>());
            cut = lower[end - 1];
        }
        std::vector<Hit> running;
        for (auto& h : hits) {
            if (h.score + (h.close ? kSlack : 0) < cut) continue;
            if (h.close) {
                TRY(similarities->resolve(h.slot));
                score_of(h);
            }
            running.push_back(h);
        }
        std::partial_sort(running.begin(), running.begin() + static_cast<std::ptrdiff_t>(end), running.end(), before);
        for (std::size_t i = offset; i < end; ++i) {
            json::Object record = (*candidates)[running[i].slot].record;
            record["score"] = running[i].score;
            page.emplace_back(std::move(record));
        }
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
