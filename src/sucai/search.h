#pragma once
// Keyword and semantic search over the analysed materials.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"
#include "app/result.h"
#include "app/sqlite.h"

namespace tarvo::sucai {

struct SearchRequest {
    std::string query;
    std::optional<std::string> library_id;
    std::optional<std::string> media_type;
    std::optional<std::vector<double>> query_embedding;
    std::optional<std::string> embedding_provider;
    std::optional<std::string> embedding_model;
    std::uint64_t offset = 0;
    std::uint64_t limit = 24;
};

// Trimmed of Unicode white space, then lower-cased.
std::string normalize_search_query(std::string_view query);

// The pieces of the query cut at every character that is not alphanumeric,
// each once, with the adjacent pairs of pieces of 3+ CJK ideographs.
std::vector<std::string> sucai_search_terms(std::string_view normalized_query);

// Share of the terms found in the haystack, plus 1 for the whole query.
double sucai_keyword_score(const std::vector<std::string>& terms, std::string_view normalized_query,
                           std::string_view haystack);

// −1…1, or nothing for vectors of different or zero length, a non-finite
// element, or a zero vector.
std::optional<double> cosine_similarity(const std::vector<double>& a, const std::vector<double>& b);

// One candidate row as a material record with `library_name`.
Result<json::Object> read_sucai_search_row(const sqlite::Statement& stmt);

// SucaiSearchResult: {materials, total, offset, limit, has_more, mode, message,
// warnings}; `warnings` names the vector rows passed over as unreadable.
Result<json::Value> search_sucai_library(sqlite::Database& db, const SearchRequest& request);

// The statements a kept connection keeps prepared between its searches
// (preparing the page's read cost as much as reading its records, and
// parsing the read transaction's statements took longer than running them).
// Each is reset after use, so none holds a read of the file. Declared after
// the connection they were prepared on, so that they go first.
struct SearchStatements {
    std::optional<sqlite::Statement> page;
    std::optional<sqlite::Statement> begin, lock, commit, rollback;
};
Result<json::Value> search_sucai_library(sqlite::Database& db, const SearchRequest& request,
                                         SearchStatements& statements);

// The search of the search command, on a read connection kept open between
// searches of one database file: the file is opened and its schema made once,
// not for every query. A connection that met a damaged file, or whose file
// changed under it, is not kept, and one idle for two seconds is closed.
Result<json::Value> search_sucai_store(const SearchRequest& request);

// Forgets every vector and candidate list kept between searches.
void clear_sucai_vector_cache();

// Returns once the vector and candidate list files a search handed to the
// background are written: a client that stops normally leaves them whole,
// so its next start reads them instead of every vector's text.
void finish_sucai_file_writes();

namespace detail {
// The fewest embedding rowids each range of a read of the vector texts
// spans (0: the usual number), so tests can cut a small library into many
// ranges read side by side.
void set_sucai_vector_part_rows(std::int64_t rows);
// The candidates each part of a search's look through its list for hits
// covers (0: the usual number), so tests can cut a small library into many
// parts looked through side by side.
void set_sucai_hit_part_rows(std::size_t rows);
// The embedding rows the vector sets kept between searches hold, all sets
// together, and the exact vectors kept beside them.
std::size_t sucai_cached_vector_rows();
// Returns once the vector files and candidate list files a search handed to
// the background are written.
void wait_for_sucai_vector_files();
// Waits for those writes, then removes every vector file and candidate
// list file: the next search reads all vectors from their texts and the
// list from the materials, as on a machine without the files.
void remove_sucai_vector_files();
}  // namespace detail

}  // namespace tarvo::sucai
