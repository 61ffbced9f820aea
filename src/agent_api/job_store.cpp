/*
 * Keeps AI editing jobs in an SQLite table and moves them through their states. A request is
 * serialized, given an id and a project key, and inserted as 'queued'; a claim makes it 'running',
 * and an end record or a cancel gives it its final status. The state changes are single UPDATE
 * statements, and those that depend on the current status name it in their WHERE clause, so the
 * row itself settles races. Readers turn rows into JSON, falling back to a read-only snapshot when
 * the usual open or read fails. SharedJobsDb lends one open connection to one user at a time,
 * counts the pins on it and closes it when the last pin goes.
 */
#include "agent_api/job_store.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>

#include "app/digest.h"
#include "app/json_members.h"
#include "app/text.h"

namespace tarvo::agent_api {

namespace {
// Atomic because it may be flipped while other threads open connections. A connection takes the
// value on when it opens; a later flip does not alter it.
std::atomic<bool> g_read_only_fault{false};
}  // namespace

namespace detail {
void set_jobs_db_read_only_fault(bool on) { g_read_only_fault = on; }
}  // namespace detail

Result<sqlite::Database> open_ai_editing_jobs_db(const std::filesystem::path& path) {
    // Job requests carry the user's material paths and texts: private, like
    // every store in the data root, and never opened through a link.
    auto db = sqlite::Database::open_private(path, 0600);
    if (!db) return fail("打开 AI 剪辑任务库失败：" + db.error());
    if (auto r = db->busy_timeout(5000); !r) return fail("设置 AI 剪辑任务库等待失败：" + r.error());
    // WAL mode is stored in the database file, but foreign_keys belongs to the connection and is
    // off by default in SQLite, so it has to be set again at each open.
    if (auto r = db->exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;"); !r) {
        return fail("初始化 AI 剪辑任务库失败：" + r.error());
    }
    // query_only refuses writes on this connection while reads go on working. It comes last so
    // that the journal mode is settled first.
    if (g_read_only_fault) (void)db->exec("PRAGMA query_only=1;");
    return std::move(*db);
}

namespace {

// A file: URI of the path; every byte outside the unreserved set and '/' is
// escaped, so '?', '#' and '%' in a folder name stay part of the path.
std::string file_uri(const std::filesystem::path& path) {
    std::string uri = "file:";
    // The bytes are taken as unsigned: a signed char above 0x7F would reach %02X as a negative int
    // and print too many digits. A space becomes "%20", '?' becomes "%3F", and an é in UTF-8
    // becomes "%C3%A9".
    for (const unsigned char c : path.native()) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || c == '/') {
            uri += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            uri += escaped;
        }
    }
    return uri;
}

}  // namespace

// immutable=1 makes SQLite take the file as unchanging: it uses no locks and needs no companion
// files, which is what lets it read where nothing can be written. The result is only sound while
// nobody writes to the database, so use it for a short read and drop it.
Result<sqlite::Database> open_ai_editing_jobs_snapshot(const std::filesystem::path& path) {
    // Without the index SQLite would not see commits that live only in the
    // log; it is empty or gone whenever no connection is open.
    struct stat st{};
    // A log that cannot be examined counts as absent, and one of zero length passes; only a log
    // with content stops the open.
    if (::stat(sqlite::companion_path(path, "-wal").c_str(), &st) == 0 && st.st_size > 0) {
        return fail(std::string("打开 AI 剪辑任务库失败：预写日志中有未写回的记录"));
    }
    if (auto refused = sqlite::refuse_linked_files(path); !refused) return fail("打开 AI 剪辑任务库失败：" + refused.error());
    auto db = sqlite::Database::open_read_only(file_uri(path) + "?mode=ro&immutable=1");
    if (!db) return fail("打开 AI 剪辑任务库失败：" + db.error());
    return db;
}

// Can be called on each open, since existing objects are left alone; for the same reason a column
// added here does not reach a table that already exists. The index serves the queue scan: equality
// on status, then rows already in created_at order.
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

// Takes over every 'running' row without asking who runs it, so it belongs before the first claim
// of a new start; later it would also end live jobs. COALESCE keeps a message the row already has.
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

