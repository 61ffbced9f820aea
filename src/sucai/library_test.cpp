/*
 * Checks the library commands, the status reply and the storage-folder settings against three
 * views of one result: the reply, the rows in the database and the folders on disk. A test that
 * needs a database first makes its own TempDataRoot, then calls commands through a harness or the
 * functions directly. State that the commands would refuse or never produce is written straight to
 * the tables with SQL. Ids are numbered upwards from what is stored, so many tests name lib_001 or
 * lib_002 outright, and the order of their creations matters.
 */
#include "sucai/library.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "app/fs.h"
#include "sucai/fixtures_test.h"
#include "sucai/status.h"
#include "sucai/storage.h"
#include "support/json_helpers.h"
#include "support/temp_data_root.h"

namespace tarvo::sucai {
namespace {

namespace fs = std::filesystem;
using testing::TempDataRoot;
using testing::parse_json;

TEST(SucaiLibraryNames, FolderNamesOfDisplayNames) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"a:b", "a_b"},         {".旅行.", "旅行"},  {"...", ""},           {"???", ""},
        {"_x_", "x"},           {"x. ", "x"},        {"a\tb\x7f" "c", "a_b_c"}, {"云南 旅游", "云南 旅游"},
        {"a\xc2\x85" "b", "a_b"}, {"<>|*\"/\\", ""}, {" 　x", "　x"},  // only U+0020 is trimmed here
    };
    for (const auto& [name, folder] : cases) EXPECT_EQ(sanitize_file_name(name), folder) << name;
}

TEST(SucaiLibraryCommands, CreateMakesAFolderUnderTheBaseNamedAfterTheLibrary) {
    TempDataRoot root;
    auto harness = test::sucai_harness();
    const fs::path base = root.data_root() / "sucai" / "libraries";
    struct Case {
        std::string name;
        std::string folder;
        std::string stored_name;
    };
    // The order counts: "a:b" takes the folder a_b, so "a?b", which cleans to the same name, moves
    // on to a_b-2. The stored name keeps its special characters and loses only outer blanks, so "
    // x.  " is stored as "x." but gets the folder x. The last case shows that U+3000 is trimmed
    // before the folder name is made, since sanitize_file_name alone would keep it.
    const std::vector<Case> cases{
        {"a:b", "a_b", "a:b"},
        {"a?b", "a_b-2", "a?b"},
        {"  x.  ", "x", "x."},
        {"\u3000云南旅游\u3000", "云南旅游", "云南旅游"},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        auto out = harness.invoke("create_sucai_library", json::Object{{"name", c.name}});
        ASSERT_TRUE(out.ok) << out.text;
        const auto reply = out.value();
        const std::string id = std::string(reply.at("library_id").as_string());
        // The "lib_00" prefix fits ids up to lib_009 only; a tenth case would need other padding
        // here.
        EXPECT_EQ(id, "lib_00" + std::to_string(++n));
        EXPECT_EQ(reply.at("root_path").as_string(), (base / c.folder).string());
        EXPECT_TRUE(fs::is_directory(base / c.folder)) << c.folder;
        const auto library = test::library_of(reply.at("status"), id);
        EXPECT_EQ(library.at("name").as_string(), c.stored_name);
        EXPECT_EQ(library.at("root_path").as_string(), (base / c.folder).string());
        EXPECT_EQ(library.at("description").as_string(), "");
        // A new row gets one and the same time in both columns. The bound below is met by a
        // present-day Unix time only if it is counted in microseconds or finer: in milliseconds it
        // would be near 1.7e12 and fail.
        EXPECT_EQ(library.at("created_at"), library.at("updated_at"));
        EXPECT_GT(library.at("created_at").as_int64(), 1'600'000'000'000'000);
    }
}

TEST(SucaiLibraryCommands, CreateRefusals) {
    TempDataRoot root;
    auto harness = test::sucai_harness();
    // Two refusals are kept apart. A name of blanks alone, U+3000 and tab included, is empty after
    // trimming; "..." and "/\\//" are not empty as names, but nothing is left of them as folder
    // names.
    for (const auto& [name, error] : std::vector<std::pair<std::string, std::string>>{
             {" \u3000\t", "素材库名称不能为空。"},
             {"...", "素材库名称不能只包含特殊字符。"},
             {"/\\//", "素材库名称不能只包含特殊字符。"},
         }) {
        auto out = harness.invoke("create_sucai_library", json::Object{{"name", name}});
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.text, error);
    }
    // Every candidate taken, from «x» to «x-999».
    const fs::path base = root.data_root() / "sucai" / "libraries";
    fs::create_directories(base / "x");
    // Numbering starts at 2, so the plain x and x-2 to x-999 make 1 + 998 = 999 folders, which is
    // every name pick_sucai_library_dir may try. Empty folders suffice, because a candidate is
    // passed over as soon as it exists.
    for (int i = 2; i <= 999; ++i) fs::create_directories(base / ("x-" + std::to_string(i)));
    auto out = harness.invoke("create_sucai_library", json::Object{{"name", "x"}});
    EXPECT_EQ(out.text, "无法生成可用的素材库目录。");
    // Still 999 entries, and no row below: a refused creation leaves nothing on disk or in the
    // table.
    EXPECT_EQ(std::distance(fs::directory_iterator(base), fs::directory_iterator()), 999);
    auto status = get_sucai_db_status();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->at("libraries").as_array().empty());
    // A file where the base folder should be.
    testing::write_text_file(root.data_root() / "elsewhere", "x");
    // The parent of this base is a regular file, so the base cannot be created. Saving the setting
    // succeeds all the same; the failure shows only when a library is created. The check compares
    // just the fixed start of the message, as the rest depends on the system's error text.
    ASSERT_TRUE(save_sucai_storage_config(root.data_root() / "elsewhere" / "base"));
    out = harness.invoke("create_sucai_library", json::Object{{"name", "y"}});
    EXPECT_EQ(out.text.rfind("创建素材库根目录失败：", 0), 0u) << out.text;
}

