/*
 * Runs install_imported_presets from picked path to installed folder against a JianyingPro store
 * in a temporary folder, and tests find_installable_preset_dir on its own. The fixture's tests
 * write presets with the support helpers, pick them as folders or pack them through zip_entries,
 * hand the paths to run and check the returned lines in input order. Where nothing may be
 * installed, jianying_tree is taken before the import and compared afterwards, so a refusal that
 * still wrote something is caught. Many message texts are spelled out here, so rewording one in
 * the importer or installer means changing it here too.
 */
#include "presets/import.h"

#include <sys/stat.h>

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "presets/install.h"
#include "presets/package_limits.h"
#include "presets/virtual_store.h"
#include "support/hostile_paths.h"
#include "support/json_helpers.h"
#include "support/preset_fixtures.h"
#include "support/temp_data_root.h"
#include "support/zip_writer.h"

namespace tarvo::presets {
namespace {

namespace fs = std::filesystem;
using testing::PresetShape;

class PresetImport : public ::testing::Test {
protected:
    void SetUp() override {
        jy_ = testing::make_jianying_fixture(root_.base());
        picks_ = testing::make_temp_dir("picks");
    }
    // The fixture's store goes in as custom_dir, which keeps these imports inside the temporary
    // folder.
    std::vector<PathActionResult> run(const std::vector<std::string>& paths) {
        return install_imported_presets(paths, jy_.store.string());
    }
    // Starts one level above the store, so the shared resources are covered too. The index's lock
    // file is not left out, so an unchanged tree also shows that the import was refused before
    // install_preset_into_jianying took the lock.
    std::map<std::string, std::string> jianying_tree() const { return testing::snapshot_tree(jy_.store.parent_path()); }

    // The files of a preset folder as ZIP entries below `prefix`.
    static std::vector<testing::ZipTestEntry> zip_entries(const fs::path& preset, const std::string& prefix) {
        // Directories appear in the snapshot with the content "<dir>" and are skipped, so a
        // package made here lists files only and the unpacking has to create their folders. An
        // empty prefix puts preset_draft at the root of the package.
        std::vector<testing::ZipTestEntry> out;
        for (const auto& [relative, content] : testing::snapshot_tree(preset)) {
            if (content == "<dir>") continue;
            out.push_back(testing::ZipTestEntry{.name = prefix + relative, .data = content});
        }
        return out;
    }

    // Constructed before SetUp runs, which needs its base() to place the JianyingPro fixture.
    testing::TempDataRoot root_;
    testing::JianyingFixture jy_;
    fs::path picks_;
};

TEST_F(PresetImport, FoldersOfPresetsGiveOneLineEachInListingOrder) {
    const fs::path many = picks_ / "many.zip";  // a folder, whatever its name
    // p2 is written before p1, yet p1 is expected first: the lines follow the sorted listing, not
    // the order of creation.
    testing::write_preset(many, PresetShape{.folder = "p2", .id = "imp-2"});
    testing::write_preset(many, PresetShape{.folder = "p1", .id = "imp-1"});
    fs::create_directories(many / "not-a-preset" / "p3" / "preset_draft");  // two levels down: not found
    const fs::path single = testing::write_preset(picks_, PresetShape{.folder = "single", .id = "imp-s"});
    const fs::path empty = picks_ / "empty";
    fs::create_directories(empty);
    testing::write_text_file(picks_ / "notes.txt", "x");

    // Eight inputs give seven lines: the two blank ones are dropped, and the folder holding p1 and
    // p2 gives two. The padded first path is reported trimmed. The last input repeats the first,
    // so it finds its folder in the store and gets the "already there" message, still with ok set.
    const auto lines = run({"  " + single.string() + "  ", "", "   ", many.string(), empty.string(),
                            (picks_ / "notes.txt").string(), (picks_ / "missing").string(), single.string()});
    struct Expect {
        std::string source;
        bool ok;
        std::string message;
    };
    const std::vector<Expect> expected = {
        {single.string(), true, "安装完成，重启剪映后生效。"},
        {(many / "p1").string(), true, "安装完成，重启剪映后生效。"},
        {(many / "p2").string(), true, "安装完成，重启剪映后生效。"},
        {empty.string(), false, "未找到可安装的预设目录，需包含 preset_draft。"},
        {(picks_ / "notes.txt").string(), false, "只支持预设文件夹或 zip 预设包。"},
        {(picks_ / "missing").string(), false, "只支持预设文件夹或 zip 预设包。"},
        {single.string(), true, "预设目录已存在，已检查并更新官方索引。"},
    };
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].source_path, expected[i].source) << i;
        EXPECT_EQ(lines[i].ok, expected[i].ok) << i;
        EXPECT_EQ(lines[i].message, expected[i].message) << i;
        // A target path is present exactly when the line succeeded.
        EXPECT_EQ(lines[i].target_path.has_value(), expected[i].ok) << i;
    }
    EXPECT_EQ(*lines[1].target_path, (jy_.store / "p1").string());
    EXPECT_EQ(json::write_compact_ordered(lines[3].to_json()),
              R"({"source_path":")" + empty.string() +
                  R"(","ok":false,"message":"未找到可安装的预设目录，需包含 preset_draft。","target_path":null})");
    // Filed under the import category.
    const auto index = testing::read_text_file(jy_.index());
    EXPECT_NE(index.find(kImportedCategoryId), std::string::npos);
    EXPECT_NE(index.find("导入预设"), std::string::npos);
}

