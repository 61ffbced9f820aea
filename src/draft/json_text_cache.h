#pragma once
// JSON held inside the strings of a draft (a text material's `content`, rich
// text, nested documents), parsed at most once per string for one pass over
// one tree. Several readers look at the same `content`; parsing it for each
// of them cost more than the rest of the analysis together.
//
// Strings are known by their address, so the tree must outlive the cache and
// stay unchanged while it is in use: make one per pass, never keep it.

#include <optional>
#include <unordered_map>

#include "app/json.h"

namespace tarvo::draft {

class JsonTextCache {
public:
    JsonTextCache() = default;
    // The documents' memory sized as `sizing` says (see json::arena_sizing_for).
    explicit JsonTextCache(json::ArenaSizing sizing) : arena_(sizing) {}

    enum class Margin {
        json_space,     // only JSON white space may surround the document
        unicode_space,  // the text is trimmed of Unicode white space first
    };

    // The document the string value holds, or nothing (not a string, not one
    // JSON document). The pointer stays valid as long as the cache.
    const json::Value* document(const json::Value& text, Margin margin);

    // Frees every document; pointers given out before are no longer valid.
    void clear() {
        entries_.clear();
        arena_.release();
    }
    // The same for a cache that serves one item at a time: the room of the
    // first block stays for the next item.
    void forget() {
        entries_.clear();
        arena_.reset();
    }

private:
    struct Entry {
        std::optional<json::Value> trimmed;  // the document of the trimmed text
        bool json_margin = false;            // what was trimmed was JSON white space only
    };
    // Thousands of small documents that all go together: one arena holds them
    // in a fraction of what the general heap needs. Declared first, it
    // outlives the documents.
    json::Arena arena_;
    std::unordered_map<const json::Value*, Entry> entries_;
};

// The document of `text` through the cache when there is one; without one it
// is parsed into `scratch`, which then holds it.
const json::Value* json_in_text(const json::Value& text, JsonTextCache::Margin margin, JsonTextCache* cache,
                                std::optional<json::Value>& scratch);

}  // namespace tarvo::draft
