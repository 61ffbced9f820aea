#pragma once
// File-system helpers: whole-file reads, the removal of a folder tree and the
// one atomic-write path every document that must survive a failed write uses.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"
#include "app/result.h"

namespace tarvo {

inline constexpr const char* kNotRegularFileText = "拒绝读取非普通文件：";

// The whole file; the error text is the system's ("... (os error N)"). Only a
// regular file is read (links followed): anything else (a FIFO, a device, a
// socket, a folder) fails at once with kNotRegularFileText and the path,
// without waiting for a writer.
Result<std::string> read_file(const std::filesystem::path& path);

// One JSON value of any kind from a UTF-8 file, only JSON white space after
// it. Every failure (missing, unreadable, not UTF-8, bad syntax) gives nothing.
std::optional<json::Value> read_json_file(const std::filesystem::path& path);

// The trimmed string member `key` of an object; empty text in every other case.
std::string json_string_field(const json::Value& value, std::string_view key);

// Removes a folder with everything below it when it exists (following links).
// A file at the path is not removed. Failure: "清理缓存失败：{system text}".
Status remove_dir_if_exists(const std::filesystem::path& path);

struct AtomicWriteOptions {
    // The previous content is kept here (the old backup replaced) before the
    // new content takes the target's place; restore_backup() brings it back.
    std::optional<std::filesystem::path> backup;
    // Mode of a newly created file (0600 for files holding keys).
    mode_t mode = 0644;
};

// Writes `content` to a temporary file in the target's folder, flushes it to
// disk and renames it over the target, so readers see the old or the new
// content and never a part. The error text is the system's.
Status write_file_atomic(const std::filesystem::path& target, std::string_view content,
                         const AtomicWriteOptions& options = {});

// Puts the backup back in the target's place (after a later step of a
// multi-file save failed). Without a backup (the target was new) the target is
// removed.
Status restore_backup(const std::filesystem::path& target, const std::filesystem::path& backup);

// A regular file stands at the path (links followed).
bool is_regular_file_at(const std::filesystem::path& path);

// The folder's entries sorted by name (byte order), so that every answer that
// depends on a listing is the same on every run; an unreadable folder gives
// what could be read.
std::vector<std::filesystem::directory_entry> list_dir_sorted(const std::filesystem::path& folder);

// Creates the folder and every missing parent with mode 0700 (before the
// umask), so a store's folder is private to the user from the start; folders
// that exist keep their mode. The error text is the system's.
Status create_private_directories(const std::filesystem::path& path);

// A name in the target's folder for a file set aside because it could not be
// read: "<name>.broken-<unix seconds>".
std::filesystem::path broken_file_path(const std::filesystem::path& path);

}  // namespace tarvo
