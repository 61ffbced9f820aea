/*
 * Builds a template's own copy of a preset folder and gathers the resource references in JSON
 * drafts. A copy first settles whether the target already is or holds the source, then builds the
 * tree and the named resources in a staging folder and swaps that into place. A failure while
 * building or swapping removes the staging folder again. The reference collectors walk a JSON
 * value with an explicit stack and share one text scanner; the sorted one spreads long arrays over
 * several threads.
 */
#include "templates/template_copy.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <future>
#include <mutex>
#include <unordered_set>

#include "app/fs.h"
#include "app/paths.h"
#include "app/text.h"
#include "app/unique_fd.h"
#include "templates/library_paths.h"

namespace tarvo::templates {

namespace fs = std::filesystem;

namespace {

// One fault for the whole process; an empty `source` means that none is set. The mutex keeps
// source and message a matching pair when one thread sets them while another copies.
struct CopyFault {
    std::mutex mutex;
    fs::path source;
    std::string message;
};

CopyFault& copy_fault() {
    static CopyFault fault;
    return fault;
}

// Paths are compared as spelled, not resolved, so a fault must name the file the way the copy
// builds its path: the source folder joined with the entry names.
std::optional<std::string> injected_copy_fault(const fs::path& source) {
    CopyFault& fault = copy_fault();
    std::lock_guard guard(fault.mutex);
    if (!fault.source.empty() && fault.source == source) return fault.message;
    return std::nullopt;
}

// Used for tree files and resources alike. A file named just ".beat" has no extension in
// std::filesystem and so doesn't match.
bool has_beat_extension(const fs::path& path) { return ascii_iequals(path.extension().string(), ".beat"); }

// A regular file's bytes into a new file (replacing one that is there), by
// the kernel's in-place copy where it can, else by sendfile. With `link`, a
// hard link to the source where the file system allows one (same device, a
// new name), else the copy.
Status copy_regular_file(const fs::path& source, const fs::path& destination, bool link = false) {
    // Asked before the link attempt, so a fault hits linked files as well as copied ones.
    if (auto injected = injected_copy_fault(source)) return fail(*injected);
    if (link) {
        struct stat st{};
        if (::lstat(source.c_str(), &st) != 0) return fail(last_os_error_text());
        // A link that can't be made, for example across devices or because the destination exists,
        // is no error: the code goes on to the real copy. So does a source that is itself a
        // symlink, whose content is then copied.
        if (S_ISREG(st.st_mode) && ::link(source.c_str(), destination.c_str()) == 0) return {};
    }
    auto opened = open_regular_file(source, {.follow_last_link = true});
    if (!opened) return fail(std::move(opened.error().text));
    const UniqueFd in = std::move(opened->fd);
    const struct stat st = opened->st;
    // O_NOFOLLOW makes the open fail when the destination is a symlink, so nothing is written
    // through one. A new file gets the source's permission bits plus read and write for the owner,
    // less the umask: 0444 asks for 0644.
    UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                        (st.st_mode & 0777) | 0600));
    if (!out.valid()) return fail(last_os_error_text());
    TRY(copy_fd_contents(in.get(), out.get(), static_cast<std::uint64_t>(st.st_size)));
    // Closed by hand because some file systems report a failed write only at close, and a
    // destructor could not pass that on.
    if (out.close() != 0) return fail(last_os_error_text());
    return {};
}

// Copies folders and regular files recursively. Excluded folders are known by device and inode, so
// one is recognized whatever path leads to it.
struct TreeCopy {
    // Folders never copied into the new tree: the copy being built, and an
    // old copy that happens to lie inside the source.
    std::vector<FileIdentity> excluded;
    bool link_files = false;

    // A folder that can't be examined counts as not excluded, so the copy still tries it.
    bool is_excluded(const fs::path& folder) const {
        struct stat st{};
        if (excluded.empty() || ::stat(folder.c_str(), &st) != 0) return false;
        return std::find(excluded.begin(), excluded.end(), FileIdentity{st.st_dev, st.st_ino}) != excluded.end();
    }

