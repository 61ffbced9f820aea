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
    // The name as UTF-8 (see zip_name_text).
    std::string name_text() const;
};

// A name as UTF-8: with the UTF-8 flag, or when the bytes are valid UTF-8,
// the bytes as they are; otherwise decoded as code page 437.
std::string zip_name_text(std::string_view raw, bool utf8_flag);

// Every entry of the archive open on `fd`, in the order their local headers
// lie in the file (whatever order the central directory lists them in). Reads
// with pread only (the descriptor's offset is left alone) and never more than
// the end records and the directory. Errors: "invalid Zip archive: {detail}"
// for a damaged structure, "unsupported Zip archive: {detail}" for split
// archives, "i/o error: {system text}" when a read fails.
Result<std::vector<ZipDirectoryEntry>> read_zip_directory(int fd);

}  // namespace tarvo
