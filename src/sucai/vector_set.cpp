#include "sucai/vector_set.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <new>
#include <sys/mman.h>

#include "sucai/embeddings.h"
#include "sucai/parallel_work.h"
#include "sucai/vector_text.h"

namespace tarvo::sucai {

Chunk new_chunk(std::size_t floats) {
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    const std::size_t wanted = floats * sizeof(float);
    // Huge pages only for memory that fills them: a few fresh rows after
    // another writer's commit stay in small pages.
    const bool huge = wanted >= kHuge;
    const std::size_t align = huge ? kHuge : 64;
    const std::size_t bytes = (wanted + align - 1) / align * align;
    void* memory = std::aligned_alloc(align, std::max(bytes, align));
    if (memory == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    if (huge) (void)::madvise(memory, bytes, MADV_HUGEPAGE);
#endif
    return Chunk(static_cast<float*>(memory), [](float* p) { std::free(p); });
}

namespace {

constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ULL, kP2 = 0xC2B2AE3D27D4EB4FULL, kP3 = 0x165667B19E3779F9ULL;

std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
std::uint64_t word_at(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}
std::uint64_t lane_step(std::uint64_t lane, std::uint64_t w) { return rotl(lane + w * kP2, 31) * kP1; }

}  // namespace

// Every text of a large library passes through here after another writer's
// commit: four independent lanes of eight bytes keep it near the speed of
// reading the text.
std::uint64_t row_content_hash(std::string_view embedding_json, std::int64_t dimension) {
    const char* p = embedding_json.data();
    const std::size_t n = embedding_json.size();
    std::uint64_t lane[4] = {kP1 + kP2, kP2, 0, 0 - kP1};
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        for (int k = 0; k < 4; ++k) lane[k] = lane_step(lane[k], word_at(p + i + 8 * k));
    }
    std::uint64_t h = rotl(lane[0], 1) + rotl(lane[1], 7) + rotl(lane[2], 12) + rotl(lane[3], 18);
    for (int k = 0; k < 4; ++k) h = (h ^ lane_step(0, lane[k])) * kP1 + kP3;
    for (; i + 8 <= n; i += 8) h = rotl(h ^ lane_step(0, word_at(p + i)), 27) * kP1 + kP3;
    for (; i < n; ++i) h = rotl(h ^ (static_cast<unsigned char>(p[i]) * kP3), 11) * kP1;
    h ^= static_cast<std::uint64_t>(n) * kP2 ^ static_cast<std::uint64_t>(dimension) * kP3;
    h = (h ^ (h >> 33)) * kP2;
    h = (h ^ (h >> 29)) * kP3;
    return h ^ (h >> 32);
}

void RowIndex::build(const std::vector<VectorGroup>& groups) {
    groups_ = &groups;
    std::size_t rows = 0;
    for (const auto& g : groups) rows += g.rows;
    std::size_t size = 16;
    while (size < rows * 2) size *= 2;
    table_.assign(size, 0);
    mask_ = size - 1;
    for (std::uint32_t gi = 0; gi < groups.size(); ++gi) {
        const auto& g = groups[gi];
        for (std::uint32_t i = 0; i < g.rows; ++i) {
            std::size_t at = std::hash<std::string_view>{}(g.row_id[i]) & mask_;
            // An id met again (ids are unique in one read) takes the later place.
            while (table_[at] != 0) {
                const std::uint64_t e = table_[at];
                if (groups[(e >> 32) - 1].row_id[e & 0xffffffffu] == g.row_id[i]) break;
                at = (at + 1) & mask_;
            }
            table_[at] = (std::uint64_t{gi} + 1) << 32 | i;
        }
    }
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> RowIndex::find(std::string_view row_id) const {
    if (table_.empty()) return std::nullopt;
    for (std::size_t at = std::hash<std::string_view>{}(row_id) & mask_;; at = (at + 1) & mask_) {
        const std::uint64_t e = table_[at];
        if (e == 0) return std::nullopt;
        const auto gi = static_cast<std::uint32_t>((e >> 32) - 1), i = static_cast<std::uint32_t>(e & 0xffffffffu);
        if ((*groups_)[gi].row_id[i] == row_id) return std::pair{gi, i};
    }
}

const RowIndex& VectorSet::by_row() const {
    std::call_once(rows_indexed_, [this] { by_row_.build(groups); });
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

std::atomic<std::int64_t> part_rows{4096};
std::atomic<std::size_t> decoded_rows{0};

constexpr std::size_t kMaxGroups = 64;

constexpr std::string_view kVectorRows =
    "FROM material_embeddings e JOIN materials m ON m.id = e.material_id "
    "WHERE e.provider = ?1 AND e.model = ?2 AND e.segment_id IS NULL "
    "AND m.analysis_status = 'completed' AND m.embedding_status = 'completed' "
    "AND (?3 = '' OR m.library_id = ?3) AND (?4 = '' OR m.type = ?4)";

// Fresh rows of one dimension: a few at first, twice as many each time up
// to kChunkRows, so that the few rows another writer changed take little.
class Arena {
public:
    explicit Arena(std::size_t stride) : stride_(stride) {}
    float* next() {
        if (chunks_.empty() || used_ == size_) {
            size_ = chunks_.empty() ? 16 : std::min(size_ * 2, kChunkRows);
            chunks_.push_back(new_chunk(size_ * stride_));
            used_ = 0;
        }
        return chunks_.back().get() + used_++ * stride_;
    }
    const Chunk& last() const { return chunks_.back(); }

private:
    std::size_t stride_;
    std::deque<Chunk> chunks_;  // never moves an element: rows point at them
    std::size_t size_ = 0, used_ = 0;
};

// A row as one part of a read gives it.
struct PartRow {
    std::string material, row_id;
    std::int64_t dimension = 0;
    std::uint64_t content = 0;
    const float* floats = nullptr;  // its float copy; none for a vector only its text carries
    const Chunk* owner = nullptr;   // what the floats lie in
    std::optional<std::vector<double>> text_values;
    // Its material's place in the candidates of the set it was taken from:
    // most often its place in the next list too (assign_slots checks it).
    std::uint32_t slot = kNoSlot;
};

// What one part of a read gives, in the order of its rows, with the memory
// of the rows it decoded.
struct PartResult {
    std::vector<PartRow> rows;
    std::map<std::int64_t, Arena> arenas;  // by dimension
    bool decoded_any = false;
    std::vector<std::string> skipped;
};

struct Range {
    bool whole = true;
    std::int64_t low = 0, high = 0;
};

// One range of a read (or all of it) on one connection: each row whose
// stored text is what an earlier set made its floats from is taken from that
// set, every other row is decoded from its text on this part's thread.
class PartReader {
public:
    PartReader(sqlite::Database& db, const VectorSources& sources,
               const std::vector<std::shared_ptr<const VectorSet>>& earlier)
        : db_(db), sources_(sources), earlier_(earlier) {}

    Result<PartResult> read(const SearchRequest& r, const std::string& library_id, const std::string& media_type,
                            const Range& range) {
        // With a trusted set the vector texts are not read: the rows it holds
        // are its, the few others are fetched one by one.
        const std::string columns = sources_.trusted ? "SELECT e.material_id, e.source_text, m.summary, m.keywords_json, e.id "
                                                     : "SELECT e.material_id, e.source_text, m.summary, m.keywords_json, "
                                                       "e.id, e.dimension, e.embedding_json ";
        auto stmt = db_.prepare(columns + std::string(kVectorRows) +
                                (range.whole ? "" : " AND e.rowid >= ?5 AND e.rowid <= ?6"));
        if (!stmt) return fail("读取素材智能索引失败：" + stmt.error());
        for (auto bound : {stmt->bind(1, *r.embedding_provider), stmt->bind(2, *r.embedding_model),
                           stmt->bind(3, library_id), stmt->bind(4, media_type)}) {
            if (!bound) return fail("读取素材智能索引失败：" + bound.error());
        }
        if (!range.whole) {
            for (auto bound : {stmt->bind(5, range.low), stmt->bind(6, range.high)}) {
                if (!bound) return fail("读取素材智能索引失败：" + bound.error());
            }
        }
        while (TRY(stmt->step()) == sqlite::Step::row) TRY(read_row(*stmt));
        fetch_.reset();
        return std::move(out_);
    }

private:
    Status read_row(const sqlite::Statement& stmt) {
        std::string row_id = stmt.column_text(4);
        // Another writer may store any column as a BLOB (Python's sqlite3
        // does so for bytes): such a row is passed over and named in the
        // search's warnings, never the end of the search.
        static constexpr std::pair<int, std::string_view> kTexts[] = {
            {0, "material_id"}, {1, "source_text"}, {2, "summary"}, {3, "keywords_json"}};
        for (const auto& [column, name] : kTexts) {
            if (stmt.column_type(column) != SQLITE_TEXT) {
                return skip(row_id, stmt.column_type(0) == SQLITE_TEXT ? stmt.column_text(0) : "", name);
            }
        }
        std::string material_id = stmt.column_text(0);
        if (sources_.trusted) {
            // A row the trusted set holds passed every check below in this
            // very state of the file.
            if (auto at = sources_.trusted->by_row().find(row_id)) {
                const auto& g = sources_.trusted->groups[at->first];
                if (take_earlier(material_id, row_id, g.content[at->second])) return {};
            }
        }
        const std::string_view source_text = stmt.column_bytes_view(1);
        const std::string_view summary = stmt.column_bytes_view(2);
        const std::string_view keywords = stmt.column_bytes_view(3);
        if (!is_material_source_text(source_text, summary, keywords)) return {};
        if (sources_.trusted) return fetch_row(std::move(material_id), std::move(row_id));
        const auto dimension = stmt.column_int64(5);
        if (stmt.column_type(6) != SQLITE_TEXT) return skip(row_id, material_id, "embedding_json");
        // Read in place: most rows only need their content compared.
        const std::string_view bytes = stmt.column_bytes_view(6);
        const std::uint64_t content = row_content_hash(bytes, dimension);
        if (take_earlier(material_id, row_id, content)) return {};
        decode(std::move(material_id), std::move(row_id), dimension, bytes, content);
        return {};
    }

    Status skip(const std::string& row_id, const std::string& material_id, std::string_view column) {
        std::string text = "已跳过无法读取的素材向量 " + row_id;
        if (!material_id.empty()) text += "（素材 " + material_id + "）";
        out_.skipped.push_back(text + "：列 " + std::string(column) + " 不是文本");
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
        if (fetch_->column_type(1) != SQLITE_TEXT) return skip(row_id, material_id, "embedding_json");
        const std::string_view bytes = fetch_->column_bytes_view(1);
        const std::uint64_t content = row_content_hash(bytes, dimension);
        if (take_earlier(material_id, row_id, content)) return {};
        decode(std::move(material_id), std::move(row_id), dimension, bytes, content);
        return {};
    }

    // Takes the row from an earlier set that made its floats from this very
    // content: the new set points where that set's row lies. Only usable rows
    // are taken: the others are rare and decoded again, so a vector only its
    // text carries is never lost.
    bool take_earlier(std::string& material_id, std::string& row_id, std::uint64_t content) {
        for (const auto& e : earlier_) {
            const auto at = e->by_row().find(row_id);
            if (!at) continue;
            const auto& g = e->groups[at->first];
            const std::size_t i = at->second;
            if (g.content[i] != content || g.slot[i] == kUnusable) continue;
            out_.rows.push_back({std::move(material_id), std::move(row_id), g.dimension, content, g.at[i],
                                 &g.owners[g.owner[i]], std::nullopt, g.slot[i]});
            return true;
        }
        return false;
    }

    void decode(std::string material_id, std::string row_id, std::int64_t dimension, std::string_view text,
                std::uint64_t content) {
        out_.decoded_any = true;
        ++decoded_rows;
        PartRow row{std::move(material_id), std::move(row_id), dimension, content, nullptr, nullptr, std::nullopt,
                    kNoSlot};
        auto values = parse_vector_text(text);
        const std::string copy = vector_float_copy(values, dimension);
        const FloatCopyKind kind = float_copy_kind(copy);
        if (kind == FloatCopyKind::floats && dimension > 0) {
            const std::size_t stride = stride_of(dimension);
            Arena& arena = out_.arenas.try_emplace(dimension, stride).first->second;
            float* floats = arena.next();
            read_float_copy(copy, floats);
            std::fill(floats + dimension, floats + stride, 0.0f);
            row.floats = floats;
            row.owner = &arena.last();
        } else if (kind == FloatCopyKind::text_only) {
            row.text_values = std::move(*values);
        } else {
            return;  // no cosine can be taken of it
        }
        out_.rows.push_back(std::move(row));
    }

    sqlite::Database& db_;
    const VectorSources& sources_;
    const std::vector<std::shared_ptr<const VectorSet>>& earlier_;
    std::optional<sqlite::Statement> fetch_;
    PartResult out_;
};

// Puts the parts' rows together, one group per dimension in the order the
// dimensions come, each row keeping what its floats lie in alive.
class SetBuilder {
public:
    SetBuilder(VectorSet& set, std::size_t rows) : set_(set), rows_(rows) { set_.groups.reserve(kMaxGroups); }

    void add(PartRow& r) {
        if (r.text_values) set_.text_vectors.push_back({kNoSlot, r.material, std::move(*r.text_values)});
        if (r.floats == nullptr) return;
        const std::size_t gi = group_for(r.dimension);
        if (gi == SIZE_MAX) return;
        auto& g = set_.groups[gi];
        // Rows come in runs from one memory: the map is asked when the run changes.
        auto& last = last_owner_[gi];
        if (last.first != r.owner->get()) {
            auto [it, fresh] = owner_index_[gi].try_emplace(r.owner->get(), static_cast<std::uint32_t>(g.owners.size()));
            if (fresh) g.owners.push_back(*r.owner);
            last = {r.owner->get(), it->second};
        }
        g.at.push_back(r.floats);
        g.owner.push_back(last.second);
        g.slot.push_back(r.slot);
        g.material.push_back(std::move(r.material));
        g.row_id.push_back(std::move(r.row_id));
        g.content.push_back(r.content);
        ++g.rows;
    }

private:
    std::size_t group_for(std::int64_t dimension) {
        if (auto it = group_of_.find(dimension); it != group_of_.end()) return it->second;
        if (set_.groups.size() == kMaxGroups) return SIZE_MAX;
        auto& g = set_.groups.emplace_back();
        g.dimension = dimension;
        g.stride = stride_of(dimension);
        // Most libraries hold one dimension: its group takes every row.
        if (set_.groups.size() == 1) {
            g.at.reserve(rows_);
            g.owner.reserve(rows_);
            g.slot.reserve(rows_);
            g.material.reserve(rows_);
            g.row_id.reserve(rows_);
            g.content.reserve(rows_);
        }
        owner_index_.emplace_back();
        last_owner_.emplace_back(nullptr, 0);
        group_of_.emplace(dimension, set_.groups.size() - 1);
        return set_.groups.size() - 1;
    }

    VectorSet& set_;
    std::unordered_map<std::int64_t, std::size_t> group_of_;
    std::size_t rows_;
    std::vector<std::unordered_map<const float*, std::uint32_t>> owner_index_;
    std::vector<std::pair<const float*, std::uint32_t>> last_owner_;
};

// The rowid ranges a read of the texts is cut into: one per thread for a
// large table, all of it at once for a small one, for a trusted set (whose
// read takes the covering index, not the texts) and where no tag names the
// state the connections of the other ranges would have to see.
Result<std::vector<Range>> ranges_of(sqlite::Database& db, const VectorSources& sources,
                                     const std::optional<std::string>& tag) {
    if (sources.trusted || !tag) return std::vector<Range>{Range{}};
    // Two subqueries: min() and max() side by side in one select scan the whole table.
    auto span = db.prepare("SELECT (SELECT min(rowid) FROM material_embeddings), (SELECT max(rowid) FROM material_embeddings)");
    if (!span) return fail("读取素材智能索引失败：" + span.error());
    if (TRY(span->step()) != sqlite::Step::row || span->is_null(0)) return std::vector<Range>{Range{}};
    const std::int64_t low = span->column_int64(0), high = span->column_int64(1);
    const auto width = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
    const std::size_t parts = std::min<std::uint64_t>(decode_threads(), width / static_cast<std::uint64_t>(part_rows.load()) + 1);
    if (parts < 2) return std::vector<Range>{Range{}};
    std::vector<Range> out;
    auto bound = [&](std::size_t i) {
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + width / parts * i);
    };
    for (std::size_t i = 0; i < parts; ++i) out.push_back({false, bound(i), i + 1 == parts ? high : bound(i + 1) - 1});
    return out;
}

}  // namespace

std::size_t decoded_vector_rows() { return decoded_rows.load(); }

void set_vector_part_rows(std::int64_t rows) { part_rows = rows > 0 ? rows : 4096; }

Result<std::shared_ptr<VectorSet>> read_vector_set(sqlite::Database& db, const SearchRequest& r,
                                                   const std::string& library_id, const std::string& media_type,
                                                   const VectorSources& sources,
                                                   const std::optional<std::string>& tag) {
    std::vector<std::shared_ptr<const VectorSet>> earlier = sources.earlier;
    if (sources.trusted) earlier.push_back(sources.trusted);
    for (const auto& e : earlier) (void)e->by_row();  // made here, before the parts share it
    const std::vector<Range> ranges = TRY(ranges_of(db, sources, tag));
    std::vector<PartResult> parts(ranges.size());
    auto read_on = [&](sqlite::Database& on, std::size_t i) {
        return PartReader(on, sources, earlier).read(r, library_id, media_type, ranges[i]);
    };
    // Only texts and lists cross the threads, never a failed read's Result.
    std::vector<std::optional<std::string>> errors(ranges.size());
    std::vector<char> on_db(ranges.size(), ranges.size() == 1 ? 1 : 0);
    if (ranges.size() > 1) {
        // The first range is read on `db`; a range whose connection cannot
        // see the state at once, or failed, is read there again after the
        // others, so that a failure is `db`'s own (a connection that met a
        // damaged file is not kept).
        ParallelWork reading(ranges.size(), [&](std::size_t i) {
            ConnectionAt own;
            if (i > 0 && !open_connection_at(own, *tag)) {
                on_db[i] = 1;
                return;
            }
            auto part = read_on(i == 0 ? db : own.db, i);
            if (part) {
                parts[i] = std::move(*part);
            } else if (i == 0) {
                errors[i] = part.error();
            } else {
                on_db[i] = 1;
            }
        });
        reading.finish();
        for (const auto& e : errors) {
            if (e) return fail(*e);
        }
    }
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (on_db[i]) parts[i] = TRY(read_on(db, i));
    }
    auto set = std::make_shared<VectorSet>();
    std::size_t rows = 0;
    for (const auto& part : parts) rows += part.rows.size();
    SetBuilder builder(*set, rows);
    for (auto& part : parts) {
        set->decoded_any = set->decoded_any || part.decoded_any;
        for (auto& text : part.skipped) set->skipped.push_back(std::move(text));
        for (auto& row : part.rows) builder.add(row);
    }
    return set;
}


void assign_slots(VectorSet& set, std::shared_ptr<const Candidates> candidates) {
    // A slot the set already holds (the vector file keeps them, for the list
    // read in the same state) stands where its candidate is still the row's
    // material; every other row is looked up: the first few (the rows another
    // writer changed) along the list, the rest in a map made for them.
    constexpr std::size_t kWalkedMisses = 16;
    std::size_t misses = 0;
    std::unordered_map<std::string_view, std::uint32_t> slots;
    auto slot_of = [&](const std::string& material_id, std::uint32_t held) {
        if (held < candidates->size() && (*candidates)[held].id == material_id) return held;
        if (++misses <= kWalkedMisses) {
            for (std::size_t i = 0; i < candidates->size(); ++i) {
                if ((*candidates)[i].id == material_id) return static_cast<std::uint32_t>(i);
            }
            return kNoSlot;
        }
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
