/*
 * Keeps the cover template library: a folder of templates and one JSON index that is written anew
 * from a folder scan by each operation that succeeds. Each command takes the library lock, makes
 * sure that folder and index exist, and ends in publish_cover_template_index, which scans, writes
 * and swaps the file. From the old index only the default and the hidden ids are read back, so
 * changing a setting means reading that state, editing it and publishing again. Deleting a
 * template merely hides its id. The functions that read or publish the index take no lock
 * themselves, so their callers here hold a LibraryGuard. Leftovers of a killed process are cleared
 * separately, under the same lock.
 */
#include "layout_cover/cover_library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <optional>

#include "app/clock.h"
#include "app/fs.h"
#include "app/json_record.h"
#include "app/paths.h"
#include "app/store_lock.h"
#include "app/store_notices.h"
#include "app/text.h"
#include "layout_cover/cover_analysis.h"
#include "layout_cover/cover_install.h"
#include "layout_cover/cover_records.h"
#include "layout_cover/library_paths.h"
#include "runtime/agent_kit.h"

namespace tarvo::layout_cover {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIndexName = "cover-template-index.json";
// The new index is written under this name in the library folder itself, so that the final rename
// stays within one file system and replaces the index in one step.
constexpr const char* kWritingName = "cover-template-index.writing.json";
// The second name of the old index while a publish is under way. Finding it without an index tells
// recover_cover_library_leftovers that a swap was cut short.
constexpr const char* kPreviousName = "cover-template-index.previous.json";
constexpr const char* kBusy = "封面模板库正忙。";

// Shared by all threads of the process and not stored anywhere, so a restart clears it. Other
// processes do not see it.
std::atomic<bool> g_library_broken{false};

// Holds the library lock: one lock file beside the library folder, so the
// threads of this client and every other client on this data root take
// turns. A fault that unwinds through a holder leaves the library half
// changed, so the lock refuses everyone in this process after it.
class LibraryGuard {
public:
    // The flag is read twice. The first look refuses at once without waiting for the lock; the
    // second is needed because the holder this thread waited for may have failed in the meantime.
    static Result<LibraryGuard> take() {
        if (g_library_broken.load()) return fail(kBusy);
        auto lock = StoreLock::acquire(cover_library_dir());
        if (!lock) return fail("锁定封面模板库失败：" + lock.error());
        if (g_library_broken.load()) return fail(kBusy);
        return LibraryGuard(std::move(*lock));
    }
    // Moving is needed to hand the guard out through Result. Emptying the source's lock means that
    // its destructor finds nothing held and cannot mark the library broken.
    LibraryGuard(LibraryGuard&& other) noexcept : exceptions_(other.exceptions_) {
        if (other.lock_) {
            lock_.emplace(std::move(*other.lock_));
            other.lock_.reset();
        }
    }
    LibraryGuard& operator=(LibraryGuard&&) = delete;
    // More uncaught exceptions than at the start means that this scope is being left by a throw; a
    // returned error does not count. Comparing with the stored number keeps a guard made during
    // some other unwinding from being misread. Members are destroyed after this body, so the flag
    // is set before the lock is let go, and the next thread to get the lock sees it.
    ~LibraryGuard() {
        if (lock_ && std::uncaught_exceptions() > exceptions_) g_library_broken.store(true);
    }

private:
    explicit LibraryGuard(StoreLock lock) : exceptions_(std::uncaught_exceptions()) { lock_.emplace(std::move(lock)); }
    int exceptions_ = 0;
    std::optional<StoreLock> lock_;
};

// True when the system can describe the path, whatever kind of file it is. It follows links, so a
// dangling link counts as absent, unlike with exists_no_follow.
bool examinable(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

Status sync_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(last_os_error_text());
    const int rc = ::fsync(fd);
    // Kept before the close, which may overwrite errno.
    const int saved = errno;
    ::close(fd);
    if (rc != 0) return fail(os_error_text(saved));
    return {};
}

// Copies the built-in templates into the library, passing over those whose id is already taken by
// anything there. A failed installation ends it with an error; the caller then writes no index, so
// the next operation seeds again and goes on with what is still lacking.
Status seed_builtin_templates(const fs::path& builtin, const fs::path& library) {
    std::error_code ec;
    fs::directory_iterator it(builtin, ec);
    if (ec) return fail("读取内置封面模板失败：" + os_error_text(ec));
    std::vector<fs::path> entries;
    // A failed increment turns the iterator into the end iterator, which stops the loop. The check
    // after the loop is therefore the one that catches a listing broken off halfway.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return fail("读取内置封面模板失败：" + os_error_text(ec));
        entries.push_back(it->path());
    }
    if (ec) return fail("读取内置封面模板失败：" + os_error_text(ec));
    // The order decides who gets a shared id: "a b" and "a_b" both become "a_b", and the first in
    // this order wins while the other is skipped.
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
        if (!is_regular_file_at(entry / "preset_draft" / "draft_content.json")) continue;
        const std::string last = entry.filename().string();
        // A folder name that is empty or not UTF-8 cannot be made into an id, so "cover" stands in
        // for it.
        const std::string name = TRY(sanitize_cover_template_name(!last.empty() && is_valid_utf8(last) ? last : "cover"));
        // Leaves a folder that is already there untouched, with whatever the user changed in it.
        // Without this check the installation would add a copy with a suffix.
        if (exists_no_follow(library / name)) continue;
        TRY(install_cover_template_dir(entry, library, name));
    }
    return {};
}

