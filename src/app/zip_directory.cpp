/*
 * Reads the central directory of a Zip file from a descriptor and checks it before handing out its
 * entries. The end record is looked for in the file's tail and gives way to its ZIP64 counterpart
 * when a locator stands before it; its offsets then bound a windowed walk over the headers. Sizes
 * and offsets from the file are range-checked by comparing before subtracting, so that unsigned
 * values cannot wrap. Entries come back sorted by where their data lies. A separate check weighs
 * unpacked sizes against stored ones, working on the entries alone without touching the file.
 */
#include "app/zip_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/text.h"

namespace tarvo {

namespace {

constexpr std::uint64_t kEocdSize = 22;
constexpr std::uint64_t kEocdSearch = kEocdSize + 0xFFFF;  // the record and the longest comment
constexpr std::uint64_t kZip64LocatorSize = 20;
constexpr std::uint64_t kZip64EocdSize = 56;
constexpr std::uint64_t kCentralHeaderSize = 46;
constexpr std::uint64_t kLocalHeaderSize = 30;
// The least a refill reads when that much of the directory is left, so many small headers share
// one read.
constexpr std::size_t kWindowSize = 64 * 1024;

constexpr std::uint32_t kEocdSignature = 0x06054b50;
constexpr std::uint32_t kZip64EocdSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;

// Code page 437 from 0x80 up; the lower half is ASCII.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

std::unexpected<std::string> invalid(const std::string& detail) { return fail("invalid Zip archive: " + detail); }

std::uint16_t le16(const char* p) {
    // Through unsigned char, since a plain char may be signed and a byte such as 0xFF would then
    // spread its sign bit over the result.
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}
std::uint32_t le32(const char* p) {
    return static_cast<std::uint32_t>(le16(p)) | (static_cast<std::uint32_t>(le16(p + 2)) << 16);
}
std::uint64_t le64(const char* p) {
    return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// Callers check offset and size against the file size first, so a short read
// means the file changed under us.
Status read_at(int fd, std::uint64_t offset, char* out, std::size_t size) {
    while (size > 0) {
        // pread leaves the descriptor's own position alone and may return fewer bytes than asked,
        // hence the loop.
        const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("i/o error: " + last_os_error_text());
        }
        if (n == 0) return invalid("unexpected end of file");
        out += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// Sequential reads over [begin, end) through a window, so a large directory
// is never held whole.
class Cursor {
public:
    // Needs begin <= end, as take() subtracts one from the other. The descriptor is borrowed and
    // stays open.
    Cursor(int fd, std::uint64_t begin, std::uint64_t end) : fd_(fd), pos_(begin), end_(end) {}

    // The next `size` bytes; valid until the next call.
    Result<std::string_view> take(std::size_t size) {
        if (size > end_ - pos_) return invalid("central directory is truncated");
        // Refills when the wanted bytes are not wholly inside the window. At first the window is
        // empty, so the first header always causes a read.
        if (pos_ < window_start_ || pos_ - window_start_ + size > window_.size()) {
            // The window grows for a request larger than itself: a name, extra field and comment
            // can reach 3 * 65,535 = 196,605 bytes together. It never reads past end_.
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(
                end_ - pos_, std::max<std::uint64_t>(size, kWindowSize)));
            window_.resize(want);
            TRY(read_at(fd_, pos_, window_.data(), want));
            window_start_ = pos_;
        }
        std::string_view view(window_.data() + (pos_ - window_start_), size);
        pos_ += size;
        return view;
    }

private:
    int fd_;
    // File offset of the next byte to hand out, not of the next read; up to a whole window may
    // already be loaded beyond it.
    std::uint64_t pos_;
    std::uint64_t end_;
    // File offset of window_[0].
    std::uint64_t window_start_ = 0;
    std::string window_;
};

struct EndRecord {
    std::uint64_t entries = 0;
    std::uint64_t directory_size = 0;
    std::uint64_t directory_offset = 0;
    // Upper limit for the directory's last byte.
    std::uint64_t directory_end = 0;  // where the end records start
};

// Finds the end of central directory record in the last 65,557 bytes: the
// last signature whose comment ends the file, else (trailing bytes after the
// comment) the last whose comment fits.
Result<EndRecord> find_end_record(int fd, std::uint64_t file_size) {
    if (file_size < kEocdSize) return invalid("file too small for an end of central directory record");
    const std::uint64_t tail_size = std::min(file_size, kEocdSearch);
    const std::uint64_t tail_start = file_size - tail_size;
    std::string tail(static_cast<std::size_t>(tail_size), '\0');
    TRY(read_at(fd, tail_start, tail.data(), tail.size()));

    std::optional<std::size_t> found;
    std::optional<std::size_t> loose;
    // Walks backwards from the last place a 22-byte record fits down to 0, so the first hit is the
    // one nearest the file's end. The size check above keeps the start value from wrapping.
    for (std::size_t p = tail.size() - kEocdSize + 1; p-- > 0;) {
        if (le32(tail.data() + p) != kEocdSignature) continue;
        // The comment length sits at byte 20. With a tail of 100 bytes and a hit at 70, a comment
        // of 8 gives 70 + 22 + 8 = 100 and ends the file exactly; one of 5 ends at 97 and is only
        // a loose match.
        const std::size_t end = p + kEocdSize + le16(tail.data() + p + 20);
        if (end == tail.size()) {
            found = p;
            break;
        }
        if (end < tail.size() && !loose) loose = p;
    }
    if (!found) found = loose;
    if (!found) return invalid("end of central directory record not found");

    const char* r = tail.data() + *found;
    const std::uint64_t eocd_at = tail_start + *found;
    if (le16(r + 4) != 0 || le16(r + 6) != 0) return fail("unsupported Zip archive: split archives are not supported");
    EndRecord end{le16(r + 10), le32(r + 12), le32(r + 16), eocd_at};

    // No room for a locator before the record, and the subtraction below would wrap.
    if (eocd_at < kZip64LocatorSize) return end;
    char locator[kZip64LocatorSize];
    TRY(read_at(fd, eocd_at - kZip64LocatorSize, locator, sizeof locator));
    // Without a locator this is a plain archive and the 16- and 32-bit values stand.
    if (le32(locator) != kZip64LocatorSignature) return end;
    if (le32(locator + 4) != 0 || le32(locator + 16) > 1) {
        return fail("unsupported Zip archive: split archives are not supported");
    }
    const std::uint64_t record_at = le64(locator + 8);
    const std::uint64_t locator_at = eocd_at - kZip64LocatorSize;
    // The ZIP64 record must lie wholly before its locator, with room for its 56 fixed bytes.
    if (record_at > locator_at || locator_at - record_at < kZip64EocdSize) {
        return invalid("ZIP64 end of central directory record out of range");
    }
    char record[kZip64EocdSize];
    TRY(read_at(fd, record_at, record, sizeof record));
    if (le32(record) != kZip64EocdSignature) return invalid("bad ZIP64 end of central directory signature");
    if (le32(record + 16) != 0 || le32(record + 20) != 0) {
        return fail("unsupported Zip archive: split archives are not supported");
    }
    // The 64-bit values replace all three of the older record's, and the directory must now end
    // before this record instead.
    return EndRecord{le64(record + 32), le64(record + 40), le64(record + 48), record_at};
}

// Fills the fields the fixed header left at their ZIP64 markers from the
// 0x0001 extra field, in the order the format gives them.
Status apply_zip64_extra(std::string_view extra, ZipDirectoryEntry& e, std::size_t index) {
    // All bits set in a 32-bit field means that the real value is in the extra field.
    bool need_size = e.uncompressed_size == 0xFFFFFFFF;
    bool need_compressed = e.compressed_size == 0xFFFFFFFF;
    bool need_offset = e.local_header_offset == 0xFFFFFFFF;
    if (!need_size && !need_compressed && !need_offset) return {};
    // Padding or a damaged trailing field ends the walk; only a missing
    // needed value is an error.
    while (extra.size() >= 4) {
        const std::uint16_t id = le16(extra.data());
        const std::size_t size = le16(extra.data() + 2);
        if (size > extra.size() - 4) break;
        std::string_view field = extra.substr(4, size);
        // Done before the id is looked at, so that skipping a foreign field still moves the walk
        // on. `field` keeps its own view of the data.
        extra.remove_prefix(4 + size);
        if (id != 0x0001) continue;
        auto next = [&](std::uint64_t& out) {
            if (field.size() < 8) return false;
            out = le64(field.data());
            field.remove_prefix(8);
            return true;
        };
        if (need_size && next(e.uncompressed_size)) need_size = false;
        // Values have no tags, only an order, so a later one may be read only once the earlier
        // needed ones are in. With both sizes at the marker, bytes 0 to 7 are the uncompressed
        // size and 8 to 15 the compressed one; with only the compressed size marked, it is at 0.
        if (!need_size && need_compressed && next(e.compressed_size)) need_compressed = false;
        if (!need_size && !need_compressed && need_offset && next(e.local_header_offset)) need_offset = false;
        break;
    }
    if (need_size || need_compressed || need_offset) {
        return invalid("missing ZIP64 extra field (entry " + std::to_string(index) + ")");
    }
    return {};
}

}  // namespace

std::optional<std::uint32_t> ZipDirectoryEntry::unix_mode() const {
    // The high byte names the system that made the entry, and 3 is Unix. For others the upper
    // attribute bits are not a file mode.
    if ((version_made_by >> 8) != 3) return std::nullopt;
    return external_attributes >> 16;
}

bool ZipDirectoryEntry::is_symlink() const {
    const auto mode = unix_mode();
    // The mask keeps the file type bits. Attributes of 0xA1FF0000 give mode 0120777, whose type is
    // 0120000, a symbolic link.
    return mode && (*mode & 0170000) == 0120000;
}

bool ZipDirectoryEntry::is_link_or_special() const {
    const auto mode = unix_mode();
    const std::uint32_t type = mode ? (*mode & 0170000) : 0;
    // An entry without a Unix mode, or with no type bits in it, counts as ordinary, as do
    // directories (0040000) and regular files (0100000).
    return type != 0 && type != 0040000 && type != 0100000;
}

Status check_zip_proportions(const std::vector<ZipDirectoryEntry>& entries, std::uint64_t archive_size) {
    constexpr std::uint64_t kEntryFloor = 1024 * 1024;
    constexpr std::uint64_t kTotalFloor = 64 * 1024 * 1024;
    std::uint64_t total = 0;
    for (const ZipDirectoryEntry& entry : entries) {
        // An entry may claim a stored size of 0; counting it as 1 avoids a division by zero.
        const std::uint64_t stored = std::max<std::uint64_t>(entry.compressed_size, 1);
        // Entries of up to 1 MiB are exempt, since small, repetitive files can shrink extremely
        // well without unpacking to much.
        if (entry.uncompressed_size > kEntryFloor && entry.uncompressed_size / stored > kMaxZipRatio) {
            return fail(kZipEntryOutOfProportion + entry.name_text());
        }
        // Saturates instead of wrapping, so huge claimed sizes cannot add up to a small total.
        total = entry.uncompressed_size > UINT64_MAX - total ? UINT64_MAX : total + entry.uncompressed_size;
    }
    // Measured against the archive's real size, because several entries may claim the same stored
    // bytes. Only what exceeds 64 MiB counts: 164 MiB out of a 1 MiB archive compares 100 with the
    // limit.
    if (total > kTotalFloor && (total - kTotalFloor) / std::max<std::uint64_t>(archive_size, 1) > kMaxZipRatio) {
        return fail(kZipOutOfProportion);
    }
    return {};
}

std::string ZipDirectoryEntry::name_text() const { return zip_name_text(name, utf8_name()); }

std::string zip_name_text(std::string_view raw, bool utf8_flag) {
    // Some tools write UTF-8 names without setting the flag, so unflagged bytes that form valid
    // UTF-8 are kept as they are.
    if (utf8_flag || is_valid_utf8(raw)) return std::string(raw);
    std::string out;
    out.reserve(raw.size() * 2);
    for (const char c : raw) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out.push_back(c);
        } else {
            // Byte 0x81 is entry 1 of the table, U+00FC, and is written as C3 BC.
            append_utf8(out, kCp437High[byte - 0x80]);
        }
    }
    return out;
}

