#include "app/zip_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <random>

#include "app/zip_directory.h"
#include "support/temp_data_root.h"
#include "support/zip_writer.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::build_zip;
using testing::make_temp_dir;
using testing::read_text_file;
using testing::write_text_file;
using testing::write_zip;
using testing::ZipTestEntry;

constexpr const char* kUnsafe = "zip 中包含不安全路径。";

std::string with_nul(const char* before, const char* after) {
    return std::string(before) + '\0' + after;
}

int open_read(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string());
    return fd;
}

Status extract(const fs::path& archive, const fs::path& target, bool replace_existing = true) {
    return extract_zip_archive(open_read(archive), target, replace_existing);
}

// Everything below `root` without following links: "dir/" for folders,
// "name -> link" for links, "name" = content for files.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = e.path().lexically_relative(root).string();
        const auto status = e.symlink_status();
        if (fs::is_symlink(status)) {
            out[rel + " -> " + fs::read_symlink(e.path()).string()] = "";
        } else if (fs::is_directory(status)) {
            out[rel + "/"] = "";
        } else {
            out[rel] = read_text_file(e.path());
        }
    }
    return out;
}

using Tree = std::map<std::string, std::string>;

class ZipExtractTest : public ::testing::Test {
protected:
    fs::path dir = make_temp_dir("zip");
    fs::path archive = dir / "package.zip";
    fs::path target = dir / "out";

    Status unpack(const std::vector<ZipTestEntry>& entries, bool replace_existing = true) {
        write_zip(archive, entries);
        return extract(archive, target, replace_existing);
    }
};

TEST(ZipEnclosedName, NormalisesNamesThatStayInside) {
    const std::pair<std::string, std::string> cases[] = {
        {"a.txt", "a.txt"},      {"./a.txt", "a.txt"},         {"a/../b.txt", "b.txt"},
        {"a\\b\\c.txt", "a/b/c.txt"}, {"dir\\", "dir"},        {"a//b/./c/", "a/b/c"},
        {"a/..", ""},            {"", ""},                     {"..x/x..", "..x/x.."},
        {"1:x", "1:x"},          {"a/C:/b", "a/C:/b"},         {"a/b/../../c", "c"},
    };
    for (const auto& [name, expected] : cases) {
        const auto result = zip_enclosed_name(name);
        ASSERT_TRUE(result) << name;
        EXPECT_EQ(result->string(), expected) << name;
    }
}

TEST(ZipEnclosedName, RefusesNamesThatLeadOut) {
    const std::string cases[] = {"../x", "..", "a\\..\\..\\x", "a/../../b", "./../x", "/x", "\\x",
                                 "//server/share/x", "\\\\server\\x", "C:/x", "C:x", "c:", "z:\\x",
                                 with_nul("a", "b"), with_nul("", "")};
    for (const auto& name : cases) {
        const auto result = zip_enclosed_name(name);
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error(), kUnsafe);
    }
}

TEST_F(ZipExtractTest, WritesFilesAndFoldersUnderNormalisedNames) {
    ASSERT_TRUE(unpack({
        {"a\\b\\c.txt", "deep"},
        {"dir\\", ""},
        {"./a.txt", "dot"},
        {"x/../b.txt", "up"},
        {"empty/", ""},
        {"zero.bin", ""},
    }));
    EXPECT_EQ(tree(target), (Tree{{"a/", ""}, {"a/b/", ""}, {"a/b/c.txt", "deep"}, {"dir/", ""},
                                  {"a.txt", "dot"}, {"b.txt", "up"}, {"empty/", ""}, {"zero.bin", ""}}));
}

TEST_F(ZipExtractTest, EmptyArchiveLeavesAnEmptyTarget) {
    ASSERT_TRUE(unpack({}));
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_TRUE(tree(target).empty());
}

