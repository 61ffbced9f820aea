#include "sucai/vector_set.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <sys/mman.h>

#include "sucai/embeddings.h"
#include "sucai/parallel_work.h"
#include "sucai/vector_text.h"

namespace tarvo::sucai {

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

std::uint64_t row_content_hash(std::string_view embedding_json, std::int64_t dimension) {
    std::uint64_t h = std::hash<std::string_view>{}(embedding_json);
    h ^= (static_cast<std::uint64_t>(dimension) + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2));
    h ^= static_cast<std::uint64_t>(embedding_json.size()) * 0xC2B2AE3D27D4EB4FULL;
    return h;
}

const VectorSet::RowIndex& VectorSet::by_row() const {
    std::call_once(rows_indexed_, [this] {
        std::size_t rows = 0;
        for (const auto& g : groups) rows += g.rows;
        by_row_.reserve(rows);
        for (std::uint32_t gi = 0; gi < groups.size(); ++gi) {
            const auto& g = groups[gi];
            for (std::uint32_t i = 0; i < g.rows; ++i) by_row_[g.row_id[i]] = {gi, i};
        }
    });
    return by_row_;
}

std::shared_ptr<const VectorSet> VectorSetCache::find(const std::string& key, const std::string& tag) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    return it == map_.end() || it->second.tag != tag ? nullptr : it->second.set;
}

std::vector<std::shared_ptr<const VectorSet>> VectorSetCache::related(const std::string& family) {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<const VectorSet>> out;
    for (const auto& [key, entry] : map_) {
        if (entry.family == family) out.push_back(entry.set);
    }
    return out;
}

void VectorSetCache::put(const std::string& family, const std::string& key, std::optional<std::string> tag,
                         std::shared_ptr<const VectorSet> set) {
    std::lock_guard lock(mutex_);
    map_.erase(key);
    // Two sets at most: each may hold every vector of the library.
    while (map_.size() >= 2) map_.erase(map_.begin());
    map_[key] = {family, tag.value_or(std::string()), std::move(set)};
}

void VectorSetCache::clear() {
    std::lock_guard lock(mutex_);
    map_.clear();
}

std::size_t VectorSetCache::rows() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [key, entry] : map_) {
        for (const auto& g : entry.set->groups) n += g.rows;
        n += entry.set->text_vectors.size();
    }
    return n;
}

VectorSetCache& vector_set_cache() {
    static VectorSetCache cache;
    return cache;
}

namespace {

constexpr std::size_t kDecodeBatchBytes = std::size_t{32} << 20;
std::atomic<std::size_t> decode_batch_bytes{kDecodeBatchBytes};
std::atomic<std::size_t> decoded_rows{0};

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

// Texts are read by the reader and decoded on the pool, a bounded batch at a
// time while the next one is read. A batch's texts lie end to end in one
// buffer that the batch after next reuses, so a search holds two batches of
// text at most.
class BatchDecoder {
public:
    struct Pending {
        std::size_t group;  // SIZE_MAX: no place in a group (a dimension beyond the groups)
        std::uint32_t row;
        std::string material;
        std::int64_t dimension;
        float* floats;  // nullptr without a place
        std::size_t stride;
        std::size_t begin = 0, size = 0;  // in the batch's text
        FloatCopyKind kind = FloatCopyKind::unusable;
        std::vector<double> values;  // of a vector only its text can carry
    };

    explicit BatchDecoder(VectorSet& set) : set_(set), batch_bytes_(decode_batch_bytes.load()) {}
    BatchDecoder(const BatchDecoder&) = delete;
    BatchDecoder& operator=(const BatchDecoder&) = delete;

    void add(Pending p, std::string_view text) {
        p.begin = pending_.text.size();
        p.size = text.size();
        if (pending_.text.capacity() < batch_bytes_) pending_.text.reserve(batch_bytes_ + text.size());
        pending_.rows.push_back(std::move(p));
        pending_.text += text;
        if (pending_.text.size() >= batch_bytes_) decode_pending();
    }
    // Every row added so far is decoded and in its place.
    void finish() {
        decode_pending();
        finish_decoding();
    }

private:
    struct Batch {
        std::string text;
        std::vector<Pending> rows;
    };

