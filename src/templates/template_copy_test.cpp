/*
 * Checks the two halves of saving a template: finding "Resources/..." references in a draft's
 * JSON, and copying a preset folder together with the resource files its draft refers to. The
 * reference tests compare collect_resource_refs with expected lists, then use its sorted output as
 * the yardstick for sorted_resource_refs. The copy tests build a preset store in temp folders,
 * call copy_template_with_resources, and compare snapshots of the trees before and after. Injected
 * copy faults stand in for disk errors; they must be cleared before an assertion can leave the
 * test.
 */
#include "templates/template_copy.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <memory>
#include <thread>

#include "support/json_helpers.h"
#include "support/temp_data_root.h"
#include "support/tree_snapshot.h"

namespace tarvo::templates {
namespace {

namespace fs = std::filesystem;
using testing::make_temp_dir;
using testing::read_text_file;
using testing::snapshot_tree;
using testing::write_text_file;

// Starts from an empty list, so the result shows both the references found and the order in which
// the walk met them.
std::vector<std::string> refs_of(std::string_view json_text) {
    std::vector<std::string> refs;
    collect_resource_refs(testing::parse_json(json_text), refs);
    return refs;
}

// The rows fix how a reference is cut out of a string. Backslashes count as slashes, extra slashes
// after "Resources" are dropped, and the reference ends at characters such as "?", "#", a quote or
// white space, the wide space U+3000 included. The match is case-sensitive, and a marker with
// nothing behind it gives no reference. The search goes on inside a reference already found:
// "Resources/a/Resources/b" gives "a/Resources/b" and then "b".
TEST(CollectResourceRefs, Table) {
    using V = std::vector<std::string>;
    const struct {
        const char* json;
        V expected;
    } cases[] = {
        {R"(["Resources\\pic\\a.png?x=1"])", V{"pic/a.png"}},
        {R"(["Resources//a b.png"])", V{"a"}},
        {R"(["x/Resources/a.png and y/Resources/b.png"])", V{"a.png", "b.png"}},
        {R"(["Resources/a/Resources/b"])", V{"a/Resources/b", "b"}},
        {R"(["Resources/x#frag", "Resources/y'q", "Resources/z\"w", "Resources/v\u3000w"])", V{"x", "y", "z", "v"}},
        {R"(["resources/lower.png", "Resources/", "Resources///"])", V{}},
        {R"(["Resources", "Resources.png", "Resources-x\\Resources\\b", "Resources"])", V{"b"}},
        // Object members by key byte order, depth first; keys never count.
        {R"({"b":"Resources/2","a":["Resources/1",{"Resources/key":"Resources/3"}],"c":"Resources/1"})",
         V{"1", "3", "2"}},
        {R"([1, true, null, {"n": 2.5}])", V{}},
    };
    for (const auto& c : cases) EXPECT_EQ(refs_of(c.json), c.expected) << c.json;

    // The list is an in-out argument: a caller may collect from several values into one list
    // without duplicates.
    std::vector<std::string> refs{"pic/a.png"};
    collect_resource_refs(testing::parse_json(R"(["Resources/pic/a.png", "Resources/new"])"), refs);
    EXPECT_EQ(refs, (V{"pic/a.png", "new"})) << "entries already in the list are not added again";
}

// The sorted form gives the same references, each once, in byte order: for
// every case above, and for a long list read in runs, its references met
// first in different runs and again in later ones.
TEST(CollectResourceRefs, SortedFormHoldsTheSameReferences) {
    // Sorting alone is enough to build the expected list, because collect_resource_refs already
    // leaves out repeats; the sorted form has to drop them by itself.
    const auto sorted_refs_of = [](const json::Value& value) {
        std::vector<std::string> refs;
        collect_resource_refs(value, refs);
        std::ranges::sort(refs);
        return refs;
    };
    for (const char* text : {R"(["Resources\\pic\\a.png?x=1", "x/Resources/a.png and y/Resources/b.png"])",
                             R"({"b":"Resources/2","a":["Resources/1",{"Resources/key":"Resources/3"}],"c":"Resources/1"})",
                             R"([1, true, null, {"n": 2.5}])"}) {
        const json::Value value = testing::parse_json(text);
        EXPECT_EQ(sorted_resource_refs(value), sorted_refs_of(value)) << text;
    }
    // The small list and the two long ones must give the same nine references, whatever way a long
    // list is divided.
    for (const std::size_t n : {std::size_t{12}, std::size_t{8192}, std::size_t{20001}}) {
        json::Array list;
        for (std::size_t i = 0; i < n; ++i) {
            // i % 5 repeats five paths, f0 to f4, through the whole list, so the same reference
            // turns up far apart and must still come out once.
            list.push_back(json::Object{{"path", "C:/jy/Resources/media/f" + std::to_string(i % 5) + ".mp4"}});
        }
        // Two references that appear in the last element alone, so a reading that stops short of
        // the end loses them.
        list[n - 1] = json::Object{{"path", "C:/jy/Resources/late.mp4"}, {"a", "Resources\\a.ttf"}};
        // The middle element adds one new reference and repeats media/f0.mp4 at a deeper level.
        list[n / 2] = json::Array{"Resources/mid.png", json::Object{{"z", "Resources/media/f0.mp4"}}};
        const json::Value draft(json::Object{{"materials", json::Object{{"videos", list}}}, {"x", "Resources/b"}});
        const std::vector<std::string> refs = sorted_resource_refs(draft);
        EXPECT_EQ(refs, sorted_refs_of(draft)) << n;
        // Nine is the five media files plus late.mp4, a.ttf, mid.png and the "b" outside the list.
        EXPECT_EQ(refs.size(), 9u) << n;
    }
}

// A preset store laid out as JianyingPro's: <store>/Combination/<preset> with
// the shared resources in <store>/Combination/Resources.
struct Store {
    // The declaration order matters: combination is built from root and resources from
    // combination, and members are initialised in the order they are declared.
    fs::path root = make_temp_dir("store");
    fs::path combination = root / "Combination";
    fs::path resources = combination / "Resources";

    // Writes the draft that is read for references and a <name>.json beside it. The preset lies
    // directly in Combination, so its grandparent is root, which has no Resources folder: tests
    // using this layout reach their resources through the rule for a Combination ancestor.
    fs::path preset(const std::string& name, const std::string& draft_text) {
        const fs::path folder = combination / name;
        write_text_file(folder / "preset_draft" / "draft_content.json", draft_text);
        write_text_file(folder / (name + ".json"), R"({"name":"p"})");
        return folder;
    }
};

// Unwraps the two layers of the result. An error fails the test here with its text; a success that
// holds no path comes back as an empty path, which the caller's own comparison has to catch.
fs::path result_path(const Result<std::optional<fs::path>>& result) {
    EXPECT_TRUE(result) << (result ? "" : result.error());
    if (!result || !*result) return {};
    return **result;
}

TEST(CopyTemplateWithResources, CopiesThePresetAndItsReferencedResources) {
    Store store;
    write_text_file(store.resources / "pic" / "a.png", "A");
    write_text_file(store.resources / "fx" / "beat.BEAT", "beat");
    write_text_file(store.root / "x.png", "outside");
    // Five references, one of which may leave a file in the copy: pic/a.png, found behind an
    // absolute path. The missing file, the one climbing with "..", the one with a drive letter and
    // the .BEAT file are passed over without an error.
    const fs::path source = store.preset(
        "p1", R"({"materials":{"videos":[{"path":"C:/Store/Combination/Resources/pic/a.png"},)"
              R"({"path":"Resources/missing.png"},{"path":"Resources/../x.png"},{"path":"Resources/C:/x.png"},)"
              R"({"path":"Resources/fx/beat.BEAT"}]}})");
    // Files ending in .beat are left out of the preset's own tree as well, and the resource
    // beat.BEAT shows that letter case makes no difference.
    write_text_file(source / "local.beat", "skip me");
    write_text_file(source / "sub" / "kept.txt", "kept");
    // The link leads to the store that contains the preset itself, so following it would copy the
    // store into the template. It must be missing from the snapshot.
    fs::create_directory_symlink(store.root, source / "link-to-store");

    // The parent does not exist yet; the copy has to create it.
    const fs::path parent = make_temp_dir("cache") / "slug";
    const fs::path copied = result_path(copy_template_with_resources(source, parent, "slug"));
    EXPECT_EQ(copied, parent / "slug");
    // Comparing the whole tree catches extra entries as well as missing ones. The draft is
    // compared with its source text, which shows that its paths are not rewritten.
    EXPECT_EQ(snapshot_tree(copied), (std::map<std::string, std::string>{
                                         {"Resources", "<dir>"},
                                         {"Resources/pic", "<dir>"},
                                         {"Resources/pic/a.png", "A"},
                                         {"p1.json", R"({"name":"p"})"},
                                         {"preset_draft", "<dir>"},
                                         {"preset_draft/draft_content.json", read_text_file(source / "preset_draft/draft_content.json")},
                                         {"sub", "<dir>"},
                                         {"sub/kept.txt", "kept"},
                                     }));
}

// Linked from a staging copy, the tree's files are the source's own inodes
// (what a copy leaves out stays out); what comes from the resource folder is
// still a copy, since that folder belongs to the preset store.
TEST(CopyTemplateWithResources, ALinkedCopySharesTheTreeAndCopiesTheStoresResources) {
    Store store;
    write_text_file(store.resources / "pic" / "a.png", "A");
    const fs::path source = store.preset("p1", R"({"materials":{"videos":[{"path":"Resources/pic/a.png"}]}})");
    write_text_file(source / "media" / "clip.mp4", "clip");
    write_text_file(source / "local.beat", "skip me");
    // Uses lstat so that a symlink put in place of a file shows its own inode and cannot pass for
    // a hard link. Inode numbers can be compared only within one file system, so the temp folders
    // must share one.
    const auto inode = [](const fs::path& path) {
        struct stat st{};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const fs::path copied =
        result_path(copy_template_with_resources(source, make_temp_dir("linked"), "p1", PresetFiles::link));
    // Covers a file in a subfolder, one at the top and the draft itself: all three must be the
    // source's inodes.
    for (const char* file : {"media/clip.mp4", "p1.json", "preset_draft/draft_content.json"}) {
        EXPECT_EQ(inode(copied / file), inode(source / file)) << file;
    }
    EXPECT_FALSE(fs::exists(copied / "local.beat"));
    EXPECT_EQ(read_text_file(copied / "Resources" / "pic" / "a.png"), "A");
    // Sharing an inode with the store would let a later write to the template's file change the
    // store's file too, so here the numbers must differ.
    EXPECT_NE(inode(copied / "Resources" / "pic" / "a.png"), inode(store.resources / "pic" / "a.png"));
    // The default copies every file.
    const fs::path plain = result_path(copy_template_with_resources(source, make_temp_dir("plain"), "p1"));
    EXPECT_NE(inode(plain / "media" / "clip.mp4"), inode(source / "media" / "clip.mp4"));
    EXPECT_EQ(read_text_file(plain / "media" / "clip.mp4"), "clip");
}

TEST(CopyTemplateWithResources, SpecialFilesAreLeftOutWithoutWaiting) {
    Store store;
    // One FIFO lies in the preset tree and the other is a referenced resource, so both ways of
    // copying a file are tried. Opening a FIFO for reading normally blocks until a writer appears.
    const fs::path source = store.preset("p", R"(["Resources/pipe"])");
    ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0600), 0);
    fs::create_directories(store.resources);
    ASSERT_EQ(::mkfifo((store.resources / "pipe").c_str(), 0600), 0);
    const fs::path parent = make_temp_dir("fifo");
    // A detached thread: a copy stuck on the FIFO must fail the test, not hold it.
    auto done = std::make_shared<std::promise<Result<std::optional<fs::path>>>>();
    // A future taken from a promise does not wait in its destructor, unlike one from std::async,
    // so the test can end while the copy is still stuck.
    auto copy = done->get_future();
    // Everything is captured by value, the promise through a shared_ptr: the thread may outlive
    // this function and must not refer to its locals.
    std::thread([done, source, parent] { done->set_value(copy_template_with_resources(source, parent, "p")); }).detach();
    ASSERT_EQ(copy.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the copy hangs on a FIFO";
    const auto result = copy.get();
    ASSERT_TRUE(result) << result.error();
    // symlink_status looks at the entry itself, so even a dangling link left under this name would
    // be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(parent / "p" / "pipe")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(parent / "p" / "Resources" / "pipe")));
    // The FIFO is passed over, but the rest of the preset must still arrive.
    EXPECT_TRUE(fs::is_regular_file(parent / "p" / "p.json"));
}

TEST(CopyTemplateWithResources, ResourceRootIsTheCombinationAncestorElseTheGrandparent) {
    // Any letter case of "Combination" counts, at any height above the preset.
    const fs::path base = make_temp_dir("roots");
    write_text_file(base / "COMBINATION" / "Resources" / "r.png", "combination");
    write_text_file(base / "COMBINATION" / "group" / "p" / "preset_draft" / "draft_content.json", R"(["Resources/r.png"])");
    const fs::path a = result_path(copy_template_with_resources(base / "COMBINATION" / "group" / "p", base / "out1", "p"));
    EXPECT_EQ(read_text_file(a / "Resources" / "r.png"), "combination");

    // With no Combination folder above it, the preset plain/group/p takes its resources from two
    // levels up, plain/Resources.
    write_text_file(base / "plain" / "Resources" / "r.png", "grandparent");
    write_text_file(base / "plain" / "group" / "p" / "preset_draft" / "draft_content.json", R"(["Resources/r.png"])");
    const fs::path b = result_path(copy_template_with_resources(base / "plain" / "group" / "p", base / "out2", "p"));
    EXPECT_EQ(read_text_file(b / "Resources" / "r.png"), "grandparent");
}

TEST(CopyTemplateWithResources, NothingCopiedWithoutAPresetDraft) {
    const fs::path base = make_temp_dir("none");
    // preset_draft exists here but as a file, so a check for mere existence would take this source
    // for a preset.
    write_text_file(base / "src" / "preset_draft", "a file, not a folder");
    for (const fs::path& source : {base / "missing", base / "src"}) {
        auto result = copy_template_with_resources(source, base / "parent", "x");
        ASSERT_TRUE(result) << result.error();
        // A source without a draft folder is a success holding no path, not an error, so callers
        // have to check both layers of the result.
        EXPECT_FALSE(*result);
        EXPECT_FALSE(fs::exists(base / "parent")) << "not even the parent is created";
    }
}

TEST(CopyTemplateWithResources, SameFolderOrSourceInsideTargetCopiesNothing) {
    Store store;
    const fs::path parent = make_temp_dir("same");
    write_text_file(parent / "t" / "preset_draft" / "draft_content.json", "{}");
    write_text_file(parent / "t" / "marker", "untouched");
    const auto before = snapshot_tree(parent);
    // Source and target are one folder. Replacing it would remove the source, so the call returns
    // the path and changes nothing.
    EXPECT_EQ(result_path(copy_template_with_resources(parent / "t", parent, "t")), parent / "t");
    write_text_file(parent / "t" / "inner" / "preset_draft" / "draft_content.json", "{}");
    const auto with_inner = snapshot_tree(parent);
    // The target t contains the source t/inner, and replacing t would delete what is to be copied.
    // The path returned is the source's, compared in canonical form, not the target's.
    EXPECT_EQ(result_path(copy_template_with_resources(parent / "t" / "inner", parent, "t")),
              fs::canonical(parent / "t" / "inner"));
    EXPECT_EQ(snapshot_tree(parent), with_inner);
    EXPECT_EQ(before.at("t/marker"), "untouched");
}

TEST(CopyTemplateWithResources, TargetsOutsideTheParentAreRefusedAndLeftAlone) {
    Store store;
    const fs::path source = store.preset("p", "{}");
    const fs::path parent = make_temp_dir("parent");
    const fs::path elsewhere = make_temp_dir("elsewhere");
    write_text_file(elsewhere / "precious", "keep");
    fs::create_directory_symlink(elsewhere, parent / "linked");
    write_text_file(parent / "other-template" / "file", "keep too");
    const auto parent_before = snapshot_tree(parent);
    // "linked" is a symlink leading out of the parent, and "." is the parent itself, whose
    // replacement would take other-template with it.
    for (const char* name : {"linked", "."}) {
        auto result = copy_template_with_resources(source, parent, name);
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error(), "模板副本目录不在用户数据目录中，已取消覆盖。");
    }
    // The snapshot covers the neighbouring template, and the next check covers the folder behind
    // the link.
    EXPECT_EQ(snapshot_tree(parent), parent_before);
    EXPECT_EQ(read_text_file(elsewhere / "precious"), "keep");
}

TEST(CopyTemplateWithResources, ResavingReplacesTheWholeOldCopy) {
    Store store;
    const fs::path source = store.preset("p", "{}");
    const fs::path parent = make_temp_dir("resave");
    write_text_file(source / "old-only.txt", "old");
    ASSERT_TRUE(copy_template_with_resources(source, parent, "p"));
    // The source loses one file and gains another between the saves: merging into the old copy
    // would keep old-only.txt.
    fs::remove(source / "old-only.txt");
    write_text_file(source / "new.txt", "new");
    ASSERT_TRUE(copy_template_with_resources(source, parent, "p"));
    EXPECT_FALSE(fs::exists(parent / "p" / "old-only.txt"));
    EXPECT_EQ(read_text_file(parent / "p" / "new.txt"), "new");
    // Only the copy is left in the parent: no staging or old folder beside it.
    EXPECT_EQ(snapshot_tree(parent).size(), snapshot_tree(parent / "p").size() + 1);
}

// Every failure after the old copy exists must leave it exactly as it was.
TEST(CopyTemplateWithResources, FailuresKeepTheOldCopyByteForByte) {
    Store store;
    write_text_file(store.resources / "pic" / "a.png", "A");
    const std::string good_draft = R"({"path":"Resources/pic/a.png"})";
    const fs::path parent = make_temp_dir("keep");
    const fs::path source = store.preset("p", good_draft);
    ASSERT_TRUE(copy_template_with_resources(source, parent, "p"));
    // This note exists in the old copy alone, so a copy quietly rebuilt from the source would not
    // pass for the untouched one.
    write_text_file(parent / "p" / "user-note.txt", "only in the old copy");
    const auto before = snapshot_tree(parent);

    // Each case breaks the source or sets a fault in arrange and takes it back in undo, so the
    // next case starts from a good preset. The prefix tells which step failed: reading the draft,
    // copying a resource or copying a preset file.
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> undo;
        std::string error_prefix;
    } cases[] = {
        {"unparsable draft", [&] { write_text_file(source / "preset_draft/draft_content.json", "{not json"); },
         [&] { write_text_file(source / "preset_draft/draft_content.json", good_draft); }, "解析模板资源引用失败："},
        {"unreadable resource",
         [&] { detail::set_template_file_copy_fault(store.resources / "pic" / "a.png", "读写磁盘出错（Input/output error (os error 5)）"); },
         [] { detail::clear_template_file_copy_fault(); }, "复制本地模板资源失败："},
        {"unreadable preset file",
         [&] { detail::set_template_file_copy_fault(source / "p.json", "读写磁盘出错（Input/output error (os error 5)）"); },
         [] { detail::clear_template_file_copy_fault(); }, "复制模板文件失败："},
        // The preset brings a folder where the resource file must go.
        {"resource destination taken by a folder", [&] { fs::create_directories(source / "Resources" / "pic" / "a.png"); },
         [&] { fs::remove_all(source / "Resources"); }, "复制本地模板资源失败："},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto result = copy_template_with_resources(source, parent, "p");
        // Undone before the assertions, because a failing ASSERT_FALSE returns from the test and
        // would leave the fault set for later tests.
        c.undo();
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << result.error();
        EXPECT_EQ(snapshot_tree(parent), before);
    }
    EXPECT_EQ(read_text_file(parent / "p" / "user-note.txt"), "only in the old copy");
}

TEST(CopyTemplateWithResources, ErrorTextNamesTheFinalPaths) {
    Store store;
    write_text_file(store.resources / "a.png", "A");
    const fs::path source = store.preset("p", R"(["Resources/a.png"])");
    const fs::path parent = make_temp_dir("names");
    detail::set_template_file_copy_fault(store.resources / "a.png", "坏了");
    auto result = copy_template_with_resources(source, parent, "p");
    // Cleared before the first assertion that can return from the test.
    detail::clear_template_file_copy_fault();
    ASSERT_FALSE(result);
    // The target named is where the file would have ended up, parent/p/Resources/a.png, so that no
    // temporary folder shows in the message.
    EXPECT_EQ(result.error(), "复制本地模板资源失败：" + (store.resources / "a.png").string() + " -> " +
                                  (parent / "p" / "Resources" / "a.png").string() + "：坏了");
    EXPECT_FALSE(fs::exists(parent / "p"));
    EXPECT_TRUE(fs::is_empty(parent)) << "a failed first copy leaves nothing behind";
}

TEST(CopyTemplateWithResources, ACopyIntoItsOwnSourceDoesNotCopyItself) {
    // The template folder given as the preset: its copy lies inside it.
    const fs::path base = make_temp_dir("self");
    const fs::path source = base / "t";
    write_text_file(source / "preset_draft" / "draft_content.json", "{}");
    ASSERT_TRUE(copy_template_with_resources(source, source, "t"));
    // The second call is the harder one: the source now holds the first copy as its subfolder t,
    // and taking that along would nest one level deeper with every save.
    ASSERT_TRUE(copy_template_with_resources(source, source, "t"));
    EXPECT_TRUE(fs::is_directory(source / "t" / "preset_draft"));
    EXPECT_FALSE(fs::exists(source / "t" / "t"));
}

}  // namespace
}  // namespace tarvo::templates
