/*
 * Classifies, decodes, repairs, trims and measures UTF-8 text held in plain byte strings. Decoding
 * rests on one strict sequence check: validation stops at its first failure, while decode_utf8
 * turns the same failure into a replacement character and steps one byte on. Trimming decodes
 * forward from the front but matches byte suffixes at the back, so the two ways must agree on what
 * counts as white space. Blank and folder-name checks build on the trimmed view. The functions
 * keep no state between calls.
 */
#include "app/text.h"

#include <algorithm>
#include <iterator>

namespace tarvo {

namespace {

// Both ends belong to the range: the lookup accepts a code point equal to `last`.
struct CodeRange {
    char32_t first;
    char32_t last;
};

constexpr CodeRange kAlphanumeric[] = {
#include "app/alphanumeric_ranges.inc"
};

}  // namespace

bool is_unicode_alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    // The search finds the first range that starts after c, so the one before it is the only range
    // that can hold c. This needs the table sorted by `first` and free of overlaps.
    const auto* it = std::upper_bound(std::begin(kAlphanumeric), std::end(kAlphanumeric), c,
                                      [](char32_t v, const CodeRange& r) { return v < r.first; });
    // c lies below the first range, so there is no previous element to step back to.
    if (it == std::begin(kAlphanumeric)) return false;
    return c <= std::prev(it)->last;
}

bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the valid UTF-8 sequence at pos, or 0 when it is not valid.
std::size_t utf8_sequence_length(std::string_view s, std::size_t pos, char32_t& out) {
    // Reads the byte before any bounds check, so pos must be less than s.size(). `out` is written
    // only on success.
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t len;
    char32_t cp;
    char32_t min;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, and lead bytes above 0xF4 only
    // values past U+10FFFF, so they fall through to the refusal along with stray continuation
    // bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (pos + len > s.size()) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // The bit pattern alone is not enough. E0 80 AF yields 0x2F, below the 0x800 minimum for three
    // bytes, so it is overlong; ED A0 80 yields the surrogate 0xD800; F4 90 80 80 yields 0x110000,
    // past the last code point.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    out = cp;
    return len;
}

}  // namespace

char32_t decode_utf8(std::string_view text, std::size_t& pos) {
    char32_t cp = 0;
    const std::size_t len = utf8_sequence_length(text, pos, cp);
    if (len == 0) {
        // Stepping a single byte guarantees progress and lets a valid character right after a
        // damaged lead byte still be decoded.
        ++pos;
        return kReplacement;
    }
    pos += len;
    return cp;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // ASCII runs are by far the most common; skip them quickly.
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        char32_t cp;
        const std::size_t len = utf8_sequence_length(text, pos, cp);
        if (len == 0) return false;
        pos += len;
    }
    return true;
}

// Expects a Unicode scalar value, as decode_utf8 yields. Each trailing byte carries six bits:
// U+4E2D becomes 0xE0|0x4, 0x80|0x38, 0x80|0x2D, that is E4 B8 AD.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string to_valid_utf8(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    // Each invalid byte grows to the three bytes of U+FFFD, so the spare eight cover four of them
    // before the string has to grow.
    out.reserve(text.size() + 8);
    std::size_t pos = 0;
    while (pos < text.size()) append_utf8(out, decode_utf8(text, pos));
    return out;
}

namespace {

// The UTF-8 forms of the white space code points above 0x7F. A lead byte never
// continues another sequence, so a text's tail ends in one of these exactly when
// decoding it from the front ends in that white space character.
constexpr std::string_view kWideWhitespace[] = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

std::size_t whitespace_suffix_length(std::string_view text) {
    // Needs a non-empty text, since back() on an empty view is undefined.
    const auto last = static_cast<unsigned char>(text.back());
    if (last < 0x80) return is_unicode_whitespace(last) ? 1 : 0;
    for (const auto space : kWideWhitespace) {
        if (text.ends_with(space)) return space.size();
    }
    return 0;
}

}  // namespace

// Only the ends are looked at: texts trimmed here are often long (a text
// material's whole content), their white space rarely more than a few bytes.
std::string_view trim_unicode(std::string_view text) {
    // Most texts start and end with a printable ASCII character: nothing to take away.
    const auto plain = [](unsigned char c) { return c < 0x80 && !is_unicode_whitespace(c); };
    if (!text.empty() && plain(static_cast<unsigned char>(text.front())) &&
        plain(static_cast<unsigned char>(text.back()))) {
        return text;
    }
    const std::string_view whole = text;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_unicode_whitespace(decode_utf8(text, next))) break;
        begin = next;
    }
    // A blank text gives an empty view at its original start, not at its end, so the result's
    // position stays predictable for callers that compare pointers.
    if (begin == text.size()) return whole.substr(0, 0);
    text.remove_prefix(begin);
    // The text now starts with a character that is not white space, so the loop stops there at the
    // latest.
    while (!text.empty()) {
        const std::size_t n = whitespace_suffix_length(text);
        if (n == 0) break;
        text.remove_suffix(n);
    }
    return text;
}

bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

Result<std::string> validate_folder_name(std::string_view name, std::string_view label) {
    // Trimming comes first so that the checks see the name that is returned: " . " is refused as
    // ".". Any ".." inside is refused too, so "a..b" fails.
    const std::string_view trimmed = trim_unicode(name);
    // "." alone would name the library folder itself, and a NUL cuts a path short.
    if (trimmed.empty() || trimmed == "." || trimmed.find('/') != std::string_view::npos ||
        trimmed.find('\\') != std::string_view::npos || trimmed.find("..") != std::string_view::npos ||
        trimmed.find('\0') != std::string_view::npos) {
        return fail(std::string(label) + "名称无效。");
    }
    return std::string(trimmed);
}

std::string join_texts(const std::vector<std::string>& texts, std::string_view separator) {
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // Empty texts still get their separators: "a", "" and "b" joined with "," give "a,,b".
        if (i > 0) joined += separator;
        joined += texts[i];
    }
    return joined;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Independent of the locale. Bytes outside A to Z pass unchanged, so the bytes of non-ASCII
    // characters must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::size_t visible_text_length(std::string_view text) {
    std::size_t half_cells = 0;
    bool seen = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = decode_utf8(text, pos);
        if (is_unicode_whitespace(c)) continue;
        seen = true;
        // Counting in halves keeps the sum in whole numbers. An invalid byte decodes to U+FFFD and
        // so counts as a full cell.
        half_cells += c < 128 ? 1 : 2;
    }
    if (!seen) return 0;
    // Rounds down: "a中" is 1 + 2 = 3 halves, hence 1 cell. A lone "a" would round to 0 and is
    // lifted to 1.
    const std::size_t cells = half_cells / 2;
    return cells == 0 ? 1 : cells;
}

}  // namespace tarvo
