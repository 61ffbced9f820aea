/*
 * Checks that the quick scanner, the public reading with its fallback, and the general JSON parser
 * give the same doubles for the same text. One test runs a table of hand-picked texts, the other
 * builds random arrays in several number formats. Both take the parser's tree as the reference and
 * compare bit patterns, so a lost sign of zero or an error in the last place fails.
 */
#include "sucai/vector_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "app/json.h"

namespace tarvo::sucai {
namespace {

// Bit patterns, so that -0 and 0 differ and NaN equals itself.
std::optional<std::vector<std::uint64_t>> bits(const std::optional<std::vector<double>>& v) {
    // A refused text stays nullopt and so differs from "[]", which gives an empty vector.
    if (!v) return std::nullopt;
    std::vector<std::uint64_t> out;
    for (double x : *v) out.push_back(std::bit_cast<std::uint64_t>(x));
    return out;
}

// The plain reading: the general parser's tree, number by number.
std::optional<std::vector<double>> by_tree(std::string_view text) {
    // Converts the tree without calling the code under test, so that a mistake there cannot hide
    // in the reference as well.
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    std::vector<double> out;
    for (const auto& v : parsed->as_array()) {
        if (!v.is_number()) return std::nullopt;
        out.push_back(v.to_number<double>());
    }
    return out;
}

TEST(SucaiVectorText, ReadsArraysOfNumbersAndNothingElse) {
    // A case without values must be refused by every reading. Values together with quick set to
    // false mean that the scanner gives up and the fallback supplies the answer, as for "[1e-400,
    // -1e-400, 2]".
    struct Case {
        std::string text;
        std::optional<std::vector<double>> values;
        bool quick;  // read without the general parser
    };
    // Several texts sit at limits: -9223372036854775809 is one below the smallest int64 and
    // 18446744073709551615 is the largest uint64. As doubles they round to -2^63 and 2^64,
    // whichever way they are read.
    const std::vector<Case> cases{
        {"[1,2.5,-3e2]", std::vector<double>{1, 2.5, -300}, true},
        {" \t\r\n[ 0.1 ,\n-0.25E+1 ,1e-3\t]\r\n ", std::vector<double>{0.1, -2.5, 0.001}, true},
        {"[]", std::vector<double>{}, true},
        {" [ ] ", std::vector<double>{}, true},
        {"[-0]", std::vector<double>{0.0}, true},  // a whole number: plain zero
        {"[-0.0, -0e0]", std::vector<double>{-0.0, -0.0}, true},
        {"[12345678901234567890123]", std::vector<double>{1.2345678901234568e22}, true},
        {"[-9223372036854775809, 18446744073709551615]",
         std::vector<double>{-9223372036854775809.0, 18446744073709551615.0}, true},
        {"[0.30000000000000004, 5e-324]", std::vector<double>{0.30000000000000004, 5e-324}, true},
        // Below the smallest double: the general parser makes it zero.
        {"[1e-400, -1e-400, 2]", std::vector<double>{0.0, -0.0, 2}, false},
        {"", std::nullopt, false},
        {"  ", std::nullopt, false},
        {"[", std::nullopt, false},
        {"]", std::nullopt, false},
        {"[1", std::nullopt, false},
        {"[1,]", std::nullopt, false},
        {"[,1]", std::nullopt, false},
        {"[1,,2]", std::nullopt, false},
        {"[1 2]", std::nullopt, false},
        {"[+1]", std::nullopt, false},
        {"[01]", std::nullopt, false},
        {"[-01]", std::nullopt, false},
        {"[1.]", std::nullopt, false},
        {"[.5]", std::nullopt, false},
        {"[1.e5]", std::nullopt, false},
        {"[1e]", std::nullopt, false},
        {"[1e+]", std::nullopt, false},
        {"[1E-]", std::nullopt, false},
        {"[-]", std::nullopt, false},
        {"[--1]", std::nullopt, false},
        {"[inf]", std::nullopt, false},
        {"[-Infinity]", std::nullopt, false},
        {"[NaN]", std::nullopt, false},
        {"[0x10]", std::nullopt, false},
        {"[1e400]", std::nullopt, false},
        {"[-1e400]", std::nullopt, false},
        {"[[1]]", std::nullopt, false},
        {"[1,[2]]", std::nullopt, false},
        {"[\"1\"]", std::nullopt, false},
        {"[null]", std::nullopt, false},
        {"[true]", std::nullopt, false},
        {"{\"a\":1}", std::nullopt, false},
        {"1", std::nullopt, false},
        {"[1] 2", std::nullopt, false},
        {"[1][2]", std::nullopt, false},
        {"[1]\f", std::nullopt, false},
        {"\xc2\xa0[1]", std::nullopt, false},
        {"[1,/*x*/2]", std::nullopt, false},
        {"[\xef\xbc\x91]", std::nullopt, false},  // a full-width digit
        {std::string("[1]\0", 4), std::nullopt, false},
    };
    // Each text is checked against the table and then against the tree, so a wrong expectation in
    // the table shows up too. The scanner is also called directly, since the public function would
    // hide whether the fallback was used.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(bits(parse_vector_text(c.text)), bits(c.values));
        EXPECT_EQ(bits(parse_vector_text(c.text)), bits(by_tree(c.text)));
        const auto quick = detail::read_number_array(c.text);
        EXPECT_EQ(quick.has_value(), c.quick);
        if (quick) {
            EXPECT_EQ(bits(quick), bits(c.values));
        }
    }
}

// Numbers of every size, subnormals included, written in the ways a vector
// text may hold them: the quick reading gives the general parser's values to
// the last bit.
TEST(SucaiVectorText, QuickReadingMatchesTheTreeToTheLastBit) {
    // The fixed seed makes a failing round come back when the same build runs again.
    std::mt19937_64 gen(11);
    std::uniform_int_distribution<int> exponent(-330, 307), style(0, 5), spaces(0, 3);
    std::uniform_real_distribution<double> unit(-1, 1);
    const char* const kSpace[] = {"", " ", "\n\t", "\r\n  "};
    for (int round = 0; round < 200; ++round) {
        std::string text = kSpace[spaces(gen)];
        text += '[';
        for (int i = 0; i < 64; ++i) {
            if (i > 0) text += ',';
            text += kSpace[spaces(gen)];
            // The remainder keeps its sign, so every fourth round has powers from -309 to 307,
            // reaching subnormals, and the others from -7 to 7. As the factor lies within -1 and
            // 1, no product overflows.
            const double x = unit(gen) * std::pow(10.0, exponent(gen) % (round % 4 == 0 ? 310 : 8));
            char buf[64];
            switch (style(gen)) {
                case 0: std::snprintf(buf, sizeof buf, "%.17g", x); break;
                case 1: std::snprintf(buf, sizeof buf, "%.4f", x); break;
                // Writes a capital E and a signed exponent, a form the other styles do not force.
                case 2: std::snprintf(buf, sizeof buf, "%.9E", x); break;
                // The fmod keeps the text within 22 digits and a sign, which still goes beyond
                // 64-bit integers. A small negative such as -0.3 prints as "-0", which must read
                // as plain zero.
                case 3: std::snprintf(buf, sizeof buf, "%.0f", std::fmod(x, 1e22)); break;
                // The bound lies below the int64 maximum of about 9.22e18, so the cast is defined.
                case 4: std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(std::fmod(x, 9e18))); break;
                default: std::snprintf(buf, sizeof buf, "%s", json::write_compact(json::Value(x)).c_str()); break;
            }
            text += buf;
            text += kSpace[spaces(gen)];
        }
        text += ']';
        SCOPED_TRACE(text);
        const auto tree = by_tree(text);
        // Without this, a text that both readings refuse would compare as equal and pass.
        ASSERT_TRUE(tree.has_value());
        EXPECT_EQ(bits(parse_vector_text(text)), bits(tree));
        // Every number here is a double's own text: none is handed on.
        const auto quick = detail::read_number_array(text);
        // Asked of the scanner itself, because parse_vector_text would fall back to the parser and
        // still return the right values.
        ASSERT_TRUE(quick.has_value());
        EXPECT_EQ(bits(quick), bits(tree));
    }
}

}  // namespace
}  // namespace tarvo::sucai