TEST(SucaiLibraryCommands, DeleteRemovesRowsAndOnlyFoldersInsideTheBase) {
    TempDataRoot root;
    auto harness = test::sucai_harness();
    const fs::path base = root.data_root() / "sucai" / "libraries";
    const fs::path outside = testing::make_temp_dir("own-folder");
    testing::write_text_file(outside / "keep.mp4", "v");

    auto created = harness.invoke("create_sucai_library", json::Object{{"name", "inner"}});
    ASSERT_TRUE(created.ok) << created.text;
    testing::write_text_file(base / "inner" / "clips" / "a.mp4", "v");
    // This folder lies outside the base and becomes lib_002, since the creation above took
    // lib_001.
    ASSERT_TRUE(harness.invoke("upsert_sucai_library", json::Object{{"name", "own"}, {"rootPath", outside.string()}}).ok);
    // Rows of every table that hang on the library.
    test::exec_sql(
        "INSERT INTO collections (id, library_id, name, created_at, updated_at) VALUES ('c1', 'lib_001', 'c', 1, 1);"
        "INSERT INTO materials (id, library_id, collection_id, path, created_at, updated_at) "
        "VALUES ('m1', 'lib_001', 'c1', '/p', 1, 1);"
        "INSERT INTO material_segments (id, material_id, created_at, updated_at) VALUES ('s1', 'm1', 1, 1);"
        "INSERT INTO material_embeddings (id, material_id, provider, model, source_text, source_hash, "
        "embedding_json, created_at, updated_at) VALUES ('emb_0001', 'm1', 'p', 'm', 't', 'h', '[]', 1, 1);"
        "INSERT INTO material_usage_events (library_id, material_id, task_id, slot_id, used_at) "
        "VALUES ('lib_001', 'm1', 't', 's', 1);"
        "INSERT INTO source_materials (id, library_id, original_path, created_at, updated_at) "
        "VALUES ('src_0001', 'lib_001', '/p', 1, 1);");

    // The id is padded on purpose: blanks around it are trimmed before the lookup. The library's
    // folder was made by the client and lies in the base, so it goes with everything in it, also
    // the clip for which no material row exists.
    auto out = harness.invoke("delete_sucai_library", json::Object{{"libraryId", " lib_001 "}});
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_FALSE(fs::exists(base / "inner"));
    // Segments and embeddings were inserted with a material_id and no library_id, so they can be
    // reached only through the material. A delete that went by library_id alone would leave them
    // behind.
    for (const char* table : {"collections", "materials", "material_segments", "material_embeddings",
                              "material_usage_events", "source_materials"}) {
        EXPECT_EQ(test::sqlite3_tool(sucai_db_file_path(), std::string("SELECT count(*) FROM ") + table + ";"), "0\n")
            << table;
    }
    ASSERT_EQ(out.value().at("status").at("libraries").as_array().size(), 1u);

    // A registered folder of the user's, and the base itself, stay on disk.
    ASSERT_TRUE(harness.invoke("upsert_sucai_library", json::Object{{"name", "base"}, {"rootPath", base.string()}}).ok);
    // The base became lib_003 although lib_001 was free again, as numbering goes on from the rows
    // still present. After the loop, out holds the reply to the second deletion, which is why the
    // list of libraries must be empty there.
    for (const char* id : {"lib_002", "lib_003"}) {
        out = harness.invoke("delete_sucai_library", json::Object{{"libraryId", id}});
        ASSERT_TRUE(out.ok) << out.text;
    }
    EXPECT_TRUE(fs::exists(outside / "keep.mp4"));
    EXPECT_TRUE(fs::is_directory(base));
    EXPECT_TRUE(out.value().at("status").at("libraries").as_array().empty());

    // A folder removed by hand is no failure; an unknown id deleted nothing and says so.
    created = harness.invoke("create_sucai_library", json::Object{{"name", "gone"}});
    ASSERT_TRUE(created.ok);
    fs::remove_all(base / "gone");
    const std::string gone_id(created.value().at("library_id").as_string());
    EXPECT_TRUE(harness.invoke("delete_sucai_library", json::Object{{"libraryId", gone_id}}).ok);
    // The id just deleted is tried again, so a second deletion counts as an unknown id. The text
    // is looked up and echoed exactly as given: "%2e%2e" is not decoded into a path.
    for (const char* unknown : {"lib_404", "%2e%2e", gone_id.c_str()}) {
        EXPECT_EQ(harness.invoke("delete_sucai_library", json::Object{{"libraryId", unknown}}).text,
                  std::string("未找到要删除的素材库：") + unknown);
    }
    EXPECT_EQ(harness.invoke("delete_sucai_library", json::Object{{"libraryId", "  "}}).text, "素材库不能为空。");
}

