#pragma once
// A reader of a ZIP archive's central directory. Archive libraries hand names
// over as C strings and hide the raw records; package checks need both, so
// this lists every entry as the directory stores it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/result.h"

namespace tarvo {

struct ZipDirectoryEntry {
    std::string name;  // raw bytes; may hold a NUL
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint32_t crc32 = 0;
    std::uint32_t external_attributes = 0;
    std::uint16_t version_made_by = 0;
    std::uint64_t local_header_offset = 0;

    bool encrypted() const { return (flags & 0x0001) != 0; }
    bool utf8_name() const { return (flags & 0x0800) != 0; }
    // The Unix mode in the high half of the external attributes, when the
    // archive says it was made on Unix.
    std::optional<std::uint32_t> unix_mode() const;
    bool is_symlink() const;
    // A link or a special file (FIFO, device, socket) by the Unix mode; an
    // entry without one is a plain file or folder.
    bool is_link_or_special() const;
    // The name as UTF-8 (see zip_name_text).
    std::string name_text() const;
};

// A name as UTF-8: with the UTF-8 flag, or when the bytes are valid UTF-8,
// the bytes as they are; otherwise decoded as code page 437.
std::string zip_name_text(std::string_view raw, bool utf8_flag);

// A package from outside must not unpack out of all proportion to what it
// stores: a few megabytes of zeros deflate into gigabytes. An entry of more
// than 1 MiB may unpack to at most kMaxZipRatio times its stored size, and
// all entries together, beyond their first 64 MiB, to at most kMaxZipRatio
// times the archive's size. Ordinary media and drafts stay far below.
inline constexpr std::uint64_t kMaxZipRatio = 200;
inline constexpr const char* kZipEntryOutOfProportion = "ZIP 中的文件解压后大小与压缩大小不成比例（疑似压缩炸弹）：";
inline constexpr const char* kZipOutOfProportion = "ZIP 解压后总大小与压缩包大小不成比例（疑似压缩炸弹）。";
inline constexpr const char* kZipLinkOrSpecial = "ZIP 包含符号链接或特殊文件。";
// The sizes the directory declares against kMaxZipRatio; `archive_size` is
// the archive file's size. The entry's text ends with its name.
Status check_zip_proportions(const std::vector<ZipDirectoryEntry>& entries, std::uint64_t archive_size);

// Every entry of the archive open on `fd`, in the order their local headers
// lie in the file (whatever order the central directory lists them in). Reads
// with pread only (the descriptor's offset is left alone) and never more than
// the end records and the directory. Errors: "invalid Zip archive: {detail}"
// for a damaged structure, "unsupported Zip archive: {detail}" for split
// archives, "i/o error: {system text}" when a read fails.
Result<std::vector<ZipDirectoryEntry>> read_zip_directory(int fd);

}  // namespace tarvo