TEST_F(PresetImport, NothingToImport) {
    // An empty list and a list of nothing but blanks end the same way: one failed line with an
    // empty source, so the user still gets an answer.
    for (const auto& paths : {std::vector<std::string>{}, std::vector<std::string>{" ", "\t"}}) {
        const auto lines = run(paths);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].source_path, "");
        EXPECT_FALSE(lines[0].ok);
        EXPECT_EQ(lines[0].message, "未选择可导入的预设文件或文件夹。");
    }
}

TEST_F(PresetImport, PackagesAreUnpackedIntoTheDataRootAndTheirFirstPresetInstalled) {
    const fs::path made = testing::make_temp_dir("made");
    const fs::path a = testing::write_preset(made, PresetShape{.folder = "a-preset", .id = "zip-a", .resources = {{"z.png", "z"}}});
    const fs::path b = testing::write_preset(made, PresetShape{.folder = "b-preset", .id = "zip-b"});
    // b-preset comes first in the archive, but a-preset is the one expected in the store. The
    // first preset is thus chosen by the listing of the unpacked folder, not by entry order.
    auto two = zip_entries(b, "b-preset/");
    for (auto& e : zip_entries(a, "a-preset/")) two.push_back(e);
    // The upper-case ending must be accepted as a package as well.
    testing::write_zip(picks_ / "two.ZIP", two);
    testing::write_zip(picks_ / "root.zip", zip_entries(a, ""));
    testing::write_zip(picks_ / "none.zip", {testing::ZipTestEntry{.name = "readme.txt", .data = "no preset"}});
    testing::write_text_file(picks_ / "broken.zip", "not a zip at all");

    // The two bad packages stand between two good ones, so root.zip installs only if a failure
    // does not end the run.
    const auto lines = run({(picks_ / "two.ZIP").string(), (picks_ / "broken.zip").string(),
                            (picks_ / "none.zip").string(), (picks_ / "root.zip").string()});
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[0].ok) << lines[0].message;
    EXPECT_EQ(*lines[0].target_path, (jy_.store / "a-preset").string());
    EXPECT_FALSE(lines[1].ok);
    // Only some text is required here, because the reason comes from the unpacking.
    EXPECT_FALSE(lines[1].message.empty());
    EXPECT_EQ(lines[2].message, "未找到可安装的预设目录，需包含 preset_draft。");
    // A preset at the package's root is named by the package.
    ASSERT_TRUE(lines[3].ok) << lines[3].message;
    EXPECT_EQ(*lines[3].target_path, (jy_.store / "root").string());
    EXPECT_FALSE(fs::exists(jy_.store / "b-preset"));
    EXPECT_EQ(testing::read_text_file(jy_.resources / "z.png"), "z");
    // The installation copied what it needs: no package, installed or failed,
    // keeps its unpack folder.
    EXPECT_TRUE(testing::snapshot_tree(preset_imports_dir()).empty());
}

