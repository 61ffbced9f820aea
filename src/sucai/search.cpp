#include "sucai/search.h"

#include <algorithm>
#include <atomic>
#include <compare>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <new>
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
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/paths.h"
#include "app/text.h"
#include "app/thread_pool.h"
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

// The threads of a search: filling the float rows and decoding the vector
// texts of rows without a float copy while the reading goes on, the candidate
// read beside the vector read, and the streaming of a large set. The pool is
// never destroyed, so no worker can outlive it at exit.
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


Result<std::string> text_at(const sqlite::Statement& stmt, int column, std::string_view name) {
    if (stmt.column_type(column) != SQLITE_TEXT) return fail("列 " + std::string(name) + " 不是文本");
    return stmt.column_text(column);
}

// What a search keeps of a candidate between searches; the record itself is
// read again for the hits of the page only, so a large library costs little
// memory beside its vectors.
struct Candidate {
    std::string id;
    std::string haystack;  // lower-cased
    std::int64_t updated_at = 0;
};
using Candidates = std::vector<Candidate>;

constexpr std::uint32_t kNoSlot = UINT32_MAX;        // a usable vector whose material is no candidate
constexpr std::uint32_t kUnusable = UINT32_MAX - 1;  // a row that gives no similarity
constexpr std::size_t kLanes = 32;
constexpr std::size_t kChunkRows = 2048;

// A cosine taken from the float copies (unit-length floats, summed in
// kLanes float lanes) lies within this of the exact one: each lane adds
// dimension / kLanes products of two unit vectors, each rounding step within
// 2^-24 of the sum so far, and the copies themselves lie within 2^-24 of the
// vectors' directions. Answers are only taken from a float cosine where this
// margin cannot change them; elsewhere the stored text decides.
double float_slack(std::size_t dimension) {
    const auto lane_terms = static_cast<double>((dimension + kLanes - 1) / kLanes);
    return (lane_terms + 8) * 2 * std::ldexp(1.0, -24);
}

// The float copies of one dimension's vectors, one row of `stride` floats
// (the dimension rounded up to whole lanes, zero padded) after another, in
// chunks of kChunkRows rows. A chunk whose rows did not change is shared with
// the set it came from, so a reload after a write holds only what changed
// twice.
using Chunk = std::shared_ptr<float[]>;

// A chunk's memory, asked for in huge pages where the system has them: a
// cold search fills every page of it at once, and the scans stream it.
Chunk new_chunk(std::size_t floats) {
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    const std::size_t bytes = (floats * sizeof(float) + kHuge - 1) / kHuge * kHuge;
    void* memory = std::aligned_alloc(kHuge, bytes);
    if (memory == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    (void)::madvise(memory, bytes, MADV_HUGEPAGE);
#endif
    return Chunk(static_cast<float*>(memory), [](float* p) { std::free(p); });
}

struct VectorGroup {
    std::int64_t dimension = 0;
    std::size_t stride = 0;
    std::size_t rows = 0;
    std::vector<Chunk> chunks;
    std::vector<std::uint32_t> slot;  // index into the candidates, kNoSlot or kUnusable
    std::vector<std::string> material;  // of each row, until the slots are known
    std::vector<std::string> row_id;
    std::vector<std::uint64_t> content;  // row_content_hash of the row as read
    std::vector<std::pair<std::uint32_t, std::uint32_t>> by_slot;  // (slot, row), sorted
    const float* row(std::size_t i) const { return chunks[i / kChunkRows].get() + (i % kChunkRows) * stride; }
};

// A vector that a float copy cannot carry (its length lies too far out): the
// exact values, for the few there are.
struct TextVector {
    std::uint32_t slot = kNoSlot;
    std::string material;
    std::vector<double> values;
};

// The usable vectors of a provider and model under the filters, each tied
// to its material's place in one candidate list.
struct VectorSet {
    std::shared_ptr<const Candidates> candidates;
    std::vector<VectorGroup> groups;
    std::vector<TextVector> text_vectors;  // sorted by slot
    // Where each embedding row lies: (group, row).
    std::unordered_map<std::string, std::pair<std::uint32_t, std::uint32_t>> by_row;
};

// What a float row was made from: the row's stored vector text and its
// dimension. The copies live in this process only, so any writer of the
// file (the agent's skill included) can change a vector behind them; a row
// is reused only while this still matches what the file holds.
std::uint64_t row_content_hash(std::string_view embedding_json, std::int64_t dimension) {
    std::uint64_t h = std::hash<std::string_view>{}(embedding_json);
    h ^= (static_cast<std::uint64_t>(dimension) + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2));
    h ^= static_cast<std::uint64_t>(embedding_json.size()) * 0xC2B2AE3D27D4EB4FULL;
    return h;
}