TEST_F(ZipExtractTest, UnsafeNameStopsAfterTheEntriesBeforeIt) {
    const std::string cases[] = {"../x", "a\\..\\..\\x", "/x", "\\x", "C:/x", "C:x", "//server/share/x",
                                 with_nul("x", "/../../x")};
    for (const auto& name : cases) {
        const auto result = unpack({{"first.txt", "1"}, {name, "evil"}, {"later.txt", "3"}});
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error(), kUnsafe) << name;
        EXPECT_EQ(tree(target), (Tree{{"first.txt", "1"}})) << name;
        EXPECT_FALSE(fs::exists(dir / "x")) << name;
    }
}

TEST_F(ZipExtractTest, KeepsANonEmptyTargetWhenNotReplacing) {
    write_text_file(target / "keep.txt", "old");
    const auto result = unpack({{"new.txt", "n"}}, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "安装暂存目录非空，已停止解压：" + target.string());
    EXPECT_EQ(tree(target), (Tree{{"keep.txt", "old"}}));

    // A missing target is created; an existing empty one is used.
    fs::remove_all(target);
    ASSERT_TRUE(unpack({{"new.txt", "n"}}, false));
    EXPECT_EQ(tree(target), (Tree{{"new.txt", "n"}}));
    fs::remove(target / "new.txt");
    ASSERT_TRUE(unpack({{"again.txt", "a"}}, false));
    EXPECT_EQ(tree(target), (Tree{{"again.txt", "a"}}));

    fs::remove_all(target);
    write_text_file(target, "a file");
    EXPECT_EQ(unpack({{"new.txt", "n"}}, false).error(), "读取安装暂存目录失败：路径中有一项不是文件夹（Not a directory (os error 20)）");
    EXPECT_EQ(read_text_file(target), "a file");
}

TEST_F(ZipExtractTest, ReplacingClearsTheTargetBeforeReadingTheArchive) {
    write_text_file(target / "old" / "stale.txt", "stale");
    write_text_file(archive, "this is not a zip archive at all");
    const auto result = extract(archive, target);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("读取 zip 失败：invalid Zip archive: ")) << result.error();
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_TRUE(tree(target).empty());

    write_text_file(target / "stale.txt", "stale");
    ASSERT_TRUE(unpack({{"fresh.txt", "f"}}));
    EXPECT_EQ(tree(target), (Tree{{"fresh.txt", "f"}}));
}

