/*
 * Pins down how index documents are read, refused and written, and how records are found, sorted
 * and given an orientation. Most cases start from one minimal record text, which is wrapped into
 * an index document, sometimes after one key is changed, and then parsed. The writing, lookup and
 * sorting tests take the parsed record as a struct and alter its fields. Tables of cases carry the
 * refused and tolerated documents, so a new rule usually means a new row.
 */
#include "templates/local_index.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/json_helpers.h"

namespace tarvo::templates {
namespace {

using testing::parse_json;

// Holds just the eight required keys, so that removing one must fail and each optional key is seen
// at its default. The tests below rely on its values, such as slug "a" and updated_at 20.
constexpr std::string_view kMinimalRecord =
    R"({"slug":"a","name":"A","template_dir":"/t/a","template_config_file":"/t/a/a.template.json",)"
    R"("tags":["x"],"duration_ms":1500,"created_at":10,"updated_at":20})";

// Splices the text in unparsed, so a repeated key or a record of the wrong kind reaches the parser
// as written: "[]" gives {"templates":[[]]}.
std::string index_with(std::string_view record) { return R"({"templates":[)" + std::string(record) + "]}"; }

// Absent text fields read as empty strings, absent optional ones as unset, and an absent
// `template_config` as null.
TEST(LocalTemplateIndex, MissingOptionalKeysTakeTheirDefaults) {
    auto index = parse_local_template_index(index_with(kMinimalRecord));
    ASSERT_TRUE(index) << index.error();
    ASSERT_EQ(index->templates.size(), 1u);
    const LocalHotTemplateRecord& r = index->templates[0];
    EXPECT_EQ(r.slug, "a");
    EXPECT_EQ(r.tool_dir, "");
    EXPECT_EQ(r.skill_dir, "");
    EXPECT_EQ(r.template_kind, "");
    EXPECT_FALSE(r.cover_url);
    EXPECT_FALSE(r.orientation);
    EXPECT_TRUE(r.template_config.is_null());
    EXPECT_TRUE(r.import_warnings.empty());
    EXPECT_EQ(r.duration_ms, 1500u);
    EXPECT_EQ(r.updated_at, 20u);
}

// The minimal record with one key removed or replaced (a raw JSON value).
std::string changed_record(std::string_view key, std::optional<std::string_view> raw_value) {
    // The record passes through a parsed tree, which cannot hold a key twice; cases with a
    // repeated key therefore spell out their text by hand.
    json::Value record = parse_json(kMinimalRecord);
    if (raw_value) {
        // Adds the key when the minimal record lacks it, as with `cover_url` or `tool_dir`. The
        // value must itself be valid JSON, so a string needs its inner quotes.
        record.as_object()[key] = parse_json(*raw_value);
    } else {
        record.as_object().erase(key);
    }
    return index_with(json::write_compact_ordered(record));
}

TEST(LocalTemplateIndex, UnreadableDocuments) {
    // Each row is meant to have a single fault. The record with `slug` twice, for one, carries all
    // the other required keys, so nothing but the repetition can refuse it.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"no slug", changed_record("slug", std::nullopt)},
        {"no template_config_file", changed_record("template_config_file", std::nullopt)},
        {"no tags", changed_record("tags", std::nullopt)},
        {"no duration_ms", changed_record("duration_ms", std::nullopt)},
        {"no created_at", changed_record("created_at", std::nullopt)},
        {"no updated_at", changed_record("updated_at", std::nullopt)},
        {"fractional duration", changed_record("duration_ms", "1500.0")},
        {"negative created_at", changed_record("created_at", "-1")},
        {"updated_at as text", changed_record("updated_at", "\"1\"")},
        {"null duration", changed_record("duration_ms", "null")},
        {"tag that is no string", changed_record("tags", "[1]")},
        {"cover_url of the wrong kind", changed_record("cover_url", "3")},
        {"tool_dir null", changed_record("tool_dir", "null")},
        {"import_warnings of the wrong kind", changed_record("import_warnings", "\"w\"")},
        {"slug twice in one record",
         index_with(R"({"slug":"a","slug":"b","name":"A","template_dir":"/t","template_config_file":"/f",)"
                    R"("tags":[],"duration_ms":1,"created_at":1,"updated_at":1})")},
        {"templates twice", R"({"templates":[],"templates":[]})"},
        {"no templates", R"({"other":[]})"},
        {"text after the document", index_with(kMinimalRecord) + " x"},
        {"not an object", "[]"},
    };
    for (const auto& c : cases) {
        // The reason is not checked here, only the refusal; the next test compares the wording.
        EXPECT_FALSE(parse_local_template_index(c.text)) << c.name << ": " << c.text;
    }
}

TEST(LocalTemplateIndex, ReasonsNameTheField) {
    // The wording separates near cases: `tags` as an object is wrong "for" the field, a number
    // inside the list is wrong "in" it, and -1 is an invalid value rather than an invalid type.
    // The last row also lacks required keys, yet the duplicate is what gets reported.
    const struct {
        std::string text;
        const char* reason;
    } cases[] = {
        {changed_record("slug", std::nullopt), "missing field `slug`"},
        {changed_record("tool_dir", "null"), "invalid type for `tool_dir`, expected a string"},
        {changed_record("cover_url", "3"), "invalid type for `cover_url`, expected a string or null"},
        {changed_record("tags", "{}"), "invalid type for `tags`, expected a sequence"},
        {changed_record("tags", "[1]"), "invalid type in `tags`, expected a string"},
        {changed_record("created_at", "-1"), "invalid value for `created_at`, expected u64"},
        {index_with("[]"), "invalid type for a record, expected struct LocalHotTemplateRecord"},
        {"[]", "invalid type, expected struct LocalHotTemplateIndex"},
        {R"({"other":[]})", "missing field `templates`"},
        {R"({"templates":{}})", "invalid type for `templates`, expected a sequence"},
        {index_with(R"({"slug":"a","name":"A","name":"B"})"), "duplicate key `name`"},
    };
    for (const auto& c : cases) {
        auto index = parse_local_template_index(c.text);
        // Must stop here on a document that was read after all, since there is then no error to
        // compare.
        ASSERT_FALSE(index) << c.text;
        EXPECT_EQ(index.error(), c.reason) << c.text;
    }
}

TEST(LocalTemplateIndex, ToleratedDocuments) {
    // Repeated keys are let through inside parts the reader skips: the `extra` object of a record
    // and the `other` list beside `templates`. The same repetition in a record itself or at the
    // top level is refused above.
    const struct {
        const char* name;
        std::string text;
        std::size_t records;
    } cases[] = {
        {"white space after the document", index_with(kMinimalRecord) + " \n\t\r\n", 1},
        {"unknown keys in a record and beside templates",
         R"({"v":1,"templates":[{"slug":"a","extra":{"slug":1,"slug":2},"name":"A","template_dir":"/t",)"
         R"("template_config_file":"/f","tags":[],"duration_ms":1,"created_at":1,"updated_at":1}]})",
         1},
        {"empty library", R"({"templates":[]})", 0},
        {"a repeated key in an unknown list of objects", R"({"other":[{"k":1,"k":2}],"templates":[]})", 0},
    };
    for (const auto& c : cases) {
        auto index = parse_local_template_index(c.text);
        ASSERT_TRUE(index) << c.name << ": " << index.error();
        EXPECT_EQ(index->templates.size(), c.records) << c.name;
    }
}

LocalHotTemplateRecord sample_record() {
    auto index = parse_local_template_index(index_with(kMinimalRecord));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
    // function that returns one. The empty record below keeps a failed parse from being
    // dereferenced.
    EXPECT_TRUE(index);
    return index ? index->templates[0] : LocalHotTemplateRecord{};
}

std::vector<std::string> keys_of(const std::string& compact) {
    std::vector<std::string> keys;
    // Named so that the tree lives through the loop; `as_object()` on a temporary could leave the
    // loop reading a destroyed object.
    const json::Value value = parse_json(compact);
    for (const auto& item : value.as_object()) keys.emplace_back(item.key());
    return keys;
}

TEST(LocalTemplateIndex, RecordKeysFollowTheFieldOrderWithTheirOmissions) {
    LocalHotTemplateRecord bare = sample_record();
    // Unset `cover_url`, `preview_url` and `orientation` are in the list because they are written
    // as null, not left out.
    const std::vector<std::string> fourteen{"slug",     "name",        "template_dir", "template_config_file",
                                            "tool_dir", "skill_dir",   "cover_url",    "preview_url",
                                            "tags",     "orientation", "duration_ms",  "template_kind",
                                            "created_at", "updated_at"};
    EXPECT_EQ(keys_of(serialize_local_template_record(bare)), fourteen);

    LocalHotTemplateRecord full = bare;
    full.template_config = parse_json(R"({"z":1,"a":2})");
    full.import_warnings = {"w1", "w2"};
    std::vector<std::string> sixteen = fourteen;
    // Position 11 is just after `duration_ms`. This moves `template_kind` to 12, so
    // `import_warnings` goes in at 13, before `created_at`; the second offset counts on the first
    // insertion.
    sixteen.insert(sixteen.begin() + 11, "template_config");
    sixteen.insert(sixteen.begin() + 13, "import_warnings");
    EXPECT_EQ(keys_of(serialize_local_template_record(full)), sixteen);
    EXPECT_EQ(serialize_local_template_record(bare),
              R"({"slug":"a","name":"A","template_dir":"/t/a","template_config_file":"/t/a/a.template.json",)"
              R"("tool_dir":"","skill_dir":"","cover_url":null,"preview_url":null,"tags":["x"],"orientation":null,)"
              R"("duration_ms":1500,"template_kind":"","created_at":10,"updated_at":20})");
}

TEST(LocalTemplateIndex, FileFormRoundTripsAndAnEmptyLibraryIsThreeLines) {
    auto empty = serialize_local_template_index({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "{\n  \"templates\": []\n}");

    LocalHotTemplateRecord record = sample_record();
    record.name = "名字 \"q\" \\";
    record.orientation = "landscape";
    record.import_warnings = {"警告"};
    // The outer braces make the index and the inner ones its `templates`, leaving `warnings`
    // empty.
    auto text = serialize_local_template_index({{record}});
    ASSERT_TRUE(text);
    // A record opens two levels deep, at four spaces, and its fields sit at six.
    EXPECT_NE(text->find("\n    {\n      \"slug\": \"a\","), std::string::npos) << *text;
    // Chinese text is written as it is, while the quotes and the backslash are escaped.
    EXPECT_NE(text->find("名字 \\\"q\\\" \\\\"), std::string::npos) << *text;
    auto back = parse_local_template_index(*text);
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->templates.size(), 1u);
    // Compares the compact texts, as the record declares no equality of its own.
    EXPECT_EQ(serialize_local_template_record(back->templates[0]), serialize_local_template_record(record));
}

TEST(LocalTemplateIndex, FindBySlugIsExactAndTakesTheFirst) {
    std::vector<LocalHotTemplateRecord> records(3, sample_record());
    records[0].slug = "a";
    // Two records share slug "a", so the name is what tells which one was found.
    records[0].name = "first";
    records[1].slug = "B";
    records[2].slug = "a";
    records[2].name = "second";
    const auto* found = find_local_template_by_slug(records, "a");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->name, "first");
    // "B" is in the list, so a lookup that ignored case would find it.
    EXPECT_EQ(find_local_template_by_slug(records, "b"), nullptr);
}

