#include "templates/template_folders.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "app/fs.h"
#include "app/paths.h"
#include "app/text.h"
#include "templates/library_paths.h"

namespace tarvo::templates {

namespace fs = std::filesystem;

namespace {

struct WriteHook {
    std::mutex mutex;
    detail::TemplateWriteHook hook;
};

WriteHook& write_hook() {
    static WriteHook hook;
    return hook;
}

void run_hook(std::string_view step, const fs::path& target, const fs::path& staging) {
    detail::TemplateWriteHook hook;
    {
        WriteHook& slot = write_hook();
        std::lock_guard guard(slot.mutex);
        hook = slot.hook;
    }
    if (hook) hook(step, target, staging);
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) std::fprintf(stderr, "模板的临时目录未能清理：%s（%s）\n", display_path(path).c_str(), ec.message().c_str());
}

// The template's current entries into `to`: folders made anew, files as hard
// links (no copy of the media; every writer of a template file replaces it by
// a rename, so the live file is never changed through the link), links as
// links. Other special files are no template content.
Status mirror_tree(const fs::path& from, const fs::path& to) {
    for (const auto& entry : list_dir_sorted(from)) {
        const fs::path source = entry.path();
        const fs::path target = to / source.filename();
        struct stat st{};
        if (::lstat(source.c_str(), &st) != 0) return fail(last_os_error_text());
        if (S_ISDIR(st.st_mode)) {
            if (::mkdir(target.c_str(), st.st_mode & 07777) != 0) return fail(last_os_error_text());
            TRY(mirror_tree(source, target));
        } else if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            fs::copy_symlink(source, target, ec);
            if (ec) return fail(os_error_text(ec));
        } else if (S_ISREG(st.st_mode)) {
            if (::link(source.c_str(), target.c_str()) == 0) continue;
            std::error_code ec;
            fs::copy_file(source, target, ec);
            if (ec) return fail(os_error_text(ec));
        }
    }
    return {};
}

// The names below `folder` that unique_sibling_path() gave: ".<name>.<tag>-…"
// stands for <name>, whether or not <name> is still there.
std::set<std::string> names_with_siblings(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : list_dir_sorted(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.size() < 2 || name[0] != '.') continue;
        const std::size_t dot = name.rfind('.');
        if (dot == 0 || dot == std::string::npos) continue;
        names.insert(name.substr(1, dot - 1));
    }
    return names;
}

void recover_in(const fs::path& folder) {
    for (const std::string& name : names_with_siblings(folder)) {
        if (!name.empty()) remove_leftover_siblings(folder / name);
    }
}

}  // namespace

fs::path given_path(std::string_view text) {
    const fs::path as_given{std::string(text)};
    if (!text.empty() && exists_no_follow(as_given)) return as_given;
    return fs::path(trim_unicode_copy(text));
}

Result<FolderLock> lock_template_folder(const fs::path& template_dir) {
    return FolderLock(TRY(StoreLock::acquire(template_dir)), template_dir);
}

Result<TemplateFolderWrite> TemplateFolderWrite::begin(const fs::path& target, Start start) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(os_error_text(ec));
    remove_leftover_siblings(target);
    TemplateFolderWrite write(target, unique_sibling_path(target, "staging"));
    if (::mkdir(write.staging_.c_str(), 0755) != 0) return fail(last_os_error_text());
    if (start == Start::with_current && is_dir_at(target)) TRY(mirror_tree(target, write.staging_));
    run_hook("begun", target, write.staging_);
    return write;
}

TemplateFolderWrite::TemplateFolderWrite(TemplateFolderWrite&& other) noexcept
    : target_(std::move(other.target_)),
      staging_(std::move(other.staging_)),
      placed_(other.placed_),
      previous_(std::move(other.previous_)),
      exchanged_(other.exchanged_) {
    other.moved_from_ = true;
}

TemplateFolderWrite::~TemplateFolderWrite() {
    if (moved_from_) return;
    if (!placed_) {
        remove_quietly(staging_);
        return;
    }
    commit();
}

fs::path TemplateFolderWrite::as_placed(const fs::path& path) const {
    const fs::path relative = path.lexically_relative(staging_);
    if (relative.empty() || *relative.begin() == "..") return path;
    return relative == "." ? target_ : target_ / relative;
}

fs::path TemplateFolderWrite::as_staged(const fs::path& path) const {
    const fs::path relative = path.lexically_normal().lexically_relative(target_.lexically_normal());
    if (relative.empty() || *relative.begin() == "..") return path;
    return relative == "." ? staging_ : staging_ / relative;
}

Status TemplateFolderWrite::place() {
    run_hook("staged", target_, staging_);
    // The previous template stays under a name recovery clears once the new
    // one stands (or puts back while none does), for restore() to go back to.
    previous_ = TRY(replace_dir_keeping_previous(staging_, target_));
    exchanged_ = previous_ && *previous_ == staging_;
    placed_ = true;
    run_hook("placed", target_, staging_);
    return {};
}

void TemplateFolderWrite::restore() {
    if (!placed_) return;
    placed_ = false;
    if (previous_ && exchanged_ &&
        ::renameat2(AT_FDCWD, previous_->c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0) {
        remove_quietly(*previous_);  // the new template, exchanged back
        previous_.reset();
        return;
    }
    // The new template first leaves under a name recovery removes, so a kill
    // never shows half of it.
    const fs::path failed = unique_sibling_path(target_, "failed");
    if (exists_no_follow(target_) && ::rename(target_.c_str(), failed.c_str()) != 0) {
        std::fprintf(stderr, "模板未能恢复：%s（%s）\n", display_path(target_).c_str(), last_os_error_text().c_str());
        return;
    }
    if (previous_ && ::rename(previous_->c_str(), target_.c_str()) != 0) {
        std::fprintf(stderr, "模板未能恢复：%s（%s）\n", display_path(target_).c_str(), last_os_error_text().c_str());
    }
    previous_.reset();
    remove_quietly(failed);
}

void TemplateFolderWrite::commit() {
    if (previous_) remove_quietly(*previous_);
    previous_.reset();
}

void recover_interrupted_writes() {
    for (const fs::path& library : {local_hot_template_dir(), local_video_template_dir(), hot_template_cache_dir(),
                                    video_template_cache_dir()}) {
        if (!is_dir_at(library)) continue;
        recover_in(library);
        // Inside each template: its copy's staging folders, its files'
        // temporary names, and the generated package beside the copy's
        // resources (a package taken out of its place comes back).
        for (const auto& entry : list_dir_sorted(library)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(".") || !is_dir_at(entry.path())) continue;
            recover_in(entry.path());
            if (is_dir_at(entry.path() / name / "Resources")) recover_in(entry.path() / name / "Resources");
        }
    }
}

namespace detail {

void set_template_write_hook(TemplateWriteHook hook) {
    WriteHook& slot = write_hook();
    std::lock_guard guard(slot.mutex);
    slot.hook = std::move(hook);
}

void clear_template_write_hook() { set_template_write_hook({}); }

}  // namespace detail

}  // namespace tarvo::templates