TEST(SucaiLibraryCommands, DeleteDoesNotFollowALinkOutOfTheBase) {
    TempDataRoot root;
    auto harness = test::sucai_harness();
    const fs::path base = root.data_root() / "sucai" / "libraries";
    const fs::path outside = testing::make_temp_dir("linked");
    testing::write_text_file(outside / "keep.mp4", "v");
    fs::create_directories(base);
    fs::create_directory_symlink(outside, base / "linked");
    // By its spelling this root lies in the base, but it resolves to a folder outside. A check on
    // the text alone would let the deletion reach the user's files through the link.
    ASSERT_TRUE(harness.invoke("upsert_sucai_library",
                               json::Object{{"name", "l"}, {"rootPath", (base / "linked").string()}}).ok);
    ASSERT_TRUE(harness.invoke("delete_sucai_library", json::Object{{"libraryId", "lib_001"}}).ok);
    EXPECT_TRUE(fs::exists(outside / "keep.mp4"));
}

// One folder is one library: another spelling or a link names the library
// that has it, a folder inside or around it is refused, and deleting a
// library never removes a folder or file another library still names.
TEST(SucaiLibraryCommands, ALibraryFolderBelongsToOneLibrary) {
    TempDataRoot root;
    auto harness = test::sucai_harness();
    auto created = harness.invoke("create_sucai_library", json::Object{{"name", "旅行"}});
    ASSERT_TRUE(created.ok) << created.text;
    const fs::path folder(std::string(created.value().at("root_path").as_string()));
    testing::write_text_file(folder / "clips" / "a.mp4", "v");
    const fs::path elsewhere = testing::make_temp_dir("links");
    fs::create_directory_symlink(folder, elsewhere / "linked");

    // A trailing slash, a link from another folder and a detour through clips all lead to the
    // folder of lib_001. Each upsert must therefore rename that row and not add a second one. The
    // clips folder exists because a.mp4 was written into it above, so the path with ".." can be
    // resolved.
    for (const std::string spelling : {folder.string() + "/", (elsewhere / "linked").string(),
                                       (folder / "clips" / "..").string()}) {
        SCOPED_TRACE(spelling);
        auto out = harness.invoke("upsert_sucai_library", json::Object{{"name", "同一个"}, {"rootPath", spelling}});
        ASSERT_TRUE(out.ok) << out.text;
        ASSERT_EQ(out.value().at("libraries").as_array().size(), 1u);
        EXPECT_EQ(test::library_of(out.value(), "lib_001").at("name").as_string(), "同一个");
    }
    // These are a folder inside the library's, the base around it, and the inner folder again by
    // way of the link. The message quotes the path as it was typed, not as resolved, and names the
    // library by the name the last upsert gave it.
    for (const fs::path& overlapping : {folder / "clips", folder.parent_path(), elsewhere / "linked" / "clips"}) {
        SCOPED_TRACE(overlapping.string());
        auto out = harness.invoke("upsert_sucai_library", json::Object{{"name", "另一个"}, {"rootPath", overlapping.string()}});
        EXPECT_EQ(out.text, "素材库目录与已有素材库“同一个”的目录相同或相互包含，不能再登记为另一个素材库：" +
                                overlapping.string());
    }
    EXPECT_EQ(test::sqlite3_tool(sucai_db_file_path(), "SELECT count(*) FROM libraries;"), "1\n");

    // A library registered on the base holds every folder made under it.
    ASSERT_TRUE(harness.invoke("delete_sucai_library", json::Object{{"libraryId", "lib_001"}}).ok);
    // The base can be registered only now: while lib_001 existed, its folder lay inside the base
    // and the upsert was refused, as the loop above shows. From here on each new folder would lie
    // inside this library, so creation is refused before any folder is made.
    const fs::path base = resolve_sucai_library_base_dir();
    ASSERT_TRUE(harness.invoke("upsert_sucai_library", json::Object{{"name", "base"}, {"rootPath", base.string()}}).ok);
    auto refused = harness.invoke("create_sucai_library", json::Object{{"name", "新的"}});
    EXPECT_TRUE(refused.text.starts_with("素材库目录与已有素材库“base”的目录相同或相互包含")) << refused.text;
    EXPECT_FALSE(fs::exists(base / "新的"));
}

