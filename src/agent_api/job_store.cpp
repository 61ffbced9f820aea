#include "agent_api/job_store.h"

namespace tarvo::agent_api {

Result<sqlite::Database> open_ai_editing_jobs_db(const std::filesystem::path& path) {
    // Job requests carry the user's material paths and texts: private, like
    // every store in the data root, and never opened through a link.
    auto db = sqlite::Database::open_private(path, 0600);
    if (!db) return fail("打开 AI 剪辑任务库失败：" + db.error());
    if (auto r = db->busy_timeout(5000); !r) return fail("设置 AI 剪辑任务库等待失败：" + r.error());
    if (auto r = db->exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;"); !r) {
        return fail("初始化 AI 剪辑任务库失败：" + r.error());
    }
    return std::move(*db);
}

Status create_ai_editing_jobs_schema(sqlite::Database& db) {
    auto r = db.exec(
        "CREATE TABLE IF NOT EXISTS ai_editing_jobs ("
        " id TEXT PRIMARY KEY,"
        " project_key TEXT NOT NULL,"
        " request_json TEXT NOT NULL,"
        " status TEXT NOT NULL,"
        " result_json TEXT,"
        " error_message TEXT,"
        " created_at INTEGER NOT NULL,"
        " started_at INTEGER,"
        " finished_at INTEGER"
        ");"
        "CREATE INDEX IF NOT EXISTS idx_ai_editing_jobs_queue ON ai_editing_jobs(status, created_at);");
    if (!r) return fail("创建 AI 剪辑任务表失败：" + r.error());
    return {};
}

Status interrupt_running_jobs(sqlite::Database& db, std::int64_t now_micros) {
    auto run = [&]() -> Status {
        auto stmt = TRY(db.prepare(
            "UPDATE ai_editing_jobs SET status = 'interrupted', finished_at = ?1,"
            " error_message = COALESCE(error_message, '客户端重启，任务未完成。') WHERE status = 'running'"));
        TRY(stmt.bind(1, now_micros));
        return stmt.run();
    };
    if (auto r = run(); !r) return fail("恢复 AI 剪辑任务状态失败：" + r.error());
    return {};
}

}  // namespace tarvo::agent_api