// Another preset packed under the same file name keeps the first in its
// place; the same package imported again is not copied again.
TEST_F(PresetImport, APackageNamedLikeAnInstalledOneTakesTheNextFreeName) {
    const fs::path made = testing::make_temp_dir("made");
    const fs::path first = testing::write_preset(made, PresetShape{.folder = "first", .id = "root-1"});
    const fs::path second = testing::write_preset(made, PresetShape{.folder = "second", .id = "root-2"});
    fs::create_directories(picks_ / "other");
    testing::write_zip(picks_ / "Pack.zip", zip_entries(first, ""));
    testing::write_zip(picks_ / "other" / "Pack.zip", zip_entries(second, ""));
    // The stem of "..zip" is ".", which cannot name a folder.
    testing::write_zip(picks_ / "..zip", zip_entries(second, ""));

    // Pack.zip takes "Pack" with the id root-1. The second package has the id root-2, finds "Pack"
    // held by another id and moves on to "Pack (2)". The third input is the first package again:
    // the id under "Pack" matches, so the search stops there and nothing is copied.
    const auto lines = run({(picks_ / "Pack.zip").string(), (picks_ / "other" / "Pack.zip").string(),
                            (picks_ / "Pack.zip").string(), (picks_ / "..zip").string()});
    ASSERT_EQ(lines.size(), 4u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Pack", kInstalledMessage}, {"Pack (2)", kInstalledMessage}, {"Pack", kAlreadyInstalledMessage}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_TRUE(lines[i].ok) << i << ": " << lines[i].message;
        EXPECT_EQ(*lines[i].target_path, (jy_.store / expected[i].first).string()) << i;
        EXPECT_EQ(lines[i].message, expected[i].second) << i;
    }
    // The packed manifests are named after the folders first and second, so these files exist only
    // because the installer adds a copy named after the final folder.
    EXPECT_NE(testing::read_text_file(jy_.store / "Pack" / "Pack.json").find("root-1"), std::string::npos);
    EXPECT_NE(testing::read_text_file(jy_.store / "Pack (2)" / "Pack (2).json").find("root-2"), std::string::npos);
    // A file name that is no folder name falls back to the unpack folder's.
    ASSERT_TRUE(lines[3].ok) << lines[3].message;
    // The rest of the name is generated, so only the prefix is compared. This package has the id
    // root-2 like the second one, but ids are compared only under the name being tried, so it gets
    // a folder of its own.
    EXPECT_EQ(fs::path(*lines[3].target_path).filename().string().rfind("zip_", 0), 0u) << *lines[3].target_path;
}

// A package over the import limits is refused before anything is unpacked,
// and one whose installation fails leaves no unpacked copy behind: neither
// reaches JianyingPro's folder or stays in the data root.
TEST_F(PresetImport, PackagesOverTheLimitsOrFailingToInstallLeaveNothing) {
    const fs::path made = testing::make_temp_dir("made");
    const fs::path no_id = testing::write_preset(made, PresetShape{.folder = "no-id"});
    struct Case {
        const char* label;
        // A function rather than a list, so each case's entries are built only when its turn
        // comes.
        std::function<std::vector<testing::ZipTestEntry>()> entries;
        testing::ZipLayout options;
        std::string message;  // the whole text, or its start for the installer's
    };
    const std::vector<Case> cases = {
        {"too many entries",
         [] {
             // One entry above the limit, the smallest count that must be refused.
             std::vector<testing::ZipTestEntry> many(kMaxZipEntries + 1);
             for (std::uint64_t k = 0; k < many.size(); ++k) {
                 many[k].name = std::to_string(k);
                 many[k].method = testing::kZipStored;
             }
             return many;
         },
         {.zip64 = true}, kTooManyZipEntries},
        {"too deep",
         [] {
             std::string name;
             // The loop runs kMaxZipComponents + 1 times, so the folders alone exceed the limit,
             // whether or not the file name counts as a component.
             for (std::size_t k = 0; k <= kMaxZipComponents; ++k) name += "d/";
             return std::vector<testing::ZipTestEntry>{{.name = name + "f", .data = "x"}};
         },
         {}, kZipTooDeep},
        {"declares more than the byte limit",
         [] {
             // Each entry holds 5 bytes but declares 0xF0000000, which is 4,026,531,840 bytes, so
             // the three together claim about 12 GB. The refusal has to come from the declared
             // sizes, since the real data would never reach a limit.
             std::vector<testing::ZipTestEntry> big(3);
             for (std::size_t k = 0; k < big.size(); ++k) {
                 big[k] = {.name = "big" + std::to_string(k), .data = "small", .method = testing::kZipStored,
                           .declared_size = 0xF0000000u};
             }
             return big;
         },
         {}, kImportTooLarge},
        {"installation fails", [&] { return zip_entries(no_id, ""); }, {}, "预设 manifest 缺少 id。"},
    };
    // Taken once for all cases: none may change the tree, so it stays the right baseline
    // throughout.
    const auto before = jianying_tree();
    for (const auto& c : cases) {
        const fs::path zip = picks_ / (std::string(c.label) + ".zip");
        testing::write_zip(zip, c.entries(), c.options);
        const auto lines = run({zip.string()});
        ASSERT_EQ(lines.size(), 1u) << c.label;
        EXPECT_FALSE(lines[0].ok) << c.label;
        EXPECT_EQ(lines[0].message, c.message) << c.label;
        // The last case passes the package checks and is unpacked before the installer finds no
        // id, so here its unpack folder must have been removed again.
        EXPECT_TRUE(testing::snapshot_tree(preset_imports_dir()).empty()) << c.label;
        EXPECT_EQ(jianying_tree(), before) << c.label;
    }
}