// Two rows on one folder, as an older release let them be written, and a
// material of another library whose file lies in a library's folder.
TEST(SucaiLibraryCommands, DeletingALibraryLeavesWhatOthersStillName) {
    TempDataRoot root;
    auto harness = test::sucai_harness();
    auto created = harness.invoke("create_sucai_library", json::Object{{"name", "A"}});
    ASSERT_TRUE(created.ok) << created.text;
    const fs::path folder(std::string(created.value().at("root_path").as_string()));
    testing::write_text_file(folder / "a.mp4", "v");
    // The row is written with SQL because an upsert would recognise the folder despite the
    // trailing slash and update lib_001. The slash is kept in the stored text and so appears in
    // the warning below.
    test::exec_sql("INSERT INTO libraries (id, name, root_path, created_at, updated_at) VALUES ('lib_002', 'A2', '" +
                   folder.string() + "/', 2, 2)");

    // Here the copied row is deleted, not the library the folder was made for. The folder has to
    // stay, with its file, since lib_001 still names it.
    auto out = harness.invoke("delete_sucai_library", json::Object{{"libraryId", "lib_002"}});
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(json::write_compact(out.value().at("warnings")),
              json::write_compact(json::Array{"素材库目录不是客户端创建的，已保留：" + folder.string() + "/"}));
    EXPECT_EQ(testing::read_text_file(folder / "a.mp4"), "v");
    EXPECT_EQ(test::sqlite3_tool(sucai_db_file_path(), "SELECT id FROM libraries;"), "lib_001\n");

    const fs::path other = testing::make_temp_dir("other-library");
    // B gets the id lib_002 again, because only lib_001 is left in the table. The material below
    // relies on that: it belongs to B, but its stored path points into the folder of lib_001.
    ASSERT_TRUE(harness.invoke("upsert_sucai_library", json::Object{{"name", "B"}, {"rootPath", other.string()}}).ok);
    test::insert_material({"m-b", "lib_002", (folder / "a.mp4").string(), "", "a.mp4"});
    // The client made this folder and no other library is registered on it, yet a single file
    // named by B's material is enough to keep it. The one warning reports that.
    out = harness.invoke("delete_sucai_library", json::Object{{"libraryId", "lib_001"}});
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.value().at("warnings").as_array().size(), 1u);
    EXPECT_EQ(testing::read_text_file(folder / "a.mp4"), "v");

    // Once nothing else names it, the folder goes with its library.
    created = harness.invoke("create_sucai_library", json::Object{{"name", "C"}});
    ASSERT_TRUE(created.ok) << created.text;
    const fs::path own(std::string(created.value().at("root_path").as_string()));
    testing::write_text_file(own / "c.mp4", "v");
    out = harness.invoke("delete_sucai_library", json::Object{{"libraryId", std::string(created.value().at("library_id").as_string())}});
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_TRUE(out.value().at("warnings").as_array().empty());
    EXPECT_FALSE(fs::exists(own));
}

// A folder of the user's inside the storage folder, registered by the page or
// by the skill's own row: deleting its library removes only the files of its
// own materials that nothing else names, and says the folder was kept. A
// folder the client made goes whole, also after a storage move.
TEST(SucaiLibraryCommands, DeletingALibraryOverAUserFolderKeepsTheFolder) {
    // Both rounds expect the folder to be kept, whichever way its row came about. What makes it
    // the user's is that the client did not create it, even though it lies inside the base.
    for (const bool by_skill : {false, true}) {
        SCOPED_TRACE(by_skill ? "row of the skill" : "upsert of the page");
        TempDataRoot root;
        auto harness = test::sucai_harness();
        const fs::path base = resolve_sucai_library_base_dir();
        const fs::path user = base / "我的照片";
        for (const char* name : {"own.mp4", "shared.mp4", "private.jpg"}) testing::write_text_file(user / name, name);
        if (by_skill) {
            test::exec_sql("INSERT INTO libraries (id, name, root_path, created_at, updated_at) VALUES ('lib_001', "
                           "'照片', '" + user.string() + "', 1, 1)");
        } else {
            ASSERT_TRUE(harness.invoke("upsert_sucai_library", json::Object{{"name", "照片"}, {"rootPath", user.string()}}).ok);
        }
        const fs::path other = testing::make_temp_dir("other");
        ASSERT_TRUE(harness.invoke("upsert_sucai_library", json::Object{{"name", "B"}, {"rootPath", other.string()}}).ok);
        // The two materials name their files in the two ways a row can: m1 by a path relative to
        // the library's root, with no stored path, and m2 by an absolute path. The deletion has to
        // resolve both to find the files.
        test::insert_material({"m1", "lib_001", "", "own.mp4", "own.mp4"});
        test::insert_material({"m2", "lib_001", (user / "shared.mp4").string(), "", "shared.mp4"});
        // Another library's material names one of the files (for the page's case).
        if (!by_skill) test::insert_material({"m3", "lib_002", (user / "shared.mp4").string(), "", "shared.mp4"});

        auto out = harness.invoke("delete_sucai_library", json::Object{{"libraryId", "lib_001"}});
        ASSERT_TRUE(out.ok) << out.text;
        // The number in the warning follows from m3. In the skill's round nothing else names
        // own.mp4 or shared.mp4, so 2 files go; in the page's round lib_002 also names shared.mp4,
        // so 1 goes. The file private.jpg has no material row and stays both times.
        EXPECT_EQ(json::write_compact(out.value().at("warnings")),
                  json::write_compact(json::Array{"素材库目录不是客户端创建的，已保留：" + user.string() + "（已删除其中 " +
                                                  (by_skill ? "2" : "1") + " 个只属于该素材库的素材文件）"}));
        EXPECT_FALSE(fs::exists(user / "own.mp4"));
        EXPECT_EQ(fs::exists(user / "shared.mp4"), !by_skill);
        EXPECT_EQ(testing::read_text_file(user / "private.jpg"), "private.jpg");
    }
    TempDataRoot root;
    auto harness = test::sucai_harness();
    auto created = harness.invoke("create_sucai_library", json::Object{{"name", "旅行"}});
    ASSERT_TRUE(created.ok) << created.text;
    const fs::path moved_base = testing::make_temp_dir("moved") / "base";
    // After the move the library is expected under the new base, and its folder must still count
    // as one the client made. Otherwise the deletion would keep it and give a warning. The file is
    // written after the move so that the folder is not empty when it is deleted.
    ASSERT_TRUE(harness.invoke("update_sucai_storage_dir", json::Object{{"newBaseDir", moved_base.string()}}).ok);
    testing::write_text_file(moved_base / "旅行" / "a.mp4", "v");
    auto out = harness.invoke("delete_sucai_library", json::Object{{"libraryId", "lib_001"}});
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_TRUE(out.value().at("warnings").as_array().empty()) << json::write_compact(out.value());
    EXPECT_FALSE(fs::exists(moved_base / "旅行"));
}

