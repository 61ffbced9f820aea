/*
 * Takes the parsed text of a value as the reference for its packed form: through_text() writes and
 * parses a value, packed_and_built() packs and builds it, and same() compares the two trees.
 * Random documents and chosen numbers go through that pair. The record and equal-key tests drive
 * the writer call by call instead, against text holding the same members. The last two tests look
 * at what the text can't show, namely the state before anything is written and the memory the
 * built tree lives in.
 */
#include "app/json_packed.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include "app/json_random_test.h"

namespace tarvo::json {
namespace {

// Equal kinds, equal contents, members in the same order; doubles by their bits.
::testing::AssertionResult same(const Value& a, const Value& b, const std::string& at = "") {
    // Boost.JSON's own == finds an int64 5 equal to a uint64 5, so the kinds are compared first.
    // The getters below also need both sides to be of the one kind.
    if (a.kind() != b.kind()) return ::testing::AssertionFailure() << "kinds differ at " << at;
    switch (a.kind()) {
        case bj::kind::double_:
            // By value, NaN would differ from itself and -0.0 would equal 0.0; by bits the first
            // pair matches and the second does not.
            if (std::bit_cast<std::uint64_t>(a.get_double()) != std::bit_cast<std::uint64_t>(b.get_double())) {
                return ::testing::AssertionFailure() << "doubles differ at " << at;
            }
            return ::testing::AssertionSuccess();
        case bj::kind::array: {
            const Array& x = a.get_array();
            const Array& y = b.get_array();
            if (x.size() != y.size()) return ::testing::AssertionFailure() << "sizes differ at " << at;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (auto r = same(x[i], y[i], at + "/" + std::to_string(i)); !r) return r;
            }
            return ::testing::AssertionSuccess();
        }
        case bj::kind::object: {
            const Object& x = a.get_object();
            const Object& y = b.get_object();
            if (x.size() != y.size()) return ::testing::AssertionFailure() << "sizes differ at " << at;
            // Boost.JSON compares objects without regard to order, so walking both in step is what
            // catches a moved member. Testing only `i` for the end is enough once the sizes are
            // equal.
            for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
                if (i->key() != j->key()) return ::testing::AssertionFailure() << "keys differ at " << at;
                if (auto r = same(i->value(), j->value(), at + "/" + std::string(i->key())); !r) return r;
            }
            return ::testing::AssertionSuccess();
        }
        default:
            if (a != b) return ::testing::AssertionFailure() << "values differ at " << at;
            return ::testing::AssertionSuccess();
    }
}

// What the value becomes written as compact text and parsed again.
Value through_text(const Value& value) {
    auto parsed = parse(write(value, {.key_order = KeyOrder::insertion}));
    // An ASSERT macro can't be used in a function that returns a value, so a failed parse is
    // recorded here and null is handed back.
    EXPECT_TRUE(parsed.has_value());
    return parsed ? std::move(*parsed) : Value();
}

Value packed_and_built(const Value& value) {
    Packed packed;
    packed.value(value);
    return std::move(packed).build(bj::storage_ptr());
}

TEST(JsonPacked, BuildsWhatItsTextParsesTo) {
    for (std::uint64_t seed = 1; seed <= 400; ++seed) {
        // Depth 0 yields an array or an object, and the short key list makes later objects repeat
        // keys already numbered. The seed alone recreates a failing document.
        testing_json::RandomJson generator(seed, {.non_finite = true, .few_keys = true});
        const Value value = generator.value(0);
        ASSERT_TRUE(same(packed_and_built(value), through_text(value))) << "seed " << seed;
    }
    // Thousands of distinct keys of every length up to forty, each met again
    // later: the table of keys grows many times while the numbers hold.
    Object many;
    Array records;
    for (int i = 0; i < 3000; ++i) {
        // The running number keeps the keys distinct whatever the padding: 7 gives seven k's and
        // "7", 45 gives "kkkk45". The plain "k" used below can't clash, since these all end in a
        // digit.
        const std::string key = std::string(static_cast<std::size_t>(i % 41), 'k') + std::to_string(i);
        many[key] = i;
        if (i % 7 == 0) records.emplace_back(Object{{key, -i}, {"k", i}});
    }
    // "many" comes first, so each padded key in "again" is one the packer has already met.
    const Value value(Object{{"many", std::move(many)}, {"again", std::move(records)}});
    EXPECT_TRUE(same(packed_and_built(value), through_text(value)));
}

