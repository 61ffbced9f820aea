/*
 * Makes, stores and looks up small JPEG previews of analysed materials. A single detached worker
 * thread walks the chosen materials, runs FFmpeg on those without a valid preview, and records the
 * result in a table that ties a material to the state of its source file. Lookups trust a row only
 * while the source's size and modification time still match and the image is there. The job's
 * progress lives in one global record behind a mutex, and a separate atomic flag carries the stop
 * request to the worker and into the running FFmpeg process.
 */
#include "sucai/thumbnails.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>

#include "app/clock.h"
#include "app/digest.h"
#include "app/fs.h"
#include "app/paths.h"
#include "platform/child_limits.h"
#include "platform/process.h"
#include "runtime/ffmpeg_runtime.h"
#include "sucai/db.h"
#include "sucai/storage.h"

namespace tarvo::sucai {

namespace fs = std::filesystem;

namespace {

// Status moves from idle to running, then to completed, stopped or failed, with stopping in
// between after a stop request. `processed` is the sum of generated, skipped and failed. `error`
// keeps the latest message, so a completed job can still carry the failure of one material.
struct Job {
    std::string status = "idle";
    std::optional<std::string> library_id;
    std::uint64_t total = 0, processed = 0, generated = 0, skipped = 0, failed = 0;
    std::string current_file;
    std::string error;
};

// Guards g_job. The stop flag is atomic and stands apart because the worker and the process runner
// read it without this lock.
std::mutex g_job_mutex;
Job g_job;
std::atomic<bool> g_stop{false};

// The caller must already hold g_job_mutex. It is not taken here because std::mutex cannot be
// locked twice by the same thread.
json::Value snapshot_locked() {
    json::Object o;
    o["status"] = g_job.status;
    o["library_id"] = g_job.library_id ? json::Value(*g_job.library_id) : json::Value(nullptr);
    o["total"] = g_job.total;
    o["processed"] = g_job.processed;
    o["generated"] = g_job.generated;
    o["skipped"] = g_job.skipped;
    o["failed"] = g_job.failed;
    o["current_file"] = g_job.current_file;
    o["error"] = g_job.error;
    return o;
}

// A copy of what the worker needs from the database, so no query stays open during the slow FFmpeg
// runs.
struct WorkRow {
    std::string id, path, relative_path, root_path, type;
    std::optional<double> duration;
    std::string file_name;
};

// One material: nothing on success, "stopped", or the row's message.
std::optional<std::string> make_one(sqlite::Database& db, const WorkRow& row, const fs::path& ffmpeg, bool& made,
                                    bool& skipped) {
    const fs::path source = resolve_material_path(row.root_path, row.relative_path, row.path);
    // A valid preview from an earlier run ends the work here, which makes a repeated job cheap.
    if (lookup_sucai_thumbnail(db, row.id, source)) {
        skipped = true;
        return std::nullopt;
    }
    auto fingerprint = sucai_thumbnail_fingerprint(source);
    if (!fingerprint) return fingerprint.error();
    // The name depends on the source's state, so a changed source gets a new file name. The image
    // of the old state stays on disk until the clean-up at the end of a job finds that no row
    // names it.
    const std::string stem = sha256_hex(row.id + "|" + *fingerprint);
    const fs::path folder = sucai_db_file_path().parent_path();
    if (folder.empty()) return std::string("素材库路径无效。");
    const fs::path dir = folder / "thumbnails";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return "创建缩略图缓存失败：" + ec.message();
    const fs::path final_path = dir / (stem + ".jpg");
    // The temporary file lies in the same folder as the final one, so the rename stays within one
    // file system. It must end in .jpg: FFmpeg picks the output format from the extension, and the
    // clean-up looks only at that extension.
    const fs::path temp = dir / ("." + stem + "-" + std::to_string(unix_nanos_now()) + ".tmp.jpg");
    // Removes the temporary file on every way out of the function, including a failure or a stop.
    // After a successful rename nothing is left under that name and the removal does nothing.
    struct TempGuard {
        fs::path p;
        ~TempGuard() {
            std::error_code ignored;
            fs::remove(p, ignored);
        }
    } guard{temp};
    // This exact text is a signal and not a message: the job loop compares against it and leaves
    // without counting the material.
    if (g_stop.load()) return std::string("stopped");
    platform::ProcessRequest request;
    request.program = ffmpeg;
    request.args = sucai_thumbnail_ffmpeg_args(row.type, row.duration, source.string(), temp.string());
    request.timeout = platform::child_limit(platform::ChildWork::thumbnail);
    // The runner watches the same flag, so a stop does not have to wait for the current FFmpeg run
    // to finish by itself.
    request.cancel = &g_stop;
    request.max_output_bytes = 64 * 1024;
    auto result = platform::run_process(request);
    if (!result) return "启动缩略图生成失败：" + result.error();
    if (result->cancelled) return std::string("stopped");
    if (result->timed_out) return std::string("缩略图生成超时，已跳过。");
    std::error_code sc;
    const auto size = fs::file_size(temp, sc);
    // A successful exit alone is not enough: an output that is missing (`sc` is set) or empty
    // counts as a failure too.
    if (!result->success() || sc || size == 0) return std::string("无法生成缩略图，请检查素材是否能正常播放。");
    // The source is measured again because it may have been written to while FFmpeg read it. If it
    // differs, the image could show an old or half-written state, so it is thrown away and the row
    // is left as it was.
    auto again = sucai_thumbnail_fingerprint(source);
    if (!again) return again.error();
    if (*again != *fingerprint) return std::string("素材在处理期间发生变化，请稍后继续补全。");
    // A file can already have this name although the lookup found nothing valid, for example when
    // an earlier run ended after the rename but before its row was saved.
    if (fs::is_regular_file(final_path, ec)) {
        fs::remove(final_path, ec);
        if (ec) return "更新缩略图缓存失败：" + ec.message();
    }
    fs::rename(temp, final_path, ec);
    if (ec) return "保存缩略图缓存失败：" + ec.message();
    // Saved only after the rename, so the row never names an image that is not yet in place. There
    // is one row per material: a second save replaces the fingerprint and the path instead of
    // adding a row.
    auto save = [&]() -> Status {
        auto stmt = TRY(db.prepare(
            "INSERT INTO material_thumbnails (material_id, source_fingerprint, path, updated_at) VALUES (?1, ?2, ?3, "
            "?4) ON CONFLICT(material_id) DO UPDATE SET source_fingerprint = excluded.source_fingerprint, path = "
            "excluded.path, updated_at = excluded.updated_at"));
        TRY(stmt.bind(1, row.id));
        TRY(stmt.bind(2, *fingerprint));
        TRY(stmt.bind(3, display_path(final_path)));
        TRY(stmt.bind(4, static_cast<std::int64_t>(unix_time_now().seconds)));
        return stmt.run();
    };
    if (auto r = save(); !r) return "保存缩略图索引失败：" + r.error();
    made = true;
    return std::nullopt;
}

// Files of the cache no row names any more: thumbnails of deleted materials
// (their rows go with the material) and of sources that changed since (the
// row names the new one), and temporary files of a job that was killed.
// Recent files are left alone: a job of another client may have just made
// one whose row it has not written yet.
void remove_unreferenced_thumbnails(sqlite::Database& db) {
    // Age is counted from the last write: an unnamed image written 9 minutes ago stays, one
    // written 11 minutes ago goes.
    constexpr auto kSettleTime = std::chrono::minutes(10);
    const fs::path dir = sucai_db_file_path().parent_path() / "thumbnails";
    std::set<std::string> named;
    auto stmt = db.prepare("SELECT path FROM material_thumbnails");
    if (!stmt) return;
    while (true) {
        auto step = stmt->step();
        if (!step) return;  // an unread row could name any file: remove none
        if (*step != sqlite::Step::row) break;
        named.insert(stmt->column_text(0));
    }
    const auto now = fs::file_time_type::clock::now();
    for (const auto& entry : list_dir_sorted(dir)) {
        std::error_code ec;
        // A name such as ".abc-1.tmp.jpg" also has the extension .jpg, so abandoned temporary
        // files are covered. Files with another extension are not touched.
        if (!entry.is_regular_file(ec) || entry.path().extension() != ".jpg") continue;
        // The comparison is on text, so it has to use the same display_path form that make_one
        // stores in the table.
        if (named.contains(display_path(entry.path()))) continue;
        const auto written = fs::last_write_time(entry.path(), ec);
        // When the time cannot be read, the file is kept.
        if (ec || now - written < kSettleTime) continue;
        fs::remove(entry.path(), ec);
    }
}

// The worker's body. A failure to open the database or read the list is returned and fails the
// whole job, whereas a failure of one material is only counted and the loop goes on. On success it
// sets the final status itself.
Status generate_sucai_thumbnails(const std::optional<std::string>& library_id, const fs::path& ffmpeg) {
    auto db = TRY(open_sucai_db());
    TRY(ensure_sucai_thumbnail_table(db));
    std::vector<WorkRow> rows;
    {
        // A NULL library id makes the first half of the last condition true and so selects all
        // libraries. The inner join leaves out materials whose library row is gone, as they have
        // no root folder to resolve against.
        auto stmt = db.prepare(
            "SELECT m.id, m.path, m.relative_path, l.root_path, m.type, m.duration_sec, m.file_name FROM materials m "
            "JOIN libraries l ON l.id = m.library_id WHERE m.analysis_status = 'completed' AND m.type IN ('video', "
            "'image', 'photo') AND (?1 IS NULL OR m.library_id = ?1) ORDER BY m.id");
        if (!stmt) return fail("读取缩略图待处理素材失败：" + stmt.error());
        if (auto b = stmt->bind(1, library_id); !b) return fail("读取缩略图待处理素材失败：" + b.error());
        while (true) {
            auto step = stmt->step();
            if (!step) return fail("读取缩略图素材失败：" + step.error());
            if (*step != sqlite::Step::row) break;
            WorkRow r;
            r.id = stmt->column_text(0);
            r.path = stmt->column_text(1);
            r.relative_path = stmt->column_text(2);
            r.root_path = stmt->column_text(3);
            r.type = stmt->column_text(4);
            if (!stmt->is_null(5)) r.duration = stmt->column_double(5);
            r.file_name = stmt->column_text(6);
            rows.push_back(std::move(r));
        }
    }
    {
        std::lock_guard lock(g_job_mutex);
        g_job.total = rows.size();
    }
    for (const auto& row : rows) {
        if (g_stop.load()) break;
        {
            std::lock_guard lock(g_job_mutex);
            g_job.current_file = row.file_name;
        }
        bool made = false, skipped = false;
        const auto message = make_one(db, row, ffmpeg, made, skipped);
        // The interrupted material is not counted: a job stopped during its fourth file reports 3
        // processed.
        if (message && *message == "stopped") break;
        // Locked only after make_one has returned, so progress requests are not held up while
        // FFmpeg runs. The lock ends with this pass of the loop.
        std::lock_guard lock(g_job_mutex);
        ++g_job.processed;
        if (message) {
            ++g_job.failed;
            g_job.error = row.file_name + "：" + *message;
        } else if (skipped) {
            ++g_job.skipped;
        } else {
            ++g_job.generated;
        }
    }
    if (!g_stop.load()) remove_unreferenced_thumbnails(db);
    std::lock_guard lock(g_job_mutex);
    // The stop request sets the flag under this same mutex, so one that arrives before this line
    // yields "stopped" even if the last file was done, and a later one finds the job already
    // finished.
    g_job.status = g_stop.load() ? "stopped" : "completed";
    g_job.current_file.clear();
    return {};
}

}  // namespace

// A file of 1234 bytes changed at 5 s and 7 ns gives "v1:1234:5000000007". Symbolic links are
// followed, so the target's state counts. A time before 1970 is refused because the cast to
// unsigned would wrap it into a huge number.
Result<std::string> sucai_thumbnail_fingerprint(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        std::error_code ec(errno, std::generic_category());
        return fail("读取素材文件失败：" + ec.message());
    }
    if (!S_ISREG(st.st_mode)) return fail("素材文件不存在。");
    if (st.st_mtim.tv_sec < 0) return fail("素材时间无效：修改时间早于 1970 年");
    const auto nanos = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ULL +
                       static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    return "v1:" + std::to_string(static_cast<std::uint64_t>(st.st_size)) + ":" + std::to_string(nanos);
}

