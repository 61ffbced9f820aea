/*
 * Checks which JSON values the argument readers accept, which they refuse, and the exact error
 * text of a refusal. Small commands each take one kind of argument (one takes two, one none) and
 * turn what they read into a short reply, so the reply shows how the JSON was understood. A table
 * drives them: the harness sends a row's payload to its command, and the outcome is compared with
 * the row. A refused argument leaves the handler through TRY before a reply is built. The record
 * types at the top supply the read functions for nested objects, and a second test sends raw bytes
 * instead of JSON.
 */
#include "ipc/args.h"

#include <gtest/gtest.h>

#include "ipc/replies.h"
#include "support/fake_invoke.h"

namespace tarvo::ipc {
namespace {

// A record whose fields may both be left out. It can also arrive as an array, whose elements fill
// the fields in the order read() asks for them: `[false]` sets first to false and leaves second at
// its default, giving the reply "00".
struct Options {
    static constexpr std::string_view kRecordName = "Options";
    // Has to agree with the number of fields read() asks for; the table expects an array of three
    // elements to be refused for this record.
    static constexpr std::size_t kFieldCount = 2;
    // These initializers count when no record was sent and take_options builds Options{} itself.
    // They must equal the defaults passed in read(), or an absent record and an empty one would
    // differ.
    bool first = true;
    bool second = false;
    static Result<Options> read(json::RecordReader& r) {
        Options o;
        o.first = TRY(r.boolean("first", true));
        o.second = TRY(r.boolean("second", false));
        return o;
    }
};

// Both fields are required, in either form: `{"key":"k"}` fails with a missing `value`, and the
// array `["k2"]` fails for having length 1 where 2 elements are expected.
struct Param {
    static constexpr std::string_view kRecordName = "Param";
    static constexpr std::size_t kFieldCount = 2;
    std::string key, value;
    static Result<Param> read(json::RecordReader& r) {
        Param p;
        p.key = TRY(r.text("key"));
        p.value = TRY(r.text("value"));
        return p;
    }
};

// A record holding a list of other records, so errors from two levels down can be checked. They
// still name the top argument, `input`, and not the inner path.
struct Outer {
    static constexpr std::string_view kRecordName = "Outer";
    static constexpr std::size_t kFieldCount = 2;
    std::string type;
    std::vector<Param> params;
    static Result<Outer> read(json::RecordReader& r) {
        Outer o;
        // The JSON key differs from the member name, and errors quote the JSON key: "missing field
        // `service_type`".
        o.type = TRY(r.text("service_type"));
        // A missing list is not an error: `{"service_type":"ark"}` gives an empty one and the
        // reply "ark:0".
        o.params = TRY(r.record_list<Param>("parameters"));
        return o;
    }
};

// Makes an empty optional visible in a reply. Meant for strings and integers; a double would come
// out of std::to_string with six decimals, which is why take_optional_number formats its value
// another way.
template <class T>
std::string show(const std::optional<T>& v) {
    if (!v) return "absent";
    // The branch must be chosen at compile time, because std::to_string has no overload for a
    // string and the other branch would not compile.
    if constexpr (std::is_same_v<T, std::string>) {
        return *v;
    } else {
        return std::to_string(*v);
    }
}

// Builds a new registry for each test. A handler spells out its return type because TRY may leave
// it early with an error while the normal path returns reply text; both have to fit one Result.
std::shared_ptr<CommandRegistry> kinds_registry() {
    auto r = std::make_shared<CommandRegistry>();
    r->add_sync("take_text", [](Call& c) -> Result<std::string> { return reply_text(TRY(c.args().text("name"))); });
    r->add_sync("take_optional_text", [](Call& c) -> Result<std::string> {
        return reply_text(show(TRY(c.args().optional_text("name"))));
    });
    r->add_sync("take_bool", [](Call& c) -> Result<std::string> {
        return reply_text(TRY(c.args().boolean("flag")) ? "yes" : "no");
    });
    // Keeps three states apart: an absent flag must not be reported as false.
    r->add_sync("take_optional_bool", [](Call& c) -> Result<std::string> {
        auto v = TRY(c.args().optional_boolean("flag"));
        return reply_text(!v ? "absent" : (*v ? "yes" : "no"));
    });
    r->add_sync("take_u64", [](Call& c) -> Result<std::string> {
        return reply_text(std::to_string(TRY(c.args().unsigned_integer("count"))));
    });
    r->add_sync("take_optional_u64", [](Call& c) -> Result<std::string> {
        return reply_text(show(TRY(c.args().optional_unsigned_integer("limit"))));
    });
    r->add_sync("take_optional_i64", [](Call& c) -> Result<std::string> {
        return reply_text(show(TRY(c.args().optional_signed_integer("limit"))));
    });
    // An integer is accepted where a double is wanted, and the formatted reply shows the
    // conversion: 3 comes back as "3.0".
    r->add_sync("take_optional_number", [](Call& c) -> Result<std::string> {
        auto v = TRY(c.args().optional_number("score"));
        return reply_text(v ? json::format_double(*v) : "absent");
    });
    // Every item is followed by a semicolon, the last one too, so the reply shows the item
    // boundaries: `["a","b"]` becomes "a;b;", and a single empty string would still give ";".
    r->add_sync("take_texts", [](Call& c) -> Result<std::string> {
        auto v = TRY(c.args().text_list("paths"));
        std::string joined;
        for (const auto& s : v) joined += s + ";";
        return reply_text(joined);
    });
    // A path is read like a text, with the same type errors, but one holding a NUL character is
    // refused as well. In take_paths a single such item refuses the whole list.
    r->add_sync("take_path", [](Call& c) -> Result<std::string> { return reply_text(TRY(c.args().path("path"))); });
    r->add_sync("take_paths", [](Call& c) -> Result<std::string> {
        auto v = TRY(c.args().path_list("paths"));
        std::string joined;
        for (const auto& s : v) joined += s + ";";
        return reply_text(joined);
    });
    // Replies with the count alone, so an empty list ("0") stays distinct from a missing one
    // ("absent").
    r->add_sync("take_optional_numbers", [](Call& c) -> Result<std::string> {
        auto v = TRY(c.args().optional_number_list("embedding"));
        return reply_text(v ? std::to_string(v->size()) : "absent");
    });
    // A missing record and a null one both end up as Options{}, hence "10" for either. A record
    // that is present but malformed is still an error and does not fall back to the defaults.
    r->add_sync("take_options", [](Call& c) -> Result<std::string> {
        auto o = TRY(c.args().optional_record<Options>("options")).value_or(Options{});
        return reply_text(std::string(o.first ? "1" : "0") + (o.second ? "1" : "0"));
    });
    r->add_sync("take_outer", [](Call& c) -> Result<std::string> {
        auto o = TRY(c.args().record<Outer>("input"));
        return reply_text(o.type + ":" + std::to_string(o.params.size()));
    });
    // Here null is a value like any other and is echoed as null; only a missing key is refused.
    // Object keys come back sorted, so `{"b":1,"a":[true]}` is answered with `a` first.
    r->add_sync("take_json", [](Call& c) -> Result<std::string> { return reply_json(TRY(c.args().json_value("index"))); });
    // The order of these two reads decides which error is reported. With `{"second":"x"}` both
    // arguments are bad, but the handler leaves at `first` and never looks at the other.
    r->add_sync("take_two", [](Call& c) -> Result<std::string> {
        auto a = TRY(c.args().text("first"));
        auto b = TRY(c.args().boolean("second"));
        return reply_text(a + (b ? "+" : "-"));
    });
    // Leaves its Call alone, so no reader runs and no payload, whatever its shape, can be refused.
    r->add_sync("take_nothing", [](Call&) -> Result<std::string> { return reply_null(); });
    return r;
}

// One row of the table: the payload is JSON text, parsed on the way to the command.
struct Case {
    const char* command;
    const char* args;
    bool ok;
    std::string expected;  // the reply's JSON text, or the error text
};

TEST(ArgumentReaders, AcceptAndRejectByKind) {
    testing::CommandHarness harness(kinds_registry());
    // Builds the envelope around a reader's reason. The argument name comes first, then the
    // command, so env("flag", "take_bool", "x") gives "invalid args `flag` for command
    // `take_bool`: x".
    const auto env = [](const char* key, const char* cmd, const std::string& reason) {
        return std::string("invalid args `") + key + "` for command `" + cmd + "`: " + reason;
    };
    const Case cases[] = {
        {"take_text", R"({"name":"春"})", true, R"("春")"},
        {"take_text", R"({})", false, env("name", "take_text", "command take_text missing required key name")},
        {"take_text", R"({"name":null})", false, env("name", "take_text", "invalid type: null, expected a string")},
        {"take_text", R"({"name":5})", false, env("name", "take_text", "invalid type: integer `5`, expected a string")},
        {"take_text", R"([1])", false, env("name", "take_text", "command take_text missing required key name")},
        {"take_optional_text", R"({})", true, R"("absent")"},
        {"take_optional_text", R"({"name":null})", true, R"("absent")"},
        {"take_optional_text", R"({"name":true})", false,
         env("name", "take_optional_text", "invalid type: boolean `true`, expected a string")},
        {"take_bool", R"({"flag":"true"})", false,
         env("flag", "take_bool", "invalid type: string \"true\", expected a boolean")},
        {"take_optional_bool", R"({"flag":false})", true, R"("no")"},
        {"take_u64", R"({"count":18446744073709551615})", true, R"("18446744073709551615")"},
        {"take_u64", R"({"count":-1})", false, env("count", "take_u64", "invalid value: integer `-1`, expected u64")},
        {"take_u64", R"({"count":2.5})", false,
         env("count", "take_u64", "invalid type: floating point `2.5`, expected u64")},
        {"take_u64", R"({"count":2.0})", false,
         env("count", "take_u64", "invalid type: floating point `2.0`, expected u64")},
        {"take_optional_u64", R"({"limit":null})", true, R"("absent")"},
        {"take_optional_u64", R"({"limit":-3})", false,
         env("limit", "take_optional_u64", "invalid value: integer `-3`, expected u64")},
        {"take_optional_i64", R"({"limit":-3})", true, R"("-3")"},
        {"take_optional_i64", R"({"limit":9223372036854775808})", false,
         env("limit", "take_optional_i64", "invalid value: integer `9223372036854775808`, expected i64")},
        {"take_optional_number", R"({"score":3})", true, R"("3.0")"},
        {"take_optional_number", R"({"score":"3"})", false,
         env("score", "take_optional_number", "invalid type: string \"3\", expected f64")},
        {"take_texts", R"({"paths":["a","b"]})", true, R"("a;b;")"},
        {"take_texts", R"({"paths":"a"})", false,
         env("paths", "take_texts", "invalid type: string \"a\", expected a sequence")},
        {"take_texts", R"({"paths":["a",1]})", false,
         env("paths", "take_texts", "invalid type: integer `1`, expected a string")},
        {"take_path", R"({"path":"/tmp/春 a.zip"})", true, R"("/tmp/春 a.zip")"},
        {"take_path", R"({"path":"/tmp/a.zip\u0000.png"})", false, env("path", "take_path", "路径含有 NUL 字符，已拒绝。")},
        {"take_path", R"({"path":1})", false, env("path", "take_path", "invalid type: integer `1`, expected a string")},
        {"take_paths", R"({"paths":["a","b"]})", true, R"("a;b;")"},
        {"take_paths", R"({"paths":["a","b\u0000"]})", false, env("paths", "take_paths", "路径含有 NUL 字符，已拒绝。")},
        {"take_optional_numbers", R"({"embedding":[1,0.5,-2]})", true, R"("3")"},
        {"take_optional_numbers", R"({"embedding":[1,null]})", false,
         env("embedding", "take_optional_numbers", "invalid type: null, expected f64")},
        {"take_options", R"({})", true, R"("10")"},
        {"take_options", R"({"options":null})", true, R"("10")"},
        {"take_options", R"({"options":{"second":true,"Second":false,"x":1}})", true, R"("11")"},
        {"take_options", R"({"options":[false]})", true, R"("00")"},
        {"take_options", R"({"options":[true,true,true]})", false,
         env("options", "take_options", "invalid length 3, expected fewer elements in array")},
        {"take_options", R"({"options":{"first":null}})", false,
         env("options", "take_options", "invalid type: null, expected a boolean")},
        {"take_options", R"({"options":"all"})", false,
         env("options", "take_options", "invalid type: string \"all\", expected struct Options")},
        {"take_outer", R"({"input":{"service_type":"ark"}})", true, R"("ark:0")"},
        {"take_outer", R"({"input":{"parameters":[]}})", false,
         env("input", "take_outer", "missing field `service_type`")},
        {"take_outer", R"({"input":{"service_type":"ark","parameters":[{"key":"k"}]}})", false,
         env("input", "take_outer", "missing field `value`")},
        {"take_outer", R"({"input":["ark",[["k","v"],["k2"]]]})", false,
         env("input", "take_outer", "invalid length 1, expected struct Param with 2 elements")},
        {"take_outer", R"({"input":null})", false,
         env("input", "take_outer", "invalid type: null, expected struct Outer")},
        {"take_json", R"({"index":null})", true, "null"},
        {"take_json", R"({"index":{"b":1,"a":[true]}})", true, R"({"a":[true],"b":1})"},
        {"take_json", R"({})", false, env("index", "take_json", "command take_json missing required key index")},
        // The first bad argument in reading order is the one named.
        {"take_two", R"({"second":"x"})", false, env("first", "take_two", "command take_two missing required key first")},
        {"take_two", R"({"first":"a","second":1})", false,
         env("second", "take_two", "invalid type: integer `1`, expected a boolean")},
        // A command without arguments ignores its payload entirely.
        {"take_nothing", R"({"stray":1})", true, "null"},
        {"take_nothing", R"("not an object")", true, "null"},
    };
    // The expectations do not stop the loop, so one run reports all failing rows; the command and
    // payload in the message tell which row failed.
    for (const auto& c : cases) {
        const auto outcome = harness.invoke_json(c.command, c.args);
        EXPECT_EQ(outcome.ok, c.ok) << c.command << " " << c.args << " → " << outcome.text;
        EXPECT_EQ(outcome.text, c.expected) << c.command << " " << c.args;
    }
}

TEST(ArgumentReaders, ARawPayloadIsRefusedAtTheFirstPayloadArgument) {
    testing::CommandHarness harness(kinds_registry());
    // Even an optional argument is refused here: a bytes payload has no keys to look in, and it
    // must not pass for an absent value.
    EXPECT_EQ(harness.invoke_raw("take_optional_text", "bytes").text,
              "invalid args `name` for command `take_optional_text`: command take_optional_text expected a value "
              "for key name but the IPC call used a bytes payload");
    // Succeeds with the same payload, since the refusal comes from a reader and this command calls
    // none.
    const auto no_args = harness.invoke_raw("take_nothing", "bytes");
    EXPECT_TRUE(no_args.ok);
    EXPECT_EQ(no_args.text, "null");
}

}  // namespace
}  // namespace tarvo::ipc