// Another library's material names a file in the folder through a link
// (the other library's folder, or the stored path, leads here).
TEST(SucaiLibraryCommands, DeletingALibraryLeavesFilesNamedThroughALink) {
    struct Case {
        const char* label;
        bool relative;  // through the other library's linked folder, else an absolute path through a link
    };
    for (const Case c : {Case{"linked library folder", true}, Case{"linked path", false}}) {
        SCOPED_TRACE(c.label);
        TempDataRoot root;
        auto created = create_sucai_library("A");
        ASSERT_TRUE(created) << created.error();
        const fs::path folder(std::string(created->at("root_path").as_string()));
        testing::write_text_file(folder / "v" / "a.mp4", "v");
        const fs::path link = testing::make_temp_dir("links") / "to-a";
        fs::create_directory_symlink(folder, link);
        // In the first case B's root is a link to A's folder, which an upsert would take for A
        // itself, so the row is inserted with SQL. In the second case B has an unrelated folder
        // and only the material's path runs through the link.
        test::exec_sql("INSERT INTO libraries (id, name, root_path, created_at, updated_at) VALUES ('lib_900', 'B', '" +
                       (c.relative ? link.string() : testing::make_temp_dir("b").string()) + "', 2, 2)");
        // Both cases end at the same file. The relative one joins "v/a.mp4" to B's linked root;
        // the absolute one stores link/v/a.mp4. Neither text starts with A's root path, so
        // comparing the stored strings would miss the file and the deletion would remove it.
        test::insert_material({"m-b", "lib_900", c.relative ? "" : (link / "v" / "a.mp4").string(),
                               c.relative ? "v/a.mp4" : "", "a.mp4"});
        auto out = delete_sucai_library(std::string(created->at("library_id").as_string()));
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(out->at("warnings").as_array().size(), 1u) << json::write_compact(*out);
        EXPECT_EQ(testing::read_text_file(folder / "v" / "a.mp4"), "v");
    }
}

// Creations from two connections at once (two clients, or two commands of
// one) each get a number of their own and a folder of their own.
TEST(SucaiLibraryCommands, CreationsAtOnceNeverCollide) {
    TempDataRoot root;
    // Opening the database once before the threads start keeps its first opening out of the race,
    // so that only the creations compete.
    ASSERT_TRUE(open_sucai_db());
    std::vector<std::string> errors;
    std::mutex mutex;
    std::vector<std::thread> clients;
    for (int t = 0; t < 2; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                auto out = create_sucai_library("同名");
                // The lock is taken after the creation and guards only the error list. Held any
                // earlier, it would make the creations run one after another and the test would
                // prove nothing.
                std::lock_guard lock(mutex);
                if (!out) errors.push_back(out.error());
            }
        });
    }
    for (auto& c : clients) c.join();
    // The message is evaluated only if the expectation fails, that is when the list has an entry,
    // so front() is not called on an empty vector. The list is read without the lock because both
    // threads have been joined.
    EXPECT_TRUE(errors.empty()) << errors.front();
    // 2 threads of 20 creations make 40 rows. All ask for the same name, so each one needs another
    // numbered folder as well as another id; a repeated value in either column would lower its
    // count.
    EXPECT_EQ(test::sqlite3_tool(sucai_db_file_path(),
                                 "SELECT COUNT(DISTINCT id), COUNT(DISTINCT root_path) FROM libraries;"),
              "40|40\n");
}

TEST(SucaiLibraryCommands, UpsertKeysOnTheRootPathText) {
    TempDataRoot root;
    auto harness = test::sucai_harness();
    auto out = harness.invoke("upsert_sucai_library",
                              json::Object{{"name", " 旧名 "}, {"rootPath", " /m/lib "}, {"description", " d "}});
    ASSERT_TRUE(out.ok) << out.text;
    const auto first = test::library_of(out.value(), "lib_001");
    // Name and root path are stored trimmed, the description exactly as given. An upsert only
    // records the path: the folder need not exist and is not created.
    EXPECT_EQ(first.at("name").as_string(), "旧名");
    EXPECT_EQ(first.at("root_path").as_string(), "/m/lib");
    EXPECT_EQ(first.at("description").as_string(), " d ");
    EXPECT_FALSE(fs::exists("/m/lib"));

    // A null description is stored as an empty text and replaces the old one; it does not mean
    // "leave as it is". The creation time survives the update.
    out = harness.invoke_json("upsert_sucai_library", R"({"name":"新名","rootPath":"/m/lib","description":null})");
    ASSERT_TRUE(out.ok) << out.text;
    ASSERT_EQ(out.value().at("libraries").as_array().size(), 1u);
    const auto second = test::library_of(out.value(), "lib_001");
    EXPECT_EQ(second.at("name").as_string(), "新名");
    EXPECT_EQ(second.at("description").as_string(), "");
    EXPECT_EQ(second.at("created_at"), first.at("created_at"));

    // Other spellings of the same folder are that library; another letter
    // case is another folder on this system.
    for (const char* spelling : {"/M/lib", "/m/lib/", "/m//lib"}) {
        // Only "/M/lib" adds a row. The other two rename lib_001 to x, so the count below is 2 and
        // not 4.
        ASSERT_TRUE(harness.invoke("upsert_sucai_library", json::Object{{"name", "x"}, {"rootPath", spelling}}).ok);
    }
    EXPECT_EQ(get_sucai_db_status()->at("libraries").as_array().size(), 2u);
    EXPECT_EQ(harness.invoke("upsert_sucai_library", json::Object{{"name", " "}, {"rootPath", "/a"}}).text,
              "素材库名称和路径不能为空。");
    EXPECT_EQ(harness.invoke("upsert_sucai_library", json::Object{{"name", "a"}, {"rootPath", "\t"}}).text,
              "素材库名称和路径不能为空。");
}

