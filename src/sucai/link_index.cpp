/*
 * Finds the symbolic links below a set of folders that lead to one given file, and keeps what it
 * read of the folders between calls so that an unchanged folder is not read again. links_to_file
 * walks down from the roots, takes a kept Listing while its Stamp still matches, and calls
 * list_folder otherwise. LinkFolderRemoval is built before a file is removed and done() called
 * after it, which carries the folder's new stamp over to the kept listing. Both work on g_listings
 * under g_mutex.
 */
#include "sucai/link_index.h"

#include <dirent.h>
#include <time.h>

#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace tarvo::sucai {

namespace fs = std::filesystem;

namespace {

// What tells a folder's listing is still true: a link made, renamed or
// removed in it changes its modification and change times.
struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    struct timespec modified {}, changed {};
    bool operator==(const Stamp& o) const {
        return device == o.device && inode == o.inode && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
               changed.tv_nsec == o.changed.tv_nsec;
    }
};

struct Listing {
    Stamp stamp;
    // A folder changed within the clock's step before it was listed may
    // change again under the same times: such a listing is made again.
    bool settled = false;
    std::vector<std::string> links, folders;
};

constexpr long long kClockStepNanos = 50'000'000;

std::mutex g_mutex;
std::unordered_map<std::string, Listing> g_listings;

bool stamp_of(const fs::path& folder, Stamp& out, bool& is_folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return false;
    is_folder = S_ISDIR(st.st_mode);
    out = {st.st_dev, st.st_ino, st.st_mtim, st.st_ctim};
    return true;
}

long long nanos(const struct timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// The caller takes `stamp` before the folder is opened here. A change made while the entries are
// read then leaves other times on the folder than those kept, and the next comparison fails.
Listing list_folder(const fs::path& folder, const Stamp& stamp) {
    Listing out;
    out.stamp = stamp;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // With a change at 10.000 s, a listing at 10.030 s is 30 ms old and not settled, while one at
    // 10.060 s is. Times ahead of the clock give a negative difference, so they do not settle
    // either.
    out.settled = nanos(now) - std::max(nanos(stamp.modified), nanos(stamp.changed)) > kClockStepNanos;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return out;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        // Following ".." would lead the walk out of the roots.
        if (name == "." || name == "..") continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::lstat((folder / name).c_str(), &st) != 0) continue;
            // Some file systems report no entry type, hence the lstat. DT_REG stands here for
            // whatever is neither link nor folder, since the two lists below take nothing else.
            type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
        }
        if (type == DT_LNK) out.links.push_back(name);
        if (type == DT_DIR) out.folders.push_back(name);
    }
    ::closedir(dir);
    return out;
}

}  // namespace

std::vector<fs::path> links_to_file(const std::vector<fs::path>& roots, const struct stat& target) {
    std::vector<fs::path> found;
    std::lock_guard lock(g_mutex);
    std::unordered_map<std::string, Listing> seen;
    std::set<std::pair<dev_t, ino_t>> visited;
    std::vector<fs::path> pending(roots.begin(), roots.end());
    while (!pending.empty()) {
        const fs::path folder = std::move(pending.back());
        pending.pop_back();
        Stamp stamp;
        bool is_folder = false;
        if (!stamp_of(folder, stamp, is_folder) || !is_folder) continue;
        // Roots may overlap, so a folder can be reached twice; its links are reported once.
        if (!visited.insert({stamp.device, stamp.inode}).second) continue;
        auto kept = g_listings.find(folder.string());
        // Moving out of g_listings is fine because the whole map is replaced by `seen` below.
        Listing listing = kept != g_listings.end() && kept->second.settled && kept->second.stamp == stamp
                              ? std::move(kept->second)
                              : list_folder(folder, stamp);
        for (const auto& name : listing.links) {
            struct stat st {};
            // Where a link leads can change without a trace in its folder's times, so the listing
            // keeps names and the links are resolved anew on each call.
            if (::stat((folder / name).c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino) {
                found.push_back(folder / name);
            }
        }
        for (const auto& name : listing.folders) pending.push_back(folder / name);
        seen.insert_or_assign(folder.string(), std::move(listing));
    }
    // Folders no longer below any library are forgotten.
    g_listings = std::move(seen);
    return found;
}

LinkFolderRemoval::LinkFolderRemoval(const fs::path& folder) : folder_(folder) {
    Stamp now;
    bool is_folder = false;
    std::lock_guard lock(g_mutex);
    auto kept = g_listings.find(folder_.string());
    // Taken before the removal: afterwards the folder's times differ, and an outdated listing
    // could no longer be told from a current one.
    current_ = kept != g_listings.end() && kept->second.settled && stamp_of(folder_, now, is_folder) &&
               kept->second.stamp == now;
}

void LinkFolderRemoval::done() {
    if (!current_) return;
    Stamp now;
    bool is_folder = false;
    std::lock_guard lock(g_mutex);
    auto kept = g_listings.find(folder_.string());
    if (kept == g_listings.end() || !stamp_of(folder_, now, is_folder)) return;
    kept->second.stamp = now;
}

}  // namespace tarvo::sucai
