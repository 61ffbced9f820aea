/*
 * Tests how cover templates enter the library, both as ZIP packages and as plain folders. The ZIP
 * tests go through run_cover_template_import, except the entry limit, which is tried on the
 * unpacking step alone. The folder tests call install_cover_template_dir directly, so no index is
 * written and only the copied files count. Refused input is checked twice: by the message the user
 * would read, and by a snapshot of the library or a look at which folders are left. Where a
 * snapshot of a ZIP import is compared, the library is opened once beforehand, so that the index
 * is already part of the snapshot.
 */
#include "layout_cover/cover_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "app/zip_directory.h"
#include "layout_cover/cover_analysis.h"
#include "layout_cover/cover_library.h"
#include "layout_cover/cover_test_support.h"
#include "support/hostile_paths.h"
#include "support/json_helpers.h"
#include "support/tree_snapshot.h"

namespace tarvo::layout_cover {
namespace {

namespace fs = std::filesystem;
using layout_cover::testing::CoverLibraryFixture;
using layout_cover::testing::template_zip_entries;
using layout_cover::testing::write_cover_template;
using tarvo::testing::make_temp_dir;
using tarvo::testing::parse_json;
using tarvo::testing::read_text_file;
using tarvo::testing::snapshot_tree;
using tarvo::testing::write_text_file;
using tarvo::testing::write_zip;
using tarvo::testing::ZipTestEntry;

// Keeps the order of the published list, so comparing the result with a vector checks the sorting
// as well as the ids.
std::vector<std::string> template_ids(const json::Value& library) {
    std::vector<std::string> ids;
    for (const auto& record : library.at("templates").as_array()) {
        ids.emplace_back(record.at("template_id").as_string());
    }
    return ids;
}

// Looks at the top level of the library only, because run_cover_template_import makes its
// unpacking folder there as ".zip-" plus a number.
bool has_zip_staging(const fs::path& library) {
    for (const auto& entry : fs::directory_iterator(library)) {
        if (entry.path().filename().string().starts_with(".zip-")) return true;
    }
    return false;
}

// Each case runs one package through the whole import. A good package must end up as template
// "pkg"; a bad one must give its message and leave the library exactly as it was.
TEST(CoverZipImport, PackagesAreCheckedBeforeAndWhileUnpacking) {
    struct Case {
        const char* label;
        // An empty list stands for a file that is no ZIP at all; the loop then writes plain text
        // under the .zip name.
        std::vector<ZipTestEntry> entries;
        // Compared as a prefix, since some messages go on with details of the entry or the reader.
        std::string error;  // empty: imported as "pkg"
    };
    // Takes the list by value, so each case adds its extra entry to a copy and "top" stays a good
    // package for the next one.
    auto with = [](std::vector<ZipTestEntry> entries, ZipTestEntry extra) {
        entries.push_back(std::move(extra));
        return entries;
    };
    const auto top = template_zip_entries("");
    // Most bad packages are the good one plus a single entry, so only that entry can be the cause
    // of the refusal. 1073741825 is 1024 * 1024 * 1024 + 1, one byte over the limit. 70000 real
    // bytes against 100 declared can only be noticed while unpacking. The zeros are 8 MiB (8 <<
    // 20), far below 1 GiB, so it is the ratio that refuses them. In the octal modes, 0120000
    // marks a symbolic link and 0010000 a FIFO; the rest are permission bits.
    const Case cases[] = {
        {"template at the top", top, ""},
        {"template in one folder", template_zip_entries("封面/"), ""},
        {"declared over 1 GiB", with(top, {.name = "big.bin", .data = "x", .declared_size = 1073741825u}),
         "封面模板解压后超过 1GB，请检查 ZIP 内容。"},
        {"larger than declared", with(top, {.name = "grow.bin", .data = std::string(70000, 'g'), .declared_size = 100}),
         "解压封面文件失败："},
        {"a bomb by ratio", with(top, {.name = "zeros.bin", .data = std::string(8 << 20, '\0')}),
         std::string(kZipEntryOutOfProportion) + "zeros.bin"},
        {"a link", with(top, {.name = "link.png", .data = "/etc/passwd", .unix_mode = 0120777}),
         "封面 ZIP 不能包含符号链接。"},
        {"a FIFO", with(top, {.name = "pipe", .data = "", .unix_mode = 0010644}), "封面 ZIP 不能包含特殊文件。"},
        {"a traversal", with(top, {.name = "../escape.txt", .data = "x"}), "封面 ZIP 包含不安全路径。"},
        {"an absolute name", with(top, {.name = "/tmp/abs.txt", .data = "x"}), "封面 ZIP 包含不安全路径。"},
        {"a drive name", with(top, {.name = "C:/w.txt", .data = "x"}), "封面 ZIP 包含不安全路径。"},
        {"two templates", with(template_zip_entries("a/"), template_zip_entries("b/").front()),
         "封面 ZIP 必须只包含一套带 preset_draft/draft_content.json 的模板。"},
        {"template two levels down", template_zip_entries("a/b/"),
         "封面 ZIP 必须只包含一套带 preset_draft/draft_content.json 的模板。"},
        {"no template", {{.name = "readme.txt", .data = "x"}},
         "封面 ZIP 必须只包含一套带 preset_draft/draft_content.json 的模板。"},
        {"not a ZIP", {}, "封面 ZIP 无效："},
    };
    for (const auto& c : cases) {
        // A new library for every case: in a shared one the second good package would be installed
        // as "pkg_2", not "pkg".
        CoverLibraryFixture f;
        // Writes the index before the snapshot. The import opens the library first and would write
        // it anyway, which would otherwise show up as a change in the refused cases.
        ASSERT_TRUE(get_cover_template_library(&f.app));
        const auto before = snapshot_tree(f.library());
        const auto zip = make_temp_dir("zips") / "pkg.zip";
        if (c.entries.empty()) {
            write_text_file(zip, "PK but not really");
        } else {
            write_zip(zip, c.entries);
        }
        auto imported = run_cover_template_import(&f.app, zip);
        // Checked before the outcome is looked at, because the unpacking folder has to go after a
        // success and after a failure alike.
        EXPECT_FALSE(has_zip_staging(f.library())) << c.label;
        if (c.error.empty()) {
            ASSERT_TRUE(imported) << c.label << ": " << imported.error();
            EXPECT_EQ(template_ids(*imported), std::vector<std::string>{"pkg"}) << c.label;
            // Shows that files beside the draft are installed too, and that a wrapping folder in
            // the ZIP does not become part of the installed path.
            EXPECT_EQ(read_text_file(f.library() / "pkg/cover.png"), "png") << c.label;
            continue;
        }
        ASSERT_FALSE(imported) << c.label;
        EXPECT_TRUE(imported.error().starts_with(c.error)) << c.label << ": " << imported.error();
        EXPECT_EQ(snapshot_tree(f.library()), before) << "library changed: " << c.label;
    }
}

// Runs the import on paths that name a FIFO, a socket, a directory, a link, a cut name or nothing.
// None may block, change the library or keep its lock.
TEST(CoverZipImport, ANamedZipThatIsNoPlainFileFailsAtOnceAndLaterImportsGoOn) {
    CoverLibraryFixture f;
    ASSERT_TRUE(get_cover_template_library(&f.app));
    const auto before = snapshot_tree(f.library());
    const fs::path dir = make_temp_dir("named");
    // Keyed by the kind that make_hostile_paths gives. The lookup uses at(), which throws for an
    // unknown key, so a new kind fails the test until its message is added here.
    const std::map<std::string, std::string> expected = {
        {"fifo", "读取封面 ZIP 失败：拒绝读取非普通文件：" + (dir / "fifo.zip").string()},
        {"socket", "读取封面 ZIP 失败：拒绝读取非普通文件：" + (dir / "socket.zip").string()},
        {"directory", "读取封面 ZIP 失败：拒绝读取非普通文件：" + (dir / "directory.zip").string()},
        {"link_out", "读取封面 ZIP 失败：拒绝跟随符号链接：" + (dir / "link_out.zip").string()},
        {"nul", "路径含有 NUL 字符，已拒绝。"},
        {"missing", "读取封面 ZIP 失败：文件或文件夹不存在（No such file or directory (os error 2)）"},
    };
    for (const auto& p : tarvo::testing::make_hostile_paths(dir, ".zip")) {
        // The real file before the NUL is a valid package: taking the cut
        // path would import it.
        if (p.kind == "nul") write_zip(dir / "real.zip", template_zip_entries(""));
        // Declared outside the lambda so that the result can still be read after the timed call
        // has returned.
        Result<json::Value> imported;
        // Opening a FIFO for reading normally waits for a writer, and none comes here. The time
        // limit turns such a wait into a failed test instead of a hanging one.
        ASSERT_TRUE(tarvo::testing::finishes_within([&] { imported = run_cover_template_import(&f.app, p.path); }))
            << p.kind << " held the import";
        ASSERT_FALSE(imported) << p.kind;
        EXPECT_EQ(imported.error(), expected.at(p.kind)) << p.kind;
        EXPECT_EQ(snapshot_tree(f.library()), before) << "library changed: " << p.kind;
    }
    // The library lock is free for the next import.
    write_zip(dir / "next.zip", template_zip_entries(""));
    auto next = run_cover_template_import(&f.app, dir / "next.zip");
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(template_ids(*next), std::vector<std::string>{"next"});
}

// Tries the limit itself, which must pass, and one entry more, which must not. It calls
// import_cover_template_zip directly, so the staging folder is still there to be looked at
// afterwards.
TEST(CoverZipImport, EntryCountLimit) {
    for (const std::size_t count : {kCoverZipMaxEntries, kCoverZipMaxEntries + 1}) {
        CoverLibraryFixture f;
        auto entries = template_zip_entries("");
        // Fills up with empty folders, which cost little to write. Each is numbered with the size
        // of the list before it is added, so the names never repeat.
        while (entries.size() < count) {
            entries.push_back({.name = "d" + std::to_string(entries.size()) + "/", .data = "",
                               .method = tarvo::testing::kZipStored});
        }
        const auto zip = make_temp_dir("zips") / "many.zip";
        write_zip(zip, entries);
        // Has the form of name the import uses, but fixed. No library operation runs here, so
        // nothing else creates or removes it.
        const auto staging = f.library() / ".zip-1";
        auto root = import_cover_template_zip(zip, staging);
        if (count == kCoverZipMaxEntries) {
            ASSERT_TRUE(root) << root.error();
            // With the template at the top of the archive, the template's root is the staging
            // folder itself rather than a folder inside it.
            EXPECT_EQ(*root, staging);
            // The entry called d9999 is added when the list already holds 9999 entries, so it is
            // the ten-thousandth: the last ones are unpacked too.
            EXPECT_TRUE(fs::is_directory(staging / "d9999"));
        } else {
            ASSERT_FALSE(root);
            EXPECT_EQ(root.error(), "封面模板文件过多，请检查 ZIP 内容。");
            // Refused before anything was unpacked.
            EXPECT_TRUE(fs::is_empty(staging));
        }
    }
}

// The id comes from the ZIP's file name, not from the folder inside it: "v1.2.zip" holds "x/" and
// becomes "v1_2". Only the last extension is cut off, and ".Zip" counts as ".zip".
TEST(CoverZipImport, NamesComeFromTheFileAndRepeatWithASuffix) {
    CoverLibraryFixture f;
    const auto dir = make_temp_dir("zips");
    write_zip(dir / "春日 封面.Zip", template_zip_entries(""));
    write_zip(dir / "v1.2.zip", template_zip_entries("x/"));
    ASSERT_TRUE(run_cover_template_import(&f.app, dir / "春日 封面.Zip"));
    ASSERT_TRUE(run_cover_template_import(&f.app, dir / "v1.2.zip"));
    auto again = run_cover_template_import(&f.app, dir / "春日 封面.Zip");
    ASSERT_TRUE(again) << again.error();
    // The list is in byte order, so the Latin name stands before the Chinese ones, and the second
    // import of the same file gets "_2".
    EXPECT_EQ(template_ids(*again), (std::vector<std::string>{"v1_2", "春日_封面", "春日_封面_2"}));
    // A ZIP under another extension is taken for a folder.
    fs::copy_file(dir / "v1.2.zip", dir / "pack.zap");
    // The copy is a valid package, but ".zap" is not ".zip", so the path goes to the folder
    // installation, which cannot read a draft below a plain file.
    auto folder = run_cover_template_import(&f.app, dir / "pack.zap");
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().starts_with("读取封面模板失败：")) << folder.error();
}

// Every character that is not kept becomes one underscore, so ".." turns into "__" and can no
// longer name a parent folder. Letters and digits of any script stay, the full-width "２" among
// them.
TEST(SanitizeCoverTemplateName, KeepsLettersDigitsAndHyphens) {
    const std::pair<const char*, const char*> cases[] = {
        {"春日 封面", "春日_封面"}, {"a.b", "a_b"}, {"x-y_z", "x-y_z"}, {"a/b\\c", "a_b_c"},
        {"Ünïcode２", "Ünïcode２"}, {"..", "__"}, {" ", "_"},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(sanitize_cover_template_name(name), expected) << name;
    // The empty name is an error and not an underscore; a single space, by contrast, gives "_".
    EXPECT_EQ(sanitize_cover_template_name("").error(), "封面模板名称无效。");
}

// Installs one source twice. The video at /gone/v.mp4 does not exist, but it has a resource_id, so
// it leads to a recorded warning and not to a refusal as in the missing-media case further down.
TEST(InstallCoverTemplateDir, CopiesUnderAFreeIdAndRecordsWarnings) {
    CoverLibraryFixture f;
    fs::create_directories(f.library());
    const auto source = make_temp_dir("src") / "模板";
    write_text_file(source / "preset_draft/draft_content.json",
                    R"({"materials":{"texts":[{"id":"t","text":"字"}],
                        "videos":[{"type":"video","path":"/gone/v.mp4","resource_id":"r"}]},
                        "tracks":[{"segments":[{"material_id":"t","target_timerange":{"start":0,"duration":1}}]}]})");
    // A second draft file with a path relative to the template. Its installed copy must hold the
    // full path.
    write_text_file(source / "preset_draft/template-2.tmp", R"({"materials":{"videos":[{"path":"a.png"}]}})");
    write_text_file(source / "a.png", "p");
    ASSERT_EQ(install_cover_template_dir(source, f.library(), std::nullopt), "模板");
    ASSERT_EQ(install_cover_template_dir(source, f.library(), std::nullopt), "模板_2");
    // Compared as exact text, so the two-space indent and the missing newline at the end are part
    // of what is checked.
    EXPECT_EQ(read_text_file(f.library() / "模板/cover-import.json"),
              "{\n  \"warnings\": [\n    \"" + std::string(kCoverBuiltinResourceWarning) + "\"\n  ]\n}");
    // The path has to name the final folder "模板_2". The files are put together in ".import-模板_2"
    // first, and a path into that folder would be dead once it is gone.
    const auto second = parse_json(read_text_file(f.library() / "模板_2/preset_draft/template-2.tmp"));
    EXPECT_EQ(second.at("materials").at("videos").at(0).at("path"),
              json::Value((f.library() / "模板_2/a.png").string()));
    EXPECT_FALSE(fs::exists(f.library() / ".import-模板_2"));
}