// The exact values of the few vectors whose float cosine left an answer
// open, as a search asks for them again and again. An entry is served only
// for the row content it was read from.
class ExactCache {
public:
    std::shared_ptr<const std::vector<double>> find(const std::string& key, std::uint64_t content) {
        std::lock_guard lock(mutex_);
        auto it = map_.find(key);
        return it == map_.end() || it->second.first != content ? nullptr : it->second.second;
    }
    void put(const std::string& key, std::uint64_t content, std::shared_ptr<const std::vector<double>> values) {
        std::lock_guard lock(mutex_);
        if (doubles_ + values->size() > kMaxDoubles) {
            map_.clear();
            doubles_ = 0;
        }
        doubles_ += values->size();
        map_[key] = {content, std::move(values)};
    }
    void clear() {
        std::lock_guard lock(mutex_);
        map_.clear();
        doubles_ = 0;
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return map_.size();
    }

private:
    static constexpr std::size_t kMaxDoubles = std::size_t{2} << 20;  // 16 MiB
    std::mutex mutex_;
    std::unordered_map<std::string, std::pair<std::uint64_t, std::shared_ptr<const std::vector<double>>>> map_;
    std::size_t doubles_ = 0;
};

ExactCache& exact_cache() {
    static ExactCache cache;
    return cache;
}

// The vector sets of the last searches, by file, provider, model and
// filters, each with the tag of the file state it was read in. A set of the
// same file, provider and model lends its unchanged rows to the next read.
class VectorSetCache {
public:
    std::shared_ptr<const VectorSet> find(const std::string& key, const std::string& tag) {
        std::lock_guard lock(mutex_);
        auto it = map_.find(key);
        return it == map_.end() || it->second.tag != tag ? nullptr : it->second.set;
    }
    std::vector<std::shared_ptr<const VectorSet>> related(const std::string& family) {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<const VectorSet>> out;
        for (const auto& [key, entry] : map_) {
            if (entry.family == family) out.push_back(entry.set);
        }
        return out;
    }
    void put(const std::string& family, const std::string& key, std::optional<std::string> tag,
             std::shared_ptr<const VectorSet> set) {
        std::lock_guard lock(mutex_);
        map_.erase(key);
        // Two sets at most: each may hold every vector of the library.
        while (map_.size() >= 2) map_.erase(map_.begin());
        map_[key] = {family, tag.value_or(std::string()), std::move(set)};
    }
    void clear() {
        std::lock_guard lock(mutex_);
        map_.clear();
    }
    std::size_t rows() {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& [key, entry] : map_) {
            for (const auto& g : entry.set->groups) n += g.rows;
            n += entry.set->text_vectors.size();
        }
        return n;
    }

private:
    struct Entry {
        std::string family;
        std::string tag;  // empty: never served as it is
        std::shared_ptr<const VectorSet> set;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> map_;
};

VectorSetCache& vector_set_cache() {
    static VectorSetCache cache;
    return cache;
}

constexpr std::size_t kDecodeBatchBytes = std::size_t{32} << 20;
std::atomic<std::size_t> decode_batch_bytes{kDecodeBatchBytes};

// Appends the rows of one group, sharing a whole chunk with an earlier set
// wherever every row of it comes unchanged from the same place of that set's
// chunk.
class GroupWriter {
public:
    explicit GroupWriter(VectorGroup& g) : g_(g) {}

    // The next row comes from `source` at row `at` of its chunk.
    void take(const Chunk& source, std::size_t at) {
        const std::size_t pos = g_.rows % kChunkRows;
        if (!current_ && pos == at && (pos == 0 ? true : shared_ == source)) {
            if (pos == 0) shared_ = source;
            advance();
            return;
        }
        std::memcpy(own_row(), source.get() + at * g_.stride, g_.stride * sizeof(float));
        advance();
    }
    // The next row's place, written by the caller (now or on the pool before
    // the set is used): dimension floats and zeros up to the stride.
    float* write() {
        float* row = own_row();
        advance();
        return row;
    }
    void finish() {
        if (g_.rows % kChunkRows != 0) close_chunk();
    }

private:
    float* own_row() {
        const std::size_t pos = g_.rows % kChunkRows;
        if (!current_) {
            current_ = new_chunk(kChunkRows * g_.stride);
            // Rows taken from the shared chunk so far come along.
            if (shared_ && pos > 0) std::memcpy(current_.get(), shared_.get(), pos * g_.stride * sizeof(float));
            shared_.reset();
        }
        return current_.get() + pos * g_.stride;
    }
    void advance() {
        ++g_.rows;
        if (g_.rows % kChunkRows == 0) close_chunk();
    }
    void close_chunk() {
        g_.chunks.push_back(current_ ? std::move(current_) : std::move(shared_));
        current_.reset();
        shared_.reset();
    }

