#pragma once
// The material index of a draft: material id to the bucket that holds the
// material and the material itself, over every array bucket of `materials`.
// It borrows from the tree instead of copying each material.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "draft/draft_model.h"

namespace tarvo::draft {

struct IndexedMaterial {
    std::string_view id;
    std::string_view bucket;
    const Value* material = nullptr;
};

class DraftMaterialIndex {
public:
    DraftMaterialIndex() = default;

    // Buckets in ascending byte order of their names, elements in array order;
    // elements whose `id` is a string (untrimmed, the empty one too). An id met
    // again replaces the earlier entry and keeps its place in entries().
    static DraftMaterialIndex build(const Value* materials);
    // The same over the members of a `materials` object.
    static DraftMaterialIndex build(std::span<const json::bj::key_value_pair> buckets);

    const IndexedMaterial* find(std::string_view id) const;
    // find() of each id into `out` (as long as `ids`). Each lookup reads three
    // places far apart (its slot, its entry, the id in the tree); a batch
    // asks for them side by side instead of waiting for each in turn.
    void find_each(std::span<const std::string_view> ids, std::span<const IndexedMaterial*> out) const;
    bool contains(std::string_view id) const { return find(id) != nullptr; }
    // The bucket of an indexed id, or the empty text.
    std::string_view bucket_of(std::string_view id) const;
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    // Every entry once, in a fixed order (see build).
    const std::vector<IndexedMaterial>& entries() const { return entries_; }

private:
    std::vector<IndexedMaterial> entries_;
    // Open addressing over entries_: position + 1 in the low half, 0 for a
    // free slot, and the id's hash in the high half, so that a probe past
    // another id mostly ends without reading that id from the tree. A draft
    // holds tens of thousands of materials; a node per id would cost more
    // than the entries themselves.
    std::vector<std::uint64_t> slots_;
    std::size_t slot_of(std::string_view id, std::size_t hash) const;
    static std::uint64_t tag_of(std::size_t hash) { return static_cast<std::uint64_t>(hash >> 32) << 32; }
    // Whether the slot may hold the id of this hash (its tag is the hash's).
    static bool tag_matches(std::uint64_t slot, std::size_t hash) {
        return (slot & ~std::uint64_t{0xffffffffu}) == tag_of(hash);
    }
    const IndexedMaterial& entry_of(std::uint64_t slot) const { return entries_[(slot & 0xffffffffu) - 1]; }
    static std::size_t hash_of(std::string_view id);
};

}  // namespace tarvo::draft
