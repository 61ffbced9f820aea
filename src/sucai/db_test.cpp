/*
 * Exercises the shared material database from outside: what an open creates or migrates, how locks
 * held by a second connection are waited for and reported, how row ids are chosen, and what
 * happens to damaged, unwritable or linked database files. Each test points the library at a fresh
 * temporary data root, opens the database or runs a material command, then compares the result
 * with what the sqlite3 tool or the disk shows. Lock tests play the other writer with a raw
 * sqlite::Database on the same file. The busy-wait override and the pending notices outlive a
 * single open, so tests that touch them have to clear them.
 */
#include "sucai/db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "app/fs.h"
#include "app/sqlite.h"
#include "sucai/delete.h"
#include "sucai/edits.h"
#include "sucai/embeddings.h"
#include "sucai/fixtures_test.h"
#include "sucai/import.h"
#include "sucai/storage.h"
#include "support/temp_data_root.h"
#include "support/unwritable_tree.h"

namespace tarvo::sucai {
namespace {

using testing::TempDataRoot;

// Column lines "name type notnull default pk" as the sqlite3 tool prints them.
std::string columns_of(const std::string& table) {
    // "notnull" is quoted because NOTNULL is also an SQL operator. A missing default becomes '-',
    // since joining NULL with || would turn the whole line into NULL. Ordering by cid keeps the
    // declaration order, so a moved column shows up as a difference too.
    return test::sqlite3_tool(sucai_db_file_path(),
                              "SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || ifnull(dflt_value, '-') "
                              "|| ' ' || pk FROM pragma_table_info('" + table + "') ORDER BY cid;");
}

// Pins the schema down to column order, defaults, index keys and delete actions, because the
// agent's skill reads and writes the same tables. A deliberate schema change has to be made here
// as well.
TEST(SucaiDatabase, FirstOpenCreatesTheSharedSchema) {
    TempDataRoot root;
    ASSERT_TRUE(open_sucai_db());
    ASSERT_TRUE(std::filesystem::is_regular_file(root.data_root() / "sucai" / "tarvo-sucai.db"));

    // Each line reads name, type, notnull, default, primary key. "description TEXT 1 '' 0" is a
    // NOT NULL text column defaulting to the empty string and outside the key. Text ids show
    // notnull 0 although they are keys, because SQLite does not make a TEXT PRIMARY KEY imply NOT
    // NULL.
    const std::map<std::string, std::string> tables{
        {"libraries",
         "id TEXT 0 - 1\nname TEXT 1 - 0\nroot_path TEXT 1 - 0\ndescription TEXT 1 '' 0\ncreated_at INTEGER 1 - 0\n"
         "updated_at INTEGER 1 - 0\n"},
        {"collections",
         "id TEXT 0 - 1\nlibrary_id TEXT 1 - 0\nparent_id TEXT 0 - 0\nname TEXT 1 - 0\ntype TEXT 1 'category' 0\n"
         "created_at INTEGER 1 - 0\nupdated_at INTEGER 1 - 0\n"},
        {"materials",
         "id TEXT 0 - 1\nlibrary_id TEXT 1 - 0\ncollection_id TEXT 0 - 0\npath TEXT 1 - 0\n"
         "relative_path TEXT 1 '' 0\nfile_name TEXT 1 '' 0\noriginal_path TEXT 1 '' 0\n"
         "original_file_name TEXT 1 '' 0\ntype TEXT 1 'unknown' 0\nduration_sec REAL 0 - 0\n"
         "width INTEGER 0 - 0\nheight INTEGER 0 - 0\norientation TEXT 1 '' 0\nfingerprint TEXT 1 '' 0\n"
         "summary TEXT 1 '' 0\nkeywords_json TEXT 1 '[]' 0\nquality_score REAL 0 - 0\n"
         "analysis_status TEXT 1 'pending' 0\nembedding_status TEXT 1 'pending' 0\ncreated_at INTEGER 1 - 0\n"
         "updated_at INTEGER 1 - 0\n"},
        {"source_materials",
         "id TEXT 0 - 1\nlibrary_id TEXT 1 - 0\noriginal_path TEXT 1 - 0\nfile_name TEXT 1 '' 0\n"
         "type TEXT 1 'unknown' 0\nfingerprint TEXT 1 '' 0\nstatus TEXT 1 'pending' 0\n"
         "error_message TEXT 1 '' 0\ncreated_at INTEGER 1 - 0\nupdated_at INTEGER 1 - 0\n"},
        {"material_segments",
         "id TEXT 0 - 1\nmaterial_id TEXT 1 - 0\nstart_sec REAL 1 0 0\nend_sec REAL 1 0 0\nsummary TEXT 1 '' 0\n"
         "keywords_json TEXT 1 '[]' 0\nquality_score REAL 0 - 0\ncreated_at INTEGER 1 - 0\n"
         "updated_at INTEGER 1 - 0\n"},
        {"material_embeddings",
         "id TEXT 0 - 1\nmaterial_id TEXT 1 - 0\nsegment_id TEXT 0 - 0\nprovider TEXT 1 - 0\nmodel TEXT 1 - 0\n"
         "source_text TEXT 1 - 0\nsource_hash TEXT 1 - 0\nembedding_json TEXT 1 - 0\n"
         "dimension INTEGER 1 0 0\ncreated_at INTEGER 1 - 0\nupdated_at INTEGER 1 - 0\n"},
        {"material_usage_events",
         "id INTEGER 0 - 1\nlibrary_id TEXT 1 - 0\nmaterial_id TEXT 1 - 0\ntask_id TEXT 1 - 0\n"
         "slot_id TEXT 1 - 0\nbatch_key TEXT 1 '' 0\nscript_fingerprint TEXT 1 '' 0\n"
         "draft_path TEXT 1 '' 0\nused_at INTEGER 1 - 0\n"},
    };
    // Row order in sqlite_master stands for creation order here, so the list checks the sequence
    // of the creation batch as well as the names. The filter leaves out the tables SQLite keeps
    // for itself.
    EXPECT_EQ(test::sqlite3_tool(sucai_db_file_path(),
                                 "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                                 "ORDER BY rowid;"),
              "libraries\ncollections\nmaterials\nsource_materials\nmaterial_segments\nmaterial_embeddings\n"
              "material_usage_events\n");
    // Nothing of ours runs when the agent writes its rows.
    EXPECT_EQ(test::sqlite3_tool(sucai_db_file_path(), "SELECT name FROM sqlite_master WHERE type = 'trigger';"), "");
    // The table name is streamed into the failure text because the same expectation runs for all
    // the tables, and a bare mismatch would not tell which one differs.
    for (const auto& [table, columns] : tables) EXPECT_EQ(columns_of(table), columns) << table;

    // Index name, table and its key columns with their direction.
    EXPECT_EQ(test::sqlite3_tool(
                  sucai_db_file_path(),
                  "SELECT m.name || ' ' || m.tbl_name || ' ' || (SELECT group_concat(ifnull(x.name, 'expr') || (CASE x.desc WHEN 1 "
                  "THEN ' DESC' ELSE '' END), ',') FROM pragma_index_xinfo(m.name) x WHERE x.key = 1) FROM "
                  "sqlite_master m WHERE m.type = 'index' AND m.name NOT LIKE 'sqlite_%' ORDER BY m.rowid;"),
              "idx_sucai_collections_library collections library_id\n"
              "idx_sucai_materials_library_collection materials library_id,collection_id\n"
              "idx_sucai_materials_embedding_status materials embedding_status\n"
              "idx_sucai_embeddings_material material_embeddings material_id,source_hash\n"
              "idx_sucai_source_materials_library_status source_materials library_id,status\n"
              "idx_sucai_source_materials_fingerprint source_materials library_id,fingerprint\n"
              "idx_sucai_usage_library_used_at material_usage_events library_id,used_at DESC\n"
              "idx_sucai_usage_material_used_at material_usage_events material_id,used_at DESC\n"
              "idx_sucai_usage_script material_usage_events script_fingerprint,used_at DESC\n"
              "idx_sucai_materials_path materials path\n"
              "idx_sucai_materials_relative_path materials relative_path\n"
              "idx_sucai_materials_file_name materials file_name\n"
              "idx_sucai_materials_path_name materials expr\n"
              "idx_sucai_materials_relative_path_name materials expr\n"
              "idx_sucai_segments_material material_segments material_id\n"
              "idx_sucai_embeddings_segment material_embeddings segment_id\n"
              "idx_sucai_embeddings_search material_embeddings provider,model,segment_id,material_id,source_text,id\n"
              "idx_sucai_materials_updated materials updated_at DESC,id\n"
              "idx_sucai_materials_library_states materials library_id,analysis_status,embedding_status\n"
              "idx_sucai_materials_unlisted materials id\n");

    // Joins each table with its own foreign key list, giving lines of child column, parent column
    // and delete action. Sorting by table and column makes the text independent of the order in
    // which SQLite numbers the keys.
    const std::string foreign_keys = test::sqlite3_tool(
        sucai_db_file_path(),
        "SELECT t.name || '.' || f.\"from\" || ' -> ' || f.\"table\" || '.' || f.\"to\" || ' ' || f.on_delete FROM "
        "sqlite_master t, pragma_foreign_key_list(t.name) f WHERE t.type = 'table' ORDER BY t.name, f.\"from\";");
    // Deleting a library takes its collections, materials, sources and usage events with it. A
    // deleted collection only clears collection_id, so its materials stay in the library. Changing
    // that SET NULL to CASCADE would make removing a category delete material rows.
    EXPECT_EQ(foreign_keys,
              "collections.library_id -> libraries.id CASCADE\n"
              "material_embeddings.material_id -> materials.id CASCADE\n"
              "material_embeddings.segment_id -> material_segments.id CASCADE\n"
              "material_segments.material_id -> materials.id CASCADE\n"
              "material_usage_events.library_id -> libraries.id CASCADE\n"
              "material_usage_events.material_id -> materials.id CASCADE\n"
              "materials.collection_id -> collections.id SET NULL\n"
              "materials.library_id -> libraries.id CASCADE\n"
              "source_materials.library_id -> libraries.id CASCADE\n");

    // The uniqueness constraints beside the primary keys.
    EXPECT_EQ(test::sqlite3_tool(sucai_db_file_path(),
                                 "SELECT t.name || ' ' || (SELECT group_concat(c.name, ',') FROM "
                                 "pragma_index_info(l.name) c) FROM sqlite_master t, pragma_index_list(t.name) l "
                                 "WHERE t.type = 'table' AND l.origin = 'u' ORDER BY t.name;"),
              "material_usage_events task_id,slot_id\n"
              "source_materials library_id,fingerprint\n");
    // The rollback journal mode decides how the lock tests below behave: with it, BEGIN EXCLUSIVE
    // shuts out readers too, while BEGIN IMMEDIATE still lets them in until the commit. The
    // "-journal" companion used in later tests belongs to the same mode.
    EXPECT_EQ(test::sqlite3_tool(sucai_db_file_path(), "PRAGMA journal_mode;"), "delete\n");
}

// Another writer holding the lock past the busy wait makes the library busy,
// not broken: the open waits again, and succeeds once the lock is let go.
TEST(SucaiDatabase, ALockHeldPastTheBusyWaitIsRetriedAndReportedAsBusy) {
    TempDataRoot root;
    ASSERT_TRUE(open_sucai_db());
    // A raw connection, not open_sucai_db, so the lock holder stands for a foreign program and
    // runs none of the client's own setup.
    auto holder = sqlite::Database::open(sucai_db_file_path());
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE"));
    int retries = 0;
    // With 20 ms in place of the normal busy timeout, the open runs out of waits quickly. The hook
    // counts how often it starts again.
    detail::set_sucai_busy_wait(20, [&] { ++retries; });
    auto busy = open_sucai_db();
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().starts_with("素材库正被其他程序使用（可能是 Agent 正在写入），已重试 3 次，请稍后再试："))
        << busy.error();
    // Three attempts mean two retries: the hook runs before the second and the third, not before
    // the first. The message still says 3 because it counts the attempts.
    EXPECT_EQ(retries, 2);

    // The writer lets go while the open waits: the retry gets through.
    detail::set_sucai_busy_wait(20, [&] { (void)holder->exec("COMMIT"); });
    // The first attempt meets the lock, the hook commits, and the next attempt finds the file
    // free. Should the hook run again, its COMMIT would have no transaction to end, which is why
    // the result is discarded.
    auto db = open_sucai_db();
    // Cleared before the ASSERT, which leaves the test on failure: the hook refers to the local
    // holder and must not be called once that is gone.
    detail::clear_sucai_busy_wait();
    ASSERT_TRUE(db) << db.error();
    EXPECT_TRUE(db->exec("INSERT INTO libraries VALUES ('lib_001', 'a', '/x', '', 1, 2)"));
}

// Drops the JSON value and keeps the error, so that operations with a JSON reply fit one table of
// functions returning Status.
Status outcome(const Result<json::Value>& r) {
    if (!r) return fail(r.error());
    return {};
}

// Every writing operation takes the write lock when it starts: a skill-like
// writer's short transaction is waited for, not met half-way with "database
// is locked"; one that outlasts the waits is the busy library's message.
TEST(SucaiDatabase, WritesWaitForAnotherWritersTransaction) {
    namespace fs = std::filesystem;
    TempDataRoot root;
    const fs::path file = testing::make_temp_dir("media") / "a.mp4";
    testing::write_text_file(file, "v");
    // The material's path names no file on disk; these cases concern the rows and the lock. The
    // library row has to exist first because materials.library_id refers to it.
    test::exec_sql(
        "INSERT INTO libraries VALUES ('lib_001', 'a', '/x', '', 1, 1);"
        "INSERT INTO materials (id, library_id, path, file_name, summary, analysis_status, created_at, updated_at) "
        "VALUES ('m1', 'lib_001', '/x/none.mp4', 'none.mp4', '海', 'completed', 1, 1);");
    struct Case {
        const char* label;
        std::function<Status()> write;
    };
    // The cases share one database and run in this order. Edit, vectors and reset all need the row
    // m1, so the deletion that removes it has to stay last.
    const std::vector<Case> cases{
        {"import", [&] { return outcome(run_sucai_import("lib_001", {file.string()})); }},
        {"edit", [] { return outcome(update_sucai_material("m1", "海边", {"海"}, 0.5)); }},
        {"vectors", [] { return outcome(save_sucai_embeddings("p", "m", {{"m1", "h", {1, 0}}})); }},
        {"reset", [] { return outcome(reset_sucai_material_analysis("m1")); }},
        {"deletion", [] { return outcome(delete_sucai_material("m1")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto holder = sqlite::Database::open(sucai_db_file_path());
        ASSERT_TRUE(holder);
        // The UPDATE makes the holder's transaction a real write, not just a reserved lock, so the
        // operation under test has to get past a commit that changes the file.
        ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE; UPDATE libraries SET updated_at = updated_at + 1"));
        // Lets go after 200 ms, far below the 5 s busy timeout, so a correct write succeeds within
        // its first wait. No ASSERT may stand between here and the join: it would return and
        // destroy a joinable thread, which ends the whole test program.
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            (void)holder->exec("COMMIT");
        });
        // Runs on the test's own thread while the lock is held, and returns only after waiting for
        // it. The result is kept and checked after the join, so a failed write still ends the
        // holder's transaction in order.
        const auto written = c.write();
        release.join();
        EXPECT_TRUE(written) << written.error();
    }

    auto holder = sqlite::Database::open(sucai_db_file_path());
    ASSERT_TRUE(holder);
    // EXCLUSIVE rather than IMMEDIATE, so that even the reads of an open are blocked and the open
    // cannot slip through on an unchanged schema.
    ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE"));
    detail::set_sucai_busy_wait(20, nullptr);
    auto db = open_sucai_db();
    detail::clear_sucai_busy_wait();
    ASSERT_FALSE(db);  // the schema batch meets the lock too
    EXPECT_TRUE(db.error().starts_with("素材库正被其他程序使用（可能是 Agent 正在写入），已重试 3 次，请稍后再试："))
        << db.error();
    ASSERT_TRUE(holder->exec("COMMIT"));
    // Opened while the lock is free, so that the next part tests begin_sucai_write alone: with the
    // lock already held, the open would fail first and there would be no connection to begin on.
    auto opened = open_sucai_db();
    ASSERT_TRUE(opened);
    ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE"));
    detail::set_sucai_busy_wait(20, nullptr);
    // This connection got the normal timeout when it was opened, after the override had been
    // cleared, so its own wait has to be shortened directly.
    ASSERT_TRUE(opened->busy_timeout(20));
    // The prefix is a marker: a busy library answers its own message from the first character, and
    // "前缀：" may appear only for other failures. The check below would fail if the prefix were put
    // in front.
    auto tx = begin_sucai_write(*opened, "前缀：");
    detail::clear_sucai_busy_wait();
    ASSERT_FALSE(tx);
    EXPECT_TRUE(tx.error().starts_with("素材库正被其他程序使用（可能是 Agent 正在写入），已重试 3 次，请稍后再试："))
        << tx.error();
    ASSERT_TRUE(holder->exec("COMMIT"));
}

// While the agent holds a write transaction for ten seconds, a write of the
// page waits for it off the serial command thread: the page's other calls
// answer at once, and the write completes once the agent commits.
TEST(SucaiDatabase, WritesWaitingForTheAgentLeaveThePageAnswering) {
    namespace fs = std::filesystem;
    TempDataRoot root;
    test::exec_sql(
        "INSERT INTO libraries VALUES ('lib_001', 'a', '/x', '', 1, 1);"
        "INSERT INTO materials (id, library_id, path, file_name, summary, analysis_status, created_at, updated_at) "
        "VALUES ('m1', 'lib_001', '/x/none.mp4', 'none.mp4', '海', 'completed', 1, 1);");
    // A folder that really exists, for the upsert command, which is given it as the library's root
    // path.
    const fs::path folder = testing::make_temp_dir("own-library");
    auto harness = test::sucai_harness();
    // Each entry is a command as the page sends it, with JSON arguments. The first three work on
    // m1 and none of the six deletes it, so the entries stay independent of what the earlier ones
    // did.
    const std::vector<std::pair<std::string, json::Object>> writes{
        {"update_sucai_material", {{"materialId", "m1"}, {"summary", "海边"}, {"keywords", json::Array{"海"}}}},
        {"reset_sucai_material_analysis", {{"materialId", "m1"}}},
        {"save_sucai_embeddings",
         {{"provider", "p"},
          {"model", "m"},
          {"items", json::Array{json::Object{{"id", "m1"}, {"source_hash", "h"}, {"embedding", json::Array{1, 0}}}}}}},
        {"upsert_sucai_library", {{"name", "own"}, {"rootPath", folder.string()}}},
        {"clear_sucai_pending_sources", {{"libraryId", "lib_001"}}},
        {"clear_sucai_usage_history", {}},
    };
    for (const auto& [command, args] : writes) {
        SCOPED_TRACE(command);
        auto agent = sqlite::Database::open(sucai_db_file_path());
        ASSERT_TRUE(agent);
        ASSERT_TRUE(agent->exec("BEGIN IMMEDIATE; UPDATE libraries SET updated_at = updated_at + 1"));
        // Ties the agent's commit to the page's answers and not to a fixed delay: the lock is held
        // until both status calls have returned, however slow the machine is.
        std::promise<void> page_answered;
        // The ten-second limit is the way out when the page is blocked behind the write: the agent
        // then commits anyway, the calls return, and the test fails on its expectations instead of
        // hanging. The future is moved into the thread, which is its only reader.
        std::thread release([&, answered = page_answered.get_future()] {
            (void)answered.wait_for(std::chrono::seconds(10));
            (void)agent->exec("COMMIT");
        });
        // Set by the write's thread only after invoke has returned, and read by the test's thread.
        // Reading false therefore means that the write has not been answered yet.
        std::atomic<bool> written{false};
        // launch::async forces a thread of its own; a deferred call would not start before get()
        // and would never meet the lock. The init-captures give the lambda its own copies of the
        // command and its arguments.
        auto write = std::async(std::launch::async, [&, command = command, args = args] {
            auto out = harness.invoke(command, args);
            written = true;
            return out;
        });
        // The write is sent first and meets the lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Both calls only have to read, which the agent's open IMMEDIATE transaction allows. The
        // ok check catches a call that fails on the lock, the written check one that was queued
        // behind the write.
        for (const char* page : {"get_sucai_storage_status", "get_sucai_db_status"}) {
            EXPECT_TRUE(harness.invoke(page).ok) << page;
            EXPECT_FALSE(written.load()) << page << " answered only after the write";
        }
        // Has to come before get(): the write finishes only after the agent's commit, and without
        // this signal that commit would wait for the ten-second limit.
        page_answered.set_value();
        const auto out = write.get();
        release.join();
        EXPECT_TRUE(out.ok) << out.text;
    }
}

TEST(SucaiDatabase, ReopeningChangesNothing) {
    TempDataRoot root;
    ASSERT_TRUE(open_sucai_db());
    test::exec_sql("INSERT INTO libraries VALUES ('lib_001', 'a', '/x', '', 1, 2)");
    // The complete schema text is compared, so a second open that added, dropped or rewrote any
    // table or index would show. The row checks that the data survives as well; its empty
    // description is the gap in "/x||1".
    const std::string schema = test::sqlite3_tool(sucai_db_file_path(), ".schema");
    ASSERT_TRUE(open_sucai_db());
    EXPECT_EQ(test::sqlite3_tool(sucai_db_file_path(), ".schema"), schema);
    EXPECT_EQ(test::sqlite3_tool(sucai_db_file_path(), "SELECT * FROM libraries;"), "lib_001|a|/x||1|2\n");
}

TEST(SucaiDatabase, AnOlderMaterialsTableGainsTheOriginalColumns) {
    TempDataRoot root;
    // SQLite creates a missing file but not a missing folder, and this time the tool writes before
    // any open of the client has made it.
    std::filesystem::create_directories(root.data_root() / "sucai");
    // A database of a release before original_path and original_file_name.
    test::sqlite3_tool(sucai_db_file_path(),
                       "CREATE TABLE materials (id TEXT PRIMARY KEY, library_id TEXT NOT NULL, collection_id TEXT, "
                       "path TEXT NOT NULL, relative_path TEXT NOT NULL DEFAULT '', file_name TEXT NOT NULL DEFAULT "
                       "'', type TEXT NOT NULL DEFAULT 'unknown', duration_sec REAL, width INTEGER, height INTEGER, "
                       "orientation TEXT NOT NULL DEFAULT '', fingerprint TEXT NOT NULL DEFAULT '', summary TEXT NOT "
                       "NULL DEFAULT '', keywords_json TEXT NOT NULL DEFAULT '[]', quality_score REAL, "
                       "analysis_status TEXT NOT NULL DEFAULT 'pending', embedding_status TEXT NOT NULL DEFAULT "
                       "'pending', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
                       "INSERT INTO materials (id, library_id, path, created_at, updated_at) "
                       "VALUES ('m1', 'lib_001', '/old/a.mp4', 1, 1);");
    // The existing table must be kept and extended, not replaced. The unlisted condition in the
    // header names both original columns, so an index using it can be made on this table only
    // after the columns have been added.
    ASSERT_TRUE(open_sucai_db());
    const std::string columns = columns_of("materials");
    // Searched for, not compared as a whole: ALTER TABLE appends new columns after updated_at,
    // while a fresh database has them right after file_name. Code that relied on column positions
    // in materials would break on one of the two layouts.
    EXPECT_NE(columns.find("original_path TEXT 1 '' 0\n"), std::string::npos) << columns;
    EXPECT_NE(columns.find("original_file_name TEXT 1 '' 0\n"), std::string::npos) << columns;
    // quote() tells an empty string from NULL, which the tool would otherwise both print as
    // nothing. The old row must get '' in both columns, as the NOT NULL default demands.
    EXPECT_EQ(test::sqlite3_tool(sucai_db_file_path(),
                                 "SELECT id, path, quote(original_path), quote(original_file_name) FROM materials;"),
              "m1|/old/a.mp4|''|''\n");
    // The rest of the schema was completed beside the old table.
    EXPECT_EQ(test::sqlite3_tool(sucai_db_file_path(),
                                 "SELECT count(*) FROM sqlite_master WHERE name LIKE 'idx_sucai_%';"),
              "20\n");
}

TEST(SucaiDatabase, ForeignKeysAreEnforcedOnEveryConnection) {
    TempDataRoot root;
    test::exec_sql("INSERT INTO libraries VALUES ('lib_001', 'a', '/x', '', 1, 1);"
                   "INSERT INTO source_materials (id, library_id, original_path, created_at, updated_at) "
                   "VALUES ('src_0001', 'lib_001', '/x/a.mp4', 1, 1);");
    // SQLite leaves foreign keys off unless a connection turns them on, and the setting is not
    // stored in the file. It therefore has to come from this open, whatever the connection that
    // wrote the rows had set.
    auto db = open_sucai_db();
    ASSERT_TRUE(db);
    // No library lib_nope exists, so the insert has to be refused. With enforcement off it would
    // succeed and leave a material that belongs to nothing.
    EXPECT_FALSE(db->exec("INSERT INTO materials (id, library_id, path, created_at, updated_at) "
                          "VALUES ('m', 'lib_nope', '/p', 1, 1)"));
    // Only the library is deleted by name; the source row goes through the cascade, which also
    // depends on foreign keys being on for this connection.
    ASSERT_TRUE(db->exec("DELETE FROM libraries WHERE id = 'lib_001'"));
    EXPECT_EQ(count_or_zero(*db, "SELECT COUNT(*) FROM source_materials", {}), 0);
}

TEST(SucaiDatabase, AnotherWriterIsWaitedForNotFailedAtOnce) {
    TempDataRoot root;
    ASSERT_TRUE(open_sucai_db());
    auto holder = open_sucai_db();
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
    // 300 ms is well within the 5 s busy timeout, so the default wait is enough and no override is
    // set. Whichever statement first needs the write lock, in the open or the insert below, has to
    // wait for this commit.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)holder->exec("COMMIT");
    });
    auto db = open_sucai_db();
    ASSERT_TRUE(db) << db.error();
    EXPECT_TRUE(db->exec("INSERT INTO libraries VALUES ('lib_001', 'a', '/x', '', 1, 1)"));
    release.join();
}

TEST(SucaiDatabase, TheNextIdFollowsTheLargestNumberInUse) {
    struct Case {
        std::vector<std::string> ids;
        std::string next;
    };
    // Numbers are compared as numbers: lib_0005 sorts before lib_004 as text, yet 5 is the larger
    // and gives lib_006. The prefix match respects case and the underscore is literal, so LIB_5
    // and libX9 do not count, nor does lib_3x with its trailing letter. A plus sign is accepted:
    // lib_+7 leads to lib_008. The width is a minimum, so 999 is followed by 1000.
    const std::vector<Case> cases{
        {{}, "lib_001"},
        {{"lib_002", "lib_010"}, "lib_011"},
        {{"lib_abc", "lib_", "LIB_5", "libX9", "lib_3x"}, "lib_001"},
        {{"lib_+7"}, "lib_008"},
        {{"lib_999"}, "lib_1000"},
        {{"lib_99999999999999999999"}, "lib_001"},  // overflows: no part
        {{"lib_0005", "lib_004"}, "lib_006"},
    };
    for (const auto& c : cases) {
        // A new root for each case, since ids left by an earlier one would raise the largest
        // number.
        TempDataRoot root;
        auto db = open_sucai_db();
        ASSERT_TRUE(db);
        for (const auto& id : c.ids) {
            ASSERT_TRUE(db->exec("INSERT INTO libraries VALUES ('" + id + "', 'n', '/r/" + id + "', '', 1, 1)"));
        }
        auto next = next_sucai_record_id(*db, "libraries", "lib", 3);
        ASSERT_TRUE(next) << next.error();
        EXPECT_EQ(*next, c.next) << ::testing::PrintToString(c.ids);
    }
    TempDataRoot root;
    auto db = open_sucai_db();
    ASSERT_TRUE(db);
    EXPECT_EQ(next_sucai_record_id(*db, "source_materials", "src", 4).value_or(""), "src_0001");
    EXPECT_EQ(next_sucai_record_id(*db, "material_embeddings", "emb", 4).value_or(""), "emb_0001");
    // A table that cannot be read is an error, not an empty table: answering number 1 here could
    // hand out an id that is already taken.
    EXPECT_EQ(next_sucai_record_id(*db, "no_such_table", "x", 1).error().rfind("读取素材编号失败：", 0), 0u);
    // The number after the largest one there can be would wrap to lib_000.
    ASSERT_TRUE(db->exec("INSERT INTO libraries VALUES ('lib_18446744073709551615', 'n', '/r/max', '', 1, 1)"));
    // 18446744073709551615 is 2^64 - 1 and still fits the 64-bit number, so it counts as the
    // largest in use. The 99999999999999999999 in the table above does not fit and is passed over,
    // which is why that case starts again at lib_001.
    EXPECT_EQ(next_sucai_record_id(*db, "libraries", "lib", 3).error(), "读取素材编号失败：编号已用尽：lib_18446744073709551615");
}

TEST(SucaiDatabase, ALookupThatFindsARowKeepsItsId) {
    TempDataRoot root;
    auto db = open_sucai_db();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("INSERT INTO libraries VALUES ('lib_007', 'n', '/a', '', 1, 1)"));
    // Matches the library by its root path, so registering the same folder again keeps its id:
    // "/a" finds lib_007, while "/b" finds no row and gets the number after 7.
    constexpr std::string_view kLookup = "SELECT id FROM libraries WHERE root_path = ?1 LIMIT 1";
    EXPECT_EQ(existing_or_next_sucai_record_id(*db, "libraries", "lib", 3, kLookup, {"/a"}).value_or(""), "lib_007");
    EXPECT_EQ(existing_or_next_sucai_record_id(*db, "libraries", "lib", 3, kLookup, {"/b"}).value_or(""), "lib_008");
    // A lookup that fails must not be taken for one that finds nothing, or an existing record
    // would be given a second id.
    auto broken = existing_or_next_sucai_record_id(*db, "libraries", "lib", 3, "SELECT nope FROM libraries", {});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().rfind("读取已有素材编号失败：", 0), 0u);
}