TEST(SucaiStatus, CountersAndMaterialRecords) {
    TempDataRoot root;
    auto empty = get_sucai_db_status();
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, parse_json(R"({"collections":[],"libraries":[],"materials":[],"warnings":[],"db_path":")" +
                                 sucai_db_file_path().string() + "\"}"));

    test::exec_sql(
        "INSERT INTO libraries VALUES ('lib_001', 'A', '/lib/a', '', 10, 20);"
        "INSERT INTO libraries VALUES ('lib_002', 'B', '/lib/b', 'd', 5, 30);"
        "INSERT INTO collections (id, library_id, name, created_at, updated_at) VALUES ('c', 'lib_001', 'c', 1, 1);"
        "INSERT INTO source_materials (id, library_id, original_path, fingerprint, status, created_at, updated_at) "
        "VALUES ('src_0001', 'lib_001', '/s1', 'f1', 'pending', 1, 1), ('src_0002', 'lib_001', '/s2', 'f2', "
        "'failed', 1, 1), ('src_0003', 'lib_001', '/s3', 'f3', 'processing', 1, 1), ('src_0004', 'lib_001', "
        "'/s4', 'f4', 'completed', 1, 1), ('src_0005', 'lib_001', '/s5', 'f5', 'deleted', 1, 1);");
    // The values are id, library, stored path, relative path, file name, analysis status and time
    // of change. The falling times 3, 2, 1 and the 0 of m4 fix the order of the list, on which the
    // indexes below depend.
    test::insert_material({"m1", "lib_001", "/stored/1.mp4", "clips/1.mp4", "1.mp4", "completed", 3});
    test::insert_material({"m2", "lib_001", "/stored/2.mp4", "  ", "2.mp4", "pending", 2});
    test::insert_material({"m3", "lib_001", "/stored/3.mp4", "", "3.mp4", "pending", 1});
    test::exec_sql("UPDATE materials SET embedding_status = 'completed', width = 1920, height = 1080, "
                   "duration_sec = 2, quality_score = 0.5, keywords_json = '[\"海\"]', collection_id = 'c' "
                   "WHERE id = 'm1';");
    // A material whose library row is gone (the skill wrote it without checks).
    test::sqlite3_tool(sucai_db_file_path(),
                       "INSERT INTO materials (id, library_id, path, relative_path, created_at, updated_at) "
                       "VALUES ('m4', 'lib_gone', '/stored/4.mp4', 'sub/4.mp4', 1, 0);");

    auto status = get_sucai_db_status();
    ASSERT_TRUE(status) << status.error();
    const auto& libraries = status->at("libraries").as_array();
    ASSERT_EQ(libraries.size(), 2u);
    EXPECT_EQ(libraries[0].at("id").as_string(), "lib_002");  // newest change first
    EXPECT_EQ(libraries[0].at("description").as_string(), "d");
    // Of the materials, m1 is analysed and embedded while m2 and m3 are pending; m4 belongs to
    // lib_gone and is counted for neither library. All five sources are in source_count, the
    // deleted one too, but only three in pending_source_count. The collection c is not reflected:
    // its count is 0 here, and m1 below has no collection name.
    EXPECT_EQ(libraries[1], parse_json(R"({"id":"lib_001","name":"A","root_path":"/lib/a","description":"",
        "created_at":10,"updated_at":20,"collection_count":0,"material_count":3,"analyzed_count":1,
        "embedded_count":1,"pending_count":2,"source_count":5,"pending_source_count":3})"));

    const auto& materials = status->at("materials").as_array();
    ASSERT_EQ(materials.size(), 4u);
    // The path shown is the library's root joined with the relative path, and the stored
    // "/stored/1.mp4" is passed over. The stored path is used only when the relative one is empty
    // or blank, as m2 and m3 show.
    EXPECT_EQ(materials[0], parse_json(R"({"id":"m1","library_id":"lib_001","collection_id":"c",
        "path":"/lib/a/clips/1.mp4","relative_path":"clips/1.mp4","file_name":"1.mp4","type":"unknown",
        "duration_sec":2.0,"width":1920,"height":1080,"orientation":"","summary":"","keywords_json":"[\"海\"]",
        "quality_score":0.5,"analysis_status":"completed","embedding_status":"completed","updated_at":3,
        "original_path":"","original_file_name":"","collection_name":null})"));
    EXPECT_EQ(materials[1].at("path").as_string(), "/stored/2.mp4");  // blank relative path
    EXPECT_TRUE(materials[1].at("width").is_null());
    EXPECT_TRUE(materials[1].at("collection_id").is_null());
    EXPECT_EQ(materials[2].at("path").as_string(), "/stored/3.mp4");
    EXPECT_EQ(materials[3].at("path").as_string(), "sub/4.mp4");  // joined to an empty root

    // A value of the wrong kind is not passed on: its row is left out, named.
    test::exec_sql("UPDATE materials SET width = 'wide' WHERE id = 'm2'");
    // SQLite keeps a text in a number column when it cannot be converted, so such a row can exist.
    // The request still succeeds: one of four materials is dropped, and the warning gives its id,
    // the column and the reason.
    auto broken = get_sucai_db_status();
    ASSERT_TRUE(broken) << broken.error();
    EXPECT_EQ(broken->at("materials").as_array().size(), 3u);
    EXPECT_EQ(json::write_compact(broken->at("warnings")), R"(["素材记录 m2 无法读取，已跳过：列 width 不是整数"])");
}

