#pragma once
// Whole-material embedding vectors: the text a vector is made from, the
// materials still waiting for one, and storing the vectors that come back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::sucai {

// The trimmed summary, then "。关键词：" and the non-blank keywords joined
// with "、" when there are any. A keywords_json that is not an array of
// texts counts as no keywords.
std::string material_source_text(std::string_view summary, std::string_view keywords_json);
// Whether `source_text` is material_source_text(summary, keywords_json),
// told without building it where the keywords are a plain array of strings,
// as the search asks it of every stored vector.
bool is_material_source_text(std::string_view source_text, std::string_view summary, std::string_view keywords_json);

struct EmbeddingSaveItem {
    std::string id;
    std::string source_hash;
    std::vector<double> embedding;
};

// {items: [{id, source_hash, text}]}: analysed materials whose newest vector
// is missing or was made from another text. `limit` defaults to 100, 1…500.
Result<json::Value> list_sucai_embedding_items(std::string_view library_id, std::string_view collection_id,
                                               std::optional<std::int64_t> limit);

// {db_path, saved}: all items in one transaction.
Result<json::Value> save_sucai_embeddings(std::string_view provider, std::string_view model,
                                          const std::vector<EmbeddingSaveItem>& items);

}  // namespace tarvo::sucai