    VectorGroup& g_;
    Chunk shared_;   // the earlier chunk this one is, while it is one
    Chunk current_;  // this chunk's own floats, once it has any
};

// Reads the usable vectors of the request's provider and model under the
// filters: a row whose stored text is what an earlier set made its floats
// from is taken from that set, every other row is decoded from its text.
// The set's slots are tied to a candidate list afterwards (assign_slots),
// so the list can be read beside it.
Result<std::shared_ptr<VectorSet>> read_vector_set(sqlite::Database& db, const SearchRequest& r,
                                                   const std::string& library_id, const std::string& media_type,
                                                   const std::vector<std::shared_ptr<const VectorSet>>& earlier) {
    auto stmt = db.prepare(
        "SELECT e.material_id, e.source_text, m.summary, m.keywords_json, e.id, e.dimension, e.embedding_json "
        "FROM material_embeddings e JOIN materials m ON m.id = e.material_id "
        "WHERE e.provider = ?1 AND e.model = ?2 AND e.segment_id IS NULL "
        "AND m.analysis_status = 'completed' AND m.embedding_status = 'completed' "
        "AND (?3 = '' OR m.library_id = ?3) AND (?4 = '' OR m.type = ?4)");
    if (!stmt) return fail("读取素材智能索引失败：" + stmt.error());
    for (auto bound : {stmt->bind(1, *r.embedding_provider), stmt->bind(2, *r.embedding_model),
                       stmt->bind(3, library_id), stmt->bind(4, media_type)}) {
        if (!bound) return fail("读取素材智能索引失败：" + bound.error());
    }

    auto set = std::make_shared<VectorSet>();
    std::unordered_map<std::int64_t, std::size_t> group_of;
    std::vector<std::unique_ptr<GroupWriter>> writers;
    // Groups never move once made: writers and the decoders point into them.
    set->groups.reserve(64);
    auto group_for = [&](std::int64_t dimension) -> std::size_t {
        if (auto it = group_of.find(dimension); it != group_of.end()) return it->second;
        if (set->groups.size() == set->groups.capacity()) return SIZE_MAX;
        auto& g = set->groups.emplace_back();
        g.dimension = dimension;
        g.stride = (static_cast<std::size_t>(dimension) + kLanes - 1) / kLanes * kLanes;
        writers.push_back(std::make_unique<GroupWriter>(g));
        group_of.emplace(dimension, set->groups.size() - 1);
        return set->groups.size() - 1;
    };
    auto add_row = [&](std::size_t group, std::uint32_t slot, const std::string& material, std::string row_id,
                       std::uint64_t content) {
        auto& g = set->groups[group];
        g.slot.push_back(slot);
        g.material.push_back(material);
        g.row_id.push_back(std::move(row_id));
        g.content.push_back(content);
    };

    // Texts are read here and decoded on the pool, a bounded batch at a time
    // while the next one is read. A batch's texts lie end to end in one
    // buffer that the batch after next reuses, so a search holds two batches
    // of text at most.
    struct Pending {
        std::size_t group;  // SIZE_MAX: no place in a group (a dimension beyond the groups)
        std::uint32_t row;
        std::string material;
        std::int64_t dimension;
        float* floats;  // nullptr without a place
        std::size_t stride;
        std::size_t begin, size;  // in the batch's text
        FloatCopyKind kind = FloatCopyKind::unusable;
        std::vector<double> values;  // of a vector only its text can carry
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
            if (p.floats != nullptr && p.kind != FloatCopyKind::floats) set->groups[p.group].slot[p.row] = kUnusable;
            if (p.kind == FloatCopyKind::text_only) {
                set->text_vectors.push_back({kNoSlot, std::move(p.material), std::move(p.values)});
            }
        }
        decoding.rows.clear();
        decoding.text.clear();
    };
    auto decode_pending = [&] {
        finish_decoding();
        std::swap(decoding, pending);
        decoder.emplace(decoding.rows.size(), [&decoding](std::size_t i) {
            auto& p = decoding.rows[i];
            auto values = parse_vector_text(std::string_view(decoding.text).substr(p.begin, p.size));
            const std::string copy = vector_float_copy(values, p.dimension);
            p.kind = float_copy_kind(copy);
            if (p.kind == FloatCopyKind::floats && p.floats != nullptr) {
                read_float_copy(copy, p.floats);
                std::fill(p.floats + p.dimension, p.floats + p.stride, 0.0f);
            }
            if (p.kind == FloatCopyKind::floats && p.floats == nullptr) p.kind = FloatCopyKind::unusable;
            if (p.kind == FloatCopyKind::text_only) p.values = std::move(*values);
        });
    };
    // Where an earlier set holds this row made from this very content.
    auto earlier_row = [&](const std::string& row_id,
                           std::uint64_t content) -> std::optional<std::pair<const VectorGroup*, std::size_t>> {
        for (const auto& e : earlier) {
            auto it = e->by_row.find(row_id);
            if (it == e->by_row.end()) continue;
            const auto& g = e->groups[it->second.first];
            if (g.content[it->second.second] == content) return std::pair{&g, std::size_t{it->second.second}};
        }
        return std::nullopt;
    };

    while (TRY(stmt->step()) == sqlite::Step::row) {
        const std::string material_id = TRY(text_at(*stmt, 0, "material_id"));
        const std::string source_text = TRY(text_at(*stmt, 1, "source_text"));
        const std::string summary = TRY(text_at(*stmt, 2, "summary"));
        const std::string keywords = TRY(text_at(*stmt, 3, "keywords_json"));
        if (material_source_text(summary, keywords) != source_text) continue;
        std::string row_id = stmt->column_text(4);
        const auto dimension = stmt->column_int64(5);
        if (stmt->column_type(6) != SQLITE_TEXT) return fail("列 embedding_json 不是文本");
        // Read in place: most rows only need their content compared.
        const std::string_view bytes = stmt->column_bytes_view(6);
        const std::uint64_t content = row_content_hash(bytes, dimension);
        const std::uint32_t slot = kNoSlot;  // usable; the slot comes with the candidates
        if (auto from = earlier_row(row_id, content)) {
            const auto [g, i] = *from;
            const std::size_t group = group_for(g->dimension);
            if (group != SIZE_MAX) {
                const bool usable = g->slot[i] != kUnusable;
                writers[group]->take(g->chunks[i / kChunkRows], i % kChunkRows);
                add_row(group, usable ? slot : kUnusable, material_id, std::move(row_id), content);
                continue;
            }
        }
        const std::size_t group = dimension > 0 ? group_for(dimension) : SIZE_MAX;
        Pending p{group, 0, material_id, dimension, nullptr, 0, pending.text.size(), bytes.size()};
        if (group != SIZE_MAX) {
            p.stride = set->groups[group].stride;
            p.row = static_cast<std::uint32_t>(set->groups[group].rows);
            p.floats = writers[group]->write();
            add_row(group, slot, material_id, std::move(row_id), content);
        }
        if (pending.text.capacity() < batch_bytes) pending.text.reserve(batch_bytes + bytes.size());
        pending.rows.push_back(std::move(p));
        pending.text += bytes;
        if (pending.text.size() >= batch_bytes) decode_pending();
    }
    decode_pending();
    finish_decoding();
    for (auto& w : writers) w->finish();
    for (std::uint32_t gi = 0; gi < set->groups.size(); ++gi) {
        const auto& g = set->groups[gi];
        for (std::uint32_t i = 0; i < g.rows; ++i) set->by_row[g.row_id[i]] = {gi, i};
    }
    return set;
}