TEST_F(ZipExtractTest, RefusesEncryptedEntries) {
    const auto result = unpack({{"plain.txt", "p"}, {"secret.txt", "s", testing::kZipStored, {}, true},
                                {"later.txt", "l"}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "读取 zip 文件失败：unsupported Zip archive: Password required to decrypt file");
    EXPECT_EQ(tree(target), (Tree{{"plain.txt", "p"}}));
}

TEST_F(ZipExtractTest, LaterEntryOfTheSameNameWins) {
    ASSERT_TRUE(unpack({{"a.txt", "first, and longer"}, {"b/c.txt", "1"}, {"./a.txt", "second"},
                        {"b\\c.txt", "2"}}));
    EXPECT_EQ(tree(target), (Tree{{"a.txt", "second"}, {"b/", ""}, {"b/c.txt", "2"}}));
}

TEST_F(ZipExtractTest, LinksAndSpecialFilesBecomePlainFiles) {
    ASSERT_TRUE(unpack({
        {"stored-link", "/etc/passwd", testing::kZipStored, 0120777},
        {"packed-link", "../../outside", testing::kZipDeflate, 0120777},
        {"fifo", "fifo bytes", testing::kZipDeflate, 010644},
        {"tool", "#!/bin/sh\n", testing::kZipDeflate, 0100755},
    }));
    EXPECT_EQ(tree(target), (Tree{{"stored-link", "/etc/passwd"}, {"packed-link", "../../outside"},
                                  {"fifo", "fifo bytes"}, {"tool", "#!/bin/sh\n"}}));
    EXPECT_FALSE(fs::exists(dir / "outside"));
    // No mode bits are taken over.
    EXPECT_EQ(fs::status(target / "tool").permissions() & fs::perms::owner_exec, fs::perms::none);
}

// A package from outside: what its directory declares is checked before a
// byte is written, and no entry unpacks beyond what it declared.
TEST_F(ZipExtractTest, PackagesFromOutsideAreHeldToTheirLimits) {
    const ZipExtractOptions bounded{.limits = ZipPackageLimits{3, 16 * 1024 * 1024, "too many", "too large"}};
    const std::string zeros(8 * 1024 * 1024, '\0');
    std::string incompressible(2 * 1024 * 1024, 'x');
    std::mt19937 random(7);
    for (char& c : incompressible) c = static_cast<char>(random());
    ZipTestEntry lying{"b.bin", std::string(4096, 'y')};
    lying.declared_size = 100;
    struct Case {
        const char* name;
        std::vector<ZipTestEntry> entries;
        std::string error;  // empty: unpacks
    };
    const Case cases[] = {
        {"ordinary media", {{"a/clip.mp4", incompressible}, {"a/draft.json", std::string(50000, '{')}}, ""},
        {"ratio bomb", {{"a.txt", "a"}, {"zeros.bin", zeros}}, std::string(kZipEntryOutOfProportion) + "zeros.bin"},
        {"too many entries", {{"1", ""}, {"2", ""}, {"3", ""}, {"4", ""}}, "too many"},
        {"too large in all", {{"1", incompressible}, {"2", std::string(15 * 1024 * 1024, 'z')}},
         "too large"},
        {"fifo", {{"a.txt", "a"}, {"pipe", "", testing::kZipDeflate, 010644}}, kZipLinkOrSpecial},
        {"character device", {{"tty", "", testing::kZipStored, 020644}}, kZipLinkOrSpecial},
        {"link", {{"link", "/etc/passwd", testing::kZipStored, 0120777}}, kZipLinkOrSpecial},
        // The decoder knows the size it was told and stops there itself.
        {"entry larger than declared", {lying}, "解压文件失败：invalid Zip archive: ZIP uncompressed data is wrong size"},
    };
    for (const Case& c : cases) {
        write_zip(archive, c.entries);
        const Status done = extract_zip_file(archive, target, bounded);
        if (c.error.empty()) {
            EXPECT_TRUE(done) << c.name << ": " << done.error();
            continue;
        }
        ASSERT_FALSE(done) << c.name;
        EXPECT_TRUE(done.error().starts_with(c.error)) << c.name << ": " << done.error();
        // Refused by its directory: nothing written at all (the lying entry
        // is found only while it is written, and stops at its declared size).
        std::uint64_t written = 0;
        for (const auto& e : fs::recursive_directory_iterator(target)) {
            if (e.is_regular_file()) written += e.file_size();
        }
        EXPECT_LE(written, 100u) << c.name;
    }
    // The same archives unpack as before without limits.
    write_zip(archive, {{"zeros.bin", zeros}, {"pipe", "p", testing::kZipDeflate, 010644}});
    EXPECT_TRUE(extract_zip_file(archive, target));
}

TEST_F(ZipExtractTest, NoWriteGoesThroughALinkEntry) {
    const auto outside = make_temp_dir("outside");
    const auto result = unpack({
        {"link", outside.string(), testing::kZipStored, 0120777},
        {"link/evil.txt", "evil"},
    });
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("创建解压目录失败：")) << result.error();
    EXPECT_TRUE(tree(outside).empty());
    EXPECT_EQ(tree(target), (Tree{{"link", outside.string()}}));
}

