#include "draft/material_index.h"

#include <algorithm>
#include <functional>

namespace tarvo::draft {

DraftMaterialIndex DraftMaterialIndex::build(const Value* materials) {
    const Object* buckets = as_object(materials);
    if (buckets == nullptr) return {};
    return build(std::span<const json::bj::key_value_pair>(buckets->begin(), buckets->end()));
}

DraftMaterialIndex DraftMaterialIndex::build(std::span<const json::bj::key_value_pair> buckets) {
    DraftMaterialIndex index;
    std::vector<const json::bj::key_value_pair*> ordered;
    ordered.reserve(buckets.size());
    std::size_t count = 0;
    for (const auto& entry : buckets) {
        if (!entry.value().is_array()) continue;
        ordered.push_back(&entry);
        count += entry.value().get_array().size();
    }
    std::sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
    // At most half full, so that a probe ends soon.
    std::size_t slot_count = 16;
    while (slot_count < 2 * count) slot_count *= 2;
    index.slots_.assign(slot_count, 0);
    index.entries_.reserve(count);
    for (const auto* entry : ordered) {
        const std::string_view bucket(entry->key().data(), entry->key().size());
        for (const Value& material : entry->value().get_array()) {
            const Value* id = member(material, "id");
            if (id == nullptr || !id->is_string()) continue;
            const std::string_view text = string_or_empty(id);
            const std::size_t hash = hash_of(text);
            std::uint64_t& slot = index.slots_[index.slot_of(text, hash)];
            if (slot == 0) {
                index.entries_.push_back(IndexedMaterial{text, bucket, &material});
                slot = (static_cast<std::uint64_t>(hash >> 32) << 32) | index.entries_.size();
            } else {
                index.entries_[(slot & 0xffffffffu) - 1] = IndexedMaterial{text, bucket, &material};
            }
        }
    }
    return index;
}

std::size_t DraftMaterialIndex::hash_of(std::string_view id) { return std::hash<std::string_view>{}(id); }

// The slot holding `id`, or the free slot where it would go.
std::size_t DraftMaterialIndex::slot_of(std::string_view id, std::size_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    const std::uint64_t tag = static_cast<std::uint64_t>(hash >> 32) << 32;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        const std::uint64_t slot = slots_[at];
        if (slot == 0) return at;
        if ((slot & ~std::uint64_t{0xffffffffu}) == tag && entries_[(slot & 0xffffffffu) - 1].id == id) return at;
    }
}

const IndexedMaterial* DraftMaterialIndex::find(std::string_view id) const {
    if (slots_.empty()) return nullptr;
    const std::uint64_t slot = slots_[slot_of(id, hash_of(id))];
    return slot == 0 ? nullptr : &entries_[(slot & 0xffffffffu) - 1];
}

std::string_view DraftMaterialIndex::bucket_of(std::string_view id) const {
    const IndexedMaterial* found = find(id);
    return found ? found->bucket : std::string_view();
}

}  // namespace tarvo::draft