// The index holds nothing but the default and the hidden list; the records
// are made from the folders at every operation. One that cannot be used is
// set aside (the user told) and the library made again without it, so one
// bad member never hides every cover, the built-in ones too.
Result<CoverLibraryState> usable_library_state(const fs::path& library) {
    auto state = read_cover_library_state(library);
    if (state) return state;
    const fs::path index = library / kIndexName;
    // A file that cannot be read at all (a folder in its place, an I/O
    // error) is not damage a new index mends.
    if (!is_regular_file_at(index) || !read_file(index)) return state;
    auto moved = set_aside_broken(index);
    if (!moved) return fail("封面模板索引已损坏，且无法移到一旁：" + moved.error());
    tell_store_notice(index, "封面模板索引已损坏，已另存为 " + display_path(*moved) +
                                 "，封面模板库已按文件夹重新建立；默认封面和删除过的封面需要重新设置。");
    // The empty state makes the scan list every folder again, including those the user had
    // deleted.
    return CoverLibraryState{};
}

// The part common to every command, run with the lock held. The absence of the index is what
// starts the seeding, so it must be tested before the state is read and published; after the first
// publish, built-in templates the user removed do not return.
Result<json::Value> library_locked(const host::App* app) {
    const fs::path builtin = runtime::resolve_agent_kit_dir(app) / "cover-templates";
    const fs::path library = cover_library_dir();
    std::error_code ec;
    fs::create_directories(library, ec);
    if (ec) return fail("创建封面模板库失败：" + os_error_text(ec));
    if (!examinable(library / kIndexName) && fs::is_directory(builtin, ec)) {
        TRY(seed_builtin_templates(builtin, library));
    }
    auto state = TRY(usable_library_state(library));
    return publish_cover_template_index(library, std::move(state));
}

// Searches a published document and not the folders, so a hidden or unusable template counts as
// absent.
bool lists_template(const json::Value& document, std::string_view id) {
    for (const auto& record : document.as_object().at("templates").as_array()) {
        if (record.as_object().at("template_id").as_string() == id) return true;
    }
    return false;
}

}  // namespace

fs::path cover_library_dir() { return cover_template_index_path().parent_path(); }

Result<CoverLibraryState> read_cover_library_state(const fs::path& library) {
    const fs::path index = library / kIndexName;
    CoverLibraryState state;
    // No index is the normal state of a new library and gives an empty state, not an error.
    if (!examinable(index)) return state;
    const json::Value document = TRY(read_cover_json_file(index));
    json::RecordReader r(document, "LibraryState", 2, {.by_position = false});
    // Gathered in a lambda so that a failure at any of the steps leaves through one place and gets
    // the same prefix.
    auto read = [&]() -> Status {
        TRY(r.begin());
        state.default_template_id = TRY(r.text("default_template_id", ""));
        state.hidden_template_ids = TRY(r.text_list("hidden_template_ids"));
        return {};
    };
    if (auto done = read(); !done) return fail("封面模板库记录无效：" + done.error());
    return state;
}

