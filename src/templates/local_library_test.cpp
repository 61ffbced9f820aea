/*
 * Runs listing and deletion for both template libraries inside a temporary data root and checks
 * three things against each other: the returned index, the index stored on disk and the template
 * folders. A test lays out folders with `installed`, saves or damages an index, makes the call and
 * compares the slug strings, in which order counts. The temporary root has to exist before
 * `installed` runs, because that helper writes straight into the library folder. Injected write
 * faults are set only after the setup has saved its index and are cleared before the first
 * assertion.
 */
#include "templates/local_library.h"

#include <gtest/gtest.h>

#include "app/fs.h"
#include "app/paths.h"
#include "app/store_notices.h"
#include "app/text.h"
#include "support/temp_data_root.h"
#include "support/tree_snapshot.h"

namespace tarvo::templates {
namespace {

namespace fs = std::filesystem;
using testing::read_text_file;
using testing::TempDataRoot;
using testing::write_text_file;

// Records from `installed` carry these same folders, so listing with kKit finds nothing to mend in
// them. A test that wants a mend overwrites tool_dir or skill_dir first.
const KitFolders kKit{"/kit", "/kit/skills/tarvo-video-template-skill"};

// A template laid out in the library as an import lays it out, with its record.
LocalHotTemplateRecord installed(LocalLibrary library, const std::string& slug, std::uint64_t updated_at) {
    const fs::path folder = local_library_dir(library) / slug;
    // Creating the innermost folder also creates the template folder, which the brief written next
    // needs as its parent. Slug "h" gives h/h/preset_draft beside h/h.template.json.
    fs::create_directories(template_copy_dir(folder, slug) / "preset_draft");
    // The brief names its own slug, so a test can tell that a listing attached the right file to
    // the right record.
    write_text_file(folder / (slug + ".template.json"), R"({"template_slug":")" + slug + R"("})");
    // The record is only returned; storing it in an index is up to the caller. The tests with a
    // damaged index drop it and use just the folder.
    LocalHotTemplateRecord r;
    r.slug = slug;
    r.name = slug;
    r.template_dir = display_path(folder);
    r.template_config_file = display_path(folder / (slug + ".template.json"));
    r.tool_dir = kKit.tool_dir;
    r.skill_dir = kKit.skill_dir;
    // Agrees with a folder that holds no draft_template_manifest.json, so a fresh video record
    // needs no change of kind.
    r.template_kind = "standard";
    r.created_at = 1;
    r.updated_at = updated_at;
    return r;
}

// Joins the slugs in index order, each closed by a semicolon: b, a, c gives "b;a;c;" and an empty
// index gives an empty string. Comparing the result therefore checks membership and order at once.
std::string slugs(const LocalHotTemplateIndex& index) {
    std::string out;
    for (const auto& r : index.templates) out += r.slug + ";";
    return out;
}

TEST(LocalTemplateListing, AnUpToDateIndexIsNotRewrittenButListsSorted) {
    TempDataRoot root;
    // a and c share updated_at 1, so the expected "b;a;c;" also shows that ties keep their stored
    // order.
    LocalHotTemplateIndex index{{installed(LocalLibrary::video, "a", 1), installed(LocalLibrary::video, "b", 3),
                                 installed(LocalLibrary::video, "c", 1)}};
    ASSERT_TRUE(save_local_video_template_index(index));
    // The time is taken as well as the text, because rewriting the same bytes would leave the text
    // equal.
    const auto before = fs::last_write_time(local_video_template_index_path());
    const std::string text = read_text_file(local_video_template_index_path());

    const auto listed = list_local_templates(LocalLibrary::video, kKit);
    EXPECT_EQ(slugs(listed), "b;a;c;");
    // The file still holds a, b, c: sorting applies to the reply and is no reason to save.
    EXPECT_EQ(read_text_file(local_video_template_index_path()), text);
    EXPECT_EQ(fs::last_write_time(local_video_template_index_path()), before);
    // The reply carries each template's brief.
    EXPECT_EQ(json::write_compact(listed.templates[0].template_config), R"({"template_slug":"b"})");
}

TEST(LocalTemplateListing, RepairsTheIndex) {
    TempDataRoot root;
    const LocalLibrary lib = LocalLibrary::video;
    // The record outlives its folder, so neither of the two places where a template may lie exists
    // and the listing has to drop it.
    LocalHotTemplateRecord gone = installed(lib, "gone", 5);
    fs::remove_all(local_library_dir(lib) / "gone");
    // template_dir missing, but the copy still lies beside the brief.
    LocalHotTemplateRecord moved = installed(lib, "moved", 4);
    // template_config_file still points into the real folder, where the copy folder lies, and that
    // alone keeps the record.
    moved.template_dir = "/nowhere/moved";
    LocalHotTemplateRecord old_kit = installed(lib, "old-kit", 3);
    old_kit.tool_dir = "/old/kit";
    old_kit.skill_dir = "/old/kit/skill";
    LocalHotTemplateRecord replica = installed(lib, "replica", 2);
    // An empty object is enough here to turn the stored "standard" into "replica".
    write_text_file(local_library_dir(lib) / "replica" / "draft_template_manifest.json", "{}");
    LocalHotTemplateRecord unbriefed = installed(lib, "unbriefed", 1);
    // Only the brief goes; the folder stays, so the record is kept and its template_config becomes
    // null.
    fs::remove(local_library_dir(lib) / "unbriefed" / "unbriefed.template.json");
    // The updated_at values fall from 5 to 1 in this order, so the stored and the sorted order
    // agree and the positions used below fit both.
    ASSERT_TRUE(save_local_video_template_index({{gone, moved, old_kit, replica, unbriefed}}));

    const auto listed = list_local_templates(lib, kKit);
    EXPECT_EQ(slugs(listed), "moved;old-kit;replica;unbriefed;");
    const auto stored = load_local_video_template_index();
    EXPECT_EQ(slugs(stored), "moved;old-kit;replica;unbriefed;");
    // Looks at the reloaded index rather than the reply, to prove that the mends were saved.
    for (const auto& r : stored.templates) {
        EXPECT_EQ(r.tool_dir, kKit.tool_dir) << r.slug;
        EXPECT_EQ(r.skill_dir, kKit.skill_dir) << r.slug;
        EXPECT_EQ(r.template_kind, r.slug == "replica" ? "replica" : "standard") << r.slug;
    }
    // Position 3 is "unbriefed". Its config is null in memory, but the serialized reply must not
    // spell out a null.
    EXPECT_TRUE(listed.templates[3].template_config.is_null());
    EXPECT_EQ(serialize_local_template_index_reply(listed).find("\"template_config\":null"), std::string::npos);

    // The manifest gone again: the kind follows.
    fs::remove(local_library_dir(lib) / "replica" / "draft_template_manifest.json");
    list_local_templates(lib, kKit);
    EXPECT_EQ(load_local_video_template_index().templates[2].template_kind, "standard");
}

TEST(LocalTemplateListing, HotKindsAreLeftAsStored) {
    TempDataRoot root;
    LocalHotTemplateRecord r = installed(LocalLibrary::hot, "h", 1);
    // The same file that makes a video template a replica; in the hot library the stored kind has
    // to survive it.
    write_text_file(local_library_dir(LocalLibrary::hot) / "h" / "draft_template_manifest.json", "{}");
    ASSERT_TRUE(save_local_hot_template_index({{r}}));
    EXPECT_EQ(list_local_templates(LocalLibrary::hot, kKit).templates.at(0).template_kind, "standard");
}

TEST(LocalTemplateListing, AFailedSaveStillAnswers) {
    TempDataRoot root;
    LocalHotTemplateRecord r = installed(LocalLibrary::hot, "h", 1);
    r.tool_dir = "/old";
    ASSERT_TRUE(save_local_hot_template_index({{r}}));
    // Set after the save above, which would otherwise fail too. The stale tool_dir forces the
    // listing to save, and that save meets the fault.
    detail::set_atomic_write_fault(local_hot_template_index_path(), AtomicWriteStep::commit, "满了");
    const auto listed = list_local_templates(LocalLibrary::hot, kKit);
    // Cleared before the assertions, because a failing ASSERT leaves the function and the fault
    // would reach later tests.
    detail::clear_atomic_write_fault();
    ASSERT_EQ(slugs(listed), "h;");
    EXPECT_EQ(listed.templates[0].tool_dir, kKit.tool_dir);
    // The reply shows the mended folder while the file keeps the old one, since the failed save
    // left the stored index alone.
    EXPECT_EQ(load_local_hot_template_index().templates[0].tool_dir, "/old");
}

// A damaged index must not hide the templates on disk: the listing sets it
// aside whole and lists (and stores) what the template folders give.
TEST(LocalTemplateListing, ADamagedIndexIsSetAsideAndRebuiltFromTheFolders) {
    TempDataRoot root;
    installed(LocalLibrary::hot, "h", 1);
    // This parses as JSON, but its record has nothing except a slug; that has to count as damage
    // as well.
    const std::string damaged = R"({"templates":[{"slug":"h"}]})";
    write_text_file(local_hot_template_index_path(), damaged);
    ::testing::internal::CaptureStderr();
    const auto listed = list_local_templates(LocalLibrary::hot, kKit);
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(told.find("本地模板索引无法读取，已移到"), std::string::npos) << told;
    ASSERT_EQ(slugs(listed), "h;");
    EXPECT_EQ(listed.templates[0].tool_dir, kKit.tool_dir);
    EXPECT_EQ(slugs(load_local_hot_template_index()), "h;");

    std::vector<std::string> aside;
    std::string aside_path;
    // Collecting every match in a list lets the comparison below check both that exactly one file
    // was set aside and that its bytes are unchanged.
    for (const auto& entry : list_dir_sorted(local_hot_template_dir())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("index.json.broken-")) {
            aside.push_back(read_text_file(entry.path()));
            aside_path = display_path(entry.path());
        }
    }
    EXPECT_EQ(aside, std::vector<std::string>{damaged});
    // The reply tells it, naming the file kept aside; nobody is told twice.
    ASSERT_EQ(listed.warnings.size(), 1u);
    EXPECT_NE(listed.warnings[0].find(aside_path), std::string::npos) << listed.warnings[0];
    // Empty because the listing already took the notice for its reply. The next listing reads the
    // rebuilt index and has nothing to tell.
    EXPECT_EQ(take_store_notices(local_hot_template_index_path()), std::vector<std::string>{});
    EXPECT_EQ(list_local_templates(LocalLibrary::hot, kKit).warnings, std::vector<std::string>{});
}

// A deletion that meets the damage has no list to tell it in: the notice
// waits for the next listing (or the page's notice dock), once.
TEST(LocalTemplateListing, ADamagedIndexFoundByADeletionIsToldByTheNextListing) {
    TempDataRoot root;
    installed(LocalLibrary::video, "keep", 1);
    installed(LocalLibrary::video, "drop", 2);
    // Cut off in the middle, so unlike the index in the test above this one does not parse at all.
    write_text_file(local_video_template_index_path(), "{\"templates\": [");
    ::testing::internal::CaptureStderr();
    // "drop" can be found only through its folder here, as the index that might have named it is
    // unreadable.
    auto left = delete_local_template(LocalLibrary::video, "drop");
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(left) << left.error();
    EXPECT_EQ(slugs(*left), "keep;");
    EXPECT_EQ(left->warnings, std::vector<std::string>{});

    const auto listed = list_local_templates(LocalLibrary::video, kKit);
    EXPECT_EQ(slugs(listed), "keep;");
    ASSERT_EQ(listed.warnings.size(), 1u);
    EXPECT_TRUE(listed.warnings[0].starts_with("本地模板索引无法读取，已移到 " +
                                               display_path(local_video_template_index_path()) + ".broken-"))
        << listed.warnings[0];
    EXPECT_EQ(list_local_templates(LocalLibrary::video, kKit).warnings, std::vector<std::string>{});
}

TEST(LocalTemplateDeletion, RemovesTheRecordAndTheFolder) {
    TempDataRoot root;
    const LocalLibrary lib = LocalLibrary::hot;
    LocalHotTemplateRecord keep = installed(lib, "keep", 1);
    LocalHotTemplateRecord drop = installed(lib, "drop", 9);
    LocalHotTemplateRecord later = installed(lib, "later", 5);
    // Stored as keep, drop, later with times 1, 9, 5. After the deletion the reply sorts to
    // "later;keep;", while the file keeps "keep;later;".
    ASSERT_TRUE(save_local_hot_template_index({{keep, drop, later}}));

    // The blanks around the slug are trimmed before it is looked up.
    auto left = delete_local_template(lib, "  drop ");
    ASSERT_TRUE(left) << left.error();
    EXPECT_EQ(slugs(*left), "later;keep;");
    EXPECT_FALSE(fs::exists(local_library_dir(lib) / "drop"));
    // Nor does the deleted template's lock file stay behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(local_library_dir(lib) / ".drop.lock")));
    EXPECT_TRUE(fs::exists(local_library_dir(lib) / "keep"));
    EXPECT_EQ(slugs(load_local_hot_template_index()), "keep;later;") << "stored in its order";
    EXPECT_FALSE(left->templates[0].template_config.is_null());

    // In the index without a folder, and a folder without a record.
    fs::remove_all(local_library_dir(lib) / "keep");
    // Either half is enough for a deletion to succeed: "keep" now has only a record, "stray" only
    // a folder.
    fs::create_directories(local_library_dir(lib) / "stray" / "stray");
    ASSERT_TRUE(delete_local_template(lib, "keep"));
    auto stray = delete_local_template(lib, "stray");
    ASSERT_TRUE(stray) << stray.error();
    EXPECT_EQ(slugs(*stray), "later;");
    EXPECT_FALSE(fs::exists(local_library_dir(lib) / "stray"));
    // The library holds the one left, its index and the index's own lock.
    std::vector<std::string> names;
    for (const auto& entry : list_dir_sorted(local_library_dir(lib))) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{".index.json.lock", "index.json", "later"}));
}

