#pragma once
// What the music and packaging libraries share: the draft file of a
// combination preset, the copy of a preset folder, the built-in preset folder
// among the shipped resources, the locked store write and the agent's pointer
// to each index.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::bgm_packaging {

// The first regular file among "draft_content.json", "template-2.tmp" and
// "template.tmp" in the folder's "preset_draft" (an entry of that name that is
// a folder does not count).
std::optional<std::filesystem::path> find_preset_draft_file(const std::filesystem::path& preset_dir);

// The name the user gave the preset, as the preset scan shows it: the `name`
// of the folder's own <folder>.json; `folder_name` (an editor-made id, as
// often as not) when there is none.
std::string preset_display_name(const std::filesystem::path& folder, const std::string& folder_name);

// The failure texts of one tree copy; each is followed by the cause.
struct TreeCopyTexts {
    std::string_view create_dir;
    std::string_view list_dir;
    std::string_view read_entry;
    // Followed by "<source> -> <target>，<cause>" when `names_paths`, else the cause.
    std::string_view copy_file;
    bool names_paths = false;
};

// Copies a folder tree, replacing files of the same names. Links and special
// files (FIFO, socket, device) are refused: a preset folder comes from
// outside, and a link could pull any file of the machine into the library.
// The first failure ends the copy; what was copied stays.
Status copy_preset_tree(const std::filesystem::path& source, const std::filesystem::path& target,
                        const TreeCopyTexts& texts);

// The built-in preset `folder` of the shipped resources' `group` folder
// ("bgm-presets", "packaging-presets"): the first folder
// resources/<group>/<folder> or <group>/<folder> of the shipped-resource
// places (app/shipped_resources.h).
std::optional<std::filesystem::path> find_builtin_preset_source(const std::filesystem::path& resource_dir,
                                                                std::string_view group, std::string_view folder);

// Whole seconds since 1970, 0 before.
std::uint64_t unix_seconds_now();

// A store file as read: missing, present but unreadable (not a regular file,
// a read error, not JSON, a key named twice in one object), or parsed.
struct StoreDocument {
    enum class State { missing, unreadable, parsed };
    State state = State::missing;
    json::Value value;
};
StoreDocument read_store_document(const std::filesystem::path& path);

// Moves a store file that exists but cannot be used out of the way, so the
// next save never replaces what the user may still recover. Failure:
// "<label>无法读取，且无法移到一旁：<cause>". The notice that names the
// set-aside file waits (store_notices.h) for the next reply of that library
// or the page's notice dock: the start-up listing that usually meets the
// damage has no one to tell.
Status set_aside_unreadable_store(const std::filesystem::path& path, std::string_view label);

// A package a listing could not read: it is passed over (its record, if any,
// stays as it was) and named to the user, who can remove it.
struct UnreadablePackage {
    std::string package_id;
    std::string name;
    std::string preset_path;
    std::string reason;
};

// What one command has to tell beside the library itself.
struct LibraryProblems {
    std::vector<std::string> warnings;
    std::vector<UnreadablePackage> unreadable;
    void skip(UnreadablePackage package, std::string warning);
};

// "<what>无法读取，已跳过：<path>（<reason>）。<remedy>"
std::string unreadable_package_warning(std::string_view what, std::string_view path, std::string_view reason,
                                       std::string_view remedy);

// Adds "warnings" (the store's queued notices when `take_notices`, then the
// problems' texts) and "unreadable_packages" to a library reply.
void add_library_problems(json::Object& reply, const std::filesystem::path& index_path, const LibraryProblems& problems,
                          bool take_notices);

// Loads a store: missing gives `empty`; a file that exists but is not a
// readable document (for `decode`, which gives nothing then) is set aside
// first, so the next save cannot erase what it held.
template <class T, class Decode>
Result<T> load_store(const std::filesystem::path& path, std::string_view label, Decode decode) {
    StoreDocument document = read_store_document(path);
    if (document.state == StoreDocument::State::parsed) {
        if (std::optional<T> value = decode(document.value)) return std::move(*value);
        document.state = StoreDocument::State::unreadable;
    }
    if (document.state == StoreDocument::State::unreadable) TRY(set_aside_unreadable_store(path, label));
    return T{};
}

// Reads the members of one stored record. A missing member takes the
// default; a member of the wrong kind (a negative or fractional count
// included) marks the whole document unreadable.
class StoreFields {
public:
    explicit StoreFields(const json::Value& value);
    bool ok() const { return ok_; }
    std::string text(std::string_view key, std::string fallback = {});
    std::uint64_t count(std::string_view key, std::uint64_t fallback = 0);
    bool flag(std::string_view key, bool fallback = true);
    double number(std::string_view key, double fallback);
    // The array's elements (none when missing).
    const json::Array& list(std::string_view key);
    // The object member (an empty object when missing).
    const json::Object& object(std::string_view key);

private:
    const json::Value* member(std::string_view key);
    const json::Object* object_ = nullptr;
    bool ok_ = true;
};

// Replaces a store's file through a temporary file and a rename.
Status write_store_document(const std::filesystem::path& path, std::string_view text);

}  // namespace tarvo::bgm_packaging