    // Writes into `target`; messages name `shown`, where the tree will lie.
    Status copy(const fs::path& source, const fs::path& target, const fs::path& shown) const {
        std::error_code ec;
        fs::create_directories(target, ec);
        if (ec) return fail("创建模板副本目录失败：" + os_error_text(ec));
        fs::directory_iterator it(source, ec);
        if (ec) return fail("读取模板目录失败：" + os_error_text(ec));
        std::vector<fs::directory_entry> entries;
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) return fail("读取模板目录项失败：" + os_error_text(ec));
            entries.push_back(*it);
        }
        // An increment that fails ends the loop, so the error of the last step is tested once more
        // here; otherwise a partial listing would pass for a whole one.
        if (ec) return fail("读取模板目录项失败：" + os_error_text(ec));
        // Directory order is unspecified. Sorting by the bytes of the name fixes the order of the
        // copies, and with it which of several failures is reported.
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            return a.path().filename().native() < b.path().filename().native();
        });
        for (const fs::directory_entry& entry : entries) {
            const fs::path name = entry.path().filename();
            // Looks at the entry itself and not at what a link points to. Links are then skipped,
            // so one that leads to a parent folder can't make the recursion endless.
            const fs::file_status status = entry.symlink_status(ec);
            if (ec) return fail("读取模板目录项失败：" + os_error_text(ec));
            if (fs::is_symlink(status)) continue;
            if (fs::is_directory(status)) {
                if (is_excluded(entry.path())) continue;
                TRY(copy(entry.path(), target / name, shown / name));
                continue;
            }
            // A FIFO, socket or device is no template content, and opening a
            // FIFO would wait for a writer that never comes.
            if (!fs::is_regular_file(status)) continue;
            if (has_beat_extension(name)) continue;
            fs::create_directories(target, ec);
            if (ec) return fail("创建模板副本子目录失败：" + os_error_text(ec));
            if (auto copied = copy_regular_file(entry.path(), target / name, link_files); !copied) {
                return fail("复制模板文件失败：" + display_path(entry.path()) + " -> " + display_path(shown / name) +
                            "：" + copied.error());
            }
        }
        return {};
    }
};

