/*
 * Pins down the catalogue helpers that the install, lock and package code rely on: parsing the
 * trusted catalogue, reading the local record, size-limited JSON reads, sorted JSON writes, and
 * the guards on paths and string fields. Tests that need files build them in a temporary folder.
 * Refusal messages are compared word for word, so rewording one in the code means changing it here
 * too. Where the end of a message comes from a lower layer, the fixed prefix alone is compared.
 */
#include "runtime/skill_extension_catalog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_data_root.h"

namespace tarvo::runtime {
namespace {

namespace fs = std::filesystem;
using testing::make_temp_dir;
using testing::read_text_file;
using testing::TempDataRoot;
using testing::write_text_file;

// Entries are addressed by position, so the order of the built-in catalogue is tested along with
// its contents.
TEST(TrustedExtensionCatalog, BuiltInCatalogueHasBothExtensions) {
    const auto entries = load_trusted_extension_catalog();
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].at("id"), "tarvo-map-motion-skill");
    EXPECT_EQ((*entries)[1].at("skill_name"), "tarvo-template-designer-skill");
    EXPECT_EQ((*entries)[1].at("title"), "爆款模板复刻");
}

TEST(TrustedExtensionCatalog, RefusesBrokenCatalogueTexts) {
    // The skill_name is the id with an "x" added, so entry("a") gives id "a" and skill_name "ax".
    // Passing another `extra` replaces both title and description.
    const auto entry = [](std::string id, std::string extra = R"("title":"t","description":"d")") {
        return R"({"id":")" + id + R"(","skill_name":")" + id + R"(x","distribution":"external",)" + extra + "}";
    };
    // The version must be the number 1, so the text "1" is refused like 2. Ids "a" and "A" count
    // as duplicates because they differ in case alone, and "a b" fails for its space. The last
    // case leaves out description and must be told which field is at fault.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"schema_version":2,"extensions":[]})", "扩展目录版本无效。"},
        {R"({"schema_version":"1","extensions":[]})", "扩展目录版本无效。"},
        {R"({"schema_version":1,"extensions":{}})", "扩展目录格式无效。"},
        {R"({"schema_version":1,"extensions":[)" + entry("a") + "," + entry("A") + "]}",
         "扩展目录包含无效或重复条目。"},
        {R"({"schema_version":1,"extensions":[)" + entry("a b") + "]}", "扩展目录包含无效或重复条目。"},
        {R"({"schema_version":1,"extensions":[{"id":"","skill_name":"x"}]})", "扩展字段 id 无效。"},
        {R"({"schema_version":1,"extensions":[)" + entry("a", R"("title":"t")") + "]}", "扩展字段 description 无效。"},
    };
    for (const auto& [text, message] : cases) {
        const auto result = parse_trusted_extension_catalog(text);
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error(), message) << text;
    }
    // The parser's own wording follows the prefix, so the test leaves that part open.
    const auto bad = parse_trusted_extension_catalog("{");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("扩展技能操作失败：")) << bad.error();
}

TEST(LocalExtensionCatalog, ReadsMissingAsEmptyAndRefusesDamagedFiles) {
    TempDataRoot root;
    const fs::path data = root.data_root();
    const auto empty = load_local_extension_catalog(data);
    ASSERT_TRUE(empty) << empty.error();
    // The compact text has its keys in sorted order, which puts "extensions" before
    // "schema_version".
    EXPECT_EQ(json::write_compact(*empty), R"({"extensions":{},"schema_version":1})");
    // Reading a missing record must not create the folder as a side effect.
    EXPECT_FALSE(fs::exists(data / "extensions"));

    // One wrong version, one `extensions` of the wrong type and one document that is not an object
    // all give the same message.
    for (const auto& text : {R"({"schema_version":2,"extensions":{}})", R"({"schema_version":1,"extensions":[]})",
                             R"([])"}) {
        write_text_file(data / "extensions/catalog.json", text);
        const auto result = load_local_extension_catalog(data);
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error(), "本地扩展记录损坏。");
    }
    write_text_file(data / "extensions/catalog.json", "not json");
    const auto result = load_local_extension_catalog(data);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("扩展技能操作失败：")) << result.error();
}