TEST(LocalTemplateDeletion, BadNamesChangeNothing) {
    TempDataRoot root;
    ASSERT_TRUE(save_local_video_template_index({{installed(LocalLibrary::video, "v", 1)}}));
    const auto before = testing::snapshot_tree(local_video_template_dir());
    // Covers empty and blank names, both kinds of separator and the dot names. "x..y" is refused
    // too, although it would be an ordinary file name.
    for (const char* slug : {"", "  ", "a/b", "a\\b", "..", "x..y", "."}) {
        auto hot = delete_local_template(LocalLibrary::hot, slug);
        auto video = delete_local_template(LocalLibrary::video, slug);
        ASSERT_FALSE(hot) << slug;
        ASSERT_FALSE(video) << slug;
        EXPECT_EQ(hot.error(), "模板名称无效。");
        EXPECT_EQ(video.error(), "视频模板名称无效。");
    }
    EXPECT_EQ(testing::snapshot_tree(local_video_template_dir()), before);
}

TEST(LocalTemplateDeletion, AnUnknownSlugDeletesNothingAndSaysSo) {
    TempDataRoot root;
    ASSERT_TRUE(save_local_hot_template_index({{installed(LocalLibrary::hot, "h", 1)}}));
    ASSERT_TRUE(save_local_video_template_index({{installed(LocalLibrary::video, "v", 1)}}));
    // Every template folder and index as it was (the folder locks aside).
    const auto templates_now = [] {
        // The label goes in front of each name because both libraries hold an index.json, and one
        // would otherwise overwrite the other in the map.
        std::map<std::string, std::string> tree;
        for (const auto& [label, dir] : {std::pair{"hot/", local_hot_template_dir()}, {"video/", local_video_template_dir()}}) {
            for (const auto& [name, what] : testing::snapshot_tree(dir)) {
                if (!name.ends_with(".lock")) tree[label + name] = what;
            }
        }
        return tree;
    };
    const auto before = templates_now();
    // The percent forms of ".." must be taken literally: the expected answer is "not found", not
    // "invalid name". " v2 " is trimmed for the message and must not match the existing "v".
    for (const char* slug : {"nobody", "%2e%2e", "%2E%2E%2Fetc", " v2 "}) {
        auto hot = delete_local_template(LocalLibrary::hot, slug);
        auto video = delete_local_template(LocalLibrary::video, slug);
        ASSERT_FALSE(hot) << slug;
        ASSERT_FALSE(video) << slug;
        const std::string name(trim_unicode(slug));
        EXPECT_EQ(hot.error(), "未找到要删除的本地模板：" + name);
        EXPECT_EQ(video.error(), "未找到要删除的本地视频模板：" + name);
    }
    EXPECT_EQ(templates_now(), before);
}

