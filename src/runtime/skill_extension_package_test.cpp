#include "runtime/skill_extension_package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/skill_extension_catalog.h"
#include "support/temp_data_root.h"
#include "support/zip_writer.h"

namespace tarvo::runtime {
namespace {

namespace fs = std::filesystem;
using testing::kZipStored;
using testing::make_temp_dir;
using testing::read_text_file;
using testing::write_text_file;
using testing::write_zip;
using testing::ZipTestEntry;

constexpr const char* kSkillMd = "---\nname: tarvo-map-motion-skill\nversion: 1.2.3\n---\n# Map motion\n";

struct Unpacked {
    Status status;
    fs::path payload;
};

Unpacked unpack(const std::vector<ZipTestEntry>& entries) {
    const fs::path dir = make_temp_dir("pkg");
    write_zip(dir / "archive.zip", entries);
    fs::create_directory(dir / "payload");
    return {validate_extension_zip(dir / "archive.zip", dir / "payload"), dir / "payload"};
}

std::string error_of(const std::vector<ZipTestEntry>& entries) {
    const auto result = unpack(entries);
    return result.status ? std::string("<ok>") : result.status.error();
}

ZipTestEntry skill_md() { return {.name = "SKILL.md", .data = kSkillMd}; }

TEST(CheckPackageEntryName, RefusesUnsafeNamesAndKeepsOrdinaryOnes) {
    const std::string absolute = "ZIP 包含绝对路径或非法路径。";
    const std::string unsafe = "ZIP 包含穿越路径或不安全文件名。";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", absolute},          {"/", absolute},       {"/etc/passwd", absolute},
        {"a\\b", absolute},      {"C:/x", absolute},    {std::string("a\0b", 3), absolute},
        {"../a", unsafe},        {"a/./b", unsafe},     {"a//b", unsafe},
        {"dir /x", unsafe},      {"end.", unsafe},      {"con.txt", unsafe},
        {"lpt1", unsafe},        {"Nul.tar.gz", unsafe}, {"a?b", unsafe},
        {"x\x7fy", unsafe},      {"x\xc2\x85y", unsafe}, {"a|b", unsafe},
    };
    for (const auto& [name, message] : cases) {
        const auto result = check_package_entry_name(name);
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error(), message) << name;
    }
    for (const auto& [name, normal] : std::vector<std::pair<std::string, std::string>>{
             {".gitignore", ".gitignore"}, {"com10.txt", "com10.txt"}, {"docs/", "docs"},
             {"a/b/c.md", "a/b/c.md"}, {"地图/说明.md", "地图/说明.md"}}) {
        const auto result = check_package_entry_name(name);
        ASSERT_TRUE(result) << name << ": " << result.error();
        EXPECT_EQ(*result, normal);
    }
}

TEST(ValidateExtensionZip, UnpacksFlatAndSingleRootPackages) {
    auto flat = unpack({skill_md(), {.name = "scripts/", .data = ""}, {.name = "scripts/run.py", .data = "print(1)"}});
    ASSERT_TRUE(flat.status) << flat.status.error();
    EXPECT_EQ(read_text_file(flat.payload / "SKILL.md"), kSkillMd);
    EXPECT_EQ(read_text_file(flat.payload / "scripts/run.py"), "print(1)");

    auto rooted = unpack({{.name = "skill/", .data = ""},
                          {.name = "skill/SKILL.md", .data = kSkillMd, .method = kZipStored},
                          {.name = "skill/assets/a.txt", .data = "a"}});
    ASSERT_TRUE(rooted.status) << rooted.status.error();
    EXPECT_EQ(read_text_file(rooted.payload / "SKILL.md"), kSkillMd);
    EXPECT_EQ(read_text_file(rooted.payload / "assets/a.txt"), "a");
    EXPECT_FALSE(fs::exists(rooted.payload / "skill"));
}