TEST_F(PresetImport, LinksAndSpecialFilesAreRefusedAndJianyingProIsLeftAlone) {
    const fs::path made = testing::make_temp_dir("made");
    const fs::path p = testing::write_preset(made, PresetShape{.folder = "linked", .id = "zip-link"});
    auto with_link = zip_entries(p, "linked/");
    // The mode's file type bits 0120000 mark a symbolic link, and the entry's data is the path it
    // points to.
    with_link.push_back(testing::ZipTestEntry{.name = "linked/preset_draft/evil.json", .data = "/etc/passwd",
                                              .method = testing::kZipStored, .unix_mode = 0120777});
    testing::write_zip(picks_ / "link.zip", with_link);
    auto with_fifo = zip_entries(p, "fifo/");
    // File type bits 0010000 mark a FIFO; the remaining 0644 are plain permissions.
    with_fifo.push_back(testing::ZipTestEntry{.name = "fifo/Resources/pipe", .data = "", .unix_mode = 0010644});
    testing::write_zip(picks_ / "fifo.zip", with_fifo);
    const fs::path folder = testing::write_preset(picks_, PresetShape{.folder = "with-fifo", .id = "fifo-dir"});
    // The same refusal for a picked folder, where no package check applies: check_preset_tree
    // finds the pipe and names its path in the message.
    ASSERT_EQ(::mkfifo((folder / "preset_draft" / "pipe.json").c_str(), 0600), 0);

    const auto before = jianying_tree();
    const auto lines = run({(picks_ / "link.zip").string(), (picks_ / "fifo.zip").string(), folder.string()});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].message, "ZIP 包含符号链接或特殊文件。");
    EXPECT_EQ(lines[1].message, "ZIP 包含符号链接或特殊文件。");
    EXPECT_EQ(lines[2].message, "预设中包含链接或特殊文件，已拒绝安装：" + (folder / "preset_draft" / "pipe.json").string());
    for (const auto& line : lines) EXPECT_FALSE(line.ok);
    EXPECT_EQ(jianying_tree(), before);
    EXPECT_FALSE(fs::exists(preset_imports_dir()));  // refused before unpacking
}

TEST_F(PresetImport, NamedPathsThatAreNoPlainPackageFailAtOnce) {
    const fs::path dir = testing::make_temp_dir("named");
    // Each returned item has a kind, which selects the expected message, and the path to import.
    const auto paths = testing::make_hostile_paths(dir, ".zip");
    // Before the NUL stands a real package: the cut path would install it.
    const fs::path made = testing::make_temp_dir("made");
    testing::write_zip(dir / "real.zip",
                       zip_entries(testing::write_preset(made, PresetShape{.folder = "cut", .id = "cut"}), ""));
    const std::map<std::string, std::string> expected = {
        {"fifo", "只支持预设文件夹或 zip 预设包。"},
        {"socket", "只支持预设文件夹或 zip 预设包。"},
        {"directory", "未找到可安装的预设目录，需包含 preset_draft。"},
        {"link_out", "打开 zip 失败：拒绝跟随符号链接：" + (dir / "link_out.zip").string()},
        {"nul", "路径含有 NUL 字符，已拒绝。"},
        {"missing", "只支持预设文件夹或 zip 预设包。"},
    };
    const auto before = jianying_tree();
    for (const auto& p : paths) {
        std::vector<PathActionResult> lines;
        // Opening a FIFO for reading normally waits for a writer, so a careless open would hang
        // the whole test run. The time limit turns that into a failure naming the kind.
        ASSERT_TRUE(testing::finishes_within([&] { lines = run({p.path}); })) << p.kind << " held the import";
        ASSERT_EQ(lines.size(), 1u) << p.kind;
        EXPECT_FALSE(lines[0].ok) << p.kind;
        // at() throws for a kind that is not in the table, so a kind added to make_hostile_paths
        // needs its message here.
        EXPECT_EQ(lines[0].message, expected.at(p.kind)) << p.kind;
    }
    EXPECT_EQ(jianying_tree(), before);
}

TEST(InstallablePresetDir, TheFolderItselfThenItsFirstPresetChild) {
    const fs::path dir = testing::make_temp_dir("find");
    // A folder that cannot be listed gives a different error from one that was read and holds no
    // preset.
    EXPECT_EQ(find_installable_preset_dir(dir / "missing").error().rfind("读取解压目录失败：", 0), 0u);
    EXPECT_EQ(find_installable_preset_dir(dir).error(), "未找到可安装的预设目录，需包含 preset_draft。");
    fs::create_directories(dir / "b" / "preset_draft");
    fs::create_directories(dir / "a" / "preset_draft");
    // "0" sorts before "a", so it would win if a plain file named preset_draft were enough.
    testing::write_text_file(dir / "0" / "preset_draft", "a file is no draft folder");
    EXPECT_EQ(find_installable_preset_dir(dir).value(), dir / "a");
    // Once the folder has its own preset_draft, it takes precedence over the sub-folders that
    // matched before.
    fs::create_directories(dir / "preset_draft");
    EXPECT_EQ(find_installable_preset_dir(dir).value(), dir);
}

}  // namespace
}  // namespace tarvo::presets