TEST_F(ZipExtractTest, FileAndFolderOfTheSameNameCollide) {
    auto result = unpack({{"a", "file"}, {"a/", ""}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "创建解压目录失败：路径中有一项不是文件夹（Not a directory (os error 20)）");

    result = unpack({{"a/", ""}, {"a", "file"}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "写入解压文件失败：这是文件夹，不是普通文件（Is a directory (os error 21)）");
}

TEST_F(ZipExtractTest, DecodesEveryCompressionMethod) {
    // Several copy chunks of text and noise, so every decoder runs more than once.
    std::string data;
    std::mt19937 random(7);
    while (data.size() < 100'000) {
        data += "line " + std::to_string(data.size()) + " of the package\n";
        for (int i = 0; i < 16; ++i) data.push_back(static_cast<char>(random()));
    }
    for (const std::uint16_t method : {testing::kZipStored, testing::kZipDeflate, testing::kZipBzip2,
                                       testing::kZipLzma, testing::kZipZstd, testing::kZipXz}) {
        const auto result = unpack({{"data.bin", data, method}, {"small.txt", "s", method}});
        ASSERT_TRUE(result) << method << ": " << result.error();
        EXPECT_EQ(read_text_file(target / "data.bin"), data) << method;
        EXPECT_EQ(read_text_file(target / "small.txt"), "s") << method;
    }
}

TEST_F(ZipExtractTest, ReadsZip64AndCommentedArchives) {
    const std::vector<ZipTestEntry> entries = {{"a/b.txt", "zip64"}, {"c/", ""}};
    write_zip(archive, entries, {.zip64 = true, .comment = "built for the test"});
    const auto result = extract(archive, target);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(tree(target), (Tree{{"a/", ""}, {"a/b.txt", "zip64"}, {"c/", ""}}));
}

TEST_F(ZipExtractTest, DamagedEntriesFailWithTheReadersText) {
    // A false size is noticed when the data ends; the file written so far stays.
    ZipTestEntry wrong_size{"big.txt", "more than three bytes"};
    wrong_size.declared_size = 3;
    auto result = unpack({{"ok.txt", "ok"}, wrong_size});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("解压文件失败：invalid Zip archive: ")) << result.error();
    EXPECT_EQ(read_text_file(target / "ok.txt"), "ok");

    // The local header names another file than the directory.
    ZipTestEntry renamed{"safe.txt", "x"};
    renamed.local_name = "../evil.txt";
    result = unpack({renamed});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("读取 zip 文件失败：invalid Zip archive: ")) << result.error();
    EXPECT_TRUE(tree(target).empty());

    // libarchive keeps a link's text only for some methods.
    result = unpack({{"link", "target", testing::kZipBzip2, 0120777}});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("读取 zip 文件失败：unsupported Zip archive: ")) << result.error();
}

// Changed bytes fail the entry's CRC check, for stored and packed data alike.
TEST_F(ZipExtractTest, ChangedEntryDataFailsItsCheck) {
    const std::string data(600'000, 'q');
    for (const std::uint16_t method : {testing::kZipStored, testing::kZipDeflate}) {
        SCOPED_TRACE(method);
        std::string bytes = build_zip({{"a.txt", data, method}});
        // The data begins after the 30-byte local header and the name.
        bytes[30 + 5 + (method == testing::kZipStored ? 400'000 : 1)] ^= 0x01;
        write_text_file(archive, bytes);
        const auto result = extract(archive, target);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("解压文件失败：")) << result.error();
    }
}

TEST_F(ZipExtractTest, ADirectoryInAnyOrderIsReadInFileOrder) {
    // Valid archives may list their entries in any order (unzip -t accepts
    // them); each record is matched to its data by the local header offset.
    write_zip(archive, {{"one.txt", "1"}, {"dir/two.txt", "2"}, {"three.txt", "3"}}, {.reverse_directory = true});
    ASSERT_TRUE(extract(archive, target));
    EXPECT_EQ(tree(target), (Tree{{"dir/", ""}, {"dir/two.txt", "2"}, {"one.txt", "1"}, {"three.txt", "3"}}));

    // Two records naming one local header are still refused.
    std::string bytes = build_zip({{"one.txt", "1"}, {"two.txt", "2"}});
    const std::size_t record = 46 + 7;
    const std::size_t cd = bytes.size() - 22 - 2 * record;
    bytes.replace(cd + record, record, bytes.substr(cd, record));
    write_text_file(archive, bytes);
    const auto result = extract(archive, dir / "twice");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("读取 zip 文件失败：invalid Zip archive: ")) << result.error();
}

TEST_F(ZipExtractTest, MissingArchiveFileLeavesTheTargetAlone) {
    write_text_file(target / "keep.txt", "k");
    const auto result = extract_zip_file(dir / "missing.zip", target);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "打开 zip 失败：文件或文件夹不存在（No such file or directory (os error 2)）");
    EXPECT_EQ(tree(target), (Tree{{"keep.txt", "k"}}));

    write_zip(archive, {{"n.txt", "n"}});
    ASSERT_TRUE(extract_zip_file(archive, target));
    EXPECT_EQ(tree(target), (Tree{{"n.txt", "n"}}));
}