TEST(ExtensionJson, BoundsReadsAndWritesSortedIndentedText) {
    const fs::path dir = make_temp_dir("json");
    // Two quotes and 16 MiB minus 2 letters make exactly 16,777,216 bytes, the largest size still
    // accepted.
    std::string text = "\"" + std::string(16 * 1024 * 1024 - 2, 'x') + "\"";
    write_text_file(dir / "limit.json", text);
    EXPECT_TRUE(read_extension_json(dir / "limit.json"));
    // A trailing space is legal JSON, so the single extra byte can be refused for its size alone.
    write_text_file(dir / "over.json", text + " ");
    const auto over = read_extension_json(dir / "over.json");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "扩展元数据过大。");

    // The keys are given as b, a, c and must come out as a, b, c. An empty object stays on one
    // line, and no newline ends the text.
    const json::Value value = json::Object{{"b", 1}, {"a", json::Array{true, nullptr}}, {"c", json::Object{}}};
    ASSERT_TRUE(write_extension_json(dir / "out.json", value));
    EXPECT_EQ(read_text_file(dir / "out.json"), "{\n  \"a\": [\n    true,\n    null\n  ],\n  \"b\": 1,\n  \"c\": {}\n}");
    // The folder must hold just the three named files, which shows that the write left no
    // temporary file behind. Iteration order is unspecified, hence the sort.
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<fs::path>{"limit.json", "out.json", "over.json"}));
}

TEST(ExtensionPathGuards, RefuseLinksAndPathsOutsideTheRoot) {
    const fs::path dir = make_temp_dir("guard");
    fs::create_directories(dir / "real/inner");
    fs::create_directory_symlink(dir / "real", dir / "link");

    // The last component does not exist, yet the link earlier in the path must still be found.
    const auto linked = ensure_no_link_components(dir / "link/inner/missing.json");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "扩展路径不能包含符号链接或联接：" + (dir / "link/inner/missing.json").string());
    // Missing components are accepted, so a path can be checked before it is created.
    EXPECT_TRUE(ensure_no_link_components(dir / "real/not/there"));

    EXPECT_TRUE(ensure_path_inside(dir / "real/inner", dir / "real"));
    // The root does not count as inside itself, and "real/inner/.." resolves to the root.
    for (const auto& path : {dir / "real", dir / "real/inner/.."}) {
        const auto outside = ensure_path_inside(path, dir / "real");
        ASSERT_FALSE(outside) << path;
        EXPECT_EQ(outside.error(), "扩展路径超出允许目录。");
    }
    // "realm" begins with the letters of "real", so a plain comparison of text prefixes would
    // wrongly accept it.
    fs::create_directories(dir / "realm");
    const auto sibling = ensure_path_inside(dir / "realm", dir / "real");
    ASSERT_FALSE(sibling);
    EXPECT_EQ(sibling.error(), "扩展路径超出允许目录。");

    const auto relative = extension_paths("relative/data", false);
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error(), "应用数据路径必须是绝对路径。");
    // The refusal must come before folders are made, otherwise "extensions" would appear in the
    // link's target, which the last check rules out.
    const auto through_link = extension_paths(dir / "link", true);
    ASSERT_FALSE(through_link);
    EXPECT_TRUE(through_link.error().starts_with("扩展路径不能包含符号链接或联接：")) << through_link.error();
    EXPECT_FALSE(fs::exists(dir / "real/extensions"));
}

TEST(ExtensionStringField, NeedsANonEmptyString) {
    const json::Object object{{"id", "x"}, {"empty", ""}, {"number", 1}};
    EXPECT_EQ(extension_string_field(object, "id").value(), "x");
    // An empty string, a value of another type and an absent key are reported alike.
    for (const char* key : {"empty", "number", "missing"}) {
        const auto result = extension_string_field(object, key);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), std::string("扩展字段 ") + key + " 无效。");
    }
}

}  // namespace
}  // namespace tarvo::runtime