// A value another writer stored with another type (a width with a fraction,
// a blob for a text) leaves that row out, named in the warnings; the other rows are shown
// and the search still answers.
TEST(SucaiStatus, ARowOfTheWrongShapeIsNamedAndTheRestListed) {
    TempDataRoot root;
    test::exec_sql(
        "INSERT INTO libraries (id, name, root_path, created_at, updated_at) VALUES ('lib_001', 'L', '/l', 1, 1);"
        "INSERT INTO materials (id, library_id, path, file_name, summary, analysis_status, width, created_at, "
        "updated_at) VALUES ('m-good', 'lib_001', '/l/a.mp4', 'a.mp4', '海边', 'completed', 1920, 1, 3), "
        "('m-bad', 'lib_001', '/l/b.mp4', 'b.mp4', '海边', 'completed', 1080.5, 1, 2), "
        "('m-null', 'lib_001', '/l/c.mp4', 'c.mp4', '海边', 'completed', NULL, 1, 1);");
    // NOT NULL stops a NULL type; a blob gets past it, as a careless writer's would.
    test::exec_sql("UPDATE materials SET type = x'00' WHERE id = 'm-null'");
    auto status = get_sucai_db_status();
    ASSERT_TRUE(status) << status.error();
    const auto materials = status->at("materials").as_array();
    // A width of 1080.5 cannot become an integer without loss, so SQLite keeps it as a real number
    // and m-bad is dropped. The NULL width of m-null is allowed; its blob in the type column is
    // what excludes it, and the warning names that column alone.
    ASSERT_EQ(materials.size(), 1u);
    EXPECT_EQ(materials[0].at("id").as_string(), "m-good");
    EXPECT_EQ(json::write_compact(status->at("warnings")),
              R"(["素材记录 m-bad 无法读取，已跳过：列 width 不是整数","素材记录 m-null 无法读取，已跳过：列 type 不是文本"])");
    EXPECT_EQ(status->at("libraries").as_array().size(), 1u);

    auto harness = test::sucai_harness();
    // All three rows have the summary that is searched for, so a single hit shows that the search
    // leaves out the unreadable rows as well and does not fail on them.
    auto found = harness.invoke("search_sucai_materials", json::Object{{"query", "海边"}});
    ASSERT_TRUE(found.ok) << found.text;
    EXPECT_EQ(found.value().at("materials").as_array().size(), 1u);
}

TEST(SucaiStatus, OnlyTheLatest2000MaterialsAreListed) {
    TempDataRoot root;
    test::exec_sql("INSERT INTO libraries VALUES ('lib_001', 'A', '/a', '', 1, 1);"
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
                   "INSERT INTO materials (id, library_id, path, created_at, updated_at) "
                   "SELECT 'm' || i, 'lib_001', '/p' || i, 1, i FROM n;");
    auto status = get_sucai_db_status();
    ASSERT_TRUE(status);
    const auto& materials = status->at("materials").as_array();
    // Row i was changed at time i, so the latest 2000 of 2500 run from 2500 down to 501. The
    // library's material_count is taken over the whole table and stays 2500, whatever the list
    // holds.
    ASSERT_EQ(materials.size(), 2000u);
    EXPECT_EQ(materials.front().at("updated_at").as_int64(), 2500);
    EXPECT_EQ(materials.back().at("updated_at").as_int64(), 501);
    EXPECT_EQ(test::library_of(*status, "lib_001").at("material_count").as_int64(), 2500);

    // A caller may ask for fewer, never for more; the rest of the answer is the same.
    auto harness = test::sucai_harness();
    // A limit of 0 is valid and gives an empty list, while 5000 is cut to 2000 without an error. A
    // negative number and a number sent as text are refused, as the end of the test checks.
    const std::vector<std::pair<std::int64_t, std::size_t>> limits{{0, 0}, {1, 1}, {2000, 2000}, {5000, 2000}};
    for (const auto& [limit, listed] : limits) {
        auto reply = harness.invoke("get_sucai_db_status", json::Object{{"materialLimit", limit}});
        ASSERT_TRUE(reply.ok) << reply.text;
        json::Value answer = reply.value();
        // This refers into answer, so it must not be used after the erase below, which destroys
        // the array. The list is taken out of both replies so that the rest, counters included,
        // can be compared whole.
        const auto& shown = answer.at("materials").as_array();
        ASSERT_EQ(shown.size(), listed) << limit;
        if (listed > 0) EXPECT_EQ(shown.front(), materials.front()) << limit;
        answer.as_object().erase("materials");
        json::Value whole = *status;
        whole.as_object().erase("materials");
        EXPECT_EQ(answer, whole) << limit;
    }
    EXPECT_FALSE(harness.invoke("get_sucai_db_status", json::Object{{"materialLimit", -1}}).ok);
    EXPECT_FALSE(harness.invoke("get_sucai_db_status", json::Object{{"materialLimit", "0"}}).ok);
}