TEST(ValidateExtensionZip, RefusesHostileLayouts) {
    struct Case {
        const char* what;
        std::vector<ZipTestEntry> entries;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"case duplicate", {skill_md(), {.name = "a.txt", .data = "1"}, {.name = "A.TXT", .data = "2"}},
         "ZIP 包含大小写重复路径。"},
        {"case duplicate beyond ASCII", {skill_md(), {.name = "Ärger.txt", .data = "1"}, {.name = "ärger.txt", .data = "2"}},
         "ZIP 包含大小写重复路径。"},
        {"case folder conflict",
         {{.name = "Skill/SKILL.md", .data = kSkillMd}, {.name = "skill/a.txt", .data = "1"}},
         "ZIP 包含大小写目录冲突或文件目录冲突。"},
        {"file and folder", {skill_md(), {.name = "x", .data = "1"}, {.name = "x/y.txt", .data = "2"}},
         "ZIP 包含大小写目录冲突或文件目录冲突。"},
        {"symlink", {skill_md(), {.name = "link", .data = "/etc/passwd", .unix_mode = 0120777}},
         "ZIP 包含符号链接或特殊文件。"},
        {"fifo", {skill_md(), {.name = "pipe", .data = "", .unix_mode = 0010644}}, "ZIP 包含符号链接或特殊文件。"},
        {"two roots", {{.name = "a/SKILL.md", .data = kSkillMd}, {.name = "b/x.txt", .data = "1"}},
         "ZIP 必须是平铺技能或单一根目录。"},
        {"empty", {}, "ZIP 必须是平铺技能或单一根目录。"},
        {"no SKILL.md", {{.name = "a/README.md", .data = "1"}}, "ZIP 缺少根 SKILL.md。"},
        {"SKILL.md only deeper", {{.name = "a/b/SKILL.md", .data = kSkillMd}}, "ZIP 缺少根 SKILL.md。"},
        {"own marker", {skill_md(), {.name = "tarvo-extension-install.json", .data = "{}"}},
         "ZIP 不允许自带安装标记。"},
        {"own marker under root",
         {{.name = "r/SKILL.md", .data = kSkillMd}, {.name = "r/tarvo-extension-install.json", .data = "{}"}},
         "ZIP 不允许自带安装标记。"},
        {"traversal", {skill_md(), {.name = "../evil.txt", .data = "1"}}, "ZIP 包含穿越路径或不安全文件名。"},
        {"nul in name", {skill_md(), {.name = std::string("ok.txt\0../x", 11), .data = "1"}},
         "ZIP 包含绝对路径或非法路径。"},
        {"declared smaller than real",
         {skill_md(), {.name = "big.txt", .data = std::string(5000, 'x'), .declared_size = 100}},
         "ZIP 实际解压大小与声明不匹配。"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.entries), c.message) << c.what;
}

TEST(ValidateExtensionZip, RefusesEncryptedEntriesBeforeWritingAnything) {
    const auto result = unpack({skill_md(), {.name = "secret.txt", .data = "x", .encrypted = true}});
    ASSERT_FALSE(result.status);
    EXPECT_TRUE(result.status.error().starts_with("扩展技能操作失败：")) << result.status.error();
    EXPECT_TRUE(fs::is_empty(result.payload));
}

TEST(ValidateExtensionZip, BoundsEntryCountAndCompressionRatio) {
    std::vector<ZipTestEntry> many{skill_md()};
    for (int i = 0; i < 10'000; ++i) many.push_back({.name = "f" + std::to_string(i), .data = "", .method = kZipStored});
    auto result = unpack(many);
    ASSERT_FALSE(result.status);
    EXPECT_EQ(result.status.error(), "ZIP 文件数量超过 10000。");
    EXPECT_TRUE(fs::is_empty(result.payload));

    // 2 MiB of zeros deflate to about 2 KiB: a ratio above 1,000.
    result = unpack({skill_md(), {.name = "bomb.bin", .data = std::string(2 * 1024 * 1024, '\0')}});
    ASSERT_FALSE(result.status);
    EXPECT_EQ(result.status.error(), "ZIP 解压大小超限或疑似压缩炸弹。");
    EXPECT_TRUE(fs::is_empty(result.payload));

    // Exactly 1 MiB is not held to the ratio.
    result = unpack({skill_md(), {.name = "zeros.bin", .data = std::string(1024 * 1024, '\0')}});
    EXPECT_TRUE(result.status) << result.status.error();
}

TEST(ValidateExtensionZip, RefusesOversizedPackageAndNonZip) {
    const fs::path dir = make_temp_dir("pkg");
    fs::create_directory(dir / "payload");
    {
        const fs::path big = dir / "big.zip";
        write_text_file(big, "PK");
        ASSERT_EQ(::truncate(big.c_str(), kMaxPackageBytes + 1), 0);
        const auto status = validate_extension_zip(big, dir / "payload");
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), "ZIP 压缩包超过 128MB。");
    }
    write_text_file(dir / "text.zip", "not a zip at all");
    const auto status = validate_extension_zip(dir / "text.zip", dir / "payload");
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().starts_with("扩展技能操作失败：")) << status.error();
}