// A JSON file named after the folder can carry the preset's real name. The spaces around it are
// trimmed before the name is made into an id; otherwise " 新年封面 " would come out as "_新年封面_".
TEST(InstallCoverTemplateDir, TakesThePresetsOwnNameOverItsFolders) {
    CoverLibraryFixture f;
    fs::create_directories(f.library());
    const auto source = make_temp_dir("src") / "7301";
    write_text_file(source / "preset_draft/draft_content.json",
                    R"({"materials":{"texts":[{"id":"t","text":"字"}]},
                        "tracks":[{"segments":[{"material_id":"t","target_timerange":{"start":0,"duration":1}}]}]})");
    write_text_file(source / "7301.json", R"({"id":"7301","name":" 新年封面 "})");
    ASSERT_EQ(install_cover_template_dir(source, f.library(), std::nullopt), "新年封面");
    // A given name (a ZIP's) still wins.
    ASSERT_EQ(install_cover_template_dir(source, f.library(), std::string("包名")), "包名");
}

// Each block uses its own source folder, but all share one library, so what one refused
// installation leaves behind is still there for the next.
TEST(InstallCoverTemplateDir, RefusesBadSources) {
    CoverLibraryFixture f;
    fs::create_directories(f.library());
    {
        // Installing the library's own parent would copy the library into itself.
        write_cover_template(f.root.data_root());
        // The library lies below the data root, so this source contains the target. The call after
        // it covers the other edge, where source and target are the same folder.
        auto refused = install_cover_template_dir(f.root.data_root(), f.library(), std::string("x"));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "封面模板源目录不能包含目标模板库。");
        EXPECT_EQ(install_cover_template_dir(f.library(), f.library(), std::string("x")).error(),
                  "封面模板源目录不能包含目标模板库。");
    }
    {
        const auto source = make_temp_dir("src") / "linked";
        write_cover_template(source);
        fs::create_directory_symlink("/etc", source / "zlink");
        auto refused = install_cover_template_dir(source, f.library(), std::nullopt);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "封面模板不能包含符号链接。");
        // The partial copy stays aside, where the scan never looks.
        EXPECT_TRUE(fs::is_directory(f.library() / ".import-linked"));
        EXPECT_FALSE(fs::exists(f.library() / "linked"));
    }
    {
        const auto source = make_temp_dir("src") / "piped";
        write_cover_template(source);
        // A FIFO would block a plain copy that opens it for reading, so the copy has to refuse it
        // by its type.
        ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0644), 0);
        auto refused = install_cover_template_dir(source, f.library(), std::nullopt);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().starts_with("复制封面模板失败：")) << refused.error();
    }
    {
        const auto source = make_temp_dir("src") / "silent";
        write_text_file(source / "preset_draft/draft_content.json", R"({"materials":{"texts":[]}})");
        // Taken here and not at the start, because the blocks above have left staging folders in
        // the library.
        const auto before = snapshot_tree(f.library());
        EXPECT_EQ(install_cover_template_dir(source, f.library(), std::nullopt).error(),
                  "封面模板没有可编辑文字槽，请检查模板草稿。");
        // A draft without text slots is refused before anything is copied: not even a staging
        // folder appears.
        EXPECT_EQ(snapshot_tree(f.library()), before);
    }
    {
        // The same lost path as in the first installation test, but without a resource_id. Nothing
        // tells where the media could come from, so the installation fails.
        const auto source = make_temp_dir("src") / "missing-media";
        write_text_file(source / "preset_draft/draft_content.json",
                        R"({"materials":{"texts":[{"id":"t","text":"字"}],"videos":[{"path":"/gone/v.mp4"}]},
                            "tracks":[{"segments":[{"material_id":"t","target_timerange":{"start":0,"duration":1}}]}]})");
        EXPECT_EQ(install_cover_template_dir(source, f.library(), std::nullopt).error(),
                  "封面模板缺少资源文件：/gone/v.mp4");
        // A failed finish removes its staging folder.
        EXPECT_FALSE(fs::exists(f.library() / ".import-missing-media"));
        EXPECT_FALSE(fs::exists(f.library() / "missing-media"));
    }
}

}  // namespace
}  // namespace tarvo::layout_cover