TEST(LocalTemplateDeletion, ALinkEntryIsRemovedAsALinkOnly) {
    TempDataRoot root;
    const LocalLibrary lib = LocalLibrary::video;
    LocalHotTemplateRecord other = installed(lib, "other", 1);
    const fs::path outside = testing::make_temp_dir("outside");
    write_text_file(outside / "precious", "keep");
    // One link leads to another template of the library, the other to a folder outside it. Neither
    // has a record, so the deletion goes by the directory entry alone.
    fs::create_directory_symlink(local_library_dir(lib) / "other", local_library_dir(lib) / "alias");
    fs::create_directory_symlink(outside, local_library_dir(lib) / "outlink");
    ASSERT_TRUE(save_local_video_template_index({{other}}));
    const auto other_before = testing::snapshot_tree(local_library_dir(lib) / "other");

    for (const char* slug : {"alias", "outlink"}) {
        auto left = delete_local_template(lib, slug);
        ASSERT_TRUE(left) << slug << ": " << left.error();
        // symlink_status examines the entry itself. A plain exists would follow the link and could
        // call a dangling one gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(local_library_dir(lib) / slug))) << slug;
    }
    EXPECT_EQ(testing::snapshot_tree(local_library_dir(lib) / "other"), other_before);
    EXPECT_EQ(read_text_file(outside / "precious"), "keep");
    EXPECT_EQ(slugs(load_local_video_template_index()), "other;");
}

TEST(LocalTemplateDeletion, AFailedSaveLeavesTheFolder) {
    TempDataRoot root;
    ASSERT_TRUE(save_local_hot_template_index({{installed(LocalLibrary::hot, "h", 1)}}));
    // Fails at the write step, whereas the listing test above fails at commit. The fault's text
    // ends up behind the library's own prefix in the error.
    detail::set_atomic_write_fault(local_hot_template_index_path(), AtomicWriteStep::write, "磁盘已满");
    auto result = delete_local_template(LocalLibrary::hot, "h");
    detail::clear_atomic_write_fault();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "写入本地模板索引失败：磁盘已满");
    // Checks the copy folder inside the template folder, so a removal that had begun with the
    // contents would show as well.
    EXPECT_TRUE(fs::is_directory(local_library_dir(LocalLibrary::hot) / "h" / "h"));
    EXPECT_EQ(slugs(load_local_hot_template_index()), "h;");
}

}  // namespace
}  // namespace tarvo::templates
