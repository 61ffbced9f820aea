#pragma once
// The one lock every store document is changed under: held from the load to
// the save, it keeps out the other threads of this client (an in-process
// mutex per document) and every other process, such as a second client on
// the same data root or one on another data root that shares the editor's
// folders (an advisory flock on a lock file beside the document).
//
// The write itself goes through write_file_atomic (a unique temporary file
// and a rename), so a reader without the lock sees the old document or the
// new one; a document that cannot be read is set aside with
// set_aside_broken and the user told, never overwritten by an empty one.

#include <filesystem>
#include <optional>

#include "app/keyed_mutex.h"
#include "app/result.h"
#include "app/unique_fd.h"

namespace tarvo {

// ".<name>.lock" beside the document. The name never changes, so every
// process meets the same file; it is left in place after use, unless the
// holder removes it with release_removing_file (a document gone for good).
// A taker that finds the file it locked no longer at that name takes the
// one made anew, so a removal never lets two holders in at once.
std::filesystem::path store_lock_path(const std::filesystem::path& document);

class StoreLock {
public:
    StoreLock(StoreLock&&) noexcept = default;
    StoreLock& operator=(StoreLock&&) = delete;
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    ~StoreLock() = default;  // closing the lock file gives the flock back

    // Waits until no other thread or process holds `document`'s lock. The
    // document's folder is created (private to the user) when missing. Not
    // reentrant: a thread that holds a document's lock must not take it
    // again. The error text is the system's.
    static Result<StoreLock> acquire(const std::filesystem::path& document);

    // The same without waiting: nothing when another holder has it now.
    static Result<std::optional<StoreLock>> try_acquire(const std::filesystem::path& document);

    // Gives the lock back and removes its file: for a document that is gone
    // (a deleted template), whose lock file would otherwise stay for good.
    static void release_removing_file(StoreLock lock);

    const std::filesystem::path& document() const { return document_; }

private:
    StoreLock(std::filesystem::path document, KeyedMutex::Lock held, UniqueFd file)
        : document_(std::move(document)), held_(std::move(held)), file_(std::move(file)) {}
    std::filesystem::path document_;
    KeyedMutex::Lock held_;  // taken first, given back last
    UniqueFd file_;
};

// A store lock that guards a folder (a template, an installation into one):
// given back at the end, it removes its lock file too when the folder is not
// there (a first write that failed, a deletion), so no lock file stays for a
// folder that does not exist. One that still stands keeps its lock file.
class FolderLock {
public:
    FolderLock(StoreLock lock, std::filesystem::path folder) : lock_(std::move(lock)), folder_(std::move(folder)) {}
    FolderLock(FolderLock&& other) noexcept : lock_(std::move(other.lock_)), folder_(std::move(other.folder_)) {
        other.lock_.reset();
    }
    FolderLock& operator=(FolderLock&&) = delete;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

private:
    std::optional<StoreLock> lock_;
    std::filesystem::path folder_;
};

}  // namespace tarvo