TEST(SucaiStorage, TypedFolders) {
    // Outer blanks go first, then all the quotes at both ends, but blanks inside the quotes are
    // not trimmed again. A quoted space is therefore not empty; it fails as an incomplete path and
    // gets the second message. "D:lib" has a drive but no root, so it is refused like any relative
    // path.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"  ", "保存目录不能为空。"},
        {"\"\"", "保存目录不能为空。"},
        {" \"\"\"\" ", "保存目录不能为空。"},
        {"\" \"", "请填写完整的保存目录路径。"},
        {"media/lib", "请填写完整的保存目录路径。"},
        {"D:lib", "请填写完整的保存目录路径。"},
        {" \"/media/my lib\" ", ""},
        {"/media/lib", ""},
    };
    for (const auto& [text, error] : cases) {
        auto checked = check_sucai_save_dir(text);
        if (error.empty()) {
            ASSERT_TRUE(checked) << text;
            EXPECT_TRUE(checked->is_absolute());
        } else {
            ASSERT_FALSE(checked) << text;
            EXPECT_EQ(checked.error(), error) << text;
        }
    }
    EXPECT_EQ(check_sucai_save_dir(" \"/media/my lib\" ").value(), fs::path("/media/my lib"));
}

TEST(SucaiStorage, TheBaseFolderInEffect) {
    TempDataRoot root;
    const fs::path fallback = root.data_root() / "sucai" / "libraries";
    const fs::path config = root.data_root() / "sucai" / "storage.json";
    EXPECT_EQ(resolve_sucai_library_base_dir(), fallback);
    auto status = get_sucai_storage_status();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, parse_json(R"({"library_base_dir":")" + fallback.string() +
                                  R"(","default_library_base_dir":")" + fallback.string() +
                                  R"(","library_count":0,"material_count":0})"));
    // The setting is read again on each call, so every text written here takes effect at once.
    // Blanks outside the quotes are dropped, but the one inside "\" /srv/x\"" stays and makes the
    // path relative. A relative path, a wrong type, a wrong shape and invalid JSON all fall back
    // to the default folder without an error.
    const std::vector<std::pair<std::string, fs::path>> cases{
        {R"({"library_base_dir":"/srv/媒体"})", "/srv/媒体"},
        {R"({"library_base_dir":"  \"/srv/x\"  ","updated_at":"ignored"})", "/srv/x"},
        {R"({"library_base_dir":"\" /srv/x\""})", fallback},
        {R"({"library_base_dir":"relative"})", fallback},
        {R"({"library_base_dir":""})", fallback},
        {R"({"library_base_dir":5})", fallback},
        {R"(["/srv/x"])", fallback},
        {"not json", fallback},
    };
    for (const auto& [text, expected] : cases) {
        testing::write_text_file(config, text);
        EXPECT_EQ(resolve_sucai_library_base_dir(), expected) << text;
    }
    ASSERT_TRUE(save_sucai_storage_config("/srv/new base"));
    // The second save replaces the first, leaving exactly two fields. The folders need not exist.
    ASSERT_TRUE(save_sucai_storage_config("/srv/newer"));
    auto saved = parse_json(testing::read_text_file(config));
    ASSERT_TRUE(saved.is_object());
    EXPECT_EQ(saved.as_object().size(), 2u);
    EXPECT_EQ(saved.at("library_base_dir").as_string(), "/srv/newer");
    EXPECT_GT(saved.at("updated_at").as_int64(), 0);
    // This fixes the order of the fields and the indent of two spaces in the file. Only the start
    // of the text is compared because the time that follows differs from run to run.
    EXPECT_EQ(testing::read_text_file(config).rfind("{\n  \"library_base_dir\": \"/srv/newer\",\n  \"updated_at\": ", 0),
              0u);
    EXPECT_EQ(resolve_sucai_library_base_dir(), fs::path("/srv/newer"));
    EXPECT_EQ(get_sucai_storage_status()->at("library_base_dir").as_string(), "/srv/newer");
}

TEST(SucaiStorage, PathTests) {
    const fs::path dir = testing::make_temp_dir("paths");
    fs::create_directories(dir / "out");
    testing::write_text_file(dir / "out" / "y.mp4", "v");
    fs::create_directory_symlink(dir / "out", dir / "link");
    const std::string d = dir.string();
    struct Case {
        std::string a;
        std::string b;
        bool same;
        bool within;
    };
    // Both tests work on resolved paths: "out/../x.mp4" is no longer in out, and a link counts as
    // its target. Containment goes by whole components, so "/nowhere/lib/x" is not in
    // "/nowhere/li", and a path lies within itself. Letter case is ignored for sameness but not
    // for containment: "/nowhere/Media" is the same as "/nowhere/media", yet not within it.
    const std::vector<Case> cases{
        {d + "/out/x.mp4", d + "/out", false, true},   // a file not there yet
        {d + "/out/../x.mp4", d + "/out", false, false},
        {d + "/link/y.mp4", d + "/out", false, true},  // links resolved where the file exists
        {d + "/link/y.mp4", d + "/out/y.mp4", true, true},
        {"/nowhere/Media", "/nowhere/media", true, false},
        {"/nowhere/Media/a", "/nowhere/media", false, false},
        {"/nowhere/lib/x", "/nowhere/li", false, false},
        {"/nowhere/lib/./x/", "/nowhere/lib/x", true, true},
        {"/nowhere/lib", "/nowhere/lib", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_same_path(c.a, c.b), c.same) << c.a << " ~ " << c.b;
        EXPECT_EQ(path_within(c.a, c.b), c.within) << c.a << " in " << c.b;
    }
}

}  // namespace
}  // namespace tarvo::sucai
