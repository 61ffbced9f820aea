#pragma once
// The float copies of the stored vectors that the semantic search scans: one
// block per dimension, kept between searches and tied to one candidate list.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/result.h"
#include "app/sqlite.h"
#include "sucai/search.h"
#include "sucai/search_rows.h"

namespace tarvo::sucai {

constexpr std::uint32_t kNoSlot = UINT32_MAX;        // a usable vector whose material is no candidate
constexpr std::uint32_t kUnusable = UINT32_MAX - 1;  // a row that gives no similarity
constexpr std::size_t kLanes = 32;
constexpr std::size_t kChunkRows = 2048;  // rows of fresh memory asked for at once, and of a scan's piece

// The float copies of one dimension's vectors: each row `stride` floats
// (the dimension rounded up to whole lanes, zero padded) wherever they lie.
// A row that did not change since an earlier set points where that set's
// row lies (its own memory, or the copy read from the vector file), so a
// reload after a write holds only what changed twice, and copies nothing else.
using Chunk = std::shared_ptr<float[]>;

// Memory for fresh rows, asked for in huge pages where the system has them.
Chunk new_chunk(std::size_t floats);

inline std::size_t stride_of(std::int64_t dimension) {
    return (static_cast<std::size_t>(dimension) + kLanes - 1) / kLanes * kLanes;
}

struct VectorGroup {
    std::int64_t dimension = 0;
    std::size_t stride = 0;
    std::size_t rows = 0;
    std::vector<const float*> at;     // of each row: its floats
    std::vector<std::uint32_t> owner;  // of each row: the memory its floats lie in
    std::vector<Chunk> owners;
    std::vector<std::uint32_t> slot;  // index into the candidates, kNoSlot or kUnusable
    std::vector<std::string> material;  // of each row: the vector file keeps it for a start
    std::vector<std::string> row_id;
    std::vector<std::uint64_t> content;  // row_content_hash of the row as read
    std::vector<std::pair<std::uint32_t, std::uint32_t>> by_slot;  // (slot, row), sorted
    const float* row(std::size_t i) const { return at[i]; }
};

// Where each row of a set lies, by its embedding row id: an open-addressing
// table of (group, row) pairs over the groups' own id texts, so that making
// it for a whole library costs no allocation per row.
class RowIndex {
public:
    void build(const std::vector<VectorGroup>& groups);
    std::optional<std::pair<std::uint32_t, std::uint32_t>> find(std::string_view row_id) const;

private:
    const std::vector<VectorGroup>* groups_ = nullptr;
    std::vector<std::uint64_t> table_;  // (group + 1) << 32 | row; 0: empty
    std::size_t mask_ = 0;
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
    // Where a row was decoded from its text rather than taken from an
    // earlier set.
    bool decoded_any = false;
    // The rows passed over as unreadable (a column that is no text), in
    // the order read: every search of the set names them in its warnings.
    std::vector<std::string> skipped;

    // Where each embedding row lies: (group, row), once the set is complete.
    // Made at the first use, as only a read that takes rows from this set
    // needs it; a start that finds its whole set in the vector file does not.
    const RowIndex& by_row() const;

private:
    mutable std::once_flag rows_indexed_;
    mutable RowIndex by_row_;
};

// What a float row was made from: the row's stored vector text and its
// dimension. Any writer of the file (the agent's skill included) can change
// a vector behind the copies; a row is reused only while this still matches
// what the file holds.
std::uint64_t row_content_hash(std::string_view embedding_json, std::int64_t dimension);

// Where a read may take rows from instead of decoding their texts.
struct VectorSources {
    std::vector<std::shared_ptr<const VectorSet>> earlier;
    // A set written in the very file state being read (the vector file of
    // this state): its rows stand for the stored texts, which are then not
    // read at all.
    std::shared_ptr<const VectorSet> trusted;
};

// Reads the usable vectors of the request's provider and model under the
// filters (library id, media type; empty: all), on `db` in its read
// transaction. The set's slots are tied to a candidate list afterwards
// (assign_slots), so the list can be read beside it. Where the texts are
// read and `tag` names the transaction's state, the rows are read in rowid
// ranges side by side, each on a connection of its own that sees that state.
Result<std::shared_ptr<VectorSet>> read_vector_set(sqlite::Database& db, const SearchRequest& r,
                                                   const std::string& library_id, const std::string& media_type,
                                                   const VectorSources& sources,
                                                   const std::optional<std::string>& tag);

// Ties each usable row of a set read by read_vector_set (or loaded from the
// vector file) to its material's place in the candidate list.
void assign_slots(VectorSet& set, std::shared_ptr<const Candidates> candidates);

// The vector sets of the last searches, by file, provider, model and
// filters, each with the tag of the file state it was read in. A set of the
// same file, provider and model lends its unchanged rows to the next read.
class VectorSetCache {
public:
    std::shared_ptr<const VectorSet> find(const std::string& key, const std::string& tag);
    std::vector<std::shared_ptr<const VectorSet>> related(const std::string& family);
    void put(const std::string& family, const std::string& key, std::optional<std::string> tag,
             std::shared_ptr<const VectorSet> set);
    void clear();
    std::size_t rows();

private:
    struct Entry {
        std::string family;
        std::string tag;  // empty: never served as it is
        std::shared_ptr<const VectorSet> set;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> map_;
};

VectorSetCache& vector_set_cache();

// The fewest embedding rowids a range of such a read spans (0: the usual
// number), so tests can cut a small library into many ranges.
void set_vector_part_rows(std::int64_t rows);

// How many rows reads have decoded from their texts since the process began.
std::size_t decoded_vector_rows();

}  // namespace tarvo::sucai
