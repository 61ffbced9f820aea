#include "draft/material_index.h"

#include <algorithm>

namespace tarvo::draft {

DraftMaterialIndex DraftMaterialIndex::build(const Value* materials) {
    DraftMaterialIndex index;
    const Object* buckets = as_object(materials);
    if (buckets == nullptr) return index;
    std::vector<const json::bj::key_value_pair*> ordered;
    ordered.reserve(buckets->size());
    for (const auto& entry : *buckets) {
        if (entry.value().is_array()) ordered.push_back(&entry);
    }
    std::sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
    for (const auto* entry : ordered) {
        const std::string_view bucket(entry->key().data(), entry->key().size());
        for (const Value& material : entry->value().get_array()) {
            const Value* id = member(material, "id");
            if (id == nullptr || !id->is_string()) continue;
            const std::string_view text = string_or_empty(id);
            const auto [it, inserted] = index.positions_.try_emplace(text, index.entries_.size());
            if (inserted) {
                index.entries_.push_back(IndexedMaterial{text, bucket, &material});
            } else {
                index.entries_[it->second] = IndexedMaterial{text, bucket, &material};
            }
        }
    }
    return index;
}

const IndexedMaterial* DraftMaterialIndex::find(std::string_view id) const {
    const auto it = positions_.find(id);
    return it == positions_.end() ? nullptr : &entries_[it->second];
}

std::string_view DraftMaterialIndex::bucket_of(std::string_view id) const {
    const IndexedMaterial* found = find(id);
    return found ? found->bucket : std::string_view();
}

}  // namespace tarvo::draft