    void finish_decoding() {
        if (!decoder_) return;
        decoder_->finish();
        decoder_.reset();
        for (auto& p : decoding_.rows) {
            if (p.floats != nullptr && p.kind != FloatCopyKind::floats) set_.groups[p.group].slot[p.row] = kUnusable;
            if (p.kind == FloatCopyKind::text_only) {
                set_.text_vectors.push_back({kNoSlot, std::move(p.material), std::move(p.values)});
            }
        }
        decoding_.rows.clear();
        decoding_.text.clear();
    }
    void decode_pending() {
        finish_decoding();
        std::swap(decoding_, pending_);
        decoder_.emplace(decoding_.rows.size(), [this](std::size_t i) { decode(decoding_.rows[i]); });
    }
    void decode(Pending& p) const {
        auto values = parse_vector_text(std::string_view(decoding_.text).substr(p.begin, p.size));
        const std::string copy = vector_float_copy(values, p.dimension);
        p.kind = float_copy_kind(copy);
        if (p.kind == FloatCopyKind::floats && p.floats != nullptr) {
            read_float_copy(copy, p.floats);
            std::fill(p.floats + p.dimension, p.floats + p.stride, 0.0f);
        }
        if (p.kind == FloatCopyKind::floats && p.floats == nullptr) p.kind = FloatCopyKind::unusable;
        // A row without floats is zeros, so the vector file never holds stray memory.
        if (p.kind != FloatCopyKind::floats && p.floats != nullptr) std::fill(p.floats, p.floats + p.stride, 0.0f);
        if (p.kind == FloatCopyKind::text_only) p.values = std::move(*values);
    }

    VectorSet& set_;
    const std::size_t batch_bytes_;
    Batch pending_, decoding_;
    std::optional<ParallelWork> decoder_;  // over decoding_; ends before it
};

constexpr std::string_view kVectorRows =
    "FROM material_embeddings e JOIN materials m ON m.id = e.material_id "
    "WHERE e.provider = ?1 AND e.model = ?2 AND e.segment_id IS NULL "
    "AND m.analysis_status = 'completed' AND m.embedding_status = 'completed' "
    "AND (?3 = '' OR m.library_id = ?3) AND (?4 = '' OR m.type = ?4)";

// One read of a vector set: each row whose stored text is what an earlier
// set made its floats from is taken from that set, every other row is
// decoded from its text.
class VectorSetReader {
public:
    VectorSetReader(sqlite::Database& db, const VectorSources& sources)
        : db_(db), sources_(sources), set_(std::make_shared<VectorSet>()), decoder_(*set_) {
        earlier_ = sources.earlier;
        if (sources.trusted) earlier_.push_back(sources.trusted);
        // Groups never move once made: writers and the decoders point into them.
        set_->groups.reserve(64);
    }