// Runtime packages carry programs: only the owner's execute bit of the entry
// counts, and never a setuid, setgid or sticky bit.
TEST_F(ZipExtractTest, KeepsExecuteBitsOnlyWhenAsked) {
    write_zip(archive, {{.name = "bin/tool", .data = "#!/bin/sh\n", .unix_mode = 0100755},
                        {.name = "bin/suid", .data = "x", .unix_mode = 0106755},
                        {.name = "group-only", .data = "x", .unix_mode = 0100654},
                        {.name = "plain.txt", .data = "x", .unix_mode = 0100644},
                        {.name = "no-mode", .data = "x"}});
    const auto mode_of = [&](const char* name) {
        return static_cast<unsigned>(fs::status(target / name).permissions() & fs::perms::mask);
    };
    const auto umask_now = ::umask(0);
    ::umask(umask_now);
    const unsigned readable = 0666 & ~static_cast<unsigned>(umask_now);
    const unsigned with_exec = readable | ((readable & 0444) >> 2);

    ASSERT_TRUE(extract_zip_file(archive, target));
    EXPECT_EQ(mode_of("bin/tool"), readable);

    ASSERT_TRUE(extract_zip_file(archive, target, ZipExtractOptions{.keep_execute_bits = true}));
    EXPECT_EQ(mode_of("bin/tool"), with_exec);
    EXPECT_EQ(mode_of("bin/suid"), with_exec);
    EXPECT_EQ(mode_of("group-only"), readable);
    EXPECT_EQ(mode_of("plain.txt"), readable);
    EXPECT_EQ(mode_of("no-mode"), readable);
}

// Runtime packages: links that stay inside become real links, in any entry
// order (a link may come before what it names); writes through them stay
// inside too.
TEST_F(ZipExtractTest, RuntimeLinksInsideTheTargetBecomeRealLinks) {
    write_zip(archive, {{.name = "bin/python3", .data = "python3.9", .method = testing::kZipStored, .unix_mode = 0120777},
                        {.name = "bin/python3.9", .data = "#!/bin/sh\n", .unix_mode = 0100755},
                        {.name = "lib/real.so", .data = "elf"},
                        {.name = "bin/libreal.so", .data = "../lib/real.so", .unix_mode = 0120777},
                        {.name = "shared", .data = "lib", .unix_mode = 0120777},
                        {.name = "shared/via-link.txt", .data = "v"},
                        {.name = "here", .data = "./.", .unix_mode = 0120777}});
    const auto result = extract_zip_file(archive, target, ZipExtractOptions{.contained_links = true});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(tree(target), (Tree{{"bin/", ""},
                                  {"bin/python3 -> python3.9", ""},
                                  {"bin/python3.9", "#!/bin/sh\n"},
                                  {"bin/libreal.so -> ../lib/real.so", ""},
                                  {"lib/", ""},
                                  {"lib/real.so", "elf"},
                                  {"lib/via-link.txt", "v"},
                                  {"shared -> lib", ""},
                                  {"here -> ./.", ""}}));
    EXPECT_EQ(read_text_file(target / "bin/python3"), "#!/bin/sh\n");
}

