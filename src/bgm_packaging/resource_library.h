#pragma once
// What the music and packaging libraries share: the draft of a combination
// preset, the copy of a preset folder, the built-in package copied from the
// shipped resources, the locked store write and the agent's pointer to each
// index.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/fs.h"
#include "app/json.h"
#include "app/result.h"
#include "app/store_lock.h"

namespace tarvo::bgm_packaging {

// The first regular file among "draft_content.json", "template-2.tmp" and
// "template.tmp" in the folder's "preset_draft" (an entry of that name that is
// a folder does not count).
std::optional<std::filesystem::path> find_preset_draft_file(const std::filesystem::path& preset_dir);

// The preset's draft, parsed. Failures: "所选目录不是有效的剪映组合预设。"
// when the folder has none, else `read_failure` or `parse_failure` followed
// by the cause.
Result<json::Value> read_preset_draft(const std::filesystem::path& preset_dir, std::string_view read_failure,
                                      std::string_view parse_failure);

// The last component of a path as valid text, or nothing.
std::optional<std::string> file_name_text(const std::filesystem::path& path);

// A material's "duration" (microseconds) in whole milliseconds; 0 when it
// is missing or not a count.
std::uint64_t material_duration_ms(const json::Object& material);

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

// The built-in package of a library: the shipped preset `folder` of the
// resources' `group` folder, copied once into `copy_dir` and read from there.
struct BuiltinPreset {
    std::string_view group;
    std::string_view folder;
    std::filesystem::path copy_dir;
    TreeCopyTexts copy_texts;
    std::string_view package_id;
    std::string_view name;
    // The warning for a copy that cannot be read: "<what>“<name>”无法读取…<remedy>".
    std::string_view what;
    std::string_view remedy;
};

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

// The built-in package's copy, made from the shipped preset when there is
// none yet: its folder, or nothing when the resources ship no such preset.
Result<std::optional<std::filesystem::path>> builtin_preset_copy(const std::filesystem::path& resource_dir,
                                                                  const BuiltinPreset& preset);

// Names a built-in copy that cannot be read among the problems.
void skip_unreadable_builtin(const BuiltinPreset& preset, const std::string& reason, LibraryProblems& problems);

// The built-in package as `read` makes it from the copy, or nothing when the
// resources ship none. A copy that cannot be read (damaged, emptied, cut
// short by a failed copy) is passed over and named, so the rest of the
// library stays usable and the built-in record, if any, keeps what it held.
template <class Package, class Read>
std::optional<Package> read_builtin_package(const std::filesystem::path& resource_dir, const BuiltinPreset& preset,
                                            LibraryProblems& problems, Read read) {
    auto package = [&]() -> Result<std::optional<Package>> {
        const auto copy = TRY(builtin_preset_copy(resource_dir, preset));
        if (!copy) return std::nullopt;
        return TRY(read(*copy));
    }();
    if (!package) {
        skip_unreadable_builtin(preset, package.error(), problems);
        return std::nullopt;
    }
    return std::move(*package);
}

// Removes a folder tree. Failure: `failure` followed by the cause.
Status remove_tree(const std::filesystem::path& dir, std::string_view failure);

// A deletion of the built-in package: it stays, unless its copy can no longer
// be read (`readable` says, given the copy). Then the copy goes, true is
// given for its record to go too, and the next listing copies the shipped
// preset afresh. Failure: `failure` followed by the cause.
template <class Readable>
Result<bool> remove_unreadable_builtin_copy(const std::filesystem::path& copy_dir, std::string_view failure,
                                            Readable readable) {
    if (!is_dir_at(copy_dir) || readable(copy_dir)) return false;
    TRY(remove_tree(copy_dir, failure));
    return true;
}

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

// One library's index and the texts its store steps fail with (each followed
// by the cause).
struct LibraryStore {
    std::filesystem::path index_path;
    std::filesystem::path library_dir;
    std::string_view lock_failure;
    std::string_view write_failure;
    // The key of agent-context.json that names the index for the agent.
    std::string_view agent_context_key;
};

// One lock for every read-change-write of the index and the library's
// folders, held by every thread and every process (a second client on this
// data root) from the load to the save: without it, two changes each save
// the index they loaded and one of them is lost while both answered success.
Result<StoreLock> lock_library(const LibraryStore& store);

// Writes the index document, pretty and ending in a newline.
Status write_library_index(const LibraryStore& store, const json::Object& document);

// Names the index in agent-context.json: the agent finds the index through
// its file, whose owner writes the key.
Status record_library_index(const LibraryStore& store);

// A library reply's start: "ok", "index_file" and "library_dir".
json::Object library_reply(const LibraryStore& store);

}  // namespace tarvo::bgm_packaging