TEST(SucaiDatabase, AFolderWhereTheSucaiFolderShouldBeIsReported) {
    TempDataRoot root;
    std::filesystem::create_directories(root.data_root());
    // With a plain file at this path the folder cannot be created, and the open stops there. The
    // prefix checked below names that step, so the user can tell it from a damaged or locked
    // database.
    testing::write_text_file(root.data_root() / "sucai", "a file, not a folder");
    auto db = open_sucai_db();
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().rfind("创建素材库目录失败：", 0), 0u) << db.error();
}

TEST(SucaiDatabase, ADamagedDatabaseIsSetAsideAndTheUserTold) {
    namespace fs = std::filesystem;
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> damage;
        std::string kept;  // what the set-aside file holds ("" for a folder)
        // A journal beside it that the open never read (SQLite itself
        // discards one it reads and finds to be no journal).
        bool journal;
    };
    // 4096 bytes without the header every SQLite database starts with, so the file is recognised
    // as no database as soon as it is read.
    const std::string garbage(4096, 'x');
    const std::vector<Case> cases{
        {"not a database", [&](const fs::path& db) { testing::write_text_file(db, garbage); }, garbage, false},
        {"a folder in its place",
         [](const fs::path& db) { testing::write_text_file(db / "inside.txt", "kept"); }, "", true},
    };
    for (const auto& c : cases) {
        TempDataRoot root;
        const fs::path db = sucai_db_file_path();
        fs::create_directories(db.parent_path());
        c.damage(db);
        if (c.journal) testing::write_text_file(sqlite::companion_path(db, "-journal"), "journal");
        // The open that finds the damage fails even though it has moved the file away, so that the
        // loss is reported; silently going on with an empty library would hide it.
        auto first = open_sucai_db();
        ASSERT_FALSE(first) << c.label;
        EXPECT_EQ(first.error().rfind("打开素材库数据库失败：数据库文件已损坏，已另存为 ", 0), 0u) << first.error();
        // Set aside under the store's broken name, with its journal; the
        // answer names where.
        std::vector<fs::path> aside;
        // The journal is moved under the same broken name with its suffix, so it is skipped here;
        // counting it would make two entries where one database was set aside.
        for (const auto& entry : list_dir_sorted(db.parent_path())) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("tarvo-sucai.db.broken-") && !name.ends_with("-journal")) aside.push_back(entry.path());
        }
        ASSERT_EQ(aside.size(), 1u) << c.label;
        EXPECT_NE(first.error().find(aside[0].string()), std::string::npos) << first.error();
        // An empty kept text marks the folder case, where the file inside shows that the folder
        // was moved whole and not emptied.
        if (c.kept.empty()) {
            EXPECT_EQ(testing::read_text_file(aside[0] / "inside.txt"), "kept");
        } else {
            EXPECT_EQ(testing::read_text_file(aside[0]), c.kept);
        }
        if (c.journal) EXPECT_EQ(testing::read_text_file(sqlite::companion_path(aside[0], "-journal")), "journal");
        // Checked because a journal left under the old name would lie beside the new database, and
        // SQLite may play such a journal back into the file it is named after.
        EXPECT_FALSE(fs::exists(sqlite::companion_path(db, "-journal")));
        // The next open starts an empty database that works.
        auto second = open_sucai_db();
        ASSERT_TRUE(second) << second.error();
        EXPECT_EQ(count_or_zero(*second, "SELECT COUNT(*) FROM libraries", {}), 0);
        EXPECT_TRUE(second->exec("INSERT INTO libraries VALUES ('lib_001','n','/r','',1,1)"));
    }
}