TEST(ParseSkillMd, ReadsNameAndVersionByTheFrontMatterRules) {
    struct Case {
        std::string text;
        std::string name_or_error;
        std::string version;
    };
    const std::vector<Case> cases = {
        {"---\nname: a-skill\nversion: 1.2.3\n---\n", "a-skill", "1.2.3"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF---\r\nname: a\r\nversion: '1.2.3'\r\n---\r\nbody", "a", "1.2.3"},
        {"---\nname: \"a\"\nmetadata:\n  version: 2.0.0-rc.1+b5\n---\n", "a", "2.0.0-rc.1+b5"},
        {"---\nname: a\nother:\n  version: 1.0.0\n---\n", "SKILL.md 缺少 version。", ""},
        {"---\nname: a\nversion: 1.0\n---\n", "SKILL.md 名称或版本无效。", ""},
        {"---\nname: a\nversion: 01.0.0\n---\n", "SKILL.md 名称或版本无效。", ""},
        {"---\nname: a\nversion: 1.0.0-01\n---\n", "SKILL.md 名称或版本无效。", ""},
        {"---\nname: a b\nversion: 1.0.0\n---\n", "SKILL.md 名称或版本无效。", ""},
        {"---\nname: a\nversion: 1.0.0\n", "SKILL.md 名称或版本无效。", ""},
        {"---\nname: a\nname: b\nversion: 1.0.0\n---\n", "SKILL.md 存在重复字段。", ""},
        {"---\nversion: 1.0.0\nmetadata:\n  version: 1.0.0\nname: a\n---\n", "SKILL.md 存在重复字段。", ""},
        {"---\nversion: 1.0.0\n---\n", "SKILL.md 缺少 name。", ""},
        {"# title\n---\nname: a\n---\n", "SKILL.md 缺少 frontmatter。", ""},
        {"---\nname : a\nversion: 1.0.0\n---\n", "SKILL.md 缺少 name。", ""},
    };
    for (const auto& c : cases) {
        const auto result = parse_skill_md_text(c.text);
        if (c.version.empty()) {
            ASSERT_FALSE(result) << c.text;
            EXPECT_EQ(result.error(), c.name_or_error) << c.text;
        } else {
            ASSERT_TRUE(result) << c.text << ": " << result.error();
            EXPECT_EQ(result->name, c.name_or_error);
            EXPECT_EQ(result->version, c.version);
        }
    }
}

TEST(ParseSkillMd, RefusesAFileOverOneMebibyte) {
    const fs::path dir = make_temp_dir("md");
    write_text_file(dir / "SKILL.md", std::string(kSkillMd) + std::string(kMaxSkillMdBytes, 'x'));
    const auto result = parse_skill_md(dir / "SKILL.md");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "SKILL.md 过大。");
}

TEST(CheckExtensionJson, ComparesTheManifestWithTheTrustedEntry) {
    const json::Object entry{{"id", "tarvo-map-motion-skill"},
                             {"skill_name", "tarvo-map-motion-skill"},
                             {"distribution", "external"}};
    const fs::path dir = make_temp_dir("ej");
    EXPECT_TRUE(check_extension_json(dir, entry, "1.2.3"));

    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"schema_version":1,"version":"1.2.3","id":"tarvo-map-motion-skill","skill_name":"tarvo-map-motion-skill","distribution":"external"})",
         ""},
        {R"({"schema_version":1,"version":"1.2.3","id":"tarvo-map-motion-skill","skill_name":"tarvo-map-motion-skill"})",
         "extension.json 的 distribution 与可信目录不匹配。"},
        {R"({"schema_version":1,"version":"1.2.4"})", "extension.json 版本不匹配。"},
        {R"({"schema_version":2,"version":"1.2.3"})", "extension.json 版本不匹配。"},
        {R"({"schema_version":1,"version":"1.2.3","id":"other"})", "extension.json 的 id 与可信目录不匹配。"},
    };
    for (const auto& [text, message] : cases) {
        write_text_file(dir / "extension.json", text);
        const auto status = check_extension_json(dir, entry, "1.2.3");
        if (message.empty()) {
            EXPECT_TRUE(status) << status.error();
        } else {
            ASSERT_FALSE(status) << text;
            EXPECT_EQ(status.error(), message);
        }
    }
}