// Follows links like TreeCopy::is_excluded, so both sides compare the folder itself.
std::optional<FileIdentity> identity_of(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

// Finds the folder that holds Resources: the nearest one named "combination", going up from the
// resolved source, so /a/combination/x/y gives /a/combination. Without one it is two levels above
// the source as given: /store/x/y gives /store. A path too short for that, such as /y, gives the
// source itself.
fs::path resource_root(const fs::path& source) {
    std::error_code ec;
    fs::path base = fs::canonical(source, ec);
    if (ec) base = source;
    for (fs::path p = base; !p.empty(); p = p.parent_path()) {
        if (ascii_iequals(p.filename().string(), "combination")) return p;
        // The root is its own parent and never becomes empty, so the loop condition alone would
        // not end the walk.
        if (p == p.parent_path()) break;
    }
    const fs::path parent = source.parent_path();
    const fs::path grandparent = parent.parent_path();
    if (parent.empty() || grandparent.empty() || grandparent == parent) return source;
    return grandparent;
}

// A reference as a relative path below the resource folder, or nothing when
// it would leave it.
std::optional<fs::path> reference_path(std::string_view reference) {
    std::string slashed(reference);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    // Leading slashes must go, because joining an absolute path would replace the resource folder
    // instead of extending it. A text of slashes only gives nothing.
    const std::size_t start = slashed.find_first_not_of('/');
    if (start == std::string::npos) return std::nullopt;
    fs::path out;
    std::size_t pos = start;
    bool first = true;
    while (pos <= slashed.size()) {
        // For the last piece `find` gives npos, which is cut to the size, and `pos` then passes
        // the end. "a/b" has size 3: the pieces start at 0 and 2, and `pos` ends at 4. Empty
        // pieces from doubled or trailing slashes are dropped.
        const std::size_t next = std::min(slashed.find('/', pos), slashed.size());
        const std::string_view piece = std::string_view(slashed).substr(pos, next - pos);
        // Refused wherever it stands, even in a/../b, which would stay inside. A name such as a..b
        // passes, since only a whole piece counts.
        if (piece == "..") return std::nullopt;
        // A colon in the first piece means a drive or a scheme, as in C:/x; later pieces may hold
        // one.
        if (first && piece.find(':') != std::string_view::npos) return std::nullopt;
        if (!piece.empty()) out /= std::string(piece);
        first = false;
        pos = next + 1;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Brings the resources named by the draft into the staging folder under the same relative paths. A
// missing draft, an empty list or a missing Resources folder is a success with nothing to do, and
// a reference that names no regular file is passed over.
Status copy_resources(const fs::path& source, const fs::path& staging, const fs::path& shown,
                      const std::vector<std::string>* known_refs) {
    const fs::path draft_path = source / "preset_draft" / "draft_content.json";
    std::error_code ec;
    if (!is_regular_file_at(draft_path)) return {};
    std::vector<std::string> refs;
    // Null and empty differ: null means the draft is read and parsed here, while an empty list
    // means there is nothing to bring in.
    if (known_refs != nullptr) {
        refs = *known_refs;
    } else {
        auto text = read_file(draft_path);
        if (!text) return fail("读取模板资源引用失败：" + text.error());
        auto draft = json::parse(*text);
        if (!draft) return fail("解析模板资源引用失败：" + draft.error());
        collect_resource_refs(*draft, refs);
    }
    if (refs.empty()) return {};
    // `unique` only drops neighbours, so the list is sorted first; a caller's list may hold
    // repeats.
    std::sort(refs.begin(), refs.end());
    refs.erase(std::unique(refs.begin(), refs.end()), refs.end());

    const fs::path resources = resource_root(source) / "Resources";
    if (!is_dir_at(resources)) return {};
    for (const std::string& ref : refs) {
        const auto relative = reference_path(ref);
        if (!relative) continue;
        const fs::path from = resources / *relative;
        if (!is_regular_file_at(from) || has_beat_extension(from)) continue;
        const fs::path to = staging / "Resources" / *relative;
        fs::create_directories(to.parent_path(), ec);
        if (ec) return fail("创建本地模板资源目录失败：" + os_error_text(ec));
        if (auto copied = copy_regular_file(from, to); !copied) {
            return fail("复制本地模板资源失败：" + display_path(from) + " -> " +
                        display_path(shown / "Resources" / *relative) + "：" + copied.error());
        }
    }
    return {};
}

// A failed cleanup is only printed, because the caller is already returning the failure that led
// to it.
void remove_quietly(const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) std::fprintf(stderr, "模板副本的临时目录未能清理：%s（%s）\n", folder.string().c_str(), ec.message().c_str());
}

// Besides white space, these end a reference within a text: quotes, and the marks that start a
// fragment or query, so Resources/a.png?v=1 names a.png.
std::string_view resource_ref_end_chars() { return "\"#'?"; }

}  // namespace

void detail::set_template_file_copy_fault(fs::path source, std::string message) {
    CopyFault& fault = copy_fault();
    std::lock_guard guard(fault.mutex);
    fault.source = std::move(source);
    fault.message = std::move(message);
}

void detail::clear_template_file_copy_fault() { set_template_file_copy_fault({}, {}); }

Result<std::optional<fs::path>> copy_template_with_resources(const fs::path& given_source, const fs::path& parent,
                                                             std::string_view name, PresetFiles files,
                                                             const std::vector<std::string>* known_refs) {
    fs::path source = given_source;
    // "a/b/" has no file name, and its parent path is "a/b". The slash has to go because
    // resource_root counts levels with parent_path and would take it for one. A bare "/" stays as
    // it is.
    if (!source.has_filename() && source.has_relative_path()) source = source.parent_path();
    if (!is_dir_at(source) || !is_dir_at(source / "preset_draft")) return std::optional<fs::path>();
    const fs::path target = parent / std::string(name);

    std::error_code ec;
    {
        std::error_code source_ec;
        std::error_code target_ec;
        const fs::path canonical_source = fs::canonical(source, source_ec);
        const fs::path canonical_target = fs::canonical(target, target_ec);
        // Resolving fails for a path that doesn't exist, so a first copy skips these comparisons;
        // they matter only when both folders are there.
        if (!source_ec && !target_ec) {
            // Both names lead to one folder, perhaps through a link, so the copy is already in
            // place.
            if (canonical_source == canonical_target) return std::optional<fs::path>(target);
            // Swapping out the target would take the source inside it away too, so the source is
            // kept and used where it lies.
            if (path_strictly_within(canonical_source, canonical_target)) return std::optional<fs::path>(canonical_source);
        }
    }

    fs::create_directories(parent, ec);
    if (ec) return fail("创建模板副本目录失败：" + os_error_text(ec));

    // Where the finished copy goes: the existing target's canonical folder
    // (checked to lie inside the parent), else the target path itself.
    fs::path place = target;
    const bool replacing = exists_at(target);
    if (replacing) {
        const fs::path canonical_parent = fs::canonical(parent, ec);
        if (ec) return fail("读取模板副本根目录失败：" + os_error_text(ec));
        const fs::path canonical_target = fs::canonical(target, ec);
        if (ec) return fail("读取待更新模板副本失败：" + os_error_text(ec));
        // Links are resolved on both sides, so a target that is a link to somewhere else is judged
        // by where it really leads.
        if (!path_strictly_within(canonical_target, canonical_parent)) {
            return fail("模板副本目录不在用户数据目录中，已取消覆盖。");
        }
        place = canonical_target;
    }

    // This cleanup comes before the run's own staging folder is made, so the two can't meet.
    remove_leftover_siblings(place);
    const fs::path staging = unique_sibling_path(place, "staging");
    TreeCopy tree;
    tree.link_files = files == PresetFiles::link;
    fs::create_directories(staging, ec);
    if (ec) return fail("创建模板副本目录失败：" + os_error_text(ec));
    // When the parent lies inside the source, the walk would enter the staging folder and copy it
    // into itself. The folder must exist by now, as its identity is read from the disk.
    if (auto id = identity_of(staging)) tree.excluded.push_back(*id);
    if (replacing) {
        if (auto id = identity_of(place)) tree.excluded.push_back(*id);
    }

    Status built = tree.copy(source, staging, target);
    // Each stage runs only after the one before succeeded, so `built` keeps the first failure and
    // one cleanup below serves them all.
    if (built) built = copy_resources(source, staging, target, known_refs);
    if (built) {
        // One rename (an exchange over an old copy), so there is no moment
        // without a whole copy; the old one goes afterwards.
        if (auto placed = replace_dir(staging, place); !placed) {
            built = fail((replacing ? "清理旧模板副本失败：" : "创建模板副本目录失败：") + placed.error());
        }
    }
    if (!built) {
        remove_quietly(staging);
        return fail(std::move(built).error());
    }
    // The path as the caller spelled it, even when the copy was put at the resolved folder behind
    // it.
    return std::optional<fs::path>(target);
}

namespace {

constexpr std::string_view kRefMarker = "Resources/";

// Read as the marker with either slash: only such a text is copied to be read.
bool names_ref_marker(std::string_view text) {
    const std::string_view name = kRefMarker.substr(0, kRefMarker.size() - 1);
    // Tries each hit, not just the first: in "Resources of Resources/a" the first is followed by a
    // space and only the second by a slash. A hit at the very end of the text has nothing after it
    // and doesn't count.
    for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
        const std::size_t next = at + name.size();
        if (next < text.size() && (text[next] == '/' || text[next] == '\\')) return true;
    }
    return false;
}

// Appends the references one text names that are not in `seen` yet.
void add_text_refs(std::string_view raw, std::unordered_set<std::string>& seen, std::vector<std::string>& refs) {
    if (!names_ref_marker(raw)) return;
    std::string text(raw);
    std::replace(text.begin(), text.end(), '\\', '/');
    // The search goes on right behind the marker, not behind the reference, so a marker inside a
    // reference gives one more: Resources/a/Resources/b yields a/Resources/b and b.
    for (std::size_t at = text.find(kRefMarker); at != std::string::npos;
         at = text.find(kRefMarker, at + kRefMarker.size())) {
        std::size_t pos = at + kRefMarker.size();
        const std::size_t begin = pos;
        std::size_t end = text.size();
        while (pos < text.size()) {
            // Decoding moves `pos` past the whole character, so its start is kept: the reference
            // ends before the character that stops it.
            const std::size_t here = pos;
            const char32_t c = decode_utf8(text, pos);
            // Only ASCII may be narrowed to char. U+0122 would otherwise be cut to 0x22, the
            // double quote, and end the reference too early.
            if (is_unicode_whitespace(c) ||
                (c < 0x80 && resource_ref_end_chars().find(static_cast<char>(c)) != std::string_view::npos)) {
                end = here;
                break;
            }
        }
        // Further slashes after the marker are dropped, so Resources//a and Resources/a both give
        // a; a marker with nothing behind it gives no reference.
        std::string_view taken = std::string_view(text).substr(begin, end - begin);
        while (!taken.empty() && taken.front() == '/') taken.remove_prefix(1);
        if (taken.empty()) continue;
        std::string ref(taken);
        // `seen` takes its own copy of the text, since the original is moved into the list
        // afterwards.
        if (seen.insert(ref).second) refs.push_back(std::move(ref));
    }
}

// A large draft's media are one long list: from this length the sorted
// walk reads it in runs side by side.
constexpr std::size_t kLongRefListFrom = 8192;
// A long list is cut into at most this many parts; the calling thread walks the first itself.
constexpr std::size_t kRefRuns = 4;

// The references below the values, each once (in no order), members in the
// order the objects hold them; with `runs`, a long list's later parts go to
// runs of their own.
std::vector<std::string> unordered_refs(std::vector<const json::Value*> pending,
                                        std::vector<std::future<std::vector<std::string>>>* runs) {
    std::unordered_set<std::string> seen;
    std::vector<std::string> refs;
    while (!pending.empty()) {
        const json::Value* current = pending.back();
        pending.pop_back();
        if (const json::Array* array = current->if_array()) {
            std::size_t walked_here = array->size();
            if (runs != nullptr && array->size() >= kLongRefListFrom) {
                // Rounded up so that no item is left over: 8193 items give 2049 per part, with
                // parts starting at 0, 2049, 4098 and 6147, the last holding 2046.
                const std::size_t per_run = (array->size() + kRefRuns - 1) / kRefRuns;
                walked_here = per_run;
                for (std::size_t from = per_run; from < array->size(); from += per_run) {
                    std::vector<const json::Value*> part;
                    for (std::size_t i = from; i < std::min(from + per_run, array->size()); ++i) {
                        part.push_back(&(*array)[i]);
                    }
                    // A part holds pointers into the JSON value, which must therefore stay alive
                    // and unchanged until the run has ended. Passing null for `runs` makes a long
                    // list inside a part be walked in place, so runs start no further threads and
                    // the shared list of futures stays with the calling thread.
                    runs->push_back(std::async(std::launch::async, [part = std::move(part)]() mutable {
                        return unordered_refs(std::move(part), nullptr);
                    }));
                }
            }
            for (std::size_t i = 0; i < walked_here; ++i) pending.push_back(&(*array)[i]);
        } else if (const json::Object* object = current->if_object()) {
            for (const auto& member : *object) pending.push_back(&member.value());
        } else if (const json::bj::string* string = current->if_string()) {
            add_text_refs(std::string_view(string->data(), string->size()), seen, refs);
        }
    }
    return refs;
}

}  // namespace