// Whoever meets the damage first (here the agent's vector list), the page's
// next status tells of it, and that the libraries' folders are still there;
// once shown it is not told again.
TEST(SucaiDatabase, TheDamageNoticeWaitsForThePage) {
    namespace fs = std::filesystem;
    TempDataRoot root;
    forget_sucai_db_notices(pending_sucai_db_notices());  // of the tests before
    const fs::path db = sucai_db_file_path();
    fs::create_directories(db.parent_path());
    testing::write_text_file(db, std::string(4096, 'x'));
    // Stands for the agent: the open inside this call meets the damage and fails, and no status
    // request of the page has been made yet.
    auto agent = list_sucai_embedding_items("", "", std::nullopt);
    ASSERT_FALSE(agent);
    auto harness = test::sucai_harness();
    auto status = harness.invoke("get_sucai_db_status");
    ASSERT_TRUE(status.ok) << status.text;
    // Held by value for as long as the reference below is used, since warnings points into it.
    const json::Value reply = status.value();
    const auto& warnings = reply.at("warnings").as_array();
    ASSERT_EQ(warnings.size(), 1u);
    const std::string notice(warnings[0].as_string());
    EXPECT_TRUE(notice.starts_with("素材库数据库文件已损坏，已另存为 " + db.string() + ".broken-")) << notice;
    EXPECT_NE(notice.find("各素材库的文件目录仍保留在磁盘上"), std::string::npos) << notice;
    auto again = harness.invoke("get_sucai_db_status");
    ASSERT_TRUE(again.ok) << again.text;
    EXPECT_TRUE(again.value().at("warnings").as_array().empty());

    // A damaged table page that only the import meets is told the same way.
    test::exec_sql("INSERT INTO libraries VALUES ('lib_001', 'a', '/x', '', 1, 1)");
    // The root page is where the table's tree starts. Damaging that one leaves the schema on page
    // 1 readable, so the database still opens and only an operation that reads source_materials
    // fails.
    const auto page = std::stoll(test::sqlite3_tool(db, "SELECT rootpage FROM sqlite_master WHERE name = 'source_materials';"));
    const auto page_size = std::stoll(test::sqlite3_tool(db, "PRAGMA page_size;"));
    {
        // Opening with in as well as out keeps the existing content; out alone would cut the file
        // to nothing. The block closes the stream, so the bytes are written before the import
        // reads the page.
        std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
        // SQLite numbers pages from 1, so page 5 with a page size of 4096 starts at byte 16384.
        // The 64 bytes of 0xff cover the page header, whose first byte then names no valid page
        // type.
        f.seekp((page - 1) * page_size);
        const std::string garbage(64, '\xff');
        f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    const fs::path media = testing::make_temp_dir("media") / "a.mp4";
    testing::write_text_file(media, "v");
    auto import = run_sucai_import("lib_001", {media.string()});
    ASSERT_FALSE(import);
    EXPECT_NE(import.error().find("database disk image is malformed"), std::string::npos) << import.error();
    // The status call itself succeeds; the notice it carries was kept by the failed import.
    // Exactly one is expected, as the notice about the first damage has already been shown and
    // forgotten.
    auto damaged = harness.invoke("get_sucai_db_status");
    ASSERT_TRUE(damaged.ok) << damaged.text;
    ASSERT_EQ(damaged.value().at("warnings").as_array().size(), 1u);
    EXPECT_TRUE(std::string(damaged.value().at("warnings").as_array()[0].as_string())
                    .starts_with("素材库数据库已损坏（database disk image is malformed）"));
}

// The status on a data root that cannot be written (read-only, or full)
// reads what is there and says the database could not be brought up to date.
TEST(SucaiDatabase, TheStatusOnADataRootThatCannotBeWrittenReadsWhatIsThere) {
    namespace fs = std::filesystem;
    TempDataRoot root;
    // The root is created before it is frozen, so the case is an existing folder that refuses
    // writes and not a missing one.
    fs::create_directories(root.data_root());
    auto harness = test::sucai_harness();
    const std::string not_updated = "素材库数据库未能更新，列表按磁盘上已有的内容显示：";
    // The tree is unwritable only while the guard lives, that is for one call, so the test can
    // change the database between two calls. Failures are added and answered with nullopt because
    // the fatal ASSERT macros work only in functions returning void.
    const auto status_while_unwritable = [&]() -> std::optional<json::Value> {
        testing::UnwritableTree frozen(root.data_root());
        if (!frozen.failure().empty()) {
            ADD_FAILURE() << "the data root cannot be made unwritable: " << frozen.failure();
            return std::nullopt;
        }
        auto status = harness.invoke("get_sucai_db_status");
        EXPECT_TRUE(status.ok) << status.text;
        if (!status.ok) return std::nullopt;
        return status.value();
    };

    // No database yet: an empty status, not a failure.
    const auto fresh = status_while_unwritable();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->at("libraries"), json::Value(json::Array{}));
    ASSERT_EQ(fresh->at("warnings").as_array().size(), 1u) << json::write_compact(*fresh);
    EXPECT_TRUE(std::string(fresh->at("warnings").as_array()[0].as_string()).starts_with(not_updated + "创建素材库目录失败："))
        << json::write_compact(*fresh);
    // Falling back to an empty status must not leave a half-made database behind.
    EXPECT_FALSE(fs::exists(sucai_db_file_path()));

    // A database written by another tool without one of the tables the
    // client makes: the open would create it, so it is read as it stands.
    test::exec_sql("INSERT INTO libraries VALUES ('lib_001', '甲', '/x', '', 1, 1)");
    // Dropped as the last step before the frozen status, since any open that can write would put
    // the table back.
    test::exec_sql("DROP TABLE material_usage_events");
    const auto older = status_while_unwritable();
    ASSERT_TRUE(older);
    ASSERT_EQ(older->at("libraries").as_array().size(), 1u) << json::write_compact(*older);
    EXPECT_EQ(older->at("libraries").as_array()[0].at("name"), "甲");
    ASSERT_EQ(older->at("warnings").as_array().size(), 1u) << json::write_compact(*older);
    EXPECT_TRUE(std::string(older->at("warnings").as_array()[0].as_string()).starts_with(not_updated))
        << json::write_compact(*older);
    // Still missing afterwards, which shows that the listing came from the file as it stood and
    // that nothing was migrated on the way.
    EXPECT_EQ(test::sqlite3_tool(sucai_db_file_path(), "SELECT count(*) FROM sqlite_master WHERE name = 'material_usage_events';"),
              "0\n");

    // Writable again: brought up to date, without a warning.
    auto status = harness.invoke("get_sucai_db_status");
    ASSERT_TRUE(status.ok) << status.text;
    // The normal open succeeds again and nothing about the earlier failures is carried over: the
    // not-updated warning belongs to the reply it was made for, unlike the kept damage notices.
    EXPECT_EQ(status.value().at("warnings"), json::Value(json::Array{}));
}

