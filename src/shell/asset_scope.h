#pragma once
// Which local files the page may load: the fixed preset and template folders
// of the editor and of this client, the shipped resources, and folders granted
// while the client runs. Decisions are made on the canonical path, so a link
// or ".." inside an allowed folder cannot reach outside it.

#include <filesystem>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/result.h"

namespace tarvo::shell {

class AssetScope {
public:
    // `resource_dir`: the shipped resources ($RESOURCE); `source_tree`: the
    // source folder of a development build, whose built-in presets are served
    // too (empty: none). $HOME, the data root and the working folder are read
    // here, once.
    explicit AssetScope(std::filesystem::path resource_dir, std::filesystem::path source_tree = {});

    AssetScope(const AssetScope&) = delete;
    AssetScope& operator=(const AssetScope&) = delete;

    // Allows everything below a folder, at any depth, or a single file when
    // the path names one (its canonical form where it can be had, else the
    // path as given). Callable from any thread.
    Status allow_dir(const std::filesystem::path& dir);

    enum class Verdict { allowed, denied, missing };
    struct Decision {
        Verdict verdict = Verdict::denied;
        std::filesystem::path file;  // the canonical path, when allowed
    };

    // Allowed: an existing regular file whose canonical path is in scope and
    // that is not the material database or one of its journals.
    // Missing: nothing there, but the path would be in scope. Anything else,
    // relative paths included, is denied.
    Decision check(const std::filesystem::path& requested) const;
    bool allows(const std::filesystem::path& requested) const { return check(requested).verdict == Verdict::allowed; }

    const std::filesystem::path& resource_dir() const { return resource_dir_; }

private:
    // A literal folder (compared name by name) and a glob below it, whose
    // components are "**" (any number of levels) or names with '*' wildcards.
    struct Pattern {
        std::vector<std::string> base;  // names below the root
        std::vector<std::string> glob;
    };

    void add_fixed(const std::filesystem::path& base, std::string_view glob);
    bool in_scope(const std::filesystem::path& canonical) const;
    static bool matches(const Pattern& pattern, const std::vector<std::string>& components);

    std::filesystem::path resource_dir_;
    std::vector<Pattern> fixed_;
    mutable std::shared_mutex mutex_;
    std::vector<std::filesystem::path> granted_;
    std::vector<std::filesystem::path> never_served_;  // by identity, whatever grants them
};

}  // namespace tarvo::shell