TEST(LocalTemplateIndex, SortByUpdatedAtKeepsEqualValuesInOrder) {
    std::vector<LocalHotTemplateRecord> records(4, sample_record());
    // 9 and 7 come first, giving q and s; p and r tie at 5 and keep their input order, hence
    // "qspr".
    const std::pair<const char*, std::uint64_t> input[] = {{"p", 5}, {"q", 9}, {"r", 5}, {"s", 7}};
    for (std::size_t i = 0; i < 4; ++i) {
        records[i].slug = input[i].first;
        records[i].updated_at = input[i].second;
    }
    sort_by_updated_at(records);
    std::string order;
    for (const auto& r : records) order += r.slug;
    EXPECT_EQ(order, "qspr");
}

TEST(OrientationFromSize, Table) {
    // Landscape needs a width strictly above the height, so a square is portrait, as is a size
    // that is missing, zero, fractional or text. The cover size serves when the plain one is
    // absent, but a `width` given as text is not replaced by `cover_width`. The largest 64-bit
    // unsigned width against height 1 is landscape, which a signed comparison would get wrong by
    // seeing -1.
    const struct {
        const char* manifest;
        const char* expected;
    } cases[] = {
        {R"({"width":1920,"height":1080})", "landscape"},
        {R"({"width":1080,"height":1920})", "portrait"},
        {R"({"width":1000,"height":1000})", "portrait"},
        {R"({"cover_width":1920,"cover_height":1080})", "landscape"},
        {R"({"width":"1920","cover_width":1920,"height":1080})", "portrait"},
        {R"({"width":1920,"height":0})", "portrait"},
        {R"({"width":1920})", "portrait"},
        {R"({"width":1920.0,"height":1080})", "portrait"},
        {R"({"width":18446744073709551615,"height":1})", "landscape"},
        {R"([1920,1080])", "portrait"},
    };
    for (const auto& c : cases) EXPECT_EQ(orientation_from_size(parse_json(c.manifest)), c.expected) << c.manifest;
}

}  // namespace
}  // namespace tarvo::templates
