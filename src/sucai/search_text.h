#pragma once
// The text rules of the material search: case mapping and character counts.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::sucai {

// The full Unicode lower-case mapping (a capital sigma at the end of a word
// becomes the final sigma).
std::string lower_search_text(std::string_view text);
// The same, appended to `out`.
void append_lower_search_text(std::string& out, std::string_view text);

// Unicode scalar values in UTF-8 text.
std::size_t search_char_count(std::string_view text);

// sucai_keyword_score of one query for haystack after haystack: which term
// is the whole query and each share of the terms found are worked out once.
// Holds on to the terms and the query.
class KeywordScorer {
public:
    KeywordScorer(const std::vector<std::string>& terms, std::string_view normalized_query);
    double score(std::string_view haystack) const;

private:
    const std::vector<std::string>& terms_;
    std::string_view query_;
    std::size_t whole_;            // the term that is the whole query; terms_.size(): none is
    std::vector<double> share_;  // by the number of terms found
};

}  // namespace tarvo::sucai