// Ties each usable row of a set read by read_vector_set to its material's
// place in the candidate list.
void assign_slots(VectorSet& set, std::shared_ptr<const Candidates> candidates) {
    std::unordered_map<std::string_view, std::uint32_t> slots;
    slots.reserve(candidates->size());
    for (std::size_t i = 0; i < candidates->size(); ++i) slots.emplace((*candidates)[i].id, static_cast<std::uint32_t>(i));
    auto slot_of = [&](const std::string& material_id) {
        auto it = slots.find(material_id);
        return it == slots.end() ? kNoSlot : it->second;
    };
    for (auto& g : set.groups) {
        for (std::uint32_t i = 0; i < g.rows; ++i) {
            if (g.slot[i] == kUnusable) continue;
            g.slot[i] = slot_of(g.material[i]);
            if (g.slot[i] != kNoSlot) g.by_slot.emplace_back(g.slot[i], i);
        }
        std::sort(g.by_slot.begin(), g.by_slot.end());
        std::vector<std::string>().swap(g.material);
    }
    for (auto& t : set.text_vectors) t.slot = slot_of(t.material);
    std::stable_sort(set.text_vectors.begin(), set.text_vectors.end(),
                     [](const TextVector& a, const TextVector& b) { return a.slot < b.slot; });
    set.candidates = std::move(candidates);
}

