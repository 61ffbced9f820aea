/*
 * Decides which local files the page may be given. The constructor turns each fixed folder into a
 * list of names plus a glob, and allow_dir adds folders or files later. check resolves a request
 * to its canonical path, compares it name by name with both lists, then insists on a regular file
 * and rules out the database files. The fixed patterns and the never-served list change only
 * during construction, so they are read without the lock; the grants are guarded by it.
 */
#include "shell/asset_scope.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <span>
#include <system_error>

#include "app/library_dirs.h"
#include "app/paths.h"
#include "app/sqlite.h"

namespace tarvo::shell {

namespace fs = std::filesystem;

namespace {

// The data root's folders the page may read.
constexpr std::string_view kAppFolders[] = {
    data_root::kCoverTemplates,    data_root::kLayoutTemplates, data_root::kOnlinePresets,
    data_root::kAiPresets,         data_root::kAiResources,     data_root::kHotTemplates,
    data_root::kLocalHotTemplates, data_root::kVideoTemplates,  data_root::kLocalVideoTemplates,
    data_root::kSucai,
};

// The names below the root; "/" gives none.
std::vector<std::string> components(const fs::path& path) {
    std::vector<std::string> out;
    for (const auto& part : path.relative_path()) {
        if (!part.empty()) out.push_back(part.string());
    }
    return out;
}

// As far as the path exists its links are resolved; the rest stays as written.
fs::path settle(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) absolute = path;
    // Pattern folders need the same link resolution as requests, or a base reached through a link
    // would never match a canonical path. Unlike canonical, this call accepts a path whose end
    // does not exist.
    fs::path settled = fs::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal() : settled;
}

// Only '*' is special, and it may take no characters. On a mismatch the last star takes one more
// character and matching resumes after it: "*.js" on "a.js.js" first uses up the glob at the first
// ".js" with name left over, goes back, and ends on the second ".js".
bool name_matches(std::string_view glob, std::string_view name) {
    std::size_t g = 0, n = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (g < glob.size() && glob[g] == '*') {
            star = g++;
            resume = n;
        } else if (g < glob.size() && glob[g] == name[n]) {
            ++g;
            ++n;
        } else if (star != std::string_view::npos) {
            g = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (g < glob.size() && glob[g] == '*') ++g;
    return g == glob.size();
}

bool glob_matches(std::span<const std::string> glob, std::span<const std::string> names) {
    if (glob.empty()) return names.empty();
    if (glob.front() == "**") {
        for (std::size_t skip = 0; skip <= names.size(); ++skip) {
            if (glob_matches(glob.subspan(1), names.subspan(skip))) return true;
        }
        return false;
    }
    return !names.empty() && name_matches(glob.front(), names.front()) &&
           glob_matches(glob.subspan(1), names.subspan(1));
}

// Whole names are compared, so media is no prefix of media2. An empty prefix, which "/" gives,
// fits every path.
bool starts_with(const std::vector<std::string>& names, const std::vector<std::string>& prefix) {
    return names.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), names.begin());
}

}  // namespace