TEST(JsonPacked, NumbersTakeTheKindsTheirTextGives) {
    const Value values[] = {std::uint64_t{5},
                            std::int64_t{-5},
                            std::uint64_t{std::numeric_limits<std::uint64_t>::max()},
                            std::int64_t{std::numeric_limits<std::int64_t>::min()},
                            std::uint64_t{static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())},
                            -0.0,
                            1.0,
                            std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity()};
    for (const Value& value : values) {
        const Value built = packed_and_built(value);
        EXPECT_TRUE(same(built, through_text(value))) << write(value);
    }
    // These two expectations don't go through the text, so they would still catch a wrong kind
    // that both paths agreed on.
    EXPECT_TRUE(packed_and_built(std::uint64_t{5}).is_int64());
    EXPECT_TRUE(packed_and_built(std::numeric_limits<double>::infinity()).is_null());
}

TEST(JsonPacked, RecordsBuildWhatRecordWriterWrites) {
    const Value range = parse(R"({"duration":3,"start":1})").value();
    std::string text = "[";
    Packed packed;
    packed.begin_array();
    for (int i = 0; i < 3; ++i) {
        // The comma is written by hand because the text needs one between records, while the
        // packed array takes its elements without separators.
        if (i > 0) text += ',';
        RecordWriter record(text);
        // Construction opens the object in `packed`, and only end() closes it, so each record must
        // end before the next begins.
        PackedRecord packed_record(packed);
        record.key("slot_id").string("slot:" + std::to_string(i));
        packed_record.key("slot_id").string("slot:" + std::to_string(i));
        record.key("index").number(static_cast<std::uint64_t>(i));
        packed_record.key("index").number(static_cast<std::uint64_t>(i));
        record.key("range").value(range).key("none").value_or_null(nullptr).key("replaceable").boolean(true);
        packed_record.key("range").value(range).key("none").value_or_null(nullptr).key("replaceable").boolean(true);
        record.end();
        packed_record.end();
    }
    text += ']';
    packed.end_array();
    EXPECT_TRUE(same(std::move(packed).build(bj::storage_ptr()), parse(text).value()));
}

TEST(JsonPacked, TheLastOfTwoEqualKeysWinsAsInText) {
    // An Object can't hold "a" twice, so this case is reached only by writing the members one at a
    // time. The 2 must replace the 1, leaving two members in the order the parser gives them.
    Packed packed;
    packed.begin_object();
    packed.key("a");
    packed.number(std::uint64_t{1});
    packed.key("b");
    packed.boolean(false);
    packed.key("a");
    packed.number(std::uint64_t{2});
    packed.end_object();
    EXPECT_TRUE(same(std::move(packed).build(bj::storage_ptr()), parse(R"({"a":1,"b":false,"a":2})").value()));
}

TEST(JsonPacked, NothingWrittenBuildsNullInTheMemoryGiven) {
    const bj::storage_ptr memory = bj::make_shared_resource<bj::monotonic_resource>();
    Packed packed;
    EXPECT_TRUE(packed.empty());
    const Value built = std::move(packed).build(memory);
    EXPECT_TRUE(built.is_null());
    // A null allocates nothing, but it still carries its storage, which whatever is put into it
    // later would use.
    EXPECT_EQ(built.storage().get(), memory.get());
}

TEST(JsonPacked, ABuiltTreeLivesInTheMemoryGiven) {
    const bj::storage_ptr memory = bj::make_shared_resource<bj::monotonic_resource>();
    // The hundred characters are there only for their room; they must not count as written
    // content, or build() would read them.
    Packed packed(std::string(100, 'x'));
    EXPECT_TRUE(packed.empty());
    packed.value(parse(R"({"list":[{"text":"a long text beyond the small buffer"}]})").value());
    const Value built = std::move(packed).build(memory);
    EXPECT_EQ(built.storage().get(), memory.get());
    // Nested values carry a storage of their own, so the root's alone would not show where the
    // list was built.
    EXPECT_EQ(built.at("list").storage().get(), memory.get());
    EXPECT_EQ(built.at("list").at(0).at("text").as_string(), "a long text beyond the small buffer");
}

}  // namespace
}  // namespace tarvo::json