// The dot product of two rows of `stride` floats (a multiple of kLanes), in
// kLanes float lanes added up at the end; the lanes let the compiler use its
// widest vectors, chosen when the program starts where it can.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
double unit_dot(const float* q, const float* v, std::size_t stride) {
    float lanes[kLanes] = {};
    for (std::size_t k = 0; k < stride; k += kLanes) {
        for (std::size_t j = 0; j < kLanes; ++j) lanes[j] += q[k + j] * v[k + j];
    }
    double sum = 0;
    for (float lane : lanes) sum += lane;
    return sum;
}

// `meanwhile` runs on this thread while the others stream the vectors.
std::vector<double> group_dots(const std::vector<float>& q, const VectorGroup& g,
                               const std::function<void()>& meanwhile) {
    std::vector<double> dots(g.rows);
    auto chunk = [&](std::size_t c) {
        const std::size_t end = std::min(g.rows, (c + 1) * kChunkRows);
        for (std::size_t i = c * kChunkRows; i < end; ++i) dots[i] = unit_dot(q.data(), g.row(i), g.stride);
    };
    // Large sets are split over the pool's threads; small ones stay on this one.
    if (g.rows * g.stride < (std::size_t{1} << 22) || g.chunks.size() < 2) {
        for (std::size_t c = 0; c < g.chunks.size(); ++c) chunk(c);
        meanwhile();
    } else {
        ParallelWork scan(g.chunks.size(), chunk);
        meanwhile();
        scan.finish();
    }
    return dots;
}

// The similarity of each candidate: the best of its material's vectors,
// exact or within the float slack.
class Similarities {
public:
    Similarities(sqlite::Database& db, const VectorSet& set, const std::vector<double>& q)
        : db_(db), set_(set), q_(q), slack_(float_slack(q.size())), sim_(set.candidates->size()),
          state_(set.candidates->size(), kNone) {}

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
    double slack() const { return slack_; }
    bool has(std::uint32_t slot) const { return state_[slot] != kNone; }
    bool exact(std::uint32_t slot) const { return state_[slot] == kExact; }
    double value(std::uint32_t slot) const { return sim_[slot]; }

    // Replaces the value within the slack by the exact one.
    Status resolve(std::uint32_t slot) {
        if (state_[slot] == kExact || state_[slot] == kNone) return {};
        std::optional<double> best;
        auto take = [&](std::optional<double> sim) {
            if (sim) best = best ? std::max(*best, *sim) : *sim;
        };
        for (const auto& g : set_.groups) {
            if (g.dimension != static_cast<std::int64_t>(q_.size())) continue;
            auto it = std::lower_bound(g.by_slot.begin(), g.by_slot.end(), std::pair{slot, std::uint32_t{0}});
            for (; it != g.by_slot.end() && it->first == slot; ++it) {
                const auto values = TRY(stored_vector(g.row_id[it->second], g.content[it->second]));
                take(cosine_similarity(q_, *values));
            }
        }
        auto it = std::lower_bound(set_.text_vectors.begin(), set_.text_vectors.end(), slot,
                                   [](const TextVector& e, std::uint32_t s) { return e.slot < s; });
        for (; it != set_.text_vectors.end() && it->slot == slot; ++it) take(cosine_similarity(q_, it->values));
        if (!best) {
            state_[slot] = kNone;
            return {};
        }
        sim_[slot] = *best;
        state_[slot] = kExact;
        return {};
    }

private:
    enum State : std::uint8_t { kNone, kApprox, kPending, kExact };