void collect_resource_refs(const json::Value& value, std::vector<std::string>& refs) {
    // Filled from the caller's list, so collecting several values into one list adds no repeats.
    std::unordered_set<std::string> seen(refs.begin(), refs.end());
    // Depth first, without recursion: a stack of values still to visit, the
    // next one on top.
    std::vector<const json::Value*> pending{&value};
    std::vector<const json::bj::key_value_pair*> members;
    while (!pending.empty()) {
        const json::Value* current = pending.back();
        pending.pop_back();
        if (const json::Array* array = current->if_array()) {
            // Pushed from last to first, so the first item ends on top and is visited next: [a, b]
            // goes on as b, then a.
            for (auto it = array->rbegin(); it != array->rend(); ++it) pending.push_back(&*it);
        } else if (const json::Object* object = current->if_object()) {
            members.clear();
            for (const auto& member : *object) members.push_back(&member);
            // Sorts pointers, which leaves the object as it is and makes the result independent of
            // the order its members are held in.
            std::sort(members.begin(), members.end(),
                      [](const auto* a, const auto* b) { return a->key() < b->key(); });
            for (auto it = members.rbegin(); it != members.rend(); ++it) pending.push_back(&(*it)->value());
        } else if (const json::bj::string* string = current->if_string()) {
            add_text_refs(std::string_view(string->data(), string->size()), seen, refs);
        }
    }
}

std::vector<std::string> sorted_resource_refs(const json::Value& value) {
    std::vector<std::future<std::vector<std::string>>> runs;
    std::vector<std::string> refs = unordered_refs({&value}, &runs);
    // `get` waits for a run and rethrows what it threw. Futures from std::async also wait when
    // destroyed, so after such an exception no run is left reading the value.
    for (auto& run : runs) {
        std::vector<std::string> more = run.get();
        refs.insert(refs.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    // Each part removed repeats only among its own references, so one found in two parts is still
    // here twice until the sort brings the equal texts together.
    std::ranges::sort(refs);
    const auto repeated = std::ranges::unique(refs);
    refs.erase(repeated.begin(), repeated.end());
    return refs;
}

}  // namespace tarvo::templates
