#include "sucai/search_text.h"

#include <algorithm>
#include <locale.h>
#include <optional>
#include <vector>
#include <wctype.h>

#include "app/text.h"
#include "sucai/search.h"

namespace tarvo::sucai {

namespace {

// Case mapping and classification come from the C library's full Unicode
// tables, independent of the process locale.
locale_t unicode_locale() {
    static const locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l != static_cast<locale_t>(nullptr) ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    }();
    return loc;
}

bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return iswalnum_l(static_cast<wint_t>(c), unicode_locale()) != 0;
}

bool is_cased_letter(char32_t c) {
    const auto w = static_cast<wint_t>(c);
    return iswupper_l(w, unicode_locale()) != 0 || iswlower_l(w, unicode_locale()) != 0;
}

// The CJK blocks from the radicals to the unified ideographs, and the Hangul
// syllables: no letter in them has a case.
bool is_caseless_cjk(char32_t c) { return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7A3); }

}  // namespace

void append_lower_search_text(std::string& out, std::string_view text) {
    // One character at a time, the one before it kept and the one after it
    // looked at only where a rule needs them: the haystack of every material
    // of a library goes through here at the first search after a start.
    char32_t before = 0;  // none yet: no cased letter
    for (std::size_t pos = 0; pos < text.size();) {
        // A run of ASCII copied at once and lowered in place.
        std::size_t run = pos;
        while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80) ++run;
        if (run > pos) {
            const std::size_t at = out.size();
            out.append(text.data() + pos, run - pos);
            for (char* c = out.data() + at; c != out.data() + out.size(); ++c) {
                if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
            }
            before = static_cast<unsigned char>(text[run - 1]);
            pos = run;
            continue;
        }
        const std::size_t start = pos;
        const char32_t c = decode_utf8(text, pos);
        if (is_caseless_cjk(c)) {  // the usual letters of a Chinese text: copied as they are
            out.append(text.data() + start, pos - start);
        } else if (c == 0x0130) {  // İ lower-cases to i with a combining dot
            append_utf8(out, U'i');
            append_utf8(out, 0x0307);
        } else if (c == 0x03A3) {  // Σ at the end of a word is ς
            std::size_t next = pos;
            const bool after_letter = is_cased_letter(before);
            const bool before_letter = next < text.size() && is_cased_letter(decode_utf8(text, next));
            append_utf8(out, after_letter && !before_letter ? 0x03C2 : 0x03C3);
        } else {
            append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), unicode_locale())));
        }
        before = c;
    }
}

std::string lower_search_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_lower_search_text(out, text);
    return out;
}

std::size_t search_char_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n) decode_utf8(text, pos);
    return n;
}
std::string normalize_search_query(std::string_view query) { return lower_search_text(trim_unicode(query)); }

std::vector<std::string> sucai_search_terms(std::string_view normalized) {
    std::vector<std::string> terms;
    auto add = [&](std::string term) {
        if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(std::move(term));
    };
    auto flush = [&](std::vector<char32_t>& piece) {
        if (piece.empty()) return;
        std::string text;
        for (char32_t c : piece) append_utf8(text, c);
        add(lower_search_text(text));
        const bool cjk = piece.size() >= 3 && std::all_of(piece.begin(), piece.end(), [](char32_t c) {
                             return c >= 0x3400 && c <= 0x9FFF;
                         });
        if (cjk) {
            for (std::size_t i = 0; i + 1 < piece.size(); ++i) {
                std::string pair;
                append_utf8(pair, piece[i]);
                append_utf8(pair, piece[i + 1]);
                add(std::move(pair));
            }
        }
        piece.clear();
    };
    std::vector<char32_t> piece;
    for (std::size_t pos = 0; pos < normalized.size();) {
        const char32_t c = decode_utf8(normalized, pos);
        if (is_alphanumeric(c)) {
            piece.push_back(c);
        } else {
            flush(piece);
        }
    }
    flush(piece);
    return terms;
}

double sucai_keyword_score(const std::vector<std::string>& terms, std::string_view normalized,
                           std::string_view haystack) {
    if (normalized.empty()) return 0;
    std::size_t found = 0;
    std::optional<bool> whole;  // a one-word query is its own term: looked for once
    for (const auto& term : terms) {
        const bool hit = haystack.find(term) != std::string_view::npos;
        found += hit ? 1 : 0;
        if (term == normalized) whole = hit;
    }
    double score = static_cast<double>(found) / static_cast<double>(std::max<std::size_t>(terms.size(), 1));
    if (whole ? *whole : haystack.find(normalized) != std::string_view::npos) score += 1;
    return score;
}

KeywordScorer::KeywordScorer(const std::vector<std::string>& terms, std::string_view normalized_query)
    : terms_(terms), query_(normalized_query), whole_(terms.size()) {
    for (std::size_t t = 0; t < terms.size(); ++t) {
        if (terms[t] == normalized_query) whole_ = t;
    }
    for (std::size_t found = 0; found <= terms.size(); ++found) {
        share_.push_back(static_cast<double>(found) / static_cast<double>(std::max<std::size_t>(terms.size(), 1)));
    }
}

double KeywordScorer::score(std::string_view haystack) const {
    if (query_.empty()) return 0;
    std::size_t found = 0;
    bool whole = false;
    for (std::size_t t = 0; t < terms_.size(); ++t) {
        const bool hit = haystack.find(terms_[t]) != std::string_view::npos;
        found += hit ? 1 : 0;
        if (t == whole_) whole = hit;
    }
    if (whole_ == terms_.size()) whole = haystack.find(query_) != std::string_view::npos;
    return whole ? share_[found] + 1 : share_[found];
}

}  // namespace tarvo::sucai