// Analyses every visible folder, builds the document and swaps it in. A folder that cannot be used
// adds a warning and does not fail the whole. Errors up to the rename leave the old index in
// place, or put it back where it had been moved.
Result<json::Value> publish_cover_template_index(const fs::path& library, CoverLibraryState state) {
    std::error_code ec;
    fs::directory_iterator it(library, ec);
    if (ec) return fail("读取封面模板库失败：" + os_error_text(ec));
    std::vector<fs::directory_entry> entries;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return fail("读取封面模板目录失败：" + os_error_text(ec));
        entries.push_back(*it);
    }
    if (ec) return fail("读取封面模板目录失败：" + os_error_text(ec));
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });

    std::vector<CoverTemplateRecord> records;
    json::Array warnings;
    for (const auto& entry : entries) {
        const std::string name = to_valid_utf8(entry.path().filename().string());
        // Staging folders start with ".zip-" or ".import-", so this also keeps half-made templates
        // out of the list.
        if (name.starts_with(".")) continue;
        std::error_code status_ec;
        if (!entry.is_directory(status_ec) || status_ec) continue;
        // Skipped before the analysis, so a hidden template costs no reading and gives no warning,
        // even if it is damaged.
        if (std::find(state.hidden_template_ids.begin(), state.hidden_template_ids.end(), name) !=
            state.hidden_template_ids.end()) {
            continue;
        }
        auto record = analyze_cover_template(entry.path(), name);
        if (record) {
            records.push_back(std::move(*record));
        } else {
            warnings.emplace_back(name + "：" + record.error());
        }
    }
    // Orders the list by id. The warnings are not sorted again and stay in the order of the folder
    // names.
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a.template_id < b.template_id; });

    // A default whose template is hidden, gone or unusable is written as empty. With default "b"
    // and "b" just added to the hidden ids, the scan leaves it out and the default is cleared in
    // the same publish.
    const bool default_listed =
        std::any_of(records.begin(), records.end(),
                    [&](const auto& r) { return !state.default_template_id.empty() && r.template_id == state.default_template_id; });
    json::Array templates;
    for (const auto& record : records) templates.push_back(to_json(record));
    json::Array hidden;
    // Ids are kept even when their folder no longer exists, so a folder that comes back under the
    // same name stays hidden.
    for (const auto& id : state.hidden_template_ids) hidden.emplace_back(id);

    const fs::path index = library / kIndexName;
    json::Object document;
    document["default_template_id"] = default_listed ? state.default_template_id : std::string();
    document["hidden_template_ids"] = std::move(hidden);
    document["index_file"] = display_path(index);
    document["library_dir"] = display_path(library);
    document["schema_version"] = std::uint64_t{1};
    document["templates"] = std::move(templates);
    document["warnings"] = std::move(warnings);
    json::Value value(std::move(document));

    const fs::path writing = library / kWritingName;
    const fs::path previous = library / kPreviousName;
    // A failure here or in the sync returns before the old index has been touched.
    TRY(write_cover_json_file(writing, value));
    // On disk before it replaces the index, so a crash leaves one whole index.
    if (auto synced = sync_file(writing); !synced) return fail("保存封面模板记录失败：" + synced.error());
    // link() refuses an existing target, so a leftover second name has to go first.
    if (exists_no_follow(previous)) {
        fs::remove(previous, ec);
        if (ec) return fail("清理旧封面索引备份失败：" + os_error_text(ec));
    }
    // The previous index is kept as a second name of the same file, so the
    // index itself never goes missing: the rename below replaces it in one step.
    const bool had_index = exists_no_follow(index);
    bool moved_aside = false;
    // Where the file system has no hard links, the index is moved aside instead. Only then is
    // there a moment without an index, which is the case recover_cover_library_leftovers repairs.
    if (had_index && ::link(index.c_str(), previous.c_str()) != 0) {
        fs::rename(index, previous, ec);
        if (ec) return fail("备份封面索引失败：" + os_error_text(ec));
        moved_aside = true;
    }
    detail::run_cover_step_hook("publish");
    fs::rename(writing, index, ec);
    if (ec) {
        std::error_code ignored;
        // Undoes whichever of the two ways was taken: a moved index goes back to its name, while a
        // linked one is still in place and only loses its second name.
        if (moved_aside && exists_no_follow(previous)) fs::rename(previous, index, ignored);
        if (!moved_aside) fs::remove(previous, ignored);
        return fail("发布封面索引失败：" + os_error_text(ec));
    }
    std::error_code ignored;
    fs::remove(previous, ignored);
    // The same value that was written, so the caller shows what is on disk without reading it
    // again.
    return value;
}

Result<json::Value> get_cover_template_library(const host::App* app) {
    auto guard = TRY(LibraryGuard::take());
    return library_locked(app);
}

