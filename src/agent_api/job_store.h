#pragma once
// The durable AI editing job store: ai-editing-jobs.sqlite3 in the data root,
// one table. The queue's operations share one connection while they overlap
// (SharedJobsDb); every other reader opens its own.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/json.h"
#include "app/result.h"
#include "app/sqlite.h"

namespace tarvo::agent_api {

inline constexpr const char* kJobsDbFileName = "ai-editing-jobs.sqlite3";
inline constexpr const char* kInterruptedMessage = "客户端重启，任务未完成。";
inline constexpr const char* kCancelledMessage = "任务在开始前已取消。";

// Opens (creating it 0600 when missing; a link in its place is refused) with a
// 5 s busy timeout, WAL and foreign keys.
// It never creates or checks the table.
Result<sqlite::Database> open_ai_editing_jobs_db(const std::filesystem::path& path);

// The file as it stands, read-only and without the shared-memory index, for
// reads when the data root can no longer be written (full or read-only): a
// WAL database cannot be opened there the usual way. Refused while the
// write-ahead log holds commits the file itself lacks.
Result<sqlite::Database> open_ai_editing_jobs_snapshot(const std::filesystem::path& path);

// Creates the table and its queue index when missing.
Status create_ai_editing_jobs_schema(sqlite::Database& db);

// Jobs a previous run left running become interrupted at `now_micros`,
// keeping an error message they already hold.
Status interrupt_running_jobs(sqlite::Database& db, std::int64_t now_micros);

// A job a previous run left running whose draft was already made goes back
// to the queue instead (before interrupt_running_jobs): its next run answers
// from what that draft's engine left and records the success as any run
// does, rather than leaving the job interrupted beside its draft. How many
// rows changed (0 or 1); "恢复 AI 剪辑任务状态失败：…" on failure.
Result<std::int64_t> requeue_running_ai_editing_job(sqlite::Database& db, const std::string& id);

// Compact JSON, object keys in ascending byte order. Fails when a string is
// not valid UTF-8: the text would not be JSON.
Result<std::string> serialize_json(const json::Value& value);

// The project a request writes to: two jobs of one key never run at once.
std::string ai_editing_job_project_key(const json::Object& request);

// The request as stored and hashed; "保存 AI 剪辑任务失败：…" when it
// cannot be serialised.
Result<std::string> ai_editing_request_json(const json::Object& request);

// "job-<micros>-<first 12 hex digits of the request's SHA-256>".
std::string make_ai_editing_job_id(std::string_view request_json, std::int64_t now_micros);

// The statements of a job's life. Errors are SQLite's own texts; the queue
// puts its message in front.
Status insert_ai_editing_job(sqlite::Database& db, const std::string& id, const std::string& project_key,
                             const std::string& request_json, std::int64_t now_micros);

struct QueuedJob {
    std::string id;
    std::string project_key;
    std::string request_json;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> started_at;  // set by the queue when it claims the job
};
// Queued jobs, oldest first. A row that cannot be read is skipped; a failing
// scan ends the list where it failed.
Result<std::vector<QueuedJob>> scan_queued_ai_editing_jobs(sqlite::Database& db);

// The jobs whose rows read running, by any process on this data root:
// (id, project key) pairs. The queue's limits count these, so two clients on
// one data root share them.
struct RunningJob {
    std::string id;
    std::string project_key;
};
Result<std::vector<RunningJob>> running_ai_editing_jobs(sqlite::Database& db);

// How many rows changed (0 or 1): only a queued row is claimed or cancelled.
Result<std::int64_t> claim_ai_editing_job(sqlite::Database& db, const std::string& id, std::int64_t now_micros);
Result<std::int64_t> cancel_queued_ai_editing_job(sqlite::Database& db, const std::string& id,
                                                  std::int64_t now_micros);
Status record_ai_editing_job_success(sqlite::Database& db, const std::string& id, const std::string& result_json,
                                     std::int64_t now_micros);
Status record_ai_editing_job_failure(sqlite::Database& db, const std::string& id, const std::string& error,
                                     std::int64_t now_micros);

// What the job record says of one job, from its row or from the queue's
// memory of a job whose end is not stored yet.
struct AiEditingJobRecord {
    std::string id;
    std::string project_key;
    std::string status;
    json::Value result = nullptr;
    std::optional<std::string> error;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> started_at;
    std::optional<std::int64_t> finished_at;
};
// The job record as answered, members in ascending byte order of their keys.
json::Value ai_editing_job_json(const AiEditingJobRecord& record);

// Writes an ended job's record (succeeded: its result; otherwise its error)
// with the success or the failure record.
Status store_ai_editing_job_end(sqlite::Database& db, const AiEditingJobRecord& end);

// The job record of one id (its own connection); nothing when no row has it.
// When the usual connection cannot read, the file is read as it stands.
Result<std::optional<json::Value>> get_ai_editing_job(const std::filesystem::path& db_path, const std::string& id);

// The job record of one id read on `db`; nothing when no row has it.
Result<std::optional<json::Value>> read_ai_editing_job_row(sqlite::Database& db, const std::string& id);

// The newest jobs first, at most `limit`, each as the home lists it: its id,
// status, error, times and the draft it wrote or is to write (`draft_name`,
// `draft_dir`, empty when not known). No store file yet: no jobs.
Result<json::Array> list_recent_ai_editing_jobs(const std::filesystem::path& db_path, std::size_t limit);

// One connection to the store for the operations of a queue that overlap in
// time. A job's steps come in bursts (store it, claim it, read it back;
// record its end, claim the next): a connection of their own for each made
// SQLite copy its log back into the file at every close, two synced writes
// a step. Here the connection stays open while any operation is under way
// or announced (a Pin) and closes when the last one ends, so a quiet queue
// holds no file of the data root open: the disk can be remounted, and the
// store at rest is wholly in its file, as a check of a damaged store reads
// it. A thread that has just finished a job may keep it a moment longer for
// the next one (release_lingering): jobs that end one after another then
// share it too. A failed statement closes it: the next use opens afresh and
// sees the disk as it is now. Statements run one use at a time.
class SharedJobsDb {
public:
    class Pin {
    public:
        Pin() = default;
        Pin(Pin&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
        Pin& operator=(Pin&&) = delete;
        ~Pin();

    private:
        friend class SharedJobsDb;
        explicit Pin(SharedJobsDb* owner) : owner_(owner) {}
        SharedJobsDb* owner_ = nullptr;
    };