// Can be repeated at no harm to existing rows. It has to run before a lookup or a save on a
// database that may not have the table yet.
Status ensure_sucai_thumbnail_table(sqlite::Database& db) {
    auto r = db.exec(
        "CREATE TABLE IF NOT EXISTS material_thumbnails (material_id TEXT PRIMARY KEY, source_fingerprint TEXT NOT "
        "NULL, path TEXT NOT NULL, updated_at INTEGER NOT NULL, FOREIGN KEY(material_id) REFERENCES materials(id) "
        "ON DELETE CASCADE);"
        // A deletion asks whether another row still names the cached image.
        "CREATE INDEX IF NOT EXISTS idx_sucai_thumbnails_path ON material_thumbnails(path)");
    if (!r) return fail("创建缩略图索引失败：" + r.error());
    return {};
}

// Each kind of failure, from an unreadable source to a failed query, gives the same empty answer
// as a preview that was never made, so callers simply treat it as missing.
std::optional<std::string> lookup_sucai_thumbnail(sqlite::Database& db, std::string_view material_id,
                                                  const fs::path& source) {
    auto fingerprint = sucai_thumbnail_fingerprint(source);
    if (!fingerprint) return std::nullopt;
    auto row = query_one_row(db, "SELECT source_fingerprint, path FROM material_thumbnails WHERE material_id = ?1",
                             {std::string(material_id)});
    if (!row || !*row || (**row)[0] != *fingerprint) return std::nullopt;
    std::error_code ec;
    const std::string& path = (**row)[1];
    // `ec` is tested last because file_size reports its own failure through it, with a return
    // value that is not 0.
    if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) == 0 || ec) return std::nullopt;
    return path;
}

