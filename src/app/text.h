#pragma once
// Text helpers shared by every subsystem: Unicode white space, UTF-8 checks,
// folder-name validation and the width measure of short texts.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/result.h"

namespace tarvo {

// The Unicode White_Space set (the ideographic space included).
bool is_unicode_whitespace(char32_t c);

// Unicode Alphabetic or of a Number category (Nd, Nl, No); ASCII letters and
// digits included.
bool is_unicode_alphanumeric(char32_t c);

bool is_valid_utf8(std::string_view text);

// Decodes one UTF-8 character at `pos` and advances it; invalid bytes decode
// as U+FFFD one byte at a time.
char32_t decode_utf8(std::string_view text, std::size_t& pos);

void append_utf8(std::string& out, char32_t c);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string to_valid_utf8(std::string_view text);

// Trims Unicode white space from both ends.
std::string_view trim_unicode(std::string_view text);
inline std::string trim_unicode_copy(std::string_view text) { return std::string(trim_unicode(text)); }
bool is_blank(std::string_view text);

// Checks one folder or item name received from outside. Gives the trimmed
// name, or "<label>名称无效。" for an empty name, one holding a slash or a
// backslash, "..", a lone "." or a NUL. Callers build paths from the result.
Result<std::string> validate_folder_name(std::string_view name, std::string_view label);

// The texts joined with `separator` between them.
std::string join_texts(const std::vector<std::string>& texts, std::string_view separator);

// Equal when ASCII letters are compared without regard to case.
bool ascii_iequals(std::string_view a, std::string_view b);

// Full-width cells a short text fills: ASCII counts half a cell, everything
// else a whole one; white space is skipped; a non-blank text is at least 1.
std::size_t visible_text_length(std::string_view text);

}  // namespace tarvo