    Result<std::shared_ptr<VectorSet>> read(const SearchRequest& r, const std::string& library_id,
                                            const std::string& media_type) {
        // With a trusted set the vector texts are not read: the rows it holds
        // are its, the few others are fetched one by one.
        const std::string columns = sources_.trusted ? "SELECT e.material_id, e.source_text, m.summary, m.keywords_json, e.id "
                                                     : "SELECT e.material_id, e.source_text, m.summary, m.keywords_json, "
                                                       "e.id, e.dimension, e.embedding_json ";
        auto stmt = db_.prepare(columns + std::string(kVectorRows));
        if (!stmt) return fail("读取素材智能索引失败：" + stmt.error());
        for (auto bound : {stmt->bind(1, *r.embedding_provider), stmt->bind(2, *r.embedding_model),
                           stmt->bind(3, library_id), stmt->bind(4, media_type)}) {
            if (!bound) return fail("读取素材智能索引失败：" + bound.error());
        }
        while (TRY(stmt->step()) == sqlite::Step::row) TRY(read_row(*stmt));
        decoder_.finish();
        for (auto& w : writers_) w->finish();
        return set_;
    }

private:
    Status read_row(const sqlite::Statement& stmt) {
        std::string row_id = stmt.column_text(4);
        if (sources_.trusted) {
            // A row the trusted set holds passed every check below in this
            // very state of the file.
            const auto& rows = sources_.trusted->by_row();
            if (auto it = rows.find(row_id); it != rows.end()) {
                const auto& g = sources_.trusted->groups[it->second.first];
                std::string material_id = TRY(text_at(stmt, 0, "material_id"));
                if (take_earlier(material_id, row_id, g.content[it->second.second])) return {};
            }
        }
        std::string material_id = TRY(text_at(stmt, 0, "material_id"));
        const std::string source_text = TRY(text_at(stmt, 1, "source_text"));
        const std::string summary = TRY(text_at(stmt, 2, "summary"));
        const std::string keywords = TRY(text_at(stmt, 3, "keywords_json"));
        if (material_source_text(summary, keywords) != source_text) return {};
        if (sources_.trusted) return fetch_row(std::move(material_id), std::move(row_id));
        const auto dimension = stmt.column_int64(5);
        if (stmt.column_type(6) != SQLITE_TEXT) return fail("列 embedding_json 不是文本");
        // Read in place: most rows only need their content compared.
        const std::string_view bytes = stmt.column_bytes_view(6);
        const std::uint64_t content = row_content_hash(bytes, dimension);
        if (take_earlier(material_id, row_id, content)) return {};
        decode(std::move(material_id), std::move(row_id), dimension, bytes, content);
        return {};
    }

    // A row the trusted set does not carry, read with its text.
    Status fetch_row(std::string material_id, std::string row_id) {
        if (!fetch_) {
            auto stmt = db_.prepare("SELECT dimension, embedding_json FROM material_embeddings WHERE id = ?1");
            if (!stmt) return fail("读取素材智能索引失败：" + stmt.error());
            fetch_.emplace(std::move(*stmt));
        }
        TRY(fetch_->reset());
        TRY(fetch_->bind(1, row_id));
        if (TRY(fetch_->step()) != sqlite::Step::row) return {};
        const auto dimension = fetch_->column_int64(0);
        if (fetch_->column_type(1) != SQLITE_TEXT) return fail("列 embedding_json 不是文本");
        const std::string_view bytes = fetch_->column_bytes_view(1);
        const std::uint64_t content = row_content_hash(bytes, dimension);
        if (take_earlier(material_id, row_id, content)) return {};
        decode(std::move(material_id), std::move(row_id), dimension, bytes, content);
        return {};
    }

    // Takes the row from an earlier set that made its floats from this very
    // content. Only usable rows are taken: the others are rare and decoded
    // again, so a vector only its text carries is never lost.
    bool take_earlier(const std::string& material_id, std::string& row_id, std::uint64_t content) {
        for (const auto& e : earlier_) {
            const auto& rows = e->by_row();
            auto it = rows.find(row_id);
            if (it == rows.end()) continue;
            const auto& g = e->groups[it->second.first];
            const std::size_t i = it->second.second;
            if (g.content[i] != content || g.slot[i] == kUnusable) continue;
            const std::size_t group = group_for(g.dimension);
            if (group == SIZE_MAX) return false;
            writers_[group]->take(g.chunks[i / kChunkRows], i % kChunkRows);
            add_row(group, material_id, std::move(row_id), content);
            return true;
        }
        return false;
    }