std::vector<std::string> sucai_thumbnail_ffmpeg_args(std::string_view type, std::optional<double> duration,
                                                     const std::string& source, const std::string& output) {
    std::vector<std::string> args{"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-threads", "1"};
    if (type == "video") {
        // A 10 s video seeks to 1 s, since half would be 5 and the cap applies; 0.4 s gives 0.2.
        // An unknown, zero, negative or non-finite duration starts at 0.
        const double seek = duration && std::isfinite(*duration) && *duration > 0 ? std::min(*duration * 0.5, 1.0) : 0;
        char text[64];
        std::snprintf(text, sizeof text, "%.6f", seek);
        args.insert(args.end(), {"-ss", text});
    }
    // Order matters to FFmpeg: -ss before -i seeks in the input, and options after the input apply
    // to the output that ends the list. The scale fits the picture into a 320 by 320 box and keeps
    // its shape, so 640x360 becomes 320x180.
    args.insert(args.end(), {"-i", source, "-map", "0:v:0", "-frames:v", "1", "-an", "-vf",
                             "scale=320:320:force_original_aspect_ratio=decrease", "-q:v", "4", "-threads", "1",
                             "-filter_threads", "1", output});
    return args;
}

Result<json::Value> get_sucai_thumbnails(const std::vector<std::string>& ids) {
    // Checked before the database is opened, so an oversized request costs nothing more.
    if (ids.size() > 200) return fail("每次最多读取 200 个素材缩略图。");
    auto db = TRY(open_sucai_db());
    TRY(ensure_sucai_thumbnail_table(db));
    json::Object found;
    std::int64_t missing = 0;
    for (const auto& id : ids) {
        auto row = query_one_row(db,
                                 "SELECT l.root_path, m.relative_path, m.path FROM materials m JOIN libraries l ON "
                                 "l.id = m.library_id WHERE m.id = ?1",
                                 {id});
        if (!row) return fail("读取素材缩略图失败：" + row.error());
        // An unknown id is counted as missing and does not fail the request. An id given twice is
        // counted twice if missing, but appears once in the map if found.
        if (!*row) {
            ++missing;
            continue;
        }
        auto path = lookup_sucai_thumbnail(db, id, resolve_material_path((**row)[0], (**row)[1], (**row)[2]));
        if (path) {
            found[id] = *path;
        } else {
            ++missing;
        }
    }
    json::Object out;
    out["thumbnails"] = std::move(found);
    out["missing_count"] = missing;
    return json::Value(std::move(out));
}

