#include <sys/stat.h>

#include <mutex>
#include <vector>

#include "sucai/db.h"
#include "sucai/search.h"
#include "sucai/storage.h"

namespace tarvo::sucai {

namespace {

// A connection waiting for the next search, and the file it has open: a
// file replaced since (set aside as damaged, removed, moved) is opened anew.
struct Idle {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    sqlite::Database db;
};

struct IdleConnections {
    std::mutex mutex;
    std::vector<Idle> idle;
};

IdleConnections& idle_connections() {
    static IdleConnections* const pool = new IdleConnections;
    return *pool;
}

// Searches may run side by side: each takes a connection of its own.
constexpr std::size_t kKeptConnections = 2;

bool identity_of(const std::string& path, dev_t& device, ino_t& inode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    device = st.st_dev;
    inode = st.st_ino;
    return true;
}

Result<Idle> take_connection() {
    Idle c;
    c.path = sucai_db_file_path().string();
    dev_t device = 0;
    ino_t inode = 0;
    if (identity_of(c.path, device, inode)) {
        auto& pool = idle_connections();
        std::lock_guard lock(pool.mutex);
        for (auto it = pool.idle.begin(); it != pool.idle.end(); ++it) {
            if (it->path != c.path || it->device != device || it->inode != inode) continue;
            Idle found = std::move(*it);
            pool.idle.erase(it);
            TRY(found.db.busy_timeout(sucai_busy_timeout_ms()));
            return found;
        }
    }
    c.db = TRY(open_sucai_db());
    if (!identity_of(c.path, c.device, c.inode)) c.path.clear();  // not kept
    return c;
}

void give_back(Idle c) {
    if (c.path.empty()) return;
    auto& pool = idle_connections();
    std::lock_guard lock(pool.mutex);
    // Connections to a file that is no longer the database are closed.
    std::erase_if(pool.idle, [&](const Idle& e) { return e.path != c.path || e.device != c.device || e.inode != c.inode; });
    if (pool.idle.size() < kKeptConnections) pool.idle.push_back(std::move(c));
}

}  // namespace

Result<json::Value> search_sucai_store(const SearchRequest& request) {
    Idle c = TRY(take_connection());
    auto result = search_sucai_library(c.db, request);
    if (!result && sqlite::is_damage_code(c.db.error_code())) return result;
    give_back(std::move(c));
    return result;
}

}  // namespace tarvo::sucai