AssetScope::AssetScope(fs::path resource_dir, fs::path source_tree) : resource_dir_(std::move(resource_dir)) {
    const fs::path local_data = app_data_dir().parent_path();
    const char* home_env = std::getenv("HOME");
    const fs::path home = home_env != nullptr ? fs::path(home_env) : fs::path();
    const fs::path editor_presets = fs::path("JianyingPro") / "User Data" / "Presets" / "Combination";

    add_fixed(local_data / editor_presets / "Presets", "**/*");
    // Without HOME these would be relative paths, and settle would place them under the working
    // folder.
    if (!home.empty()) {
        add_fixed(home / "AppData" / "Local" / editor_presets / "Presets", "**/*");
        add_fixed(home / "Movies" / editor_presets / "Presets", "**/*");
        add_fixed(home / "Movies" / editor_presets / "Resources", "**/*");
    }
    add_fixed("/", "**/Combination/Presets/**/*");
    add_fixed("/", "**/Combination/Resources/**/*");
    if (!resource_dir_.empty()) add_fixed(resource_dir_ / "builtin-presets", "**/*");
    // Settled against the working folder of this moment; a later change of folder does not move
    // it.
    add_fixed(fs::path("resources") / "builtin-presets", "**/*");
    if (!source_tree.empty()) add_fixed(source_tree / "resources" / "builtin-presets", "**/*");
    add_fixed("/", "**/tarvo-agent-kit/layout-templates/**/*");
    add_fixed("/", "**/tarvo-agent-kit/cover-templates/**/*");
    for (std::string_view folder : kAppFolders) add_fixed(local_data / kAppIdentifier / folder, "**/*");
    // The material database lies in the sucai folder the page reads: it and
    // its journals are never served, by any name.
    const fs::path database = app_data_dir() / data_root::kSucai / data_root::kSucaiDatabase;
    // Kept as a path and looked up at each check, so a database created later is still recognised.
    never_served_.push_back(database);
    for (std::string_view suffix : sqlite::kCompanionSuffixes) never_served_.push_back(sqlite::companion_path(database, suffix));
    if (!home.empty()) add_fixed(home / "Library" / "Application Support" / kAppIdentifier, "**/*");
}

void AssetScope::add_fixed(const fs::path& base, std::string_view glob) {
    Pattern pattern{components(settle(base)), {}};
    for (const auto& part : fs::path(glob)) pattern.glob.push_back(part.string());
    fixed_.push_back(std::move(pattern));
}

Status AssetScope::allow_dir(const fs::path& dir) {
    if (dir.empty()) return fail("cannot allow an empty folder path");
    std::error_code ec;
    fs::path granted = fs::canonical(dir, ec);
    if (ec) {
        // Nothing could be resolved, for instance a folder yet to be made: dots are removed, links
        // are not followed.
        granted = fs::absolute(dir, ec);
        if (ec) granted = dir;
        granted = granted.lexically_normal();
    }
    std::unique_lock lock(mutex_);
    if (std::find(granted_.begin(), granted_.end(), granted) == granted_.end()) granted_.push_back(granted);
    return {};
}

bool AssetScope::matches(const Pattern& pattern, const std::vector<std::string>& names) {
    // This must come first: the subspan below is undefined when names is shorter than the base.
    if (!starts_with(names, pattern.base)) return false;
    return glob_matches(pattern.glob, std::span<const std::string>(names).subspan(pattern.base.size()));
}

bool AssetScope::in_scope(const fs::path& path) const {
    const auto names = components(path);
    for (const auto& pattern : fixed_) {
        if (matches(pattern, names)) return true;
    }
    std::shared_lock lock(mutex_);
    for (const auto& dir : granted_) {
        const auto base = components(dir);
        // The granted path itself too: a search hit grants its own file.
        if (starts_with(names, base)) return true;
    }
    return false;
}

AssetScope::Decision AssetScope::check(const fs::path& requested) const {
    if (!requested.is_absolute()) return {};
    std::error_code ec;
    const fs::path canonical = fs::canonical(requested, ec);
    if (ec) {
        // Said to be missing only where a file could be allowed, so the answer
        // tells nothing about folders outside the scope.
        const bool absent = ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
        // settle follows the links of the part that exists, so a missing name behind a link is
        // judged by where the link leads.
        if (absent && in_scope(settle(requested))) return {Verdict::missing, {}};
        return {};
    }
    if (!in_scope(canonical)) return {};
    struct stat st {};
    if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    // Device and inode are compared, so a hard link under another name is caught too. A journal
    // that does not exist fails its stat and is passed over.
    for (const auto& file : never_served_) {
        struct stat own {};
        if (::stat(file.c_str(), &own) == 0 && own.st_dev == st.st_dev && own.st_ino == st.st_ino) return {};
    }
    return {Verdict::allowed, canonical};
}

}  // namespace tarvo::shell
