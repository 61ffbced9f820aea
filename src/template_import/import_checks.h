#pragma once
// What every import takes from the user's disk passes through here first:
// links and special files are refused, relative paths proved safe, entries
// and bytes counted against hard limits, and ZIP packages unpacked under the
// same rules. Nothing here rolls back: what it wrote lies in the caller's
// work folder, which the caller removes.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"
#include "app/result.h"
#include "presets/package_limits.h"

namespace tarvo::template_import {

// The package limits are the preset installer's: one set for every import.
using presets::kImportSizeOverflow;
using presets::kImportTooLarge;
using presets::kMaxWalkBytes;
using presets::kMaxWalkEntries;
using presets::kMaxZipComponents;
using presets::kMaxZipEntries;
using presets::kTooManyZipEntries;
using presets::kZipTooDeep;
inline constexpr int kMaxCopyDepth = 32;
inline constexpr int kMaxSearchDepth = 12;
inline constexpr std::size_t kMaxPresetsPerImport = 128;
inline constexpr std::uint64_t kMaxPresetJsonBytes = 67108864;  // 64 MiB

inline constexpr const char* kTooManyPresets = "单次最多导入 128 个预设。";
inline constexpr const char* kSourceChanged = "导入时源文件发生变化，请重试。";
inline constexpr const char* kPresetJsonTooLarge = "预设 JSON 超过 64 MB 限制。";

// Numbers work folders and library backups: one process-wide sequence.
std::uint64_t next_import_sequence();

struct ImportTotals {
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
};

// An entry's own metadata (a link is never followed).
struct EntryInfo {
    bool is_dir = false;
    bool is_regular = false;
    std::uint64_t size = 0;
};

// Refuses a link and anything that is neither a regular file nor a folder
// (FIFO, socket, device): reading one could hang the job or read a device.
Result<EntryInfo> reject_link(const std::filesystem::path& path);
// reject_link on the path and on every ancestor up to the root.
Status reject_links_on_path(const std::filesystem::path& path);

// The text with "/" separators, or "预设包含不安全路径：<text>".
Result<std::string> check_safe_relative_path(std::string_view text);

// One more entry of `size` bytes in the walk.
Status check_import_totals(ImportTotals& totals, std::uint64_t size);

// How the regular files of a tree reach the copy.
enum class TreeFiles {
    // Copied: the user's files, which may change later or while they are read.
    copy,
    // Hard-linked where the file system allows it, else copied: only for a
    // source this job extracted into its work folder, which nothing else
    // writes and which goes with the work folder. JSON documents and files
    // below kLinkFromBytes are still copied: the import rewrites documents
    // (always by a rename today), and the copy keeps a rewrite of one side
    // away from the other whatever a later writer does; only large media,
    // which nothing rewrites, are shared.
    link,
};
inline constexpr std::uint64_t kLinkFromBytes = 1024 * 1024;

// Copies one file or folder tree, refusing links, special files, unsafe
// names and a source that changes while it is read.
Status copy_preset_tree_checked(const std::filesystem::path& source, const std::filesystem::path& target,
                                ImportTotals& totals, int depth, TreeFiles files = TreeFiles::copy);

// The checks of copy_preset_tree_checked over a tree, writing nothing.
Status check_preset_tree(const std::filesystem::path& source, ImportTotals& totals, int depth);

// Puts a tree the job built in its work folder at `target` (which must not
// exist) by one rename, after check_preset_tree on it; where the two lie on
// different file systems the tree is copied with copy_preset_tree_checked and
// the source stays.
Status move_preset_tree_checked(const std::filesystem::path& source, const std::filesystem::path& target,
                                ImportTotals& totals);

// Hard-links `source` (a regular file of `expected` bytes) to the new name
// `target`, as TreeFiles::link allows: true when linked, false when the file
// system refused (another device, no links): the caller copies instead.
// kSourceChanged when what got linked is no longer that file.
Result<bool> link_file_exact(const std::filesystem::path& source, const std::filesystem::path& target,
                             std::uint64_t expected);

// TreeFiles::link for a source inside `extracted_root` (a ZIP extraction of
// this job in its work folder; empty when the source is the user's folder),
// else TreeFiles::copy.
TreeFiles files_from(const std::optional<std::filesystem::path>& source, const std::filesystem::path& extracted_root);

// Whether TreeFiles::link shares this file rather than copying it.
bool shares_file(const std::filesystem::path& file, std::uint64_t size);

// Copies exactly `expected` bytes from one descriptor to the other, reading at
// most one more to notice a file that grew: kSourceChanged when the count differs.
Status copy_fd_exact(int in, int out, std::uint64_t expected);

// A copied preset whose preset_draft holds only draft_info.json (the app's
// name for the timeline on macOS) gets the same file as draft_content.json,
// the name every reader of a preset takes; draft_info.json stays beside it.
Status complete_preset_timeline(const std::filesystem::path& copy_root);

// preset_draft/draft_content.json of the folder: a regular file of at most
// 64 MiB holding one JSON object.
Result<json::Value> read_preset_json_checked(const std::filesystem::path& preset_dir);

// Unpacks the package into `target` (created) under the import limits.
Status extract_preset_zip(const std::filesystem::path& zip_path, const std::filesystem::path& target);

// Appends every preset folder below `folder` (sub-folders visited in byte
// order of their names; a preset's own sub-folders are not searched).
Status find_presets_in_inputs(const std::filesystem::path& folder, std::vector<std::filesystem::path>& presets,
                              ImportTotals& totals, int depth);

// Cover and preview files beside the preset (<name>.jpg … <name>.mov), put
// beside the copy and, where missing, into it.
Status copy_preset_side_files(const std::filesystem::path& preset_dir, const std::filesystem::path& copy_dir,
                              ImportTotals& totals, TreeFiles files = TreeFiles::copy);

// The JianyingPro combination preset folder: the custom folder when given and
// not blank, else the default below LOCALAPPDATA.
std::filesystem::path combination_preset_dir(const std::optional<std::string>& custom_dir);

// The shared Resources folder of a preset, looked for above it and beside the
// combination preset folder. Follows links; the caller refuses them.
std::optional<std::filesystem::path> find_preset_resource_root(const std::filesystem::path& preset_dir,
                                                               const std::optional<std::string>& custom_dir);

// The last component as UTF-8 with replacement characters ("" without one).
std::string last_component_text(const std::filesystem::path& path);

// Unicode-ish lower case used for path keys: ASCII, Latin-1, Greek and
// Cyrillic letters are folded; other characters stay.
std::string lower_key(std::string_view text);

// The folder's entry names sorted by bytes; a failure to list is the system's text.
Result<std::vector<std::string>> list_names_sorted(const std::filesystem::path& folder);

}  // namespace tarvo::template_import