namespace tarvo::agent_api {

namespace {

// Reads the first present of `keys`: a present key ends the search even when
// its value is unusable.
std::optional<std::string> first_present_key(const json::Object& object, std::initializer_list<std::string_view> keys) {
    for (const auto key : keys) {
        const auto* value = object.if_contains(key);
        if (value == nullptr) continue;
        if (!value->is_string()) return std::nullopt;
        // Text that is blank after trimming counts as unusable, so it too ends the search instead
        // of passing on to the next key.
        std::string text = trim_unicode_copy(std::string_view(value->as_string()));
        if (text.empty()) return std::nullopt;
        return text;
    }
    return std::nullopt;
}

std::optional<std::string> key_of_plan(const json::Value& plan) {
    if (!plan.is_object()) return std::nullopt;
    return first_present_key(plan.as_object(), {"task_dir", "draft_output_dir"});
}

}  // namespace

Result<std::string> serialize_json(const json::Value& value) {
    std::string text = json::write_compact(value);
    // Checked here so that callers get an error instead of storing a TEXT value that is not valid
    // UTF-8.
    if (!is_valid_utf8(text)) return fail("JSON 文本含有无效的 UTF-8 字符串");
    return text;
}

// Goes from the most specific source to the weakest: the request's own task keys, the plan object,
// the plan as text, then the file, request and draft names. An unusable value ends only its own
// group: with a blank "task_id" and a "task_dir" of "/a", "task_dir" is not read, and the search
// moves on to the plan.
std::string ai_editing_job_project_key(const json::Object& request) {
    if (auto key = first_present_key(request, {"task_id", "task_dir", "draft_output_dir"})) return *key;
    if (const auto* plan = request.if_contains("generation_plan")) {
        if (auto key = key_of_plan(*plan)) return *key;
    }
    // Also reached when "generation_plan" is present but gives no key. Text that does not parse is
    // passed over, so a broken plan does not stop the job from getting a key.
    if (const auto* plan_text = request.if_contains("generation_plan_json"); plan_text && plan_text->is_string()) {
        if (auto plan = json::parse(std::string_view(plan_text->as_string()))) {
            if (auto key = key_of_plan(*plan)) return *key;
        }
    }
    if (auto key = first_present_key(request, {"analysis_file", "request_id", "draft_name"})) return *key;
    return "unscoped";
}

Result<std::string> ai_editing_request_json(const json::Object& request) {
    auto text = serialize_json(json::Value(request));
    if (!text) return fail("保存 AI 剪辑任务失败：" + text.error());
    return text;
}

// The time comes first and 12 hex digits of the request's hash follow, so different requests in
// the same microsecond still get different ids in practice. The same text at the same microsecond
// gives the same id, and the table's primary key then refuses the second insert.
std::string make_ai_editing_job_id(std::string_view request_json, std::int64_t now_micros) {
    return "job-" + std::to_string(now_micros) + "-" + sha256_hex(request_json).substr(0, 12);
}

// The columns not named here stay NULL until a claim or an end fills them. An id already in the
// table fails the insert and leaves the old row as it was.
Status insert_ai_editing_job(sqlite::Database& db, const std::string& id, const std::string& project_key,
                             const std::string& request_json, std::int64_t now_micros) {
    auto stmt = TRY(db.prepare("INSERT INTO ai_editing_jobs (id, project_key, request_json, status, created_at)"
                               " VALUES (?1, ?2, ?3, 'queued', ?4)"));
    TRY(stmt.bind(1, id));
    TRY(stmt.bind(2, project_key));
    TRY(stmt.bind(3, request_json));
    TRY(stmt.bind(4, now_micros));
    return stmt.run();
}

// Oldest first, and nothing is reserved: a listed job may be claimed or cancelled before the
// caller gets to it, so claim_ai_editing_job must still confirm it.
Result<std::vector<QueuedJob>> scan_queued_ai_editing_jobs(sqlite::Database& db) {
    auto stmt = TRY(db.prepare("SELECT id, project_key, request_json, created_at FROM ai_editing_jobs"
                               " WHERE status = 'queued' ORDER BY created_at ASC"));
    std::vector<QueuedJob> jobs;
    while (true) {
        auto step = stmt.step();
        // A failing step ends the scan like the last row does, and the jobs read so far are
        // returned.
        if (!step || *step == sqlite::Step::done) break;
        // A value of the wrong type makes the row unreadable, not the scan.
        if (stmt.is_null(0) || stmt.is_null(1) || stmt.is_null(2)) continue;
        jobs.push_back({stmt.column_text(0), stmt.column_text(1), stmt.column_text(2), stmt.column_int64(3)});
    }
    return jobs;
}

Result<std::vector<RunningJob>> running_ai_editing_jobs(sqlite::Database& db) {
    auto stmt = TRY(db.prepare("SELECT id, project_key FROM ai_editing_jobs WHERE status = 'running'"));
    std::vector<RunningJob> jobs;
    while (true) {
        // Unlike the scan, a failing step fails the count: a short count
        // would let a third job start.
        const auto step = TRY(stmt.step());
        if (step == sqlite::Step::done) break;
        jobs.push_back({stmt.column_text(0), stmt.column_text(1)});
    }
    return jobs;
}

namespace {

// SQLite's change count is that of the connection's latest write, so it is read straight after the
// run with nothing in between. The callers match on the primary key, so they get 1 or 0.
Result<std::int64_t> run_counted(sqlite::Database& db, sqlite::Statement& stmt) {
    TRY(stmt.run());
    return db.changes();
}

}  // namespace

// The status test and the change are one statement, so of two claimers only one gets 1 and may
// start the job. A 0 is no error: the job is unknown or no longer queued.
Result<std::int64_t> claim_ai_editing_job(sqlite::Database& db, const std::string& id, std::int64_t now_micros) {
    auto stmt = TRY(db.prepare("UPDATE ai_editing_jobs SET status = 'running', started_at = ?2"
                               " WHERE id = ?1 AND status = 'queued'"));
    TRY(stmt.bind(1, id));
    TRY(stmt.bind(2, now_micros));
    return run_counted(db, stmt);
}

// created_at is left alone, so the job returns to its old place in the queue rather than to the
// end. The old started_at stays until the next claim overwrites it.
Result<std::int64_t> requeue_running_ai_editing_job(sqlite::Database& db, const std::string& id) {
    auto run = [&]() -> Result<std::int64_t> {
        auto stmt = TRY(db.prepare("UPDATE ai_editing_jobs SET status = 'queued' WHERE id = ?1 AND status = 'running'"));
        TRY(stmt.bind(1, id));
        return run_counted(db, stmt);
    };
    auto changed = run();
    if (!changed) return fail("恢复 AI 剪辑任务状态失败：" + changed.error());
    return changed;
}

// Competes with the claim for the same 'queued' row: whichever runs first wins and the other gets
// 0. A 0 here therefore means that a job already running must be stopped by other means.
Result<std::int64_t> cancel_queued_ai_editing_job(sqlite::Database& db, const std::string& id,
                                                  std::int64_t now_micros) {
    auto stmt = TRY(db.prepare("UPDATE ai_editing_jobs SET status = 'cancelled', finished_at = ?2,"
                               " error_message = '任务在开始前已取消。' WHERE id = ?1 AND status = 'queued'"));
    TRY(stmt.bind(1, id));
    TRY(stmt.bind(2, now_micros));
    return run_counted(db, stmt);
}

// Matches on the id alone, so it applies whatever status the row has, and an unknown id changes
// nothing yet still counts as success.
Status record_ai_editing_job_success(sqlite::Database& db, const std::string& id, const std::string& result_json,
                                     std::int64_t now_micros) {
    auto stmt = TRY(db.prepare("UPDATE ai_editing_jobs SET status = 'succeeded', result_json = ?2, finished_at = ?3"
                               " WHERE id = ?1"));
    TRY(stmt.bind(1, id));
    TRY(stmt.bind(2, result_json));
    TRY(stmt.bind(3, now_micros));
    return stmt.run();
}

Status record_ai_editing_job_failure(sqlite::Database& db, const std::string& id, const std::string& error,
                                     std::int64_t now_micros) {
    auto stmt = TRY(db.prepare("UPDATE ai_editing_jobs SET status = 'failed', error_message = ?2, finished_at = ?3"
                               " WHERE id = ?1"));
    TRY(stmt.bind(1, id));
    TRY(stmt.bind(2, error));
    TRY(stmt.bind(3, now_micros));
    return stmt.run();
}

// Success and failure fill different columns, so each has its own statement; any other status is
// written exactly as given, along with the error text.
Status store_ai_editing_job_end(sqlite::Database& db, const AiEditingJobRecord& end) {
    const std::int64_t finished_at = end.finished_at.value_or(0);
    if (end.status == "succeeded") {
        auto text = serialize_json(end.result);
        // A result that cannot be serialized is stored as an empty object, so the job still leaves
        // 'running' instead of holding its place there.
        return record_ai_editing_job_success(db, end.id, text ? *text : std::string("{}"), finished_at);
    }
    if (end.status == "failed") {
        return record_ai_editing_job_failure(db, end.id, end.error.value_or(std::string()), finished_at);
    }
    // A running job ended from outside: cancelled by the agent, or killed at
    // the client's stop (interrupted, as the next start would call it).
    auto stmt = TRY(db.prepare("UPDATE ai_editing_jobs SET status = ?4, error_message = ?2, finished_at = ?3"
                               " WHERE id = ?1"));
    TRY(stmt.bind(1, end.id));
    TRY(stmt.bind(2, end.error.value_or(std::string())));
    TRY(stmt.bind(3, finished_at));
    TRY(stmt.bind(4, end.status));
    return stmt.run();
}

json::Value ai_editing_job_json(const AiEditingJobRecord& record) {
    auto optional_int = [](const std::optional<std::int64_t>& value) -> json::Value {
        // Absent values become JSON null instead of being left out, so readers find the same keys
        // for a job in any state.
        if (!value) return nullptr;
        return *value;
    };
    json::Object job;
    job["created_at"] = record.created_at;
    job["error"] = record.error ? json::Value(*record.error) : json::Value(nullptr);
    job["finished_at"] = optional_int(record.finished_at);
    job["job_id"] = record.id;
    // Tells that the job was found and read, not that it went well: a failed job also has true
    // here, with its outcome in "status" and "error".
    job["ok"] = true;
    job["project_key"] = record.project_key;
    job["result"] = record.result;
    job["started_at"] = optional_int(record.started_at);
    job["status"] = record.status;
    return job;
}

namespace {

std::optional<std::int64_t> optional_int(const sqlite::Statement& stmt, int column) {
    // SQLite reads a NULL integer column as 0, so without this test a job not yet started would
    // seem to have started at time 0.
    if (stmt.is_null(column)) return std::nullopt;
    return stmt.column_int64(column);
}

// Reads by position: both SELECTs that feed it must keep these eight columns first and in this
// order. Further columns go after them, as request_json does at index 8.
AiEditingJobRecord record_of_row(const sqlite::Statement& row) {
    AiEditingJobRecord record;
    record.id = row.column_text(0);
    record.project_key = row.column_text(1);
    record.status = row.column_text(2);
    if (!row.is_null(3)) {
        // Stored text that does not parse leaves the result at its default, so one damaged value
        // does not hide the rest of the job.
        if (auto parsed = json::parse(row.column_text(3))) record.result = std::move(*parsed);
    }
    if (!row.is_null(4)) record.error = row.column_text(4);
    record.created_at = row.column_int64(5);
    record.started_at = optional_int(row, 6);
    record.finished_at = optional_int(row, 7);
    return record;
}

}  // namespace

// Has three outcomes to tell apart: an error when the read fails, an empty optional when no row
// has this id, and otherwise the job as JSON.
Result<std::optional<json::Value>> read_ai_editing_job_row(sqlite::Database& db, const std::string& id) {
    auto read = [&]() -> Result<std::optional<json::Value>> {
        auto stmt = TRY(db.prepare("SELECT id, project_key, status, result_json, error_message, created_at,"
                                   " started_at, finished_at FROM ai_editing_jobs WHERE id = ?1"));
        TRY(stmt.bind(1, id));
        const auto step = TRY(stmt.step());
        if (step == sqlite::Step::done) return std::optional<json::Value>();
        return std::optional<json::Value>(ai_editing_job_json(record_of_row(stmt)));
    };
    auto job = read();
    if (!job) return fail("读取 AI 剪辑任务失败：" + job.error());
    return job;
}

namespace {

// Walks down one key at a time; a missing key or a final value that is not a string gives empty
// text, which job_draft takes as the sign to try its next source.
std::string text_at(const json::Value& value, std::initializer_list<std::string_view> path) {
    const json::Value* at = &value;
    for (const auto key : path) {
        at = json::member(*at, key);
        if (at == nullptr) return {};
    }
    return at->is_string() ? std::string(at->get_string()) : std::string();
}

// The draft a job wrote (its result), else the one it was asked for (its request).
std::pair<std::string, std::string> job_draft(const json::Value& result, const json::Value& request) {
    std::string name = text_at(result, {"draft", "actual_draft_name"});
    if (name.empty()) name = text_at(result, {"draft", "draft_name"});
    if (name.empty()) name = text_at(request, {"draft_name"});
    if (name.empty()) name = text_at(request, {"generation_plan", "draft_name"});
    // Unlike the name, the folder has no fallback in the request, so it stays empty until a result
    // names one.
    std::string dir = text_at(result, {"draft", "actual_draft_dir"});
    if (dir.empty()) dir = text_at(result, {"draft", "draft_dir"});
    return {name, dir};
}

}  // namespace

Result<json::Array> list_recent_ai_editing_jobs(const std::filesystem::path& db_path, std::size_t limit) {
    std::error_code ec;
    // Opening could create the file, so a mere listing stops here when there is none. With the
    // error code form, a path that cannot be examined also gives an empty list instead of
    // throwing.
    if (!std::filesystem::exists(db_path, ec)) return json::Array();
    auto read = [&]() -> Result<json::Array> {
        auto db = TRY(open_ai_editing_jobs_db(db_path));
        // A database file without the table then lists as empty instead of failing in prepare.
        TRY(create_ai_editing_jobs_schema(db));
        auto stmt = TRY(db.prepare("SELECT id, project_key, status, result_json, error_message, created_at,"
                                   " started_at, finished_at, request_json FROM ai_editing_jobs"
                                   " ORDER BY created_at DESC, id LIMIT ?1"));
        // The id in the ordering settles ties between jobs created in the same microsecond, so the
        // cut at the limit falls in the same place on repeated calls.
        TRY(stmt.bind(1, static_cast<std::int64_t>(limit)));
        json::Array jobs;
        while (TRY(stmt.step()) == sqlite::Step::row) {
            const AiEditingJobRecord record = record_of_row(stmt);
            // An unreadable request becomes null and only costs the job its fallback name; the row
            // is still listed.
            const json::Value request = json::parse(stmt.column_text(8)).value_or(json::Value(nullptr));
            const auto [name, dir] = job_draft(record.result, request);
            json::Object job;
            job["created_at"] = record.created_at;
            job["draft_dir"] = dir;
            job["draft_name"] = name;
            job["error"] = record.error ? json::Value(*record.error) : json::Value(nullptr);
            job["finished_at"] = record.finished_at ? json::Value(*record.finished_at) : json::Value(nullptr);
            job["job_id"] = record.id;
            job["status"] = record.status;
            jobs.push_back(std::move(job));
        }
        return jobs;
    };
    auto jobs = read();
    if (!jobs) return fail("读取 AI 剪辑任务失败：" + jobs.error());
    return jobs;
}

Result<std::optional<json::Value>> get_ai_editing_job(const std::filesystem::path& db_path, const std::string& id) {
    // Runs at once, and its connection is local to the lambda, so it is gone before the snapshot
    // below is tried.
    auto usual = [&]() -> Result<std::optional<json::Value>> {
        auto db = TRY(open_ai_editing_jobs_db(db_path));
        return read_ai_editing_job_row(db, id);
    }();
    // An id that is not in the table is a successful read too, so it is returned without trying
    // the snapshot.
    if (usual) return usual;
    // A full or read-only data root still holds every stored job: the agent
    // keeps reading them while the disk refuses writes.
    if (auto snapshot = open_ai_editing_jobs_snapshot(db_path)) {
        if (auto job = read_ai_editing_job_row(*snapshot, id)) return job;
    }
    // When the snapshot fails as well, the caller gets the first error, which tells why the normal
    // way did not work.
    return usual;
}

SharedJobsDb::Pin::~Pin() {
    // An owner of null means the pin was already given up, as release_lingering does by hand, and
    // must not be counted down twice.
    if (owner_ != nullptr) owner_->unpin();
}

SharedJobsDb::Use::~Use() {
    // Drops a connection whose use was marked as failed, so the next use opens a fresh one. This
    // body runs before the members are destroyed, so the lock that came with the use still guards
    // the reset.
    if (owner_ != nullptr && failed_) owner_->db_.reset();
}

// pins_ goes up and down, while arrivals_ only grows, so a lingering thread can notice a pin that
// came and went between two of its checks.
SharedJobsDb::Pin SharedJobsDb::pin() {
    std::lock_guard lock(pins_mutex_);
    ++pins_;
    ++arrivals_;
    if (lingering_) pinned_.notify_all();
    return Pin(this);
}

void SharedJobsDb::unpin() {
    // The lock order is pins_mutex_, then use_mutex_. A thread must therefore let go of use_mutex_
    // before dropping its pin: if that pin were the last, it would wait here for a lock it holds
    // itself.
    std::lock_guard lock(pins_mutex_);
    if (--pins_ > 0) return;
    // Every use holds a pin: none is under way, none can start meanwhile.
    std::lock_guard use(use_mutex_);
    db_.reset();
}

// Gives up a pin but keeps the connection open until no new pin has arrived for the linger time,
// sparing closely spaced uses a reopen. It blocks the calling thread for that long, unless another
// thread is already lingering; then it just drops its count.
void SharedJobsDb::release_lingering(Pin pin, std::chrono::milliseconds linger) {
    if (pin.owner_ != this) return;
    std::unique_lock lock(pins_mutex_);
    pin.owner_ = nullptr;  // let go of below, under this lock
    if (!lingering_) {
        // The pin stays taken while this thread waits: a use that comes and
        // goes meanwhile is never the last and leaves the connection open.
        lingering_ = true;
        while (true) {
            const auto seen = arrivals_;
            // Waiting releases pins_mutex_, so others can pin meanwhile, and each arrival starts
            // the full wait again. With a linger of 2000 ms and one arrival at 1500 ms, the wait
            // ends at about 3500 ms.
            if (!pinned_.wait_for(lock, linger, [&] { return arrivals_ != seen; })) break;
        }
        lingering_ = false;
    }
    // If others still hold pins, the last of them closes the connection through unpin.
    if (--pins_ > 0) return;
    std::lock_guard use(use_mutex_);
    db_.reset();
}

// Expects the caller to hold use_mutex_ through the lock and to have a counted pin; db_, path_ and
// opened_under_fault_ are touched under that mutex. On success both pass into the Use, so the next
// user waits until it is destroyed.
Result<SharedJobsDb::Use> SharedJobsDb::opened(Pin pin, std::unique_lock<std::mutex> lock,
                                               const std::filesystem::path& path) {
    // The test seam acts when a connection opens: one opened on the other
    // side of it is opened again.
    const bool fault = g_read_only_fault;
    // Only one connection is kept, so asking for another path closes the current one, even while
    // others hold pins; they hold no reference to it outside a Use.
    if (db_ && (path_ != path || opened_under_fault_ != fault)) db_.reset();
    if (!db_) {
        auto db = open_ai_editing_jobs_db(path);
        if (!db) {
            // The lock goes before the pin: the last pin closes under it.
            lock.unlock();
            return fail(db.error());
        }
        db_.emplace(std::move(*db));
        path_ = path;
        opened_under_fault_ = fault;
    }
    return Use(std::move(pin), std::move(lock), this);
}

Result<SharedJobsDb::Use> SharedJobsDb::use(const std::filesystem::path& path) {
    // Pinned before waiting for the lock, so the connection stays open when the current user
    // finishes, and pins_mutex_ is never requested while holding use_mutex_.
    Pin held = pin();
    std::unique_lock lock(use_mutex_);
    return opened(std::move(held), std::move(lock), path);
}

// An empty optional means that someone else has the connection right now, which is not an error; a
// failed open is. Only the wait for use_mutex_ is avoided: opening a connection can still wait on
// SQLite's own locks.
Result<std::optional<SharedJobsDb::Use>> SharedJobsDb::try_use(const std::filesystem::path& path) {
    Pin held = pin();
    std::unique_lock lock(use_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::optional<Use>();
    return std::optional<Use>(TRY(opened(std::move(held), std::move(lock), path)));
}

}  // namespace tarvo::agent_api