    class Use {
    public:
        Use(Use&& other) noexcept
            : pin_(std::move(other.pin_)), lock_(std::move(other.lock_)), owner_(other.owner_), failed_(other.failed_) {
            other.owner_ = nullptr;
        }
        Use& operator=(Use&&) = delete;
        ~Use();
        sqlite::Database& db() { return *owner_->db_; }
        // A statement failed: the connection is closed when this use ends.
        void failed() { failed_ = true; }

    private:
        friend class SharedJobsDb;
        Use(Pin pin, std::unique_lock<std::mutex> lock, SharedJobsDb* owner)
            : pin_(std::move(pin)), lock_(std::move(lock)), owner_(owner) {}
        Pin pin_;  // released last, after the lock
        std::unique_lock<std::mutex> lock_;
        SharedJobsDb* owner_;
        bool failed_ = false;
    };

    SharedJobsDb() = default;
    SharedJobsDb(const SharedJobsDb&) = delete;
    SharedJobsDb& operator=(const SharedJobsDb&) = delete;

    // Keeps the connection open across the steps of one operation.
    Pin pin();
    // Lets go of `pin`; when nothing else would keep the connection open,
    // waits on this thread until `linger` has passed without a new pin, then
    // closes it. One thread lingers at a time; others let go at once.
    void release_lingering(Pin pin, std::chrono::milliseconds linger);
    // The connection for this thread alone, opened when it is not open; the
    // opening's error text unchanged.
    Result<Use> use(const std::filesystem::path& path);
    // The same, or nothing at once when another thread is using it (a reader
    // then opens its own rather than wait behind a write).
    Result<std::optional<Use>> try_use(const std::filesystem::path& path);

private:
    void unpin();
    Result<Use> opened(Pin pin, std::unique_lock<std::mutex> lock, const std::filesystem::path& path);

    std::mutex pins_mutex_;
    std::condition_variable pinned_;
    std::size_t pins_ = 0;
    std::uint64_t arrivals_ = 0;  // pins taken so far
    bool lingering_ = false;
    std::mutex use_mutex_;  // taken after pins_mutex_, never before it
    std::optional<sqlite::Database> db_;
    std::filesystem::path path_;
    bool opened_under_fault_ = false;
};

namespace detail {
// Makes every connection refuse writes as a read-only database does, reads
// still answering (tests): root writes through file modes, so the failing
// write is made by SQLite itself.
void set_jobs_db_read_only_fault(bool on);
}  // namespace detail

}  // namespace tarvo::agent_api