// The database and its journals are known by any spelling of their path;
// another file beside them is not one of them.
TEST(SucaiDatabase, TheDatabaseFileIsKnownByAnySpelling) {
    namespace fs = std::filesystem;
    TempDataRoot root;
    ASSERT_TRUE(open_sucai_db());
    const fs::path db = sucai_db_file_path();
    // The journal and the neighbour are really created, because paths are matched by the file they
    // lead to on disk. The journal case below reaches it through the linked folder.
    testing::write_text_file(sqlite::companion_path(db, "-journal"), "j");
    testing::write_text_file(db.parent_path() / "other.db", "o");
    const fs::path link = testing::make_temp_dir("links") / "to-sucai";
    fs::create_directory_symlink(db.parent_path(), link);
    // Covers a redundant "." and a route through a linked folder, for the database and its
    // journal. The last case does not exist on disk and has to answer false, not fail.
    const std::vector<std::pair<fs::path, bool>> cases{
        {db, true},
        {db.parent_path() / "." / db.filename(), true},
        {link / db.filename(), true},
        {link / "tarvo-sucai.db-journal", true},
        {db.parent_path() / "other.db", false},
        {db.parent_path() / "missing.db", false},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(is_sucai_db_file(path), expected) << path;
}

TEST(SucaiDatabase, ALinkInPlaceOfTheDatabaseOrItsFolderIsRefused) {
    namespace fs = std::filesystem;
    {
        TempDataRoot root;
        const fs::path outside = testing::make_temp_dir("sucai-outside");
        fs::create_directories(sucai_root_dir());
        // The link's target does not exist. An open that followed the link would create
        // elsewhere.db in the outside folder, which is what the emptiness check below looks for.
        fs::create_symlink(outside / "elsewhere.db", sucai_db_file_path());
        auto db = open_sucai_db();
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error().rfind("打开素材库数据库失败：", 0), 0u) << db.error();
        EXPECT_NE(db.error().find("符号链接"), std::string::npos) << db.error();
        EXPECT_TRUE(fs::is_empty(outside));
        EXPECT_TRUE(fs::is_symlink(sucai_db_file_path()));  // the user's link is left as it was
    }
    {
        TempDataRoot root;
        const fs::path outside = testing::make_temp_dir("sucai-outside");
        fs::create_directories(root.data_root());
        // Here the folder itself is the link, so the refusal has to come from the folder step,
        // before any database file is made; hence the other message prefix.
        fs::create_directory_symlink(outside, sucai_root_dir());
        auto db = open_sucai_db();
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error().rfind("创建素材库目录失败：", 0), 0u) << db.error();
        EXPECT_TRUE(fs::is_empty(outside));
    }
}

}  // namespace
}  // namespace tarvo::sucai
