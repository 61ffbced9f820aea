#pragma once
// Reads the entries of a ZIP archive through libarchive, in step with the
// archive's central directory (zip_directory.h), so that names and flags come
// from the directory and the data from the decoder. Error texts are in the
// reader's forms: "invalid Zip archive: …", "unsupported Zip archive: …",
// "i/o error: …"; callers put their own message in front.

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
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

// What stopped copy_zip_entry_data, with the text of the failure.
enum class ZipCopyFault {
    read,          // the decoder failed: the reader's error_text()
    out_of_order,  // a block starts elsewhere than where the last one ended: kZipEntryOutOfOrder
    wrong_size,    // the decoder's own check found the entry's size wrong: the reader's error_text()
    larger,        // the data runs past the declared size: kZipEntryLarger
    shorter,       // the data ends before the declared size: kZipEntrySizeDiffers
    write,         // the copy could not be written: the write's text
};

inline constexpr const char* kZipEntryOutOfOrder = "invalid Zip archive: entry data out of order";
inline constexpr const char* kZipEntryLarger = "entry is larger than its declared size";
inline constexpr const char* kZipEntrySizeDiffers = "entry size differs from its declared size";

struct ZipCopyFailure {
    ZipCopyFault fault;
    std::string text;
    std::uint64_t copied = 0;  // bytes written before it

    // The entry holds more or fewer bytes than declared, by the count or by the decoder's check.
    bool size_mismatch() const {
        return fault == ZipCopyFault::wrong_size || fault == ZipCopyFault::larger || fault == ZipCopyFault::shorter;
    }
};

// Copies the current entry's bytes into `out` straight out of the decoder's
// own blocks (a quarter MiB for deflate), so a large file costs a few writes,
// not one per small buffer. With `declared`, no byte past it is written (the
// limits of a package were counted on those numbers) and the entry must hold
// exactly that many. A warning of the decoder (a bad CRC) is a failure, as
// archive_read_data counts it.
std::expected<void, ZipCopyFailure> copy_zip_entry_data(ZipEntryReader& reader, int out,
                                                        std::optional<std::uint64_t> declared);

}  // namespace tarvo
