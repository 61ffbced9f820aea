/*
 * Flattens the array buckets of a `materials` object into one entry list and a hash table of
 * 64-bit slots over it, then answers id lookups from the two. build() sizes the table once and
 * feeds the materials through a small ring, so that a slot is prefetched some steps before it is
 * written. Insertion and lookup share one probe, slot_of(), and must therefore hash an id the same
 * way. The entries hold views and pointers into the tree, which has to stay alive and unchanged as
 * long as the index is used.
 */
#include "draft/material_index.h"

#include <algorithm>
#include <functional>

namespace tarvo::draft {

// Without an object the index stays default-made: its slots_ is empty, which find() and
// find_each() test before they probe.
DraftMaterialIndex DraftMaterialIndex::build(const Value* materials) {
    const Object* buckets = as_object(materials);
    if (buckets == nullptr) return {};
    return build(std::span<const json::bj::key_value_pair>(buckets->begin(), buckets->end()));
}

DraftMaterialIndex DraftMaterialIndex::build(std::span<const json::bj::key_value_pair> buckets) {
    DraftMaterialIndex index;
    std::vector<const json::bj::key_value_pair*> ordered;
    ordered.reserve(buckets.size());
    // Counts elements without a usable id and repeated ids too, so it is an upper bound: the table
    // can end up emptier than planned, not fuller.
    std::size_t count = 0;
    for (const auto& entry : buckets) {
        if (!entry.value().is_array()) continue;
        ordered.push_back(&entry);
        count += entry.value().get_array().size();
    }
    // The order decides who wins when two buckets share an id: "audios" is read before "texts", so
    // the material of "texts" replaces the other.
    std::sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
    // At most half full, so that a probe ends soon.
    std::size_t slot_count = 16;
    while (slot_count < 2 * count) slot_count *= 2;
    // Doubling from 16 keeps the size a power of two, which `hash & mask` relies on: 100 elements
    // ask for 200 slots and get 256.
    index.slots_.assign(slot_count, 0);
    index.entries_.reserve(count);
    // The ids are read ahead of their insertion, their slots asked for on
    // the way: the slots of tens of thousands of ids are far apart.
    constexpr std::size_t kAhead = 8;
    struct Pending {
        std::string_view id;
        std::string_view bucket;
        const Value* material;
        std::size_t hash;
    };
    // `read` and `inserted` just count up and are taken modulo 8 for the place; their difference
    // is the number of ids waiting. First in, first out: insertion keeps reading order, on which
    // the replacing of earlier ids depends.
    Pending ring[kAhead];
    std::size_t read = 0;
    std::size_t inserted = 0;
    const std::size_t mask = slot_count - 1;
    // After push_back, size() is the new position + 1, so a used slot is not 0: the first entry
    // with hash 0x123456789abcdef0 writes 0x1234567800000001. A repeated id overwrites its entry
    // and leaves the slot alone, as hash and position are the same.
    const auto insert = [&index](const Pending& item) {
        std::uint64_t& slot = index.slots_[index.slot_of(item.id, item.hash)];
        if (slot == 0) {
            index.entries_.push_back(IndexedMaterial{item.id, item.bucket, item.material});
            slot = tag_of(item.hash) | index.entries_.size();
        } else {
            index.entries_[(slot & 0xffffffffu) - 1] = IndexedMaterial{item.id, item.bucket, item.material};
        }
    };
    for (const auto* entry : ordered) {
        const std::string_view bucket(entry->key().data(), entry->key().size());
        for (const Value& material : entry->value().get_array()) {
            const Value* id = member(material, "id");
            if (id == nullptr || !id->is_string()) continue;
            const std::string_view text = string_or_empty(id);
            const std::size_t hash = hash_of(text);
            __builtin_prefetch(&index.slots_[hash & mask]);
            // With 8 waiting, the oldest sits in the very place the next one takes (read 8,
            // inserted 0: both place 0), so it must go in first.
            if (read - inserted == kAhead) insert(ring[inserted++ % kAhead]);
            ring[read++ % kAhead] = Pending{text, bucket, &material, hash};
        }
    }
    while (inserted < read) insert(ring[inserted++ % kAhead]);
    return index;
}

std::size_t DraftMaterialIndex::hash_of(std::string_view id) { return std::hash<std::string_view>{}(id); }

// The slot holding `id`, or the free slot where it would go.
std::size_t DraftMaterialIndex::slot_of(std::string_view id, std::size_t hash) const {
    // Needs a table that is not empty, or size() - 1 wraps around, and `hash` must be hash_of(id).
    // The loop has no other end than a match or a free slot; build() leaves at least half the
    // slots free.
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        const std::uint64_t slot = slots_[at];
        if (slot == 0) return at;
        // Different ids can share a tag, so the id itself has the last word.
        if (tag_matches(slot, hash) && entry_of(slot).id == id) return at;
    }
}

const IndexedMaterial* DraftMaterialIndex::find(std::string_view id) const {
    if (slots_.empty()) return nullptr;
    const std::uint64_t slot = slots_[slot_of(id, hash_of(id))];
    return slot == 0 ? nullptr : &entry_of(slot);
}

void DraftMaterialIndex::find_each(std::span<const std::string_view> ids,
                                   std::span<const IndexedMaterial*> out) const {
    if (slots_.empty()) {
        std::fill(out.begin(), out.end(), nullptr);
        return;
    }
    // In batches, each step asking for what the next one reads: the slots,
    // then the entries their tags point to, then those entries' ids.
    constexpr std::size_t kBatch = 16;
    const std::size_t mask = slots_.size() - 1;
    std::size_t hashes[kBatch];
    // 20 ids make a batch of 16 and one of 4.
    for (std::size_t from = 0; from < ids.size(); from += kBatch) {
        const std::size_t count = std::min(kBatch, ids.size() - from);
        for (std::size_t i = 0; i < count; ++i) {
            hashes[i] = hash_of(ids[from + i]);
            __builtin_prefetch(&slots_[hashes[i] & mask]);
        }
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t slot = slots_[hashes[i] & mask];
            if (tag_matches(slot, hashes[i])) __builtin_prefetch(&entry_of(slot));
        }
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t slot = slots_[hashes[i] & mask];
            if (tag_matches(slot, hashes[i])) __builtin_prefetch(entry_of(slot).id.data());
        }
        // The answers come from slot_of() alone, which walks on when the home slot belongs to
        // another id; the passes above looked at home slots only.
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t slot = slots_[slot_of(ids[from + i], hashes[i])];
            out[from + i] = slot == 0 ? nullptr : &entry_of(slot);
        }
    }
}

// An unknown id and a bucket named "" give the same answer; find() tells them apart.
std::string_view DraftMaterialIndex::bucket_of(std::string_view id) const {
    const IndexedMaterial* found = find(id);
    return found ? found->bucket : std::string_view();
}

}  // namespace tarvo::draft
