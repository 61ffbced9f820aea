/*
 * Checks that the JSON reader, writer and tree memory of tarvo::json keep their exact texts,
 * errors and lifetimes, going from number formatting through parsing, writing and round trips to
 * documents and arenas. Tables written by hand pin fixed outputs, while documents from RandomJson
 * check that two routes to one result agree, such as a whole text against its pieces or a compact
 * text against a pretty one. parse_ok supplies trees to tests whose subject is not the parse
 * itself, parse_error_cases is shared by the whole-text and the piecewise tests, and identical
 * compares trees more strictly than == does. The memory tests build a document or fill lanes, let
 * members go in a set order, and then look at addresses, resident memory or heap figures. In those
 * tests values are dropped before the arena they live in is emptied, and that order has to stay.
 */
#include "app/json.h"
#include "app/json_duplicate_keys.h"
#include "app/json_members.h"
#include "app/json_random_test.h"
#include "app/json_walk.h"

#include "support/memory_figures.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <bit>
#include <fstream>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::json {
namespace {

using namespace std::string_literals;

// A failed parse is recorded as a non-fatal failure and a null Value comes back, so the caller
// runs on and may fail again at its own checks; the first message is the one to read.
Value parse_ok(std::string_view text) {
    auto v = parse(text);
    // The error is asked for only when there is no value, since a successful result has none to
    // give.
    EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error());
    return v ? *v : Value();
}

// ---------------------------------------------------------------- doubles

TEST(JsonFormatDouble, LaysOutShortestDigits) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    // The rows stand on both sides of each change of layout: 9007199254740992.0 is still written
    // out and 1e16 is not, 0.00001 is still written out and 1e-6 is not. Whole numbers keep a
    // ".0", 0.1 + 0.2 needs all its 17 digits to be told from 0.3, and NaN and the infinities
    // become null because JSON has no number for them.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-1.0, "-1.0"},
        {100.0, "100.0"},
        {1500.0, "1500.0"},
        {1e15, "1000000000000000.0"},
        {9007199254740992.0, "9007199254740992.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {123456789012345680.0, "1.2345678901234568e17"},
        {1234567890123456.7, "1234567890123456.8"},
        {1.5, "1.5"},
        {-1.5, "-1.5"},
        {123.456, "123.456"},
        {0.1, "0.1"},
        {0.3, "0.3"},
        {0.1 + 0.2, "0.30000000000000004"},
        {0.015, "0.015"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {-0.00001234, "-0.00001234"},
        {1e-6, "1e-6"},
        {1.5e-6, "1.5e-6"},
        {1e-7, "1e-7"},
        {1.234e-7, "1.234e-7"},
        {1e20, "1e20"},
        {1.5e20, "1.5e20"},
        {-1.5e20, "-1.5e20"},
        {1e300, "1e300"},
        {5e-324, "5e-324"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::numeric_limits<double>::lowest(), "-1.7976931348623157e308"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {inf, "null"},
        {-inf, "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_double(c.value), c.text) << c.text;
    }
}

// Reading back goes through std::from_chars directly and not through parse(), so a failure here
// points at format_double alone.
TEST(JsonFormatDouble, RandomBitPatternsReadBackExactly) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 200000; ++i) {
        // Taking 64 random bits as a double spreads the exponents over the whole range, with both
        // signs, where a uniform distribution over real numbers would hardly ever give a tiny
        // value.
        const double d = std::bit_cast<double>(rng());
        // A pattern with all exponent bits set, about one in 2048, is an infinity or a NaN; those
        // are written as null, which from_chars could not read as this number.
        if (!std::isfinite(d)) continue;
        const std::string text = format_double(d);
        double back = 0;
        const auto res = std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_EQ(res.ec, std::errc()) << text;
        // from_chars stops at the first character it cannot use and still reports success, as it
        // would for the 1.5 in "1.5x", so the end pointer has to be checked as well.
        ASSERT_EQ(res.ptr, text.data() + text.size()) << text;
        // Bits are compared because == takes -0.0 and 0.0 as equal, and a lost sign would go
        // unnoticed.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << text;
        // Every finite double reads back as a double, never as an integer.
        ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
    }
}

// ---------------------------------------------------------------- parsing

struct ParseErrorCase {
    // The bytes given to the reader; some rows hold sequences that are not valid UTF-8.
    std::string text;
    const char* error;
};

std::vector<ParseErrorCase> parse_error_cases() {
    // A row added here is also read by PiecesCutAnywhereReadLikeTheWholeText, which cuts it at
    // each byte, so its error must not depend on how the text arrives.
    return {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing a value at line 1 column 1"},
        {"[1,\n", "EOF while parsing a value at line 2 column 0"},
        {"{\"a\":\n  \"b", "EOF while parsing a value at line 2 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{}x", "trailing characters at line 1 column 3"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"[1]\f", "trailing characters at line 1 column 4"},
        {"[1]\v", "trailing characters at line 1 column 4"},
        {"[1] // note", "trailing characters at line 1 column 5"},
        {"[1,]", "expected value at line 1 column 4"},
        {"{\"a\":1,}", "expected value at line 1 column 8"},
        {"]", "expected value at line 1 column 1"},
        {"[\n  1,\n  x]", "expected value at line 3 column 3"},
        {"[\"ok\",\r\n\"\x01\"]", "expected value at line 2 column 2"},
        {"\"a\xff\"", "expected value at line 1 column 3"},
        {"\"\xe4\xb8\"", "expected value at line 1 column 2"},
        {"\"\xc0\xaf\"", "expected value at line 1 column 2"},
        {"\"\xed\xa0\x80\"", "expected value at line 1 column 2"},
        {"1e99999", "number out of range at line 1 column 7"},
        {"[0, -1.5e400]", "number out of range at line 1 column 12"},
        {"\"\\u12x\"", "expected hex digit at line 1 column 6"},
    };
}

TEST(JsonParse, ReportsErrorsWithLineAndColumn) {
    const std::vector<ParseErrorCase> cases = parse_error_cases();
    for (const auto& c : cases) {
        const auto v = parse(c.text);
        // Stops the test here on a parse that succeeded, because the next line reads an error that
        // would not exist.
        ASSERT_FALSE(v.has_value()) << c.error;
        EXPECT_EQ(v.error(), c.error);
    }
}

// The user reads each fault of the reader as a Chinese sentence first, where
// it is in Chinese too, and the reader's own words after it.
TEST(JsonParse, ErrorsReadAsAChineseSentenceFirst) {
    const std::pair<const char*, const char*> cases[] = {
        {"{\"a\": ", "JSON 内容不完整，位于第 1 行第 6 列（EOF while parsing a value at line 1 column 6）"},
        {"\n x", "JSON 格式错误，位于第 2 行第 2 列（expected value at line 2 column 2）"},
        {"1 2", "JSON 之后还有多余的内容，位于第 1 行第 3 列（trailing characters at line 1 column 3）"},
        {"[[1]]", "JSON 嵌套层数过多，位于第 1 行第 2 列（recursion limit exceeded at line 1 column 2）"},
        {"1e999", "JSON 中的数字超出范围，位于第 1 行第 5 列（number out of range at line 1 column 5）"},
    };
    for (const auto& [text, expected] : cases) {
        // The depth limit of 1 makes "[[1]]" fail at its second bracket. The other rows open at
        // most one container, so the limit leaves their own errors as they are.
        const auto v = parse(text, 1);
        ASSERT_FALSE(v.has_value()) << text;
        EXPECT_EQ(parse_error_text(v.error()), expected) << text;
    }
    // A text without a position, or one the reader did not name, still starts in Chinese.
    EXPECT_EQ(parse_error_text("out of memory"), "JSON 无法解析（out of memory）");
}

