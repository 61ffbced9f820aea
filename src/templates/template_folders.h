#pragma once
// How a template folder (a local library's or a cache's <slug> folder) is
// written so that neither a second client nor a kill leaves it half done.
//
// Every writer of one template folder holds its lock (a StoreLock on the
// folder's path; the lock file ".<slug>.lock" lies beside the folder) for the
// whole write: the imports, the saves into the cache, the draft-template
// editor and the deletion. A whole write is built in a staging folder beside
// the template under a unique_sibling_path() name and put in the template's
// place in one rename, so a reader sees the previous template or the new one;
// what a killed writer left is cleared by recover_interrupted_writes().

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "app/result.h"
#include "app/store_lock.h"

namespace tarvo::templates {

// The one lock of a template folder. Not reentrant. Its lock file goes with
// it when the folder is not there at the end.
Result<FolderLock> lock_template_folder(const std::filesystem::path& template_dir);

// A preset or template folder the user gave: the path as it is when
// something stands there, else without the white space around it. Stray
// spaces of a pasted path go, but a folder whose name really ends (or
// starts) in a space is found. Never throws.
std::filesystem::path given_path(std::string_view text);

// A new state of one template folder, built aside. The caller holds the
// folder's lock from begin() until place() and commit() (or restore()) are
// done. Error texts are the system's; callers put their own message first.
class TemplateFolderWrite {
public:
    enum class Start {
        empty,         // a folder built from nothing
        with_current,  // a folder that starts as the template's current content (hard links)
    };

    static Result<TemplateFolderWrite> begin(const std::filesystem::path& target, Start start);

    TemplateFolderWrite(TemplateFolderWrite&& other) noexcept;
    TemplateFolderWrite& operator=(TemplateFolderWrite&&) = delete;
    TemplateFolderWrite(const TemplateFolderWrite&) = delete;
    TemplateFolderWrite& operator=(const TemplateFolderWrite&) = delete;
    // Not placed: the staging folder goes. Placed: as commit().
    ~TemplateFolderWrite();

    const std::filesystem::path& staging() const { return staging_; }
    const std::filesystem::path& target() const { return target_; }

    // A path below the staging folder as it will read once the folder is in
    // place; any other path is given back as it is.
    std::filesystem::path as_placed(const std::filesystem::path& path) const;
    // A path below the template folder as the same place in the staging
    // folder; any other path is given back as it is.
    std::filesystem::path as_staged(const std::filesystem::path& path) const;

    // The staging folder takes the template's place. The previous template
    // is kept aside (under a name that recovery removes once the new one
    // stands) until commit() or restore().
    Status place();
    // The previous template (or none, as before) back in its place.
    void restore();
    // The previous template goes.
    void commit();

private:
    TemplateFolderWrite(std::filesystem::path target, std::filesystem::path staging)
        : target_(std::move(target)), staging_(std::move(staging)) {}

    std::filesystem::path target_;
    std::filesystem::path staging_;
    bool placed_ = false;
    bool moved_from_ = false;
    // Where the previous template lies after place(); nothing when there was none.
    std::optional<std::filesystem::path> previous_;
    // The previous one was exchanged with the staging folder in one step.
    bool exchanged_ = false;
};

// What template-folder writes of processes that no longer run left in both
// local libraries and both caches, and in the template folders themselves:
// staging folders and temporary files go; a template moved aside half-way
// through its replacement is put back when nothing stands in its place.
// Names of running processes (another client) are left alone. The start-up
// and the clearing of the cache call it.
void recover_interrupted_writes();

namespace detail {
// Lets a test act at one step of every template-folder write, until cleared:
// called with the step's name ("begun" once the staging folder exists,
// "staged" once it is complete and about to take the template's place,
// "placed" once it stands there), the template folder and the staging folder.
// A test sets write faults on staged paths at "begun", or blocks a child it
// then kills at "staged" or "placed".
using TemplateWriteHook = std::function<void(std::string_view step, const std::filesystem::path& target,
                                             const std::filesystem::path& staging)>;
void set_template_write_hook(TemplateWriteHook hook);
void clear_template_write_hook();
}  // namespace detail

}  // namespace tarvo::templates
