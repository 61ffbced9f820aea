#include "app/json_top_members.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/json_random_test.h"

namespace tarvo::json {
namespace {

constexpr std::string_view kNames[] = {"id", "segments", "text", "styles"};

// What parse() makes of the text, told as read_top_members() tells it.
std::optional<TopMembers> as_the_tree_holds_it(std::string_view text) {
    auto parsed = parse(text);
    if (!parsed) return std::nullopt;
    TopMembers out;
    out.object = parsed->is_object();
    for (const std::string_view name : kNames) {
        TopMember entry;
        if (const Value* found = member(*parsed, name)) {
            if (const auto* s = found->if_string()) {
                entry = {.kind = TopMember::Kind::string, .text = std::string(s->data(), s->size())};
            } else if (const Array* a = found->if_array()) {
                entry = {.kind = TopMember::Kind::array, .elements = a->size()};
            } else {
                entry.kind = TopMember::Kind::other;
            }
        }
        out.members.push_back(std::move(entry));
    }
    return out;
}

::testing::AssertionResult reads_as_parsed(std::string_view text) {
    const auto expected = as_the_tree_holds_it(text);
    const auto scanned = read_top_members(text, kNames);
    if (expected.has_value() != scanned.has_value()) {
        return ::testing::AssertionFailure() << (expected ? "refused" : "accepted") << ": " << text.substr(0, 200);
    }
    if (!expected) return ::testing::AssertionSuccess();
    if (expected->object != scanned->object) return ::testing::AssertionFailure() << "object? " << text.substr(0, 200);
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        const TopMember& a = expected->members[i];
        const TopMember& b = scanned->members[i];
        if (a.kind != b.kind || a.text != b.text || a.elements != b.elements) {
            return ::testing::AssertionFailure() << kNames[i] << " differs in " << text.substr(0, 200);
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(JsonTopMembers, ReadsWhatTheParsedTreeHolds) {
    for (std::uint64_t seed = 1; seed <= 300; ++seed) {
        testing_json::RandomJson generator(seed, {.few_keys = true});
        Object top;
        const Value inner = generator.value(1);
        top["segments"] = inner;
        top["text"] = generator.value(3);
        top["id"] = generator.value(4);
        const std::string text = write_compact(Value(std::move(top)));
        ASSERT_TRUE(reads_as_parsed(text)) << "seed " << seed;
        ASSERT_TRUE(reads_as_parsed(write_compact(generator.value(0)))) << "seed " << seed;
    }
    const std::string long_text(20000, 'x');
    const std::string escaped = "\"" + std::string(9000, 'a') + "\\n\\u4e2d" + std::string(9000, 'b') + "\"";
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    const std::vector<std::string> cases = {
        // later copies of a key win, whatever they hold
        R"({"text":"a","styles":[1,2],"text":"b","styles":{"x":[1,2,3]}})",
        R"({"text":"a","text":5,"styles":[],"styles":[[1,2],[3]]})",
        R"({"styles":[1,2],"styles":"two"})",
        // only the top object's members count
        R"({"x":{"text":"deep","styles":[1,2]},"y":[{"text":"no"}]})",
        R"([{"text":"a"}])", R"("text")", R"(12)", R"(null)", "{}", " {\"text\" : \"a\" } \n",
        "{\"text\":\"" + long_text + "\",\"styles\":[\"" + long_text + "\",2]}",
        "{\"text\":" + escaped + "}",
        "{\"te\\u0078t\":\"escaped key\"}",
        // refused as the parse refuses them
        R"({"text":"a")", R"({"text":"a"} x)", R"({"text":"a",})", R"({"text":1e999})", R"({"text":-1e999})",
        R"({"small":1e-999,"text":"kept"})", "{\"text\":\"\xff\"}", "{/*c*/\"text\":\"a\"}", "", "   ",
        "{\"a\":" + deep + ",\"text\":\"t\"}",
    };
    for (const std::string& text : cases) EXPECT_TRUE(reads_as_parsed(text)) << text.substr(0, 120);
}

// read_top_values() gives the members parse() holds, and refuses what it
// refuses.
::testing::AssertionResult values_as_parsed(std::string_view text) {
    auto parsed = parse(text);
    const auto read = read_top_values(text, kNames);
    if (parsed.has_value() != read.has_value()) {
        return ::testing::AssertionFailure() << (parsed ? "refused" : "accepted") << ": " << text.substr(0, 200);
    }
    if (!parsed) return ::testing::AssertionSuccess();
    Object expected;
    for (const std::string_view name : kNames) {
        if (const Value* found = member(*parsed, name)) expected[name] = *found;
    }
    if (expected != *read) {
        return ::testing::AssertionFailure() << write_compact(Value(*read)) << " for " << text.substr(0, 200);
    }
    return ::testing::AssertionSuccess();
}

TEST(JsonTopMembers, ValuesAreThoseOfTheParsedTree) {
    for (std::uint64_t seed = 1; seed <= 300; ++seed) {
        testing_json::RandomJson generator(seed, {.few_keys = true});
        Object top;
        top["segments"] = generator.value(1);
        top["before"] = generator.value(2);
        top["text"] = generator.value(3);
        top["styles"] = generator.value(5);
        const std::string compact = write_compact(Value(top));
        ASSERT_TRUE(values_as_parsed(compact)) << "seed " << seed;
        ASSERT_TRUE(values_as_parsed(write(Value(top), WriteOptions{.pretty = true}))) << "seed " << seed;
        ASSERT_TRUE(values_as_parsed(write_compact(generator.value(0)))) << "seed " << seed;
    }
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    const std::vector<std::string> cases = {
        R"({"text":"a","styles":[1,2],"text":"b","styles":{"x":[1,2,3]}})",
        R"({"x":"\"text\":1,\\","text":"q\"}\\","id":-1.5e3,"styles":{"a":"]}"},"segments":true})",
        " { \"id\" :\t12 ,\r\n\"x\" : [ {\"text\":0} , \"}\" ] , \"segments\" : null } ",
        "{\"te\\u0078t\":\"escaped key\",\"id\\\\\":1,\"styles\":{}}",
        R"([{"text":"a"}])", R"("text")", R"(12)", "{}", R"({"id":0})",
        R"({"text":"a")", R"({"text":"a"} x)", R"({"text":"a",})", R"({"text":1e999})", "{\"text\":\"\xff\"}", "",
        "{\"a\":" + deep + ",\"text\":\"t\"}", "{\"text\":" + std::string(127, '[') + std::string(127, ']') + "}",
    };
    for (const std::string& text : cases) EXPECT_TRUE(values_as_parsed(text)) << text.substr(0, 120);
}

}  // namespace
}  // namespace tarvo::json