// The default limit counts open containers, arrays and objects alike: 128 inside one another are
// read, and the error for the 129th stands at the bracket that opens it.
TEST(JsonParse, NestingLimit) {
    const auto nested = [](std::size_t depth) {
        // A depth of 3 gives "[[[]]]": nothing but brackets, so in such a text the column of an
        // opening bracket equals its depth.
        return std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_TRUE(parse(nested(128)).has_value());
    const auto too_deep = parse(nested(129));
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_EQ(too_deep.error(), "recursion limit exceeded at line 1 column 129");

    // Each opening {"k": takes five bytes, so the brace of the 129th object is byte 128 * 5 + 1 =
    // 641, the column expected below.
    std::string objects;
    for (int i = 0; i < 129; ++i) objects += "{\"k\":";
    objects += "1" + std::string(129, '}');
    const auto deep_objects = parse(objects);
    ASSERT_FALSE(deep_objects.has_value());
    EXPECT_EQ(deep_objects.error(), "recursion limit exceeded at line 1 column 641");

    // With a limit passed in, the limit itself is still allowed: two arrays pass a limit of 2 and
    // fail a limit of 1.
    EXPECT_TRUE(parse("[[1]]", 2).has_value());
    EXPECT_EQ(parse("[[1]]", 1).error(), "recursion limit exceeded at line 1 column 2");
    // Far past Boost's own default of 32.
    EXPECT_TRUE(parse(nested(1000), 1000).has_value());
}

TEST(JsonParse, BuildsValues) {
    // The numbers sit at the edges of their kinds: -2^63 still fits int64, 2^64 - 1 needs uint64,
    // and 2^64 fits neither and becomes a double. The white space around the object has to be
    // accepted on both sides.
    const Value v = parse_ok(
        " \t\r\n{\"i\":-9223372036854775808,\"u\":18446744073709551615,"
        "\"big\":18446744073709551616,\"d\":0.1,\"z\":-0.0,\"tiny\":-1e-400,"
        "\"s\":\"\\u4e2d\\n\xe6\x96\x87\",\"dup\":1,\"dup\":2,\"n\":null,\"b\":[true,false]} \t\r\n");
    const Object& o = v.as_object();
    EXPECT_EQ(o.at("i").as_int64(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(o.at("u").as_uint64(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(o.at("big").as_double(), 18446744073709551616.0);
    EXPECT_EQ(o.at("d").as_double(), 0.1);
    // -0.0 == 0.0 holds, so only the sign bit shows that the minus was kept.
    EXPECT_TRUE(std::signbit(o.at("z").as_double()));
    // A number too small for a double becomes a zero with its sign and is no error, unlike one
    // that is too large, such as 1e99999.
    EXPECT_EQ(o.at("tiny").as_double(), 0.0);
    EXPECT_TRUE(std::signbit(o.at("tiny").as_double()));
    EXPECT_EQ(o.at("s").as_string(), "\xe4\xb8\xad\n\xe6\x96\x87");
    // Eleven members are written in the text, but "dup" appears twice and is kept once, with its
    // last value.
    EXPECT_EQ(o.size(), 10u);
    EXPECT_EQ(o.at("dup").as_int64(), 2);
    EXPECT_TRUE(o.at("n").is_null());
    EXPECT_EQ(o.at("b"), (Array{true, false}));
}

// has_duplicate_keys works on the text, because a parsed object has already dropped the earlier
// copies. Names are compared after their escapes are decoded and only within one object.
TEST(JsonParse, FindsAKeyNamedTwiceInAnyObject) {
    struct Case {
        const char* text;
        bool duplicate;
    };
    const Case cases[] = {
        {R"({"a":1,"a":2})", true},
        {R"({"a":1,"b":{"a":2}})", false},  // one name in two objects
        {R"([{"a":1},{"a":2}])", false},
        {R"({"x":[{"k":1,"k":1}]})", true},
        {R"({"a":{"b":1},"c":{"d":1,"d":2}})", true},
        {R"({"s":"\"a\":1","a":1})", false},  // a key inside a string value
        {R"({"\u0061":1,"a":2})", true},    // the same key once escaped
        {R"({"ab":1,"a":1,"b":1})", false},
        {R"({"a":1,"a")", true},             // found before the text breaks off
        {"{", false},
        {"[]", false},
        {"", false},
    };
    // The texts need not be complete JSON: a repeat counts once its second key has been read, and
    // a text that breaks off without one gives false.
    for (const auto& c : cases) EXPECT_EQ(has_duplicate_keys(c.text), c.duplicate) << c.text;
    // Long keys far apart, and one key that merely begins like another.
    const std::string key(10000, 'k');
    // The two equal keys are 10,000 bytes each with a value of 50,000 bytes between them, so the
    // comparison cannot lean on keys being short or close together.
    std::string big = "{\"" + key + "\":\"" + std::string(50000, 'v') + "\",\"" + key + "\":0}";
    EXPECT_TRUE(has_duplicate_keys(big));
    // The first key is the second plus one more byte, so comparing over the shorter length alone
    // would wrongly report a repeat.
    big = "{\"" + key + "x\":1,\"" + key + "\":0}";
    EXPECT_FALSE(has_duplicate_keys(big));
}

// With a store name given, duplicate_key looks at the root object's own keys and at the keys of
// the objects that stand directly in the root's array of that name. Deeper objects, other members
// and arrays within the array are passed over, and a root that is itself an array gives nothing.
TEST(JsonParse, NamesTheKeyGivenTwiceInAStoreOfRecords) {
    struct Case {
        const char* text;
        // The repeated key, or nullopt where no repeat is to be reported.
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {R"({"templates":[],"templates":[]})", "templates"},
        {R"({"templates":[{"slug":"a"},{"slug":"b","name":"x","name":"y"}]})", "name"},
        {R"({"templates":[{"config":{"k":1,"k":2}}]})", std::nullopt},  // inside a record's own value
        {R"({"other":[{"k":1,"k":2}],"x":{"k":1,"k":2}})", std::nullopt},
        {R"({"templates":[[{"k":1,"k":2}]]})", std::nullopt},
        {R"([{"templates":[{"k":1,"k":2}]}])", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(duplicate_key(c.text, kDefaultMaxDepth, "templates"), c.key) << c.text;
    // Without a store name, a repeat in a nested object counts too; the same "x" member in the
    // fourth row above is passed over because "templates" was asked for.
    EXPECT_EQ(duplicate_key(R"({"x":{"k":1,"k":2}})"), "k");
}

// The readers differ in what they take as absent. string_member gives any string untouched,
// non_empty_member does so unless it has no bytes, and filled_member trims and gives nullopt when
// nothing is left. A number, a null and a missing key are absent for each of them.
TEST(JsonMembers, TextAsItStandsTrimmedOrOnlyWhenItHoldsText) {
    const Value doc = parse(R"({"plain":"a b","padded":"\u3000 x \n","blank":" \u3000","empty":"","n":1,"z":null})").value();
    struct Case {
        const char* key;
        // Expected from string_member: an empty string is still a string, so "" and nullopt mean
        // different things here.
        std::optional<std::string_view> as_is;
        // Expected from filled_member. Trimming takes the ideographic space U+3000, bytes e3 80
        // 80, as well as ASCII white space, so "blank" has nothing left.
        std::optional<std::string> filled;
        // Expected from non_empty_member: white space counts as content, so "blank" comes back
        // whole and only "empty" is refused among the strings.
        std::optional<std::string_view> non_empty;
    };
    const Case cases[] = {
        {"plain", "a b", "a b", "a b"},
        {"padded", "\xe3\x80\x80 x \n", "x", "\xe3\x80\x80 x \n"},
        {"blank", " \xe3\x80\x80", std::nullopt, " \xe3\x80\x80"},
        {"empty", "", std::nullopt, std::nullopt},
        {"n", std::nullopt, std::nullopt, std::nullopt},
        {"z", std::nullopt, std::nullopt, std::nullopt},
        {"missing", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(string_member(doc, c.key), c.as_is) << c.key;
        EXPECT_EQ(filled_member(doc, c.key), c.filled) << c.key;
        EXPECT_EQ(filled_member(doc.as_object(), c.key), c.filled) << c.key;
        EXPECT_EQ(non_empty_member(doc, c.key), c.non_empty) << c.key;
        // This form folds absent, not a string and blank into one empty text, so its callers
        // cannot tell those cases apart.
        EXPECT_EQ(trimmed_member_or_empty(doc, c.key), c.filled.value_or("")) << c.key;
    }
    // An array has no members, so the answer is nullopt even though one of its elements equals the
    // key asked for.
    const Value list = parse(R"(["a"])").value();
    EXPECT_EQ(filled_member(list, "a"), std::nullopt);
    EXPECT_EQ(non_empty_member(list, "a"), std::nullopt);
}

TEST(JsonParse, DoublesAreCorrectlyRounded) {
    // Boost 1.81's own conversion is off by one ulp on these.
    const struct {
        const char* text;
        // The compiler's conversion of the literal is the reference. The fourth row lies just
        // above half of the smallest subnormal, about 4.94e-324, so correct rounding goes up to
        // 5e-324 and not down to zero.
        double value;
    } cases[] = {
        {"1.3927926388013963e-143", 1.3927926388013963e-143},
        {"5.409760742964738e+124", 5.409760742964738e+124},
        {"-2.128409656321987e-239", -2.128409656321987e-239},
        {"2.4703282292062328e-324", 5e-324},
        {"1.7976931348623157e308", std::numeric_limits<double>::max()},
    };
    for (const auto& c : cases) {
        const Value v = parse_ok(c.text);
        // get_double does not check the kind it reads, so the kind is asserted first.
        ASSERT_TRUE(v.is_double()) << c.text;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(v.get_double()), std::bit_cast<std::uint64_t>(c.value))
            << c.text;
    }
}

// ---------------------------------------------------------------- writing

TEST(JsonWrite, LayoutsAndKeyOrders) {
    // The keys are given in an order that differs from the sorted one at both levels. Sorting goes
    // by byte, which puts "B" (0x42) before "a" (0x61), and it reaches into nested objects, while
    // array elements keep their places.
    const Value doc = parse_ok(R"({"b":{"y":1,"x":[true,null]},"a":[1,{}],"B":"s","e":[]})");
    EXPECT_EQ(write_compact(doc), R"({"B":"s","a":[1,{}],"b":{"x":[true,null],"y":1},"e":[]})");
    EXPECT_EQ(write_compact_ordered(doc), R"({"b":{"y":1,"x":[true,null]},"a":[1,{}],"B":"s","e":[]})");
    // Empty containers stay on one line as {} and [], and no line break follows the last brace.
    EXPECT_EQ(write_pretty(doc),
              "{\n"
              "  \"B\": \"s\",\n"
              "  \"a\": [\n"
              "    1,\n"
              "    {}\n"
              "  ],\n"
              "  \"b\": {\n"
              "    \"x\": [\n"
              "      true,\n"
              "      null\n"
              "    ],\n"
              "    \"y\": 1\n"
              "  },\n"
              "  \"e\": []\n"
              "}");
    EXPECT_EQ(write_pretty_ordered(doc),
              "{\n"
              "  \"b\": {\n"
              "    \"y\": 1,\n"
              "    \"x\": [\n"
              "      true,\n"
              "      null\n"
              "    ]\n"
              "  },\n"
              "  \"a\": [\n"
              "    1,\n"
              "    {}\n"
              "  ],\n"
              "  \"B\": \"s\",\n"
              "  \"e\": []\n"
              "}");
    EXPECT_EQ(write_pretty(parse_ok(R"({"a":[1,{}],"b":[]})")),
              "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": []\n}");
    // A scalar or an empty container at the root is written as in the compact form, with nothing
    // added around it.
    EXPECT_EQ(write_pretty(Value(1.0)), "1.0");
    EXPECT_EQ(write_pretty(Object{}), "{}");
}

TEST(JsonWrite, SortsKeysByBytes) {
    // The bytes have to be compared as unsigned: the key that starts with 0xc3 goes last, after
    // 0x7f, where signed chars would put it first. A key that is a prefix of another comes before
    // it, so "a" precedes "a" with a zero byte, which precedes "ab".
    const Value doc = parse_ok(
        "{\"\xc3\xa9\":1,\"b\":2,\"ab\":3,\"a\":4,\"\":5,\"B\":6,\"a\\u0000\":7,\"\\u007f\":8}");
    EXPECT_EQ(write(doc),
              "{\"\":5,\"B\":6,\"a\":4,\"a\\u0000\":7,\"ab\":3,\"b\":2,\"\x7f\":8,\"\xc3\xa9\":1}");
}

TEST(JsonWrite, Scalars) {
    EXPECT_EQ(write(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
    EXPECT_EQ(write(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
    EXPECT_EQ(write(Value(std::nan(""))), "null");
    // The integer 0 and the double -0.0 stand side by side: the first is written without a
    // fraction, the second keeps its sign and its ".0".
    EXPECT_EQ(write(Array{nullptr, true, false, 0, -0.0, 2.5, "x"}), R"([null,true,false,0,-0.0,2.5,"x"])");

    // write_to appends; what the string already held must still be there afterwards.
    std::string out = "prefix ";
    write_to(out, Array{1, 2});
    EXPECT_EQ(out, "prefix [1,2]");
}

// A large text is given the room written_size() counts: the count must be
// the text's size exactly, in every layout, and the text the same as
// written in pieces.
TEST(JsonWrite, CountedSizeIsTheWrittenText) {
    Array big;
    for (int i = 0; i < 3000; ++i) {
        Object item;
        // Key and value both contain characters that grow when escaped, so a count taken from the
        // unescaped lengths would come out too small.
        item["tab\tquote\"\x01"] = "\u5b57\n" + std::to_string(i);
        // Even items give an int64 of zero or below and odd ones a uint64 of up to 2999 * 2^40,
        // about 3.3e15, so minus signs and long runs of digits both enter the count.
        item["n"] = i % 2 == 0 ? Value(-i) : Value(static_cast<std::uint64_t>(i) << 40);
        item["d"] = i * 0.1;
        item["z"] = Array{Object{}, Array{}, nullptr, false};
        item["a"] = Object{{"deep", Array{Array{true}}}};
        big.emplace_back(std::move(item));
    }
    // Escapes at every place of an eight-byte word, beside bytes of UTF-8.
    std::string mixed;
    // Round i puts i % 9 fillers before nine fixed bytes, so the rounds start at 0, 9, 19, 30, 42
    // and so on, which is 0, 1, 3, 6 and 2 within a word of eight.
    for (int i = 0; i < 40; ++i) mixed += std::string(static_cast<std::size_t>(i % 9), 'a') + "\xe5\xad\x97\"\\\x7f\x1f\b\x80";
    const Value values[] = {Value(nullptr), Value(1e300), Value(mixed), Value(Array{}), Value(Object{}),
                            parse_ok(R"({"b":{"y":1,"x":[true,null]},"a":[1,{}]})"), Value(std::move(big))};
    for (const Value& value : values) {
        for (const WriteOptions options : {WriteOptions{}, WriteOptions{.pretty = true},
                                           WriteOptions{.pretty = true, .key_order = KeyOrder::insertion}}) {
            const std::string text = write(value, options);
            // The failure message shows the first 80 characters only, as the big array would flood
            // the output.
            EXPECT_EQ(written_size(value, options), text.size()) << text.substr(0, 80);
            std::string pieces;
            write_in_pieces(value, options, 1000, [&](std::string_view piece) { pieces += piece; });
            EXPECT_EQ(text, pieces);
        }
    }
    std::string out = "prefix ";
    // values[6] is the big array, the last entry of the list above; an entry put in before it
    // would shift this index.
    write_to(out, values[6]);
    EXPECT_EQ(out, "prefix " + write(values[6]));
}

TEST(JsonWriteString, Escapes) {
    const struct {
        // A std::string, since the zero byte row needs its length kept: without the s suffix the
        // literal would end at once and repeat the empty row.
        std::string text;
        const char* json;
    } cases[] = {
        {"plain", R"("plain")"},
        {"", R"("")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"\x00"s, R"("\u0000")"},
        {"a\x01\x0b\x0e\x1f z", R"("a\u0001\u000b\u000e\u001f z")"},
        {"\x7f", "\"\x7f\""},
        {"\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80", "\"\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80\""},
        {"\xff\x80", "\"\xff\x80\""},
    };
    for (const auto& c : cases) {
        // The leading "<" shows that write_string appends to the text and does not replace it.
        std::string out = "<";
        write_string(out, c.text);
        EXPECT_EQ(out, "<"s + c.json) << c.json;
    }
}

TEST(JsonWriteString, EveryControlCharacterReadsBack) {
    for (int c = 0; c < 0x20; ++c) {
        // The count and character constructor keeps a zero byte, which building the text from a C
        // string would lose.
        const std::string text = "x" + std::string(1, static_cast<char>(c)) + "y";
        std::string json;
        write_string(json, text);
        // A control byte left raw would make the text unreadable, as the reader refuses those
        // bytes inside a string.
        for (const char ch : json) ASSERT_GE(static_cast<unsigned char>(ch), 0x20) << c;
        const Value back = parse_ok(json);
        ASSERT_TRUE(back.is_string());
        EXPECT_EQ(std::string_view(back.get_string()), text) << c;
    }
}

TEST(JsonWriteString, EveryByteAtEveryPlaceOfALongTextIsWrittenAsAlone) {
    // Long texts are looked at eight bytes at a time: a byte that needs an
    // escape is found wherever it sits in them, beside any other bytes.
    for (int c = 0; c < 256; ++c) {
        std::string alone;
        write_string(alone, std::string(1, static_cast<char>(c)));
        // Takes off the two quotes, which leaves how this one byte is written: one byte for "a",
        // two for a newline, six for 0x01.
        const std::string escaped = alone.substr(1, alone.size() - 2);
        // Nineteen bytes are two words of eight and three left over, so positions 0 to 15 fall in
        // whole words and 16 to 18 in the remainder.
        for (std::size_t at = 0; at < 19; ++at) {
            // The neighbours include bytes with the high bit set and "!" (0x21), which is one
            // below the quote character, so a test done on a word at once is tried where a carry
            // or borrow between bytes could mislead it.
            for (const char filler : {'a', '\x80', '\xff', '!'}) {
                std::string text(19, filler);
                text[at] = static_cast<char>(c);
                // The fillers before and after add up to 18, and the byte under test makes 19; at
                // is at most 18, so the subtraction cannot wrap.
                std::string expected = "\"" + std::string(at, filler) + escaped + std::string(18 - at, filler) + "\"";
                std::string json;
                write_string(json, text);
                ASSERT_EQ(json, expected) << c << " at " << at;
            }
        }
    }
}

// ---------------------------------------------------------------- round trip

// Exact equality: doubles by bit pattern (so -0.0 differs from 0.0), integers
// by value, objects regardless of member order.
bool identical(const Value& a, const Value& b) {
    // A double matches nothing but a double, so 1.0 and the integer 1 differ here; a writer that
    // dropped the ".0" would be caught.
    if (a.is_double() || b.is_double()) {
        return a.is_double() && b.is_double() &&
               std::bit_cast<std::uint64_t>(a.get_double()) == std::bit_cast<std::uint64_t>(b.get_double());
    }
    if (a.is_array() && b.is_array()) {
        const Array& x = a.get_array();
        const Array& y = b.get_array();
        // The sizes have to agree before the loop, which indexes y by the length of x.
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (!identical(x[i], y[i])) return false;
        }
        return true;
    }
    if (a.is_object() && b.is_object()) {
        const Object& x = a.get_object();
        const Object& y = b.get_object();
        // Keys within an object are unique, so equal sizes and each key of x being found in y mean
        // that both have the same keys; no second pass from y to x is needed.
        if (x.size() != y.size()) return false;
        for (const auto& kv : x) {
            const Value* other = y.if_contains(kv.key());
            if (other == nullptr || !identical(kv.value(), *other)) return false;
        }
        return true;
    }
    // Strings, booleans, nulls, integers and pairs of different kinds arrive here. Boost compares
    // a signed and an unsigned integer by value, so a uint64 5 that reads back as int64 5 still
    // counts as the same.
    return a == b;
}

TEST(JsonRoundTrip, GeneratedDocumentsReadBackIdentically) {
    const WriteOptions forms[] = {
        {.pretty = false, .key_order = KeyOrder::sorted},
        {.pretty = true, .key_order = KeyOrder::sorted},
        {.pretty = false, .key_order = KeyOrder::insertion},
        {.pretty = true, .key_order = KeyOrder::insertion},
    };
    testing_json::RandomJson gen(42);
    for (int i = 0; i < 300; ++i) {
        const Value doc = gen.value(0);
        for (const auto& form : forms) {
            const std::string text = write(doc, form);
            const auto back = parse(text);
            ASSERT_TRUE(back.has_value()) << text << "\n" << back.error();
            ASSERT_TRUE(identical(doc, *back)) << text;
            // A sorted text no longer shows the order the members had, and identical ignores
            // order, so a second writing is compared for the insertion forms alone.
            if (form.key_order == KeyOrder::insertion) {
                // Member order survives too.
                ASSERT_EQ(write(*back, form), text);
            }
        }
    }
}

TEST(JsonWriteInPieces, ThePiecesPutTogetherAreTheWholeText) {
    const WriteOptions forms[] = {
        {.pretty = false, .key_order = KeyOrder::sorted},
        {.pretty = true, .key_order = KeyOrder::sorted},
        {.pretty = true, .key_order = KeyOrder::insertion},
    };
    testing_json::RandomJson gen(23);
    for (int i = 0; i < 100; ++i) {
        const Value doc = gen.value(0);
        for (const auto& form : forms) {
            const std::string whole = write(doc, form);
            // A size of 1 asks for a piece as soon as there is any text, and 1 << 20 is large
            // enough for many documents to come in a single piece.
            for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{1} << 20}) {
                std::vector<std::string> pieces;
                // Each piece is copied into a string of its own inside the callback, so nothing
                // here depends on the view after the call returns.
                write_in_pieces(doc, form, piece, [&](std::string_view text) { pieces.emplace_back(text); });
                std::string joined;
                for (const auto& text : pieces) joined += text;
                ASSERT_EQ(joined, whole) << piece;
                // Every piece but the last has reached the size asked for,
                // and none is empty.
                for (std::size_t k = 0; k < pieces.size(); ++k) {
                    ASSERT_FALSE(pieces[k].empty());
                    if (k + 1 < pieces.size()) {
                        ASSERT_GE(pieces[k].size(), piece);
                    }
                }
                // A text that fits the size comes in one call. Nothing is claimed for longer ones,
                // because a piece may run past the size asked for.
                if (whole.size() <= piece) {
                    ASSERT_EQ(pieces.size(), 1u);
                }
            }
        }
    }
}

// Callers can write one value on its own and hand that text in when the whole is written. This
// holds only if the part was written with the same form and at its own depth, since the depth sets
// the indentation of its inner lines.
TEST(JsonWrite, APartWrittenApartAtItsDepthStandsInForItself) {
    const WriteOptions forms[] = {
        {.pretty = false, .key_order = KeyOrder::sorted},
        {.pretty = true, .key_order = KeyOrder::sorted},
        {.pretty = true, .key_order = KeyOrder::insertion},
    };
    testing_json::RandomJson gen(61);
    std::size_t parts = 0;
    for (int i = 0; i < 100; ++i) {
        const Value doc = gen.value(0);
        // Every value of the document with its depth.
        std::vector<std::pair<const Value*, std::size_t>> all{{&doc, 0}};
        // The list grows while it is walked, which reaches the values level by level. An index is
        // used because emplace_back may move the elements and leave an iterator dangling.
        for (std::size_t k = 0; k < all.size(); ++k) {
            // The pair is copied and not referenced, for the same reason: the appends below may
            // move the list under a reference.
            const auto [v, depth] = all[k];
            if (const auto* a = v->if_array()) {
                for (const auto& e : *a) all.emplace_back(&e, depth + 1);
            } else if (const auto* o = v->if_object()) {
                for (const auto& m : *o) all.emplace_back(&m.value(), depth + 1);
            }
        }
        for (const auto& form : forms) {
            const std::string whole = write(doc, form);
            for (const auto& [part, depth] : all) {
                WriteOptions alone = form;
                alone.depth = depth;
                const std::string part_text = write(*part, alone);
                WriteOptions with_part = form;
                // The part is named by its pointer into doc, so doc has to stay unchanged while
                // the list of pointers is in use.
                with_part.written_part = part;
                with_part.written_text = part_text;
                ASSERT_EQ(write(doc, with_part), whole) << part_text;
                // write_around gives the text on either side of the part. For the root, the part
                // is already the whole text, so both sides must be empty.
                const auto [before, after] = write_around(doc, with_part);
                ASSERT_EQ(before + part_text + after, whole) << part_text;
                ++parts;
            }
            // The text given is what is written, whatever it holds.
            if (all.size() > 1) {
                // The comparisons above would also pass if the given text were ignored, because it
                // equals what the writer produces. A text that differs shows that it is really
                // used; all[1] is the root's first child.
                WriteOptions marked = form;
                marked.written_part = all[1].first;
                marked.written_text = "@";
                EXPECT_NE(write(doc, marked).find('@'), std::string::npos);
            }
        }
    }
    // Counts pairs of part and form. If the documents were mostly bare scalars, the loops above
    // would pass while checking very little, and this would fail.
    EXPECT_GT(parts, 1000u);
}

TEST(JsonWrite, AnArrayWrittenInRunsSideBySideIsTheSameText) {
    testing_json::RandomJson gen(77);
    for (int i = 0; i < 60; ++i) {
        Array array;
        // The lengths run from 0 to 12 and start over, so the empty array comes up at i = 0, 13,
        // 26 and so on.
        for (int k = 0; k < i % 13; ++k) array.push_back(gen.value(1));
        for (const bool pretty : {false, true}) {
            for (const std::size_t depth : {std::size_t{0}, std::size_t{2}}) {
                const WriteOptions form{.pretty = pretty, .depth = depth};
                const std::string whole = write(Value(array), form);
                // Twenty runs are more than the array ever has elements, and three often do not
                // divide its length evenly; neither may leave a stray comma or gap in the text.
                for (const std::size_t runs : {std::size_t{1}, std::size_t{3}, std::size_t{20}}) {
                    ASSERT_EQ(write_side_by_side(array, form, runs), whole) << runs;
                }
            }
        }
    }
}

TEST(JsonWrite, ThePrettyTextOfACompactTextIsTheWritersPrettyText) {
    testing_json::RandomJson gen(83);
    for (int i = 0; i < 200; ++i) {
        const Value doc = gen.value(i % 3);
        const std::string compact = write(doc);
        // The depth adds indentation to the lines after the first. At depth 1 the closing bracket
        // of a non-empty root stands two spaces in, while its opening one follows directly on what
        // out already holds.
        for (const std::size_t depth : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
            std::string out = "x";
            append_pretty_of_compact(out, compact, depth);
            ASSERT_EQ(out, "x" + write(doc, WriteOptions{.pretty = true, .depth = depth})) << compact;
        }
    }
    // Strings that hold what the white space goes after, and escapes.
    const Value tricky = *parse(R"({"a,b": "{[:]}", "c\"d": ["\\", "\\\"", {}, [], [{}]], "e": {"f": []}})");
    // The string "\\" ends in an escaped backslash, so the quote after it closes the string,
    // whereas "\\\"" runs on past an escaped quote. Backslashes have to be read in pairs to tell
    // them apart; looking one byte back would not do.
    std::string out;
    append_pretty_of_compact(out, write(tricky), 1);
    EXPECT_EQ(out, write(tricky, WriteOptions{.pretty = true, .depth = 1}));
}

// ---------------------------------------------------------------- documents

TEST(JsonDocument, ReadsLikeParseAndFailsWithTheSameTexts) {
    testing_json::RandomJson gen(7);
    for (int i = 0; i < 100; ++i) {
        const std::string text = write(gen.value(0));
        const auto document = parse_document(text);
        ASSERT_TRUE(document.has_value()) << text << "\n" << document.error();
        ASSERT_TRUE(identical(document->root(), parse_ok(text))) << text;
    }
    // Covers an early end, a trailing comma, text after the root, a number out of range and bad
    // UTF-8; callers can switch between the two readers without seeing other messages.
    for (const std::string_view bad : {"", "{", "{\"a\":1,}", "{\"a\":1} x", "[1e999]", "\"\xff\""}) {
        const auto document = parse_document(bad);
        const auto value = parse(bad);
        ASSERT_FALSE(document.has_value()) << bad;
        ASSERT_FALSE(value.has_value()) << bad;
        EXPECT_EQ(document.error(), value.error()) << bad;
    }
    // The default depth limit applies to documents as well: 200 arrays are past its 128.
    EXPECT_FALSE(parse_document(std::string(200, '[') + std::string(200, ']')).has_value());
}

// What a document read in pieces becomes, or the error it gives.
Result<Document> parse_in_pieces(std::string_view text, const std::vector<std::size_t>& cuts) {
    // The cuts must ascend and lie within the text, since each piece is taken from the previous
    // cut to the next. The rest after the last cut is added as the final piece and may be empty.
    DocumentBuilder builder;
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
        // add returns false once the text is known to be bad. finish is then called straight away
        // and hands back the error, so no more text goes in.
        if (!builder.add(text.substr(from, cut - from))) return std::move(builder).finish();
        from = cut;
    }
    // The result of add is left unread here because finish reports a failure in this piece too.
    builder.add(text.substr(from));
    return std::move(builder).finish();
}

TEST(JsonDocument, PiecesCutAnywhereReadLikeTheWholeText) {
    std::vector<std::string> texts;
    testing_json::RandomJson gen(11);
    for (int i = 0; i < 12; ++i) texts.push_back(write(gen.value(0), {.pretty = i % 2 == 0}));
    // Cuts of this text fall inside multi-byte characters, inside the exponent and the fraction of
    // a number, between \r and \n, and in the white space after the root.
    texts.push_back("{\"k\u00e9y\":\"\u4e2d\xe6\x96\x87\",\n\"n\":-12.5e-3,\"big\":18446744073709551615}\n \r\n");
    for (const ParseErrorCase& c : parse_error_cases()) texts.push_back(c.text);
    for (const std::string& text : texts) {
        const auto whole = parse_document(text);
        std::vector<std::vector<std::size_t>> ways;
        // Both ends are included, so the first piece is empty at cut 0 and the last one is empty
        // at cut text.size().
        for (std::size_t cut = 0; cut <= text.size(); ++cut) ways.push_back({cut});
        std::vector<std::size_t> bytes;  // a piece per byte
        // Cuts at 1 up to size - 1 leave one byte per piece. A text of no bytes or one byte gets
        // no cuts and is added in one go, which is why the message below asks whether the list is
        // empty.
        for (std::size_t cut = 1; cut < text.size(); ++cut) bytes.push_back(cut);
        ways.push_back(bytes);
        for (const auto& cuts : ways) {
            const auto pieces = parse_in_pieces(text, cuts);
            const std::string at = text.substr(0, 60) + " cut at " + std::to_string(cuts.empty() ? 0 : cuts[0]);
            ASSERT_EQ(pieces.has_value(), whole.has_value()) << at;
            if (whole) {
                ASSERT_TRUE(identical(pieces->root(), whole->root())) << at;
            } else {
                ASSERT_EQ(pieces.error(), whole.error()) << at;
            }
        }
    }
}

// What when_member_read handed over while a document was read in pieces.
struct MemberReads {
    std::vector<Value> members;  // copies, as each call saw them
    // Where the first of the members stood at each call, to be compared with the finished root's
    // table.
    std::vector<const bj::key_value_pair*> places;
};

Result<Document> read_watching(std::string_view text, std::size_t cut, MemberReads& reads) {
    DocumentBuilder builder;
    // Set before any text is added, as the member may be complete within the first piece. The
    // callback holds a reference to reads, which the caller keeps alive beyond this function.
    builder.when_member_read("m", [&](std::span<const bj::key_value_pair> members) {
        Object copy;
        for (const auto& item : members) copy.emplace(item.key(), item.value());
        reads.members.emplace_back(std::move(copy));
        reads.places.push_back(members.data());
    });
    // The second piece goes in only if the first was accepted; either way finish gives the result
    // or the error.
    if (builder.add(text.substr(0, cut))) builder.add(text.substr(cut));
    return std::move(builder).finish();
}

TEST(JsonDocument, AMemberIsHandedOverWholeAsItIsReadAndStaysWhereItWas) {
    const struct {
        std::string_view text;
        std::vector<std::string_view> handed;  // each call's members, as text
        bool root_holds_last;                  // the root's member is the last one handed over
    } cases[] = {
        {R"({"a":1,"m":{"p":[1,{"q":"a string long enough to be allocated"}],"r":"x"},"t":[{"m":{"no":1}}]})",
         {R"({"p":[1,{"q":"a string long enough to be allocated"}],"r":"x"})"},
         true},
        // Only the root's own member; the last copy of a repeated key is the root's.
        {R"({"m":{"v":1},"n":{"m":{"inner":1}},"m":{"v":2}})", {R"({"v":1})", R"({"v":2})"}, true},
        // A last copy that is no object is never handed over, and stays the root's.
        {R"({"m":{"v":1},"m":[1]})", {R"({"v":1})"}, false},
        {R"({"m":"text","z":{}})", {}, false},
        {R"([{"m":{"v":1}}])", {}, false},
        // Handed over before the text turns out bad.
        {R"({"m":{"v":1},"x":)", {R"({"v":1})"}, false},
    };
    for (const auto& c : cases) {
        const auto whole = parse_document(c.text);
        // Wherever the text is cut, the calls must be the same in number and content, so a cut
        // inside the member may not lead to a call with half of it.
        for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
            MemberReads reads;
            const auto read = read_watching(c.text, cut, reads);
            const std::string at = std::string(c.text) + " cut at " + std::to_string(cut);
            ASSERT_EQ(reads.members.size(), c.handed.size()) << at;
            for (std::size_t i = 0; i < c.handed.size(); ++i) EXPECT_EQ(reads.members[i], parse_ok(c.handed[i])) << at;
            ASSERT_EQ(read.has_value(), whole.has_value()) << at;
            if (!whole) {
                EXPECT_EQ(read.error(), whole.error()) << at;
                // A bad text has no root to compare; that the calls made before the error were
                // right has been checked above.
                continue;
            }
            ASSERT_TRUE(identical(read->root(), whole->root())) << at;
            if (c.root_holds_last) {
                // begin() of an object is the address of its first key and value pair. If it
                // equals the address handed over, the root holds that very table and not a copy.
                EXPECT_EQ(read->root().at("m").as_object().begin(), reads.places.back()) << at;
            }
        }
    }
}

TEST(JsonDocument, AReleasedMemberIsNullAndTheOthersStayAsTheyWere) {
    // A repeated key, a key written with an escape, members before and after.
    const std::string text =
        R"({"head":{"a":[1,2,{"b":"a string long enough to be allocated"}]},"big":[1,"two"],)"
        R"("k\u0065y":{"x":"another string long enough to be allocated"},"big":{"last":["wins"]},)"
        R"("tail":["the last member, allocated after the others"]})";
    // A second, separate tree of the same text, which the releases do not touch, serves as the
    // reference for what should be left.
    const Value expected = parse_ok(text);
    auto document = parse_document(text);
    ASSERT_TRUE(document.has_value()) << document.error();
    // This reference and the pointer below are taken before the releases and used after them, so
    // the root and its table have to stay in place.
    const Value& root = document->root();
    const Value* head = &root.at("head");
    // The released names add up from step to step. A name that is missing and one released before
    // must both change nothing. "key" is given in its decoded form, though the text spells it with
    // an escape.
    const struct {
        std::string_view release;
        std::vector<std::string_view> released;
    } steps[] = {
        {"big", {"big"}},
        {"missing", {"big"}},
        {"key", {"big", "key"}},
        {"big", {"big", "key"}},
    };
    for (const auto& step : steps) {
        document->release_member(step.release);
        for (const auto& item : expected.as_object()) {
            const bool released =
                std::find(step.released.begin(), step.released.end(), item.key()) != step.released.end();
            const Value& now = root.at(item.key());
            EXPECT_TRUE(released ? now.is_null() : identical(now, item.value())) << step.release << " " << item.key();
        }
    }
    EXPECT_EQ(&root.at("head"), head);  // the other members did not move

    // A root that is no object has no members to release.
    auto array = parse_document("[1,2]");
    ASSERT_TRUE(array.has_value());
    // "1" would fit as an index, but release_member goes by key and leaves the array alone.
    array->release_member("1");
    EXPECT_EQ(array->root(), (Array{1, 2}));
}

// The members of one root member go back one by one: its own table and keys,
// and everything else, stay where they were (the memory released goes back
// to the system, so a value left in it would fault when it is compared).
TEST(JsonDocument, AMemberOfTheGroupedMemberIsReleasedOnItsOwn) {
    const std::string text =
        R"({"head":{"a":["a string long enough to be allocated"]},"m":{"a":[1,"a string long enough to be allocated"],)"
        R"("k\u0065y":{"x":["another string long enough to be allocated",{"deep":[2.5]}]},"a":{"last":["wins"]},)"
        R"("a long key of the grouped member, allocated with its table":"a text long enough to be allocated",)"
        R"("s":[]},"mid":[3],"m":{"a":["a second copy of the member, which wins"],"b":{"c":"d is long enough to go"}},)"
        R"("tail":["the last member, allocated after the others"]})";
    const Value expected = parse_ok(text);
    // The steps mix members that exist with a missing one, one of "head", which is not grouped,
    // and a repeat of the first. "m" is in the text twice and the last copy wins, so it has just
    // "a" and "b".
    const struct {
        std::string_view parent;
        std::string_view key;
    } steps[] = {{"m", "a"}, {"m", "missing"}, {"head", "a"}, {"m", "b"}, {"m", "a"}};
    // The grouping has to work alone and together with a callback for the same member, as both
    // concern how "m" is read.
    for (const bool aside : {false, true}) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, text.size()}) {
            DocumentBuilder builder;
            // Grouping is asked for before the first add, since it decides where the values of "m"
            // are put while they are read.
            builder.group_members_of("m");
            if (aside) builder.when_member_read("m", [](auto) {});
            // substr stops at the end of the text, so the last piece may be shorter than the
            // others; with a piece of text.size() the whole text goes in at once.
            for (std::size_t at = 0; at < text.size(); at += piece) builder.add(std::string_view(text).substr(at, piece));
            auto document = std::move(builder).finish();
            ASSERT_TRUE(document.has_value()) << document.error();
            // A model of the expected tree in memory of its own: each release is repeated on it by
            // setting the member to null, and the two are compared after each step.
            Value now = expected;
            const std::string where = "pieces of " + std::to_string(piece) + (aside ? ", read aside" : "");
            for (const auto& step : steps) {
                document->release_nested_member(step.parent, step.key);
                // Only the grouped member's own members go.
                if (step.parent == "m" && now.at("m").as_object().contains(step.key)) {
                    now.as_object()["m"].as_object()[step.key] = nullptr;
                }
                ASSERT_TRUE(identical(document->root(), now)) << where << ", " << step.key;
            }
            // Releasing the whole member must still work after its own members have gone one by
            // one.
            document->release_member("m");
            now.as_object()["m"] = nullptr;
            EXPECT_TRUE(identical(document->root(), now)) << where;
        }
    }
}

TEST(JsonDocument, AChangedRootKeepsWhatTheChangeAddedThroughAnyRelease) {
    auto document = parse_document(R"({"a":{"x":"a string long enough to be allocated"},"b":[1,2,3]})");
    ASSERT_TRUE(document.has_value()) << document.error();
    Value& root = document->changeable_root();
    root.as_object()["b"] = "a new string long enough to be allocated";
    root.as_object()["c"] = Array{"one more string long enough to be allocated", 4};
    // The last member's memory is where the change went: a release of it
    // leaves the change whole.
    document->release_member("b");
    document->release_member("a");
    // "b" is null although the change had given it a new value, as a release goes by name. "c" was
    // never in the text and keeps its array.
    EXPECT_EQ(document->root(), parse_ok(R"({"a":null,"b":null,"c":["one more string long enough to be allocated",4]})"));
}

// Reads the process's resident memory from Linux's status text, where the line looks like "VmRSS:
// 1234 kB". substr(6) drops the label, and stol skips the blanks and stops at the unit. Without
// such a line the result is -1.
long resident_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
}

TEST(JsonDocument, AReleasedMemberGivesItsMemoryBackToTheSystem) {
    std::string text = R"({"small":[1,2,3],"large":[)";
    for (int i = 0; i < 300000; ++i) {
        if (i != 0) text += ',';
        text += "\"a string of some forty characters, number " + std::to_string(i) + "\"";
    }
    text += "]}";
    auto document = parse_document(text);
    ASSERT_TRUE(document.has_value());
    // Swapping with an empty string gives up the text's buffer before the first measurement;
    // clear() would keep the capacity.
    std::string().swap(text);
    const long before = resident_kb();
    document->release_member("large");
    const long after = resident_kb();
    // The member's tree is some 20 MB; at least half of it must be gone.
    EXPECT_GT(before - after, 10 * 1024) << before << " KiB before, " << after << " KiB after";
    EXPECT_EQ(document->root().at("small"), (Array{1, 2, 3}));
}

TEST(JsonArena, HoldsValuesAgainAfterARelease) {
    Arena arena;
    // From the second round on, the arena is filled after a release, so leftovers of the old state
    // would show here.
    for (int round = 0; round < 3; ++round) {
        std::vector<Value> values;
        for (int i = 0; i < 2000; ++i) {
            const std::string text = R"({"round":)" + std::to_string(round) + R"(,"i":)" + std::to_string(i) +
                                     R"(,"s":"a string long enough to be allocated"})";
            auto value = parse_with(text, bj::storage_ptr(&arena));
            ASSERT_TRUE(value.has_value());
            values.push_back(std::move(*value));
        }
        // The values are checked after the whole batch is built, so an allocation that overlapped
        // an earlier value would be seen.
        for (int i = 0; i < 2000; ++i) {
            ASSERT_EQ(values[i].at("i").as_int64(), i);
            ASSERT_EQ(values[i].at("round").as_int64(), round);
            ASSERT_EQ(values[i].at("s").as_string(), "a string long enough to be allocated");
        }
        // The values live in the arena's memory and must be gone before release() takes that
        // memory back.
        values.clear();
        arena.release();
    }
}

// Parts built in lanes of their own go together without copies, and what one
// lane allocated stays valid for as long as any value of the memory is left:
// a container moved from one lane into another keeps its table, which would
// be unmapped under it if the lanes' blocks went with their own values.
TEST(JsonArenaLanes, PartsMoveBetweenLanesAndOutliveTheLaneThatBuiltThem) {
    // A hundred characters are too many for Boost to keep inside the string object, so the text is
    // allocated and its address tells a move from a copy.
    const std::string text(100, 'x');
    // Declared outside the block so that it outlives the ArenaLanes object; what is used after the
    // block rests on the values alone.
    std::optional<Array> whole;
    {
        ArenaLanes memory;
        Array list(memory.lane());
        const bj::storage_ptr other = memory.lane();
        Value part = Object(other);
        part.as_object()["text"] = text;
        part.as_object()["n"] = 1;
        const char* data = part.at("text").as_string().data();
        // Boost moves contents between containers only when their memory resources compare equal
        // and copies them otherwise, so the lanes have to count as equal to one another.
        list.emplace_back(std::move(part));
        EXPECT_EQ(list[0].at("text").as_string().data(), data) << "a part moved across lanes was copied";
        // The other lane goes with its last value; the object's table, which
        // it allocated, stays where it is.
        list[0].as_object().erase("text");
        list[0].as_object().erase("n");
        whole.emplace(std::move(list));
    }
    (*whole)[0].as_object()["later"] = text;
    EXPECT_EQ(*whole, (Array{Object{{"later", text}}}));
    // Into the heap, a value of the lanes is copied.
    Array heap;
    heap.emplace_back((*whole)[0]);
    EXPECT_NE(heap[0].at("later").as_string().data(), (*whole)[0].at("later").as_string().data());
}

// A member of a parsed document that lanes take over moves into their
// values without a copy, may still be changed, and stays valid when the
// document and the lanes are gone; the document's other members go.
TEST(JsonArenaLanes, ATakenMemberMovesInWithoutACopyAndOutlivesItsDocument) {
    const std::string text(100, 'x');
    std::optional<Document> document(
        parse_document(R"({"big":[")" + text + R"("],"keep":{"list":[{"s":")" + text + R"("}],"n":2},"tail":[1]})")
            .value());
    std::optional<Value> whole;
    {
        ArenaLanes memory;
        // Asking for a missing member gives nullptr and leaves the document as it was, or the next
        // take would find nothing.
        EXPECT_EQ(memory.take_member(*document, "missing"), nullptr);
        Value* kept = memory.take_member(*document, "keep");
        ASSERT_NE(kept, nullptr);
        EXPECT_TRUE(document->root().at("big").is_null());
        EXPECT_TRUE(document->root().at("tail").is_null());
        // The first take emptied the document, so a second one for the same name has nothing to
        // give.
        EXPECT_EQ(memory.take_member(*document, "keep"), nullptr) << "the document still held memory";
        const char* data = kept->at("list").at(0).at("s").as_string().data();
        Object out(memory.uncounted_lane());
        // The array moved from stays behind as an empty one, which is why "rest" still has
        // "list":[] in the expected text.
        out["list"] = std::move(kept->as_object()["list"]);
        EXPECT_EQ(out["list"].at(0).at("s").as_string().data(), data) << "the taken member was copied";
        out["list"].as_array()[0].as_object()["added"] = text;
        kept->as_object()["later"] = text;
        out["rest"] = std::move(*kept);
        // The document goes first and the lanes at the end of the block, so what is compared
        // afterwards can rest on neither object.
        document.reset();
        whole.emplace(memory.holding(Value(std::move(out))));
    }
    EXPECT_EQ(*whole, parse_ok(R"({"list":[{"s":")" + text + R"(","added":")" + text + R"("}],)"
                               R"("rest":{"list":[],"n":2,"later":")" + text + R"("}})"));
    // Into the heap, a value of the taken member is copied.
    const Value heap(whole->at("list"));
    EXPECT_NE(heap.at(0).at("s").as_string().data(), whole->at("list").at(0).at("s").as_string().data());
}

// Values of uncounted lanes hold nothing, so their tree goes without a walk;
// a root held on a counted lane keeps them valid once the lanes are gone, and
// takes them without a copy.
TEST(JsonArenaLanes, AHeldRootKeepsTheUncountedLanesValid) {
    const std::string text(100, 'x');
    std::optional<Value> root;
    const char* data = nullptr;
    {
        ArenaLanes memory;
        const bj::storage_ptr lane = memory.uncounted_lane();
        const bj::storage_ptr other = memory.uncounted_lane();
        // Boost leaves out the destructor's walk over a container when its storage reports this.
        EXPECT_TRUE(lane.is_not_shared_and_deallocate_is_trivial());
        Object document(lane);
        Value part = Object(other);
        part.as_object()["text"] = text;
        data = part.at("text").as_string().data();
        document["part"] = std::move(part);
        document["list"] = Array{1, 2, 3};
        root.emplace(memory.holding(Value(std::move(document))));
        // The root's own storage is counted, and that count is what keeps the lanes' memory once
        // memory goes out of scope.
        EXPECT_TRUE(root->storage().is_shared());
    }
    EXPECT_EQ(root->at("part").at("text").as_string().data(), data) << "a part moved onto the root was copied";
    // The values below the root still count nothing, so a reference or a moved part taken from it
    // is valid only while the root lives.
    EXPECT_TRUE(root->at("part").storage().is_not_shared_and_deallocate_is_trivial());
    root->as_object()["later"] = text;
    root->at("list").as_array().emplace_back(4);
    EXPECT_EQ(*root, (Object{{"part", Object{{"text", text}}}, {"list", Array{1, 2, 3, 4}}, {"later", text}}));
    // Copied into memory of its own, a member outlives the root.
    const Value kept(root->at("part"), bj::storage_ptr());
    // The root is the last holder of the lanes, and "part" holds nothing itself, so kept has to be
    // copied out before this line.
    root.reset();
    EXPECT_EQ(kept.at("text").as_string(), text);
}

// A large member of a document, and values of lanes that may fill its
// memory once it is let go.
std::string document_with_a_large_member() {
    // The text of each string is over 42 bytes, so the 200,000 of them hold more than 8 MB of
    // characters alone. The thresholds of 4 MiB in the tests rely on that size.
    std::string text = R"({"small":[1,2,3],"large":[)";
    for (int i = 0; i < 200000; ++i) {
        if (i != 0) text += ',';
        text += "\"a string of some forty characters, number " + std::to_string(i) + "\"";
    }
    return text + "]}";
}

// The list and its items are given the same lane, so emplace_back can move each item in, and the
// tables and texts are allocated from that lane.
Value lane_values(const bj::storage_ptr& lane, int count) {
    Array list(lane);
    for (int i = 0; i < count; ++i) {
        Object item(lane);
        item["i"] = i;
        item["text"] = "a string long enough to be allocated, number " + std::to_string(i);
        list.emplace_back(std::move(item));
    }
    return list;
}

TEST(JsonSpareBlocks, LanesFillTheMemoryOfAReleasedMemberBeforeTakingMore) {
    const std::string text = document_with_a_large_member();
    auto document = parse_document(text);
    ASSERT_TRUE(document.has_value());
    // Shared ownership, since the test closes the store itself while the lanes are still using it.
    const auto spare = std::make_shared<SpareBlocks>();
    ArenaLanes memory(spare);
    const bj::storage_ptr early = memory.lane();  // filled before the release
    // This lane has a block in use before any spare one exists, so the test covers a lane that is
    // already under way as well as a new one.
    Value before = lane_values(early, 10);
    const long resident_before = resident_kb();
    // The member's blocks go into the spare store here; fill_spare_first then tells the lanes to
    // draw on it, so it is called after the release.
    document->release_member("large", spare.get());
    memory.fill_spare_first();
    // The member's memory stays the process's: nothing goes back yet.
    EXPECT_LT(resident_before - resident_kb(), 1024);
    EXPECT_TRUE(document->root().at("large").is_null());
    EXPECT_EQ(document->root().at("small"), (Array{1, 2, 3}));

    // Filled in turn, the lanes take no memory the process does not hold
    // (strings in the heap beside them: not with the sanitizer's heap).
    const long resident_full = resident_kb();
    Value more = lane_values(early, 5000);
    Value other = lane_values(memory.lane(), 5000);
    if (tarvo::testing::kHeapFiguresHold) {
        EXPECT_LT(resident_kb() - resident_full, 1024) << "the lanes took memory of their own";
    }
    ASSERT_EQ(more.as_array().size(), 5000u);
    EXPECT_EQ(more.as_array()[4999].at("text").as_string(), "a string long enough to be allocated, number 4999");
    EXPECT_EQ(other.as_array()[123].at("i").as_int64(), 123);
    EXPECT_EQ(before.as_array()[9].at("i").as_int64(), 9);

    // Closed, the blocks nobody took go back, and no lane takes any more.
    const long resident_open = resident_kb();
    spare->close();
    EXPECT_GT(resident_open - resident_kb(), 4 * 1024) << "the spare blocks were kept";
    Value after = lane_values(memory.lane(), 100);
    // Lanes go on working after the close, from memory of their own, and the values in blocks
    // taken earlier from the store stay readable.
    EXPECT_EQ(after.as_array()[99].at("i").as_int64(), 99);
    EXPECT_EQ(more.as_array()[0].at("i").as_int64(), 0);
}

TEST(JsonSpareBlocks, WhatIsGivenToAClosedOneGoesBackAtOnce) {
    const std::string text = document_with_a_large_member();
    auto document = parse_document(text);
    ASSERT_TRUE(document.has_value());
    SpareBlocks spare;
    // Closed before it is given anything, so the release below cannot leave blocks in it; the drop
    // in resident memory shows that they went through.
    spare.close();
    const long before = resident_kb();
    document->release_member("large", &spare);
    EXPECT_GT(before - resident_kb(), 4 * 1024) << before << " KiB before";
}

// A small text's tree is built in blocks of the heap and goes back to it;
// a large one's keeps mapped blocks of its own.
TEST(JsonArenaSizing, ASmallTextsTreeIsInTheHeapAndGoesBackToIt) {
    // For a text of 100 MiB nothing is taken from the heap and the first block has its default
    // size; a small text gets a heap limit above zero and a smaller first block.
    EXPECT_EQ(arena_sizing_for(100 << 20).heap_below, 0u);
    EXPECT_EQ(arena_sizing_for(100 << 20).first_block, ArenaSizing{}.first_block);
    std::string text = R"({"small":[1,2,3],"large":[)";
    for (int i = 0; i < 300; ++i) {
        if (i != 0) text += ',';
        text += R"({"id":")" + std::to_string(i) + R"(","name":"a string of some forty characters"})";
    }
    text += R"(],"after":{"n":1.5}})";
    const ArenaSizing small = arena_sizing_for(text.size());
    EXPECT_GT(small.heap_below, 0u);
    EXPECT_LT(small.first_block, ArenaSizing{}.first_block);

    // The heap's figures, where they hold; with the sanitizer's heap the
    // tree is still built and let go, and its values checked.
    const bool figures = tarvo::testing::kHeapFiguresHold;
    // uordblks is glibc's count of heap bytes in use. Blocks mapped apart from the heap are not in
    // it, which is how the figure shows where the tree lives.
    const auto heap_in_use = [] { return static_cast<long>(::mallinfo2().uordblks); };
    // Built before the first figure is taken, as this tree is in the heap too and would otherwise
    // be counted as the document's.
    const Value expected = parse(text).value();
    const long before = heap_in_use();
    {
        // The builder is told the size of the whole text, because the first piece alone does not
        // show how large the tree will be.
        DocumentBuilder builder(kDefaultMaxDepth, text.size());
        ASSERT_TRUE(builder.add(text.substr(0, 1000)));
        ASSERT_TRUE(builder.add(text.substr(1000)));
        auto document = std::move(builder).finish();
        ASSERT_TRUE(document.has_value());
        if (figures) EXPECT_GT(heap_in_use() - before, static_cast<long>(text.size())) << "the tree is not in the heap";
        EXPECT_EQ(document->root(), expected);

        // Let go, a member's blocks go back to the heap, with a spare store given
        // or not; the other members stay.
        SpareBlocks spare;
        const long held = heap_in_use();
        document->release_member("large", &spare);
        if (figures) {
            // The size is made signed before it is negated; negating the unsigned value would wrap
            // to a huge number. The drop has to be more than half the size of the text.
            EXPECT_LT(heap_in_use() - held, -static_cast<long>(text.size()) / 2) << "the member's blocks were kept";
        }
        document->release_member("after");
        EXPECT_TRUE(document->root().at("large").is_null());
        EXPECT_TRUE(document->root().at("after").is_null());
        EXPECT_EQ(document->root().at("small"), (Array{1, 2, 3}));
    }
    // The document and the spare store are gone at the end of the block; the 4096 bytes leave room
    // for small allocations that have nothing to do with the tree.
    if (figures) EXPECT_LT(heap_in_use() - before, 4096) << "the tree's blocks were kept";
}

// An arena of heap blocks fills and empties like one of mapped blocks.
TEST(JsonArenaSizing, AnArenaOfHeapBlocksHoldsValuesAgainAfterAResetOrARelease) {
    // Sized as for a text of 20,000 bytes, although each round puts more than that into it, so the
    // arena has to grow past its first block.
    Arena arena(arena_sizing_for(20000));
    for (int round = 0; round < 4; ++round) {
        std::vector<Value> values;
        for (int i = 0; i < 500; ++i) {
            auto value = parse_with(R"({"i":)" + std::to_string(i) + R"(,"s":"a string long enough to be allocated"})",
                                    bj::storage_ptr(&arena));
            ASSERT_TRUE(value.has_value());
            values.push_back(std::move(*value));
        }
        for (int i = 0; i < 500; ++i) {
            ASSERT_EQ(values[i].at("i").as_int64(), i);
            ASSERT_EQ(values[i].at("s").as_string(), "a string long enough to be allocated");
        }
        values.clear();
        // Rounds 0 and 2 end in reset() and round 1 in release(), so the arena is filled again
        // after each of the two. The values are cleared before either.
        if (round % 2 == 0) {
            arena.reset();
        } else {
            arena.release();
        }
    }
}

TEST(JsonDepth, CountsContainersOutsideStringsOnly) {
    const std::string deep = std::string(129, '[') + std::string(129, ']');
    // These braces are never closed: the scan counts openings and does not need a complete or
    // valid text.
    const std::string limit = std::string(128, '{') ;
    EXPECT_TRUE(nests_deeper_than(deep));
    EXPECT_FALSE(nests_deeper_than(std::string(128, '[') + std::string(128, ']')));
    EXPECT_FALSE(parse(deep));  // what the parse refuses, the scan tells
    EXPECT_TRUE(parse(std::string(128, '[') + std::string(128, ']')));
    // Brackets inside strings, escaped quotes among them, open nothing.
    EXPECT_FALSE(nests_deeper_than("[\"" + std::string(200, '[') + "\\\"" + std::string(200, '{') + "\"]"));
    // Here the string holds one escaped backslash and ends at the quote after it, so the 200
    // brackets are real ones and the depth is 201. Taking that quote as escaped would hide them
    // inside the string.
    EXPECT_TRUE(nests_deeper_than("[\"\\\\\"" + std::string(200, '[')));
    // A depth equal to the limit is not deeper than it, which matches the parse, where 128 is
    // still read.
    EXPECT_FALSE(nests_deeper_than(limit, 128));
}

// The prefix is replaced where it is the whole string or is followed by a slash or a backslash.
// "/w/copyB" goes on within the same component and "/W/COPY" differs in case, so both stay.
// Strings inside arrays and nested objects are reached too, and the number is left alone.
TEST(PathPrefix, RewritesOnlyWholeLeadingComponents) {
    json::Value doc = json::parse(R"({"a":"/w/copy","b":"/w/copy\\Resources\\a.png","c":"/w/copyB\\x.png",
        "d":"/W/COPY/x","e":["/w/copy/y",{"f":"/w/copy"}],"g":3})").value();
    // The change is made in place: "/w/copy/y" becomes "/lib/p/p/y", with the rest after the
    // prefix kept as it was, its separators included.
    rewrite_path_prefix(doc, "/w/copy", "/lib/p/p");
    EXPECT_EQ(json::write_compact(doc),
              R"({"a":"/lib/p/p","b":"/lib/p/p\\Resources\\a.png","c":"/w/copyB\\x.png","d":"/W/COPY/x",)"
              R"("e":["/lib/p/p/y",{"f":"/lib/p/p"}],"g":3})");
}

}  // namespace
}  // namespace tarvo::json
