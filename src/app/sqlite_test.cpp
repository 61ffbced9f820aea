/*
 * Checks the Chinese error texts at two levels: the mapping called directly with literal codes,
 * and the same text reaching a caller through Database::exec on a real file that is not a
 * database.
 */
#include "app/sqlite.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_data_root.h"

namespace tarvo::sqlite {
namespace {

// What the machine's state is, in words the user can act on, SQLite's own
// text in brackets; a statement's own fault keeps SQLite's text alone.
TEST(SqliteErrorText, NamesWhatTheUserCanDoAndKeepsTheEngineText) {
    // Extended codes stand beside plain ones: SQLITE_LOCKED_SHAREDCACHE is 262, SQLITE_LOCKED (6)
    // plus 1 << 8, so a mapping that matched only the plain values would miss it.
    const struct {
        int code;
        const char* english;
        std::string expected;
    } cases[] = {
        {SQLITE_BUSY, "database is locked", "数据库正被其他程序占用，请稍后重试（database is locked）"},
        {SQLITE_LOCKED_SHAREDCACHE, "database table is locked", "数据库正被其他程序占用，请稍后重试（database table is locked）"},
        {SQLITE_FULL, "database or disk is full", "磁盘空间不足，请清理磁盘后重试（database or disk is full）"},
        {SQLITE_NOTADB, "file is not a database", "文件不是有效的数据库（file is not a database）"},
        {SQLITE_CORRUPT, "database disk image is malformed", "数据库文件已损坏（database disk image is malformed）"},
        {SQLITE_READONLY, "attempt to write a readonly database", "数据库文件只读，无法写入（attempt to write a readonly database）"},
        {SQLITE_IOERR_WRITE, "disk I/O error", "读写数据库文件失败（disk I/O error）"},
        {SQLITE_ERROR, "no such table: jobs", "no such table: jobs"},
        {SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: t.id", "UNIQUE constraint failed: t.id"},
    };
    for (const auto& c : cases) EXPECT_EQ(sqlite_error_text(c.code, c.english), c.expected) << c.code;
}

TEST(SqliteErrorText, ReachesTheCallerFromARealDamagedFile) {
    const auto dir = testing::make_temp_dir("sqlite-text");
    const auto path = dir / "not-a-db.sqlite3";
    // Not left empty, since SQLite takes an empty file for a new database; the temporary stream
    // closes, and so flushes, within this statement.
    std::ofstream(path) << std::string(4096, 'x');
    auto db = Database::open(path);
    // Opening succeeds because SQLite reads the header only when a statement first needs it.
    ASSERT_TRUE(db) << db.error();
    const auto done = db->exec("SELECT count(*) FROM sqlite_master");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "文件不是有效的数据库（file is not a database）");
}

}  // namespace
}  // namespace tarvo::sqlite