    Status scan(const std::function<void()>& meanwhile) {
        double qn = 0;
        for (double v : q_) {
            if (!std::isfinite(v)) return {};
            qn += v * v;
        }
        if (!(qn > 0)) return {};
        // Far from the ends of the double range, the float copies give the
        // cosine within the slack; beyond them only the texts do.
        const bool floats = qn >= kFloatCopyMinNormSq && qn <= kFloatCopyMaxNormSq;
        const auto dimension = static_cast<std::int64_t>(q_.size());
        for (const auto& g : set_.groups) {
            if (g.dimension != dimension) continue;
            std::vector<double> dots;
            if (floats) {
                std::vector<float> qf(g.stride, 0.0f);
                const double norm = std::sqrt(qn);
                for (std::size_t k = 0; k < q_.size(); ++k) qf[k] = static_cast<float>(q_[k] / norm);
                dots = group_dots(qf, g, meanwhile);
            }
            for (std::size_t i = 0; i < g.rows; ++i) {
                if (g.slot[i] == kUnusable) continue;
                any_ = true;
                if (g.slot[i] == kNoSlot) continue;
                merge(g.slot[i], floats ? std::clamp(dots[i], -1.0, 1.0) : 0.0, floats ? kApprox : kPending);
            }
        }
        for (const auto& e : set_.text_vectors) {
            const auto sim = cosine_similarity(q_, e.values);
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

    Result<std::shared_ptr<const std::vector<double>>> stored_vector(const std::string& row_id, std::uint64_t content) {
        const std::string key = sucai_db_file_path().string() + "\x1f" + row_id;
        if (auto hit = exact_cache().find(key, content)) return hit;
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
        exact_cache().put(key, content, shared);
        return shared;
    }

    sqlite::Database& db_;
    const VectorSet& set_;
    const std::vector<double>& q_;
    double slack_;
    std::optional<sqlite::Statement> vector_stmt_;
    bool any_ = false;
    std::vector<double> sim_;
    std::vector<State> state_;
};

// Names the state of the database file while a read transaction of `db`
// holds it: its identity and the change counter that every commit in
// rollback-journal mode raises. Nothing in WAL mode, where the counter does
// not move. The header is read through the connection's own file handle:
// closing a descriptor of our own on the file would drop every POSIX lock
// this process holds on it (the read lock of this search, the write lock of
// an import on another thread), and another writer could then change the
// file under a reader's feet, or two writers write it at once.
std::optional<std::string> snapshot_tag(sqlite::Database& db) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
        file->pMethods == nullptr) {
        return std::nullopt;
    }
    unsigned char header[32];
    sqlite3_int64 size = 0;
    if (file->pMethods->xRead(file, header, sizeof header, 0) != SQLITE_OK ||
        file->pMethods->xFileSize(file, &size) != SQLITE_OK) {
        return std::nullopt;
    }
    if (header[18] != 1 || header[19] != 1) return std::nullopt;
    const auto path = sucai_db_file_path();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    const std::uint32_t counter = (std::uint32_t{header[24]} << 24) | (std::uint32_t{header[25]} << 16) |
                                  (std::uint32_t{header[26]} << 8) | std::uint32_t{header[27]};
    return path.string() + "\x1f" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
           std::to_string(size) + ":" + std::to_string(counter);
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
    exact_cache().clear();
    vector_set_cache().clear();
    candidate_cache().clear();
}

std::size_t detail::sucai_cached_vector_rows() { return vector_set_cache().rows() + exact_cache().size(); }

void detail::set_sucai_decode_batch_bytes(std::size_t bytes) {
    decode_batch_bytes = bytes == 0 ? kDecodeBatchBytes : bytes;
}