Result<json::Value> set_default_cover_template(const host::App* app, const std::string& template_id) {
    // This call takes the lock and gives it up again, so it has to come before the guard below.
    const json::Value document = TRY(get_cover_template_library(app));
    auto guard = TRY(LibraryGuard::take());
    // An empty id passes without a search: it means that there shall be no default.
    if (!template_id.empty() && !lists_template(document, template_id)) return fail("要设为默认的封面模板不存在。");
    const fs::path library = cover_library_dir();
    // Read again under this guard, so that a change another client made since the listing is not
    // overwritten with older settings.
    auto state = TRY(read_cover_library_state(library));
    state.default_template_id = template_id;
    return publish_cover_template_index(library, std::move(state));
}

// Adds the id to the hidden list and leaves the folder on disk. An id that is already hidden is no
// longer in the listing, so a second deletion is refused.
Result<json::Value> delete_cover_template(const host::App* app, const std::string& template_id) {
    const json::Value document = TRY(get_cover_template_library(app));
    auto guard = TRY(LibraryGuard::take());
    if (!lists_template(document, template_id)) return fail("封面模板不存在。");
    const fs::path library = cover_library_dir();
    auto state = TRY(read_cover_library_state(library));
    state.hidden_template_ids.push_back(template_id);
    return publish_cover_template_index(library, std::move(state));
}

Result<json::Value> run_cover_template_import(const host::App* app, const fs::path& path) {
    // Before anything looks at it: the system would see the path cut at the NUL.
    if (path_has_nul(path)) return fail(kPathHasNulText);
    // Called for its effects: it creates the folder, seeds an empty library and deals with a
    // damaged index before anything new is added.
    TRY(get_cover_template_library(app));
    auto guard = TRY(LibraryGuard::take());
    const fs::path library = cover_library_dir();
    // Unpacked inside the library folder, under a name the scan skips and the recovery knows. The
    // time in nanoseconds keeps it apart from earlier leftovers.
    const fs::path zip_staging = library / (".zip-" + std::to_string(unix_nanos_now()));

    // A failed TRY returns from this lambda only, so the removal of the staging folder below it
    // runs after errors as well.
    const auto work = [&]() -> Result<json::Value> {
        fs::path source = path;
        std::optional<std::string> name;
        const std::string ext = path.extension().string();
        // The extension alone decides, in any letter case. Everything else is taken for a template
        // folder.
        if (ext.size() == 4 && ascii_iequals(ext, ".zip")) {
            source = TRY(import_cover_template_zip(path, zip_staging));
            const std::string stem = path.stem().string();
            // "v1.2.zip" gives "v1.2". For a folder, or a stem that is not UTF-8, no name is
            // passed and the installation finds one itself.
            if (is_valid_utf8(stem)) name = stem;
        }
        TRY(install_cover_template_dir(source, library, name));
        auto state = TRY(read_cover_library_state(library));
        return publish_cover_template_index(library, std::move(state));
    };
    auto result = work();
    std::error_code ignored;
    if (exists_no_follow(zip_staging)) fs::remove_all(zip_staging, ignored);
    return result;
}

void recover_cover_library_leftovers() {
    const fs::path library = cover_library_dir();
    // After a fault in this process the library is left as it is, like everywhere else that asks
    // for the lock.
    if (!is_dir_at(library) || g_library_broken.load()) return;
    // Only while no operation of any client holds the library: then every
    // staging folder and second index name is what a dead process left.
    auto lock = StoreLock::try_acquire(library);
    // Two ways to go without the lock: the attempt failed, or somebody holds it. Waiting is no
    // option, since a running import owns its staging folder.
    if (!lock || !lock->has_value()) return;
    const fs::path index = library / kIndexName;
    const fs::path previous = library / kPreviousName;
    std::error_code ec;
    if (!exists_no_follow(index) && exists_no_follow(previous)) {
        // Killed between moving the old index aside and putting the new one
        // in its place: the old one comes back, with the user's default and
        // hidden templates; the next publish brings it up to date.
        fs::rename(previous, index, ec);
    } else {
        // The index is in place, or there is no second name at all. Removing a file that does not
        // exist is no error here.
        fs::remove(previous, ec);
    }
    // This file may be half written, and nothing reads it back; the next publish writes it from
    // the start.
    fs::remove(library / kWritingName, ec);
    for (const auto& entry : list_dir_sorted(library)) {
        const std::string name = entry.path().filename().string();
        if ((name.starts_with(".zip-") || name.starts_with(".import-")) && is_dir_at(entry.path())) {
            fs::remove_all(entry.path(), ec);
        }
    }
}

namespace detail {
// Also sets the flag back, which a test has to do before other library operations of the same
// process can run.
void break_cover_library_lock_for_test(bool broken) { g_library_broken.store(broken); }
}  // namespace detail

}  // namespace tarvo::layout_cover