Result<std::vector<ZipDirectoryEntry>> read_zip_directory(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail("i/o error: " + last_os_error_text());
    // The checks below rely on a file size and on reads at arbitrary offsets, which pipes and
    // devices do not offer.
    if (!S_ISREG(st.st_mode)) return invalid("not a regular file");
    const auto file_size = static_cast<std::uint64_t>(st.st_size);

    const EndRecord end = TRY(find_end_record(fd, file_size));
    // With the end records at 1000 and an offset of 900, a size of 100 just fits and 101 is
    // refused. A gap between directory and end records is accepted.
    if (end.directory_offset > end.directory_end ||
        end.directory_size > end.directory_end - end.directory_offset) {
        return invalid("central directory out of range");
    }
    // Every header takes at least 46 bytes, which bounds what a forged count
    // can make us allocate.
    if (end.entries > end.directory_size / kCentralHeaderSize) {
        return invalid("entry count " + std::to_string(end.entries) + " does not fit the central directory");
    }

    std::vector<ZipDirectoryEntry> entries;
    entries.reserve(static_cast<std::size_t>(end.entries));
    Cursor cursor(fd, end.directory_offset, end.directory_offset + end.directory_size);
    for (std::size_t i = 0; i < end.entries; ++i) {
        // `h` points into the cursor's window, so its fields must be copied out before the next
        // take() may refill it.
        const std::string_view h = TRY(cursor.take(kCentralHeaderSize));
        if (le32(h.data()) != kCentralSignature) {
            return invalid("bad central directory header signature (entry " + std::to_string(i) + ")");
        }
        ZipDirectoryEntry e;
        e.version_made_by = le16(h.data() + 4);
        e.flags = le16(h.data() + 8);
        e.method = le16(h.data() + 10);
        e.crc32 = le32(h.data() + 16);
        e.compressed_size = le32(h.data() + 20);
        e.uncompressed_size = le32(h.data() + 24);
        const std::size_t name_size = le16(h.data() + 28);
        const std::size_t extra_size = le16(h.data() + 30);
        const std::size_t comment_size = le16(h.data() + 32);
        e.external_attributes = le32(h.data() + 38);
        e.local_header_offset = le32(h.data() + 42);

        // Name, extra field and comment are taken in one piece so that a single view covers them.
        // The comment is not kept, but has to be consumed to reach the next header.
        const std::string_view tail = TRY(cursor.take(name_size + extra_size + comment_size));
        e.name.assign(tail.substr(0, name_size));
        // Must come before the range checks, which need the real offset and size instead of the
        // 32-bit markers.
        TRY(apply_zip64_extra(tail.substr(name_size, extra_size), e, i));

        // The data lies before the directory.
        const std::uint64_t data_limit = end.directory_offset;
        if (data_limit < kLocalHeaderSize || e.local_header_offset > data_limit - kLocalHeaderSize) {
            return invalid("local header offset out of range (entry " + std::to_string(i) + ")");
        }
        // Uses the offset just checked, so the subtraction cannot wrap. With the directory at 100
        // and a header at 20, at most 100 - 30 - 20 = 50 bytes of data fit.
        if (e.compressed_size > data_limit - kLocalHeaderSize - e.local_header_offset) {
            return invalid("compressed size out of range (entry " + std::to_string(i) + ")");
        }
        entries.push_back(std::move(e));
    }
    // A valid archive may list its entries in any order; the data is read
    // front to back, so every consumer walks them in the order they lie.
    std::stable_sort(entries.begin(), entries.end(), [](const ZipDirectoryEntry& a, const ZipDirectoryEntry& b) {
        // Entries with the same offset keep their directory order, as the sort is stable.
        return a.local_header_offset < b.local_header_offset;
    });
    return entries;
}

}  // namespace tarvo