namespace {

// Whether read_sucai_search_row can make a record of the row: the same
// column types it accepts, without building the record.
bool search_row_is_readable(const sqlite::Statement& stmt) {
    enum Kind : std::uint8_t { text, text_or_null, number_or_null, integer_or_null, any };
    static constexpr Kind kinds[21] = {
        text, text, text_or_null, text, text, text, text,                         // id … type
        number_or_null, integer_or_null, integer_or_null, text, text, text,       // duration_sec … keywords_json
        number_or_null, text, text, any, text_or_null, text_or_null, text, text,  // quality_score … name
    };
    for (int column = 0; column < 21; ++column) {
        const int type = stmt.column_type(column);
        bool ok = true;
        switch (kinds[column]) {
            case text: ok = type == SQLITE_TEXT; break;
            case text_or_null: ok = type == SQLITE_TEXT || type == SQLITE_NULL; break;
            case number_or_null: ok = type == SQLITE_INTEGER || type == SQLITE_FLOAT || type == SQLITE_NULL; break;
            case integer_or_null: ok = type == SQLITE_INTEGER || type == SQLITE_NULL; break;
            case any: break;
        }
        if (!ok) return false;
    }
    return true;
}

constexpr std::string_view kCandidateSelect =
    "SELECT m.id, m.library_id, m.collection_id, m.path, m.relative_path, m.file_name, m.type, "
    "m.duration_sec, m.width, m.height, m.orientation, m.summary, m.keywords_json, m.quality_score, "
    "m.analysis_status, m.embedding_status, m.updated_at, m.original_path, m.original_file_name, "
    "l.root_path, l.name FROM materials m JOIN libraries l ON l.id = m.library_id "
    "WHERE m.analysis_status = 'completed' ";

Result<Candidates> read_candidates(sqlite::Database& db, const std::string& library_id,
                                   const std::string& media_type) {
    auto stmt = db.prepare(std::string(kCandidateSelect) +
                           "AND (?1 = '' OR m.library_id = ?1) AND (?2 = '' OR m.type = ?2)");
    if (!stmt) return fail("搜索素材失败：" + stmt.error());
    for (auto bound : {stmt->bind(1, library_id), stmt->bind(2, media_type)}) {
        if (!bound) return fail("搜索素材失败：" + bound.error());
    }
    Candidates out;
    while (true) {
        auto step = stmt->step();
        if (!step) return fail("读取搜索结果失败：" + step.error());
        if (*step != sqlite::Step::row) break;
        // A row of the wrong shape is no hit; the library status names it, so
        // one such row does not stop every search. The record itself is read
        // for the page only.
        if (!search_row_is_readable(*stmt)) continue;
        std::string haystack;
        for (int column : {5, 11, 12, 20}) {  // file_name, summary, keywords_json, library name
            if (!haystack.empty() || column != 5) haystack += ' ';
            haystack += stmt->column_bytes_view(column);
        }
        Candidate c;
        c.haystack = lower_text(haystack);
        c.id = std::string(stmt->column_bytes_view(0));
        c.updated_at = stmt->column_type(16) == SQLITE_INTEGER ? stmt->column_int64(16) : 0;
        out.push_back(std::move(c));
    }
    out.shrink_to_fit();
    return out;
}

// The record of one candidate, read in the file state its list was read in.
class PageReader {
public:
    explicit PageReader(sqlite::Database& db) : db_(db) {}
    Result<json::Object> read(const std::string& id) {
        if (!stmt_) {
            auto stmt = db_.prepare(std::string(kCandidateSelect) + "AND m.id = ?1");
            if (!stmt) return fail("搜索素材失败：" + stmt.error());
            stmt_.emplace(std::move(*stmt));
        }
        if (auto r = stmt_->reset(); !r) return fail("读取搜索结果失败：" + r.error());
        if (auto r = stmt_->bind(1, id); !r) return fail("搜索素材失败：" + r.error());
        auto step = stmt_->step();
        if (!step) return fail("读取搜索结果失败：" + step.error());
        if (*step != sqlite::Step::row) return fail("读取搜索结果失败：素材已变化");
        auto record = read_sucai_search_row(*stmt_);
        if (!record) return fail("读取搜索结果失败：" + record.error());
        return record;
    }

private:
    sqlite::Database& db_;
    std::optional<sqlite::Statement> stmt_;
};

// The candidates as read_candidates gives them, on a read-only connection
// of their own, provided it sees the file state `tag` names: while the
// search's own connection holds its read lock no writer can commit, so the
// tag only differs when a writer got in first. Nothing when it cannot read
// at once; the search then reads them itself.
Result<Candidates> read_candidates_beside(const std::string& tag, const std::string& library_id,
                                          const std::string& media_type) {
    auto db = TRY(sqlite::Database::open_existing_read_only(sucai_db_file_path()));
    TRY(db.busy_timeout(0));
    auto tx = TRY(sqlite::Transaction::begin(db, false));
    TRY(db.exec("SELECT COUNT(*) FROM sqlite_master"));
    if (snapshot_tag(db) != tag) return fail("素材库已变化");
    return read_candidates(db, library_id, media_type);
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

    // A cold search reads every vector's float copy: through a mapping of
    // the file, the pages come without a system call and a copy each. Only
    // for this read; the connection reads as before afterwards.
    (void)db.exec("PRAGMA mmap_size = 2147418112");
    struct Unmap {
        sqlite::Database& db;
        ~Unmap() { (void)db.exec("PRAGMA mmap_size = 0"); }
    } unmap{db};
    // One read transaction: both reads, the page and the file's tag see one state.
    auto tx = sqlite::Transaction::begin(db, false);
    if (!tx) return fail("搜索素材失败：" + tx.error());
    if (auto lock = db.exec("SELECT COUNT(*) FROM sqlite_master"); !lock) return fail("搜索素材失败：" + lock.error());
    const auto tag = snapshot_tag(db);
    const std::string filters = library_id + "\x1f" + media_type;
    const bool semantic_pass = r.query_embedding && r.embedding_provider && r.embedding_model && !query.empty() &&
                               !r.embedding_provider->empty() && !r.embedding_model->empty();
    std::shared_ptr<const Candidates> candidates;
    if (tag) candidates = candidate_cache().find(*tag + "\x1f" + filters);
    std::shared_ptr<const VectorSet> vectors;  // held for as long as the similarities point into it
    std::shared_ptr<VectorSet> fresh;          // read by this search, cached once its copies are stored
    std::string family, set_key;
    if (semantic_pass) {
        family = sucai_db_file_path().string() + "\x1f" + *r.embedding_provider + "\x1f" + *r.embedding_model;
        set_key = family + "\x1f" + filters;
        if (tag) vectors = vector_set_cache().find(set_key, *tag);
        // A set is tied to the very candidate list it indexes, read in the
        // same state of the file.
        if (vectors && candidates && vectors->candidates != candidates) vectors.reset();
        if (vectors) candidates = vectors->candidates;
        if (!vectors) {
            // The candidates are read beside the vectors, on a connection of
            // their own that sees the same state of the file.
            // Only the list crosses the threads, never a failed read's Result:
            // a Result holding an error moved into an optional here left the
            // error text's buffer owned twice, and it was freed twice (a heap
            // checker showed it under concurrent searches).
            std::optional<Candidates> beside;
            std::optional<ParallelWork> reading;
            if (!candidates && tag) {
                reading.emplace(1, [&](std::size_t) {
                    if (auto read = read_candidates_beside(*tag, library_id, media_type)) beside.emplace(std::move(*read));
                });
            }
            fresh = TRY(read_vector_set(db, r, library_id, media_type, vector_set_cache().related(family)));
            if (reading) {
                reading->finish();
                if (beside) candidates = std::make_shared<const Candidates>(std::move(*beside));
            }
            if (!candidates) candidates = std::make_shared<const Candidates>(TRY(read_candidates(db, library_id, media_type)));
            assign_slots(*fresh, candidates);
            vectors = fresh;
        }
    }
    if (!candidates) candidates = std::make_shared<const Candidates>(TRY(read_candidates(db, library_id, media_type)));
    if (tag) candidate_cache().put(*tag + "\x1f" + filters, candidates);

    // The keyword scores are worked out while the vectors stream past.
    std::vector<double> keywords(candidates->size());
    auto score_keywords = [&] {
        for (std::size_t i = 0; i < candidates->size(); ++i) {
            keywords[i] = sucai_keyword_score(terms, query, (*candidates)[i].haystack);
        }
    };
    bool scored = false;
    std::optional<Similarities> similarities;
    if (semantic_pass) {
        similarities.emplace(db, *vectors, *r.query_embedding);
        TRY(similarities->compute(score_keywords));
        scored = true;
        if (!similarities->any()) similarities.reset();
    }
    if (!scored) score_keywords();
    const bool semantic = similarities.has_value();
    const double slack = semantic ? similarities->slack() : 0;

    // A hit's score is exact, or within the slack where it comes from a float
    // similarity; exact values are fetched only where they decide an answer.
    struct Hit {
        std::uint32_t slot;
        double keyword;
        double score;
        bool close;  // within the slack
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
                if (sim <= 0.25 - slack) continue;
                if (sim <= 0.25 + slack) TRY(similarities->resolve(slot));
            }
            if (!similarities->has(slot)) continue;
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
            for (std::size_t i = 0; i < hits.size(); ++i) lower[i] = hits[i].score - (hits[i].close ? slack : 0);
            std::nth_element(lower.begin(), lower.begin() + static_cast<std::ptrdiff_t>(end - 1), lower.end(),
                             std::greater<>());
            cut = lower[end - 1];
        }
        std::vector<Hit> running;
        for (auto& h : hits) {
            if (h.score + (h.close ? slack : 0) < cut) continue;
            if (h.close) {
                TRY(similarities->resolve(h.slot));
                score_of(h);
            }
            running.push_back(h);
        }
        std::partial_sort(running.begin(), running.begin() + static_cast<std::ptrdiff_t>(end), running.end(), before);
        PageReader reader(db);
        for (std::size_t i = offset; i < end; ++i) {
            json::Object record = TRY(reader.read((*candidates)[running[i].slot].id));
            record["score"] = running[i].score;
            page.emplace_back(std::move(record));
        }
    }
    similarities.reset();
    (void)tx->commit();
    if (fresh) {
        vector_set_cache().put(family, set_key, tag, fresh);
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
