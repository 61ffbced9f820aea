/*
 * Checks that three partial readers of JSON agree with the full parser, using parse() of the same
 * text as the reference. For each reader a helper works out from the parsed tree what the reader
 * should return, then compares acceptance first and content second. Each test runs the same
 * course: documents generated from numbered seeds, then a table of hand-written texts for repeated
 * keys, escapes, faults and deep nesting. The first two tests share one list of names, while the
 * last builds linked filters and also varies how the text is cut into pieces.
 */
#include "app/json_top_members.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/json_random_test.h"

namespace tarvo::json {
namespace {

// Both top-member helpers ask for these names, and results are matched to them by index. Keys used
// in the tests but absent here, such as "x" or "before", stand for members the readers have to
// step over.
constexpr std::string_view kNames[] = {"id", "segments", "text", "styles"};

// What parse() makes of the text, told as read_top_members() tells it.
std::optional<TopMembers> as_the_tree_holds_it(std::string_view text) {
    auto parsed = parse(text);
    if (!parsed) return std::nullopt;
    TopMembers out;
    out.object = parsed->is_object();
    // A name that isn't found still gets an entry, left at Kind::missing, so that entry i belongs
    // to kNames[i].
    for (const std::string_view name : kNames) {
        TopMember entry;
        if (const Value* found = member(*parsed, name)) {
            if (const auto* s = found->if_string()) {
                // Built from pointer and length, so a zero byte inside the string doesn't cut it
                // short.
                entry = {.kind = TopMember::Kind::string, .text = std::string(s->data(), s->size())};
            } else if (const Array* a = found->if_array()) {
                // Only the number of direct elements is recorded: [[1,2],[3]] gives 2, and
                // differences inside the elements don't show in this comparison.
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
    // Acceptance has to match before either optional is dereferenced. The word in the message says
    // what the reader did: a parsed tree with no scan result means the reader refused.
    if (expected.has_value() != scanned.has_value()) {
        return ::testing::AssertionFailure() << (expected ? "refused" : "accepted") << ": " << text.substr(0, 200);
    }
    if (!expected) return ::testing::AssertionSuccess();
    if (expected->object != scanned->object) return ::testing::AssertionFailure() << "object? " << text.substr(0, 200);
    // Indexing the scanned members relies on the reader returning one entry for each name asked
    // for, in the same order.
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        const TopMember& a = expected->members[i];
        const TopMember& b = scanned->members[i];
        // All three fields are compared whatever the kind, which catches remains of an earlier
        // copy of a key. For {"text":"a","text":5} the expected entry is Kind::other with empty
        // text, so a reader still holding "a" fails.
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
        // Here the generated value is the whole document, without the object built above around
        // it.
        ASSERT_TRUE(reads_as_parsed(write_compact(generator.value(0)))) << "seed " << seed;
    }
    const std::string long_text(20000, 'x');
    const std::string escaped = "\"" + std::string(9000, 'a') + "\\n\\u4e2d" + std::string(9000, 'b') + "\"";
    // Placed under a key that isn't asked for, so the reader has to judge nesting in skipped parts
    // just as parse() does.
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
    // EXPECT lets the remaining cases run after a failure, whereas the seeded loop stops at its
    // first one.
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
        // Only names that are found are entered, so a missing member has to be absent from the
        // reader's object too, not present as null.
        if (const Value* found = member(*parsed, name)) expected[name] = *found;
    }
    // Boost.JSON compares objects without regard to member order, so it doesn't matter that this
    // one was filled in the order of kNames.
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
        // Not among kNames: an arbitrary value that has to be skipped correctly for "text" and
        // "styles" after it to be found.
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

// What a Keep names of a parsed tree, taken from the tree: the filtered read
// must build the same from the text.
Value kept_of(const Value& value, const Keep& keep) {
    // A filter describes the elements, not the array, so it is passed on unchanged at each level
    // of nested arrays.
    if (const Array* array = value.if_array()) {
        Array out;
        for (const Value& element : *array) out.push_back(kept_of(element, keep));
        return out;
    }
    const Object* object = value.if_object();
    if (object == nullptr) return value;
    Object out;
    for (const auto& kv : *object) {
        const std::string_view key(kv.key().data(), kv.key().size());
        const auto named = std::find_if(keep.members.begin(), keep.members.end(),
                                        [&](const Keep::Member& m) { return m.name == key; });
        // A null result has two opposite meanings: for a named member, keep the whole value; for
        // an unnamed one, drop it. That is why the branch below tests for the name as well as the
        // pointer.
        const Keep* through = named != keep.members.end() ? named->keep : keep.others;
        if (named != keep.members.end() && through == nullptr) {
            out[key] = kv.value();
        } else if (through != nullptr) {
            out[key] = kept_of(kv.value(), *through);
        }
    }
    return out;
}

// The piece size must be above zero or the loop would not advance. An empty text makes no add()
// call at all, so finish() alone decides on it.
std::optional<Value> read_filtered(std::string_view text, const Keep& keep, std::size_t piece) {
    FilteredBuilder builder(keep);
    for (std::size_t at = 0; at < text.size(); at += piece) {
        // Feeding stops at the first refusal, but the verdict is still taken from finish().
        if (!builder.add(text.substr(at, piece))) break;
    }
    return std::move(builder).finish();
}

::testing::AssertionResult filtered_as_parsed(std::string_view text, const Keep& keep) {
    const auto parsed = parse(text);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::max<std::size_t>(text.size(), 1)}) {
        const auto read = read_filtered(text, keep, piece);
        if (read.has_value() != parsed.has_value()) {
            return ::testing::AssertionFailure() << (parsed ? "refused " : "accepted ") << "in pieces of " << piece
                                                 << ": " << text.substr(0, 200);
        }
        if (parsed && *read != kept_of(*parsed, keep)) {
            return ::testing::AssertionFailure() << write_compact(*read) << " in pieces of " << piece << " for "
                                                 << text.substr(0, 200);
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(JsonFilteredRead, BuildsWhatTheKeepNamesOfTheParsedTree) {
    // Filters point to one another, so the inner ones are declared first and live as long as the
    // outer. Through `top`, "segments" goes to `rows`, whose "start" and unnamed members go to
    // `leaf`; "duration" and "text" are kept whole and other top members dropped.
    const Keep leaf{.members = {{"id"}, {"a\"b"}}};
    const Keep rows{.members = {{"中文"}, {"start", &leaf}}, .others = &leaf};
    const Keep top{.members = {{"segments", &rows}, {"duration"}, {"text"}}};
    for (std::uint64_t seed = 1; seed <= 300; ++seed) {
        testing_json::RandomJson generator(seed, {.few_keys = true});
        Object doc;
        doc["segments"] = generator.value(1);
        doc["id"] = generator.value(2);
        doc["duration"] = generator.value(3);
        const Value whole(doc);
        ASSERT_TRUE(filtered_as_parsed(write_compact(whole), top)) << "seed " << seed;
        // With `rows` as the outermost filter, none of the three keys is named, so each value
        // passes through `leaf` by way of `others`.
        ASSERT_TRUE(filtered_as_parsed(write(whole, WriteOptions{.pretty = true}), rows)) << "seed " << seed;
        ASSERT_TRUE(filtered_as_parsed(write_compact(generator.value(0)), rows)) << "seed " << seed;
    }
    // Repeated and escaped keys, and faults in what is only stepped over.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    // In the first case the last "segments" wins; its "x" is unnamed in `rows` and goes through
    // `leaf`, which keeps the last "id" and drops "q". The result is
    // {"text":"b","segments":{"x":{"id":3}}}.
    const std::vector<std::string> cases = {
        R"({"text":"a","segments":[{"id":1}],"text":"b","segments":{"x":{"id":2,"id":3,"q":4}}})",
        R"({"segments":[{"id":1}],"segments":"now a text","duration":[1,{"id":2}]})",
        "{\"te\\u0078t\":\"escaped key\",\"segm\\u0065nts\":[{\"\\u0069d\":7,\"skip\":8}]}",
        R"({"x":"\"text\":1,\\","text":"q\"}\\","id":-1.5e3,"segments":[{"start":{"id":"]}"}}]})",
        R"([{"segments":1}])", R"("text")", R"(12)", "{}", " { \"text\" :\t12 } \r\n",
        R"({"skip":[1,2,{"a":1e999}],"text":"t"})", R"({"skip":tru,"text":"t"})", R"({"skip":[1,],"text":1})",
        "{\"skip\":\"\xff\",\"text\":1}", "{\"skip\":\"\\x\",\"text\":1}", R"({"text":"a"} x)", R"({"text":"a")", "",
        "{\"skip\":" + deep + ",\"text\":\"t\"}", "{\"text\":" + std::string(127, '[') + std::string(127, ']') + "}",
    };
    for (const std::string& text : cases) EXPECT_TRUE(filtered_as_parsed(text, top)) << text.substr(0, 120);
}

}  // namespace
}  // namespace tarvo::json