TEST_F(ZipExtractTest, RuntimeLinksLeadingOutAreRefused) {
    const auto outside = dir / "outside";
    const struct {
        std::vector<ZipTestEntry> entries;
        std::string error;
    } cases[] = {
        {{{.name = "bin/python3", .data = "/bin/sh", .unix_mode = 0120777}},
         "zip 中包含指向解压目录之外的链接：bin/python3 -> /bin/sh"},
        {{{.name = "bin/python3", .data = "../../outside", .unix_mode = 0120777}},
         "zip 中包含指向解压目录之外的链接：bin/python3 -> ../../outside"},
        {{{.name = "up", .data = "..", .unix_mode = 0120777}}, "zip 中包含指向解压目录之外的链接：up -> .."},
        // A climb after a normal component could start from wherever a later
        // link puts that component.
        {{{.name = "bin/x", .data = "lib/../..", .unix_mode = 0120777}},
         "zip 中包含指向解压目录之外的链接：bin/x -> lib/../.."},
        // Through a link to the target itself, "here/.." would be its parent.
        {{{.name = "here", .data = ".", .unix_mode = 0120777}, {.name = "esc", .data = "here/../outside", .unix_mode = 0120777}},
         "zip 中包含指向解压目录之外的链接：esc -> here/../outside"},
        {{{.name = "win", .data = "..\\..\\outside", .unix_mode = 0120777}},
         "zip 中包含指向解压目录之外的链接：win -> ..\\..\\outside"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        write_zip(archive, c.entries);
        const auto result = extract_zip_file(archive, target, ZipExtractOptions{.contained_links = true});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_FALSE(fs::exists(fs::symlink_status(target / c.entries.back().name)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
    }
}

// --- the central-directory reader ---

Result<std::vector<ZipDirectoryEntry>> scan(const std::string& bytes) {
    const auto path = make_temp_dir("scan") / "a.zip";
    write_text_file(path, bytes);
    const int fd = open_read(path);
    auto result = read_zip_directory(fd);
    ::close(fd);
    return result;
}

void put32(std::string& bytes, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

TEST(ReadZipDirectory, ListsRawRecordsInFileOrder) {
    ZipTestEntry link{with_nul("li", "nk"), "target", testing::kZipStored, 0120777};
    ZipTestEntry legacy{"caf\x82.txt", "bytes", testing::kZipBzip2};
    legacy.utf8_flag = false;
    ZipTestEntry secret{"s", "hidden", testing::kZipDeflate, {}, true};
    ZipTestEntry lying{"l", "abc", testing::kZipZstd};
    lying.declared_size = 99;
    const std::vector<ZipTestEntry> test_entries = {link, legacy, secret, lying};

    for (const bool zip64 : {false, true}) {
        // A signature inside the comment must not be taken for the record;
        // a directory written last to first lists the same order.
        const auto entries = scan(build_zip(test_entries, {.zip64 = zip64, .comment = "PK\x05\x06 in a comment",
                                                           .reverse_directory = zip64}));
        ASSERT_TRUE(entries) << entries.error();
        ASSERT_EQ(entries->size(), 4u);
        const auto& l = (*entries)[0];
        EXPECT_EQ(l.name, with_nul("li", "nk"));
        EXPECT_TRUE(l.is_symlink());
        EXPECT_EQ(l.unix_mode(), 0120777u);
        EXPECT_EQ(l.version_made_by >> 8, 3);
        EXPECT_EQ(l.compressed_size, 6u);
        EXPECT_EQ(l.uncompressed_size, 6u);
        EXPECT_EQ(l.crc32, 0x466f2ffcu);  // CRC-32 of "target"
        EXPECT_EQ(l.local_header_offset, 0u);
        EXPECT_TRUE(l.utf8_name());

        const auto& c = (*entries)[1];
        EXPECT_EQ(c.method, testing::kZipBzip2);
        EXPECT_FALSE(c.utf8_name());
        EXPECT_EQ(c.name_text(), "caf\xc3\xa9.txt");
        EXPECT_FALSE(c.unix_mode());
        EXPECT_GT(c.local_header_offset, l.local_header_offset);

        EXPECT_TRUE((*entries)[2].encrypted());
        EXPECT_FALSE((*entries)[1].encrypted());
        EXPECT_EQ((*entries)[3].uncompressed_size, 99u);
    }
}

TEST(ReadZipDirectory, NameTextFallsBackToCodePage437) {
    EXPECT_EQ(zip_name_text("\x80\xe1\xfe", false), "\xc3\x87\xc3\x9f\xe2\x96\xa0");
    EXPECT_EQ(zip_name_text("\xe4\xb8\xad.txt", false), "\xe4\xb8\xad.txt");  // valid UTF-8 as it is
    EXPECT_EQ(zip_name_text("bad\xff", true), "bad\xff");                     // the flag is believed
}

TEST(ReadZipDirectory, RefusesDamagedStructure) {
    const std::string good = build_zip({{"a.txt", "hello"}, {"b.txt", "world"}});
    const std::size_t eocd = good.size() - 22;
    const std::size_t cd = eocd - 2 * (46 + 5);
    auto patched = [&](std::size_t at, std::uint32_t value) {
        std::string bytes = good;
        put32(bytes, at, value);
        return bytes;
    };
    std::string count = good;
    count[eocd + 8] = count[eocd + 10] = '\x09';  // 9 entries in 102 bytes
    const std::string zip64 = build_zip({{"a.txt", "x"}}, {.zip64 = true});
    const std::size_t locator = zip64.size() - 22 - 20;
    auto patched64 = [&](std::size_t at, std::uint32_t value) {
        std::string bytes = zip64;
        put32(bytes, at, value);
        return bytes;
    };
    const std::pair<std::string, std::string> cases[] = {
        {"", "invalid Zip archive: "},
        {"not a zip file, just words", "invalid Zip archive: "},
        {good.substr(0, good.size() - 1), "invalid Zip archive: "},
        {count, "invalid Zip archive: entry count 9 does not fit the central directory"},
        {patched(eocd + 16, static_cast<std::uint32_t>(good.size())), "invalid Zip archive: "},
        {patched(eocd + 12, 0xFFFFF), "invalid Zip archive: "},
        {patched(cd, 0x12345678), "invalid Zip archive: bad central directory header signature (entry 0)"},
        {patched(cd + 46 + 5 + 42, static_cast<std::uint32_t>(cd)), "invalid Zip archive: "},
        {patched(cd + 20, 1000), "invalid Zip archive: compressed size out of range (entry 0)"},
        {patched(cd + 24, 0xFFFFFFFF), "invalid Zip archive: missing ZIP64 extra field (entry 0)"},
        {patched(eocd + 4, 1), "unsupported Zip archive: split archives are not supported"},
        {patched64(locator + 8, static_cast<std::uint32_t>(locator)),
         "invalid Zip archive: ZIP64 end of central directory record out of range"},
        {patched64(locator - 56, 0), "invalid Zip archive: bad ZIP64 end of central directory signature"},
        {patched64(locator - 56 + 32, 1000), "invalid Zip archive: entry count 1000 does not fit"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto result = scan(cases[i].first);
        ASSERT_FALSE(result) << i;
        EXPECT_TRUE(result.error().starts_with(cases[i].second)) << i << ": " << result.error();
    }
}

TEST(ReadZipDirectory, ReportsReadFailuresAsIoErrors) {
    const auto path = make_temp_dir("scan") / "a.zip";
    write_zip(path, {{"a", "b"}});
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto result = read_zip_directory(fd);
    ::close(fd);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "i/o error: 文件句柄无效（Bad file descriptor (os error 9)）");
}

TEST(ReadZipDirectory, ListsTenThousandEntries) {
    std::vector<ZipTestEntry> test_entries;
    for (int i = 0; i <= 10'000; ++i) test_entries.push_back({"f/" + std::to_string(i), "", testing::kZipStored});
    const auto entries = scan(build_zip(test_entries));
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), 10'001u);
    EXPECT_EQ(entries->back().name, "f/10000");
}

}  // namespace
}  // namespace tarvo