Result<json::Value> start_sucai_thumbnails(const std::optional<std::string>& library_id) {
    auto ffmpeg = runtime::find_ffmpeg_tools("ffmpeg");
    if (!ffmpeg) return fail("请先安装 FFmpeg 视频处理组件，再补全缩略图。");
    // Held from the status check to the snapshot, so two callers cannot both find the job idle and
    // start it. The worker needs this lock for its first update, so the reply still shows it
    // running with a total of 0.
    std::lock_guard lock(g_job_mutex);
    if (g_job.status == "running" || g_job.status == "stopping") {
        return fail("缩略图任务正在运行，请等待完成或先停止。");
    }
    // Has to be cleared before the thread starts, or the stop of an earlier job would end the new
    // one at its first check.
    g_stop.store(false);
    g_job = Job{};
    g_job.status = "running";
    g_job.library_id = library_id;
    std::thread([library_id, path = *ffmpeg] {
        // Only the failure path is handled here, as the worker sets the completed or stopped
        // status itself. This lock is taken on the worker's own thread, apart from the one above.
        if (auto r = generate_sucai_thumbnails(library_id, path); !r) {
            std::lock_guard inner(g_job_mutex);
            g_job.status = "failed";
            g_job.error = r.error();
            g_job.current_file.clear();
        }
    }).detach();
    return snapshot_locked();
}

// Only asks for the stop and returns at once. Until the worker notices the flag the status is
// "stopping", and a new start is refused. In any other state the call just returns the snapshot.
Result<json::Value> stop_sucai_thumbnails() {
    std::lock_guard lock(g_job_mutex);
    if (g_job.status == "running") {
        g_stop.store(true);
        g_job.status = "stopping";
    }
    return snapshot_locked();
}

Result<json::Value> get_sucai_thumbnail_job() {
    std::lock_guard lock(g_job_mutex);
    return snapshot_locked();
}

}  // namespace tarvo::sucai
