/*
 * Pins down the text helpers with small tables of inputs and one generated comparison. The tables
 * fix the edge cases of name checking, width measuring and UTF-8 validation. The generated test
 * holds trim_unicode, which looks only at the ends, against a slow version that decodes the whole
 * text.
 */
#include "app/text.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(ValidateFolderName, TrimsAndReturnsTheCheckedName) {
    EXPECT_EQ(validate_folder_name("  春日模板 ", "模板").value(), "春日模板");
    EXPECT_EQ(validate_folder_name("\u3000a.b\u3000", "模板").value(), "a.b");
}

TEST(ValidateFolderName, RefusesUnsafeNamesWithTheLabelsMessage) {
    // "..." is refused because it contains "..", and the explicit length of 3 keeps the NUL inside
    // the last name, where a plain literal would end at it.
    const std::string cases[] = {"", "   ", "\u3000", "a/b", "a\\b", "..", "a..b", "...", ".", " . ",
                                 std::string("a\0b", 3)};
    for (const auto& name : cases) {
        auto result = validate_folder_name(name, "模板");
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error(), "模板名称无效。");
    }
    EXPECT_EQ(validate_folder_name("a/b", "template").error(), "template名称无效。");
}

TEST(VisibleTextLength, CountsHalfCellsForAsciiAndSkipsWhiteSpace) {
    const std::pair<std::string, std::size_t> cases[] = {
        {"", 0}, {"abc", 1}, {"abcd", 2}, {"中文", 2}, {"a中", 1}, {"a", 1},
        {"   ", 0}, {"\u3000\u3000", 0}, {"a b c d", 2}, {"中 文\t字", 3},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(visible_text_length(text), expected) << text;
}

TEST(TrimUnicode, AgreesWithDecodingTheWholeText) {
    // The plain definition: the span from the first to the last character that
    // is not white space, decoding every character from the front.
    const auto reference = [](std::string_view text) {
        // npos marks that no visible character has been met yet; `end` moves past each one found,
        // so the last one wins.
        std::size_t begin = std::string_view::npos, end = 0, pos = 0;
        while (pos < text.size()) {
            const std::size_t start = pos;
            if (!is_unicode_whitespace(decode_utf8(text, pos))) {
                if (begin == std::string_view::npos) begin = start;
                end = pos;
            }
        }
        return begin == std::string_view::npos ? text.substr(0, 0) : text.substr(begin, end - begin);
    };
    // Texts made of pieces that stress the ends: every white space form, stray
    // lead and continuation bytes, and cut-off sequences.
    const std::vector<std::string> pieces{" ", "\t", "\n", "a", "字", "\u00a0", "\u3000", "\u2029", "\u205f",
                                          "\u0085", "\u1680", "\x80", "\xe2", "\xe2\x80", "\xc2", "\xe3\x80",
                                          "\xf0\x9f", "\xff", "\u200b"};
    // A fixed seed makes each run build the same texts, so a failure can be repeated. The unsigned
    // arithmetic wraps modulo 2^32.
    std::uint32_t seed = 12345;
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        seed = seed * 1664525 + 1013904223;
        // The top four bits give 0 to 15 pieces, so empty texts are covered as well.
        const int count = static_cast<int>(seed >> 28);
        for (int i = 0; i < count; ++i) {
            seed = seed * 1664525 + 1013904223;
            // Picks by the upper bits, because the low bits of such a generator repeat after short
            // periods.
            text += pieces[(seed >> 16) % pieces.size()];
        }
        const auto got = trim_unicode(text);
        const auto want = reference(text);
        // Compares offsets rather than only contents, so a blank text must also give its empty
        // view at the start of the input.
        ASSERT_EQ(got.data() - text.data(), want.data() - text.data()) << testing::PrintToString(text);
        ASSERT_EQ(got.size(), want.size()) << testing::PrintToString(text);
    }
}

TEST(TrimUnicode, TrimsTheWholeWhiteSpaceSet) {
    EXPECT_EQ(trim_unicode("\u3000\u00a0 x y\u2029\u205f\n"), "x y");
    EXPECT_EQ(trim_unicode("\u200b x"), "\u200b x");  // zero-width space is not white space
    EXPECT_EQ(trim_unicode(" \xff "), "\xff");        // a stray byte is kept
    EXPECT_TRUE(is_blank("\t\u3000"));
}

TEST(Utf8, ValidatesAndRepairs) {
    EXPECT_TRUE(is_valid_utf8("中文 ok"));
    // In order: an overlong slash, a surrogate, a cut-off sequence, a lead byte past U+10FFFF and
    // a lone continuation byte.
    for (std::string bad : {"\xc0\xaf", "\xed\xa0\x80", "\xe4\xb8", "\xf5\x80\x80\x80", "\x80"}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    }
    EXPECT_EQ(to_valid_utf8("a\xffz"), "a\xef\xbf\xbdz");
}

}  // namespace
}  // namespace tarvo
