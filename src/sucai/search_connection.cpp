#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "sucai/db.h"
#include "sucai/search.h"
#include "sucai/storage.h"

namespace tarvo::sucai {

namespace {

using Clock = std::chrono::steady_clock;

// What a kept connection was opened on. SQLite keeps a connection's pages
// while the change counter stays, so a file copied back in place with the
// same counter would be read from the pages of the file before: its times
// tell it apart.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {}, changed {};
    bool operator==(const FileIdentity& o) const {
        return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
               changed.tv_nsec == o.changed.tv_nsec;
    }
};

// A connection waiting for the next search, and the file it has open: a
// file replaced since (set aside as damaged, removed, moved, copied back) is
// opened anew.
struct Idle {
    std::string path;
    FileIdentity file;
    sqlite::Database db;
    SearchStatements statements;  // after the connection: they are finalized first
    Clock::time_point since{};
};

// Searches may run side by side: each takes a connection of its own. A
// connection idle for longer than kIdleLife is closed, so that another
// program can take the file for itself (switch it out of WAL mode, say)
// while the client runs.
constexpr std::size_t kKeptConnections = 2;
constexpr auto kIdleLife = std::chrono::seconds(2);

struct IdleConnections {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Idle> idle;
    bool closer_running = false;
};

IdleConnections& idle_connections() {
    static IdleConnections* const pool = new IdleConnections;
    return *pool;
}

// Closes the connections that outlived kIdleLife, until none has been left
// for as long; a connection given back later starts it again. It waits out
// the searches in between: one thread started for every search given back
// cost more than the rest of a small library's search.
void close_idle_connections() {
    auto& pool = idle_connections();
    std::unique_lock lock(pool.mutex);
    while (true) {
        if (pool.idle.empty() && !pool.changed.wait_for(lock, kIdleLife, [&] { return !pool.idle.empty(); })) break;
        auto oldest = pool.idle.front().since;
        for (const auto& c : pool.idle) oldest = std::min(oldest, c.since);
        if (pool.changed.wait_until(lock, oldest + kIdleLife) != std::cv_status::timeout) continue;
        std::vector<Idle> expired;
        const auto now = Clock::now();
        for (auto it = pool.idle.begin(); it != pool.idle.end();) {
            if (now - it->since >= kIdleLife) {
                expired.push_back(std::move(*it));
                it = pool.idle.erase(it);
            } else {
                ++it;
            }
        }
        lock.unlock();
        expired.clear();  // closed outside the lock
        lock.lock();
    }
    pool.closer_running = false;
}

bool identity_of(const std::string& path, FileIdentity& file) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    file = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    return true;
}

Result<Idle> take_connection() {
    Idle c;
    c.path = sucai_db_file_path().string();
    FileIdentity now;
    if (identity_of(c.path, now)) {
        auto& pool = idle_connections();
        std::lock_guard lock(pool.mutex);
        for (auto it = pool.idle.begin(); it != pool.idle.end(); ++it) {
            if (it->path != c.path || !(it->file == now)) continue;
            Idle found = std::move(*it);
            pool.idle.erase(it);
            TRY(found.db.busy_timeout(sucai_busy_timeout_ms()));
            return found;
        }
    }
    c.db = TRY(open_sucai_db());
    if (!identity_of(c.path, c.file)) c.path.clear();  // not kept
    return c;
}

void give_back(Idle c) {
    // Only a connection whose file stayed as it was taken: one copied back
    // in place meanwhile may have left its pages in the connection.
    FileIdentity now;
    if (c.path.empty() || !identity_of(c.path, now) || !(now == c.file)) return;
    c.since = Clock::now();
    auto& pool = idle_connections();
    std::vector<Idle> closed;
    {
        std::lock_guard lock(pool.mutex);
        // Connections to a file that is no longer the database are closed.
        for (auto it = pool.idle.begin(); it != pool.idle.end();) {
            if (it->path != c.path || !(it->file == c.file)) {
                closed.push_back(std::move(*it));
                it = pool.idle.erase(it);
            } else {
                ++it;
            }
        }
        // The closer sleeps until the oldest idle one expires, and one given
        // back now is never older: it needs waking only when none was idle.
        const bool none_idle = pool.idle.empty();
        if (pool.idle.size() < kKeptConnections) pool.idle.push_back(std::move(c));
        if (none_idle) pool.changed.notify_all();
        if (!pool.closer_running && !pool.idle.empty()) {
            pool.closer_running = true;
            std::thread(close_idle_connections).detach();
        }
    }
}

}  // namespace

Result<json::Value> search_sucai_store(const SearchRequest& request) {
    Idle c = TRY(take_connection());
    auto result = search_sucai_library(c.db, request, c.statements);
    if (!result && sqlite::is_damage_code(c.db.error_code())) return result;
    give_back(std::move(c));
    return result;
}

}  // namespace tarvo::sucai
