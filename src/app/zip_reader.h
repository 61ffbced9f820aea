#pragma once
// Reads the entries of a ZIP archive through libarchive, in step with the
// archive's central directory (zip_directory.h), so that names and flags come
// from the directory and the data from the decoder. Error texts are in the
// reader's forms: "invalid Zip archive: …", "unsupported Zip archive: …",
// "i/o error: …"; callers put their own message in front.

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/result.h"
#include "app/zip_directory.h"

namespace tarvo {

inline constexpr const char* kZipPasswordRequired = "unsupported Zip archive: Password required to decrypt file";

class ZipEntryReader {
public:
    // Reads `fd` (of `size` bytes) with pread, so the descriptor's offset
    // does not matter; the descriptor stays the caller's.
    ZipEntryReader(int fd, std::uint64_t size);
    ~ZipEntryReader();
    ZipEntryReader(const ZipEntryReader&) = delete;
    ZipEntryReader& operator=(const ZipEntryReader&) = delete;

    Status open();
    // Moves to the entry the directory lists at `index`; entries are visited
    // in order, one call each. Refuses an encrypted entry and a directory that
    // is not in file order (libarchive walks the local headers).
    Result<struct archive_entry*> next(const std::vector<ZipDirectoryEntry>& entries, std::size_t index);
    struct archive* handle() const { return archive_; }
    // The reader's current failure in the forms above.
    std::string error_text() const;

    struct Source {
        int fd;
        std::uint64_t size;
        std::uint64_t pos = 0;
        std::vector<char> buffer;
        std::string io_error;
    };

private:
    Source source_;
    struct archive* archive_ = nullptr;
};

}  // namespace tarvo