TEST(CollectExtensionFiles, ListsDigestsAndSkipsSystemLitter) {
    const fs::path dir = make_temp_dir("walk");
    write_text_file(dir / "SKILL.md", "abc");
    write_text_file(dir / "sub/deep/x.txt", "");
    write_text_file(dir / "tarvo-extension-install.json", "{}");
    write_text_file(dir / "__pycache__/x.cpython-39.pyc", "cache");
    write_text_file(dir / "tool.PYC", "cache");
    write_text_file(dir / "sub/Thumbs.db", "t");
    write_text_file(dir / ".DS_Store", "d");
    const auto files = collect_extension_files(dir);
    ASSERT_TRUE(files) << files.error();
    const json::Object expected{
        {"SKILL.md",
         json::Object{{"sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}, {"size", 3}}},
        {"sub/deep/x.txt",
         json::Object{{"sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}, {"size", 0}}},
    };
    EXPECT_EQ(*files, expected);
}

TEST(CollectExtensionFiles, RefusesLinksAndSpecialFiles) {
    const fs::path dir = make_temp_dir("walk");
    write_text_file(dir / "a/SKILL.md", "abc");
    fs::create_symlink("/etc/hostname", dir / "a/link");
    auto files = collect_extension_files(dir / "a");
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error(), "扩展路径不能包含符号链接或联接：" + (dir / "a/link").string());

    write_text_file(dir / "b/SKILL.md", "abc");
    ASSERT_EQ(::mkfifo((dir / "b/pipe").c_str(), 0644), 0);
    files = collect_extension_files(dir / "b");
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error(), "扩展包含特殊文件。");

    fs::create_directory_symlink(dir / "b", dir / "c");
    files = collect_extension_files(dir / "c");
    ASSERT_FALSE(files);
    EXPECT_TRUE(files.error().starts_with("扩展路径不能包含符号链接或联接：")) << files.error();
}

TEST(CollectExtensionFiles, RehashesOnlyFilesThatChanged) {
    const fs::path dir = make_temp_dir("walk");
    write_text_file(dir / "one.txt", "one");
    write_text_file(dir / "two.txt", "two");
    detail::clear_digest_cache();
    const auto first = collect_extension_files(dir);
    ASSERT_TRUE(first);
    const auto hits_before = detail::digest_cache_hits();
    const auto again = collect_extension_files(dir);
    ASSERT_TRUE(again);
    EXPECT_EQ(detail::digest_cache_hits() - hits_before, 2u);
    EXPECT_EQ(*first, *again);

    // Same size, new content: the changed times force a fresh digest.
    write_text_file(dir / "two.txt", "TWO");
    const auto changed = collect_extension_files(dir);
    ASSERT_TRUE(changed);
    EXPECT_EQ(detail::digest_cache_hits() - hits_before, 3u);
    EXPECT_NE(changed->at("two.txt"), first->at("two.txt"));
    EXPECT_EQ(changed->at("one.txt"), first->at("one.txt"));
}

TEST(CopyExtensionTree, CopiesFoldersAndRefusesSpecialFiles) {
    const fs::path dir = make_temp_dir("copy");
    write_text_file(dir / "src/SKILL.md", "abc");
    write_text_file(dir / "src/a/b.txt", "b");
    ASSERT_TRUE(copy_extension_tree(dir / "src", dir / "dst"));
    EXPECT_EQ(read_text_file(dir / "dst/a/b.txt"), "b");
    EXPECT_FALSE(copy_extension_tree(dir / "src", dir / "dst"));  // the target must be new

    ASSERT_EQ(::mkfifo((dir / "src/a/pipe").c_str(), 0644), 0);
    const auto status = copy_extension_tree(dir / "src", dir / "dst2");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "扩展包含特殊文件。");
}

TEST(HashFileLimited, StopsPastTheLimit) {
    const fs::path dir = make_temp_dir("hash");
    write_text_file(dir / "f", std::string(100, 'x'));
    EXPECT_TRUE(hash_file_limited(dir / "f", 100));
    const auto over = hash_file_limited(dir / "f", 99);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "扩展内容超过大小限制。");
}

}  // namespace
}  // namespace tarvo::runtime
