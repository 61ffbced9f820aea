#pragma once
// The durable AI editing job store: ai-editing-jobs.sqlite3 in the data root,
// one table, one connection per operation.

#include <filesystem>

#include "app/result.h"
#include "app/sqlite.h"

namespace tarvo::agent_api {

inline constexpr const char* kJobsDbFileName = "ai-editing-jobs.sqlite3";
inline constexpr const char* kInterruptedMessage = "客户端重启，任务未完成。";

// Opens (creating it 0600 when missing; a link in its place is refused) with a
// 5 s busy timeout, WAL and foreign keys.
// It never creates or checks the table.
Result<sqlite::Database> open_ai_editing_jobs_db(const std::filesystem::path& path);

// Creates the table and its queue index when missing.
Status create_ai_editing_jobs_schema(sqlite::Database& db);

// Jobs a previous run left running become interrupted at `now_micros`,
// keeping an error message they already hold.
Status interrupt_running_jobs(sqlite::Database& db, std::int64_t now_micros);

}  // namespace tarvo::agent_api