    void decode(std::string material_id, std::string row_id, std::int64_t dimension, std::string_view text,
                std::uint64_t content) {
        set_->decoded_any = true;
        ++decoded_rows;
        const std::size_t group = dimension > 0 ? group_for(dimension) : SIZE_MAX;
        BatchDecoder::Pending p{group, 0, material_id, dimension, nullptr, 0};
        if (group != SIZE_MAX) {
            p.stride = set_->groups[group].stride;
            p.row = static_cast<std::uint32_t>(set_->groups[group].rows);
            p.floats = writers_[group]->write();
            add_row(group, std::move(material_id), std::move(row_id), content);
        }
        decoder_.add(std::move(p), text);
    }

    std::size_t group_for(std::int64_t dimension) {
        if (auto it = group_of_.find(dimension); it != group_of_.end()) return it->second;
        if (set_->groups.size() == set_->groups.capacity()) return SIZE_MAX;
        auto& g = set_->groups.emplace_back();
        g.dimension = dimension;
        g.stride = stride_of(dimension);
        writers_.push_back(std::make_unique<GroupWriter>(g));
        group_of_.emplace(dimension, set_->groups.size() - 1);
        return set_->groups.size() - 1;
    }

    // Usable until decoded otherwise; the slot comes with the candidates.
    void add_row(std::size_t group, std::string material, std::string row_id, std::uint64_t content) {
        auto& g = set_->groups[group];
        g.slot.push_back(kNoSlot);
        g.material.push_back(std::move(material));
        g.row_id.push_back(std::move(row_id));
        g.content.push_back(content);
    }

    sqlite::Database& db_;
    const VectorSources& sources_;
    std::vector<std::shared_ptr<const VectorSet>> earlier_;
    std::shared_ptr<VectorSet> set_;
    std::unordered_map<std::int64_t, std::size_t> group_of_;
    std::vector<std::unique_ptr<GroupWriter>> writers_;
    BatchDecoder decoder_;
    std::optional<sqlite::Statement> fetch_;
};

}  // namespace

std::size_t decoded_vector_rows() { return decoded_rows.load(); }

void set_decode_batch_bytes(std::size_t bytes) { decode_batch_bytes = bytes == 0 ? kDecodeBatchBytes : bytes; }

Result<std::shared_ptr<VectorSet>> read_vector_set(sqlite::Database& db, const SearchRequest& r,
                                                   const std::string& library_id, const std::string& media_type,
                                                   const VectorSources& sources) {
    return VectorSetReader(db, sources).read(r, library_id, media_type);
}

void assign_slots(VectorSet& set, std::shared_ptr<const Candidates> candidates) {
    // A slot the set already holds (the vector file keeps them, for the list
    // read in the same state) stands where its candidate is still the row's
    // material; every other row is looked up, in a map made for the first.
    std::unordered_map<std::string_view, std::uint32_t> slots;
    auto slot_of = [&](const std::string& material_id, std::uint32_t held) {
        if (held < candidates->size() && (*candidates)[held].id == material_id) return held;
        if (slots.empty()) {
            slots.reserve(candidates->size());
            for (std::size_t i = 0; i < candidates->size(); ++i) {
                slots.emplace((*candidates)[i].id, static_cast<std::uint32_t>(i));
            }
        }
        auto it = slots.find(material_id);
        return it == slots.end() ? kNoSlot : it->second;
    };
    for (auto& g : set.groups) {
        g.by_slot.reserve(g.rows);
        for (std::uint32_t i = 0; i < g.rows; ++i) {
            if (g.slot[i] == kUnusable) continue;
            g.slot[i] = slot_of(g.material[i], g.slot[i]);
            if (g.slot[i] != kNoSlot) g.by_slot.emplace_back(g.slot[i], i);
        }
        std::sort(g.by_slot.begin(), g.by_slot.end());
    }
    for (auto& t : set.text_vectors) t.slot = slot_of(t.material, t.slot);
    std::stable_sort(set.text_vectors.begin(), set.text_vectors.end(),
                     [](const TextVector& a, const TextVector& b) { return a.slot < b.slot; });
    set.candidates = std::move(candidates);
}

}  // namespace tarvo::sucai
