#include "app/zip_reader.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string_view>

#include "app/fs.h"
#include "app/text.h"

namespace tarvo {

namespace {

// Stored entries reach the writer in pieces of this size.
constexpr std::size_t kReadBlock = 64 * 1024;

using Source = ZipEntryReader::Source;

la_ssize_t source_read(struct archive* a, void* data, const void** out) {
    auto& s = *static_cast<Source*>(data);
    for (;;) {
        const ssize_t n = ::pread(s.fd, s.buffer.data(), s.buffer.size(), static_cast<off_t>(s.pos));
        if (n < 0) {
            if (errno == EINTR) continue;
            s.io_error = last_os_error_text();
            archive_set_error(a, errno, "%s", s.io_error.c_str());
            return ARCHIVE_FATAL;
        }
        s.pos += static_cast<std::uint64_t>(n);
        *out = s.buffer.data();
        return n;
    }
}

la_int64_t source_seek(struct archive*, void* data, la_int64_t offset, int whence) {
    auto& s = *static_cast<Source*>(data);
    la_int64_t base = 0;
    if (whence == SEEK_CUR) base = static_cast<la_int64_t>(s.pos);
    if (whence == SEEK_END) base = static_cast<la_int64_t>(s.size);
    if (offset < -base || offset > std::numeric_limits<la_int64_t>::max() - base) return ARCHIVE_FATAL;
    s.pos = static_cast<std::uint64_t>(base + offset);
    return static_cast<la_int64_t>(s.pos);
}

la_int64_t source_skip(struct archive*, void* data, la_int64_t request) {
    auto& s = *static_cast<Source*>(data);
    if (request <= 0) return 0;
    const auto step =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(request), s.pos < s.size ? s.size - s.pos : 0);
    s.pos += step;
    return static_cast<la_int64_t>(step);
}

bool contains_ci(std::string_view text, std::string_view word) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::search(text.begin(), text.end(), word.begin(), word.end(),
                       [&](char x, char y) { return lower(x) == lower(y); }) != text.end();
}

// libarchive names an entry after its local header, turns '\' into '/', adds
// a '/' to folders and re-encodes non-ASCII names for the locale (or gives
// none when it cannot). So ASCII names must agree up to those changes; other
// names are matched by position alone.
bool names_agree(std::string_view raw, const char* seen) {
    raw = raw.substr(0, raw.find('\0'));
    if (std::any_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        return true;
    }
    if (seen == nullptr) return false;
    auto normal = [](std::string_view name) {
        std::string out(name);
        std::replace(out.begin(), out.end(), '\\', '/');
        while (!out.empty() && out.back() == '/') out.pop_back();
        return out;
    };
    return normal(raw) == normal(seen);
}

}  // namespace

ZipEntryReader::ZipEntryReader(int fd, std::uint64_t size)
    : source_{fd, size, 0, std::vector<char>(kReadBlock), {}} {}

ZipEntryReader::~ZipEntryReader() {
    if (archive_ != nullptr) archive_read_free(archive_);
}

Status ZipEntryReader::open() {
    archive_ = archive_read_new();
    if (archive_ == nullptr) return fail("i/o error: " + os_error_text(ENOMEM));
    archive_read_support_format_zip_seekable(archive_);
    archive_read_support_filter_all(archive_);
    archive_read_set_read_callback(archive_, source_read);
    archive_read_set_seek_callback(archive_, source_seek);
    archive_read_set_skip_callback(archive_, source_skip);
    archive_read_set_callback_data(archive_, &source_);
    if (archive_read_open1(archive_) != ARCHIVE_OK) return fail(error_text());
    return {};
}

Result<struct archive_entry*> ZipEntryReader::next(const std::vector<ZipDirectoryEntry>& entries, std::size_t index) {
    const ZipDirectoryEntry& entry = entries[index];
    // libarchive walks entries by local header offset; pairing by position
    // only holds while the directory lists them in that order.
    if (index > 0 && entry.local_header_offset <= entries[index - 1].local_header_offset) {
        return fail("invalid Zip archive: entries are not in file order");
    }
    if (entry.encrypted()) return fail(kZipPasswordRequired);
    struct archive_entry* header = nullptr;
    const int rc = archive_read_next_header(archive_, &header);
    if (rc == ARCHIVE_EOF) return fail("invalid Zip archive: fewer entries than the central directory lists");
    if (rc < ARCHIVE_WARN) return fail(error_text());
    if (archive_entry_is_encrypted(header)) return fail(kZipPasswordRequired);
    if (!names_agree(entry.name, archive_entry_pathname(header))) {
        return fail("invalid Zip archive: local header name differs from the central directory");
    }
    return header;
}

std::string ZipEntryReader::error_text() const {
    if (!source_.io_error.empty()) return "i/o error: " + source_.io_error;
    const char* text = archive_ != nullptr ? archive_error_string(archive_) : nullptr;
    const std::string detail = text ? text : "unknown error";
    for (std::string_view word : {"unsupported", "not supported", "passphrase", "encrypt", "decrypt"}) {
        if (contains_ci(detail, word)) return "unsupported Zip archive: " + detail;
    }
    return "invalid Zip archive: " + detail;
}

std::expected<void, ZipCopyFailure> copy_zip_entry_data(ZipEntryReader& reader, int out,
                                                        std::optional<std::uint64_t> declared) {
    std::uint64_t written = 0;
    const auto failure = [&](ZipCopyFault fault, std::string text) {
        return std::unexpected(ZipCopyFailure{fault, std::move(text), written});
    };
    // The sync that makes the unpacked files durable (or any later one,
    // which makes the file system write them first) then finds them written.
    WriteBehind behind;
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int rc = archive_read_data_block(reader.handle(), &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) {
            // The decoder checks the inflated length against the header
            // itself and may notice the difference before handing bytes out.
            const char* text = archive_error_string(reader.handle());
            const bool wrong_size = text != nullptr && contains_ci(text, "wrong size");
            return failure(wrong_size ? ZipCopyFault::wrong_size : ZipCopyFault::read, reader.error_text());
        }
        // ZIP data has no holes; a block that starts elsewhere is damage.
        if (offset < 0 || static_cast<std::uint64_t>(offset) != written) {
            return failure(ZipCopyFault::out_of_order, kZipEntryOutOfOrder);
        }
        if (declared && size > *declared - written) return failure(ZipCopyFault::larger, kZipEntryLarger);
        if (auto done = write_all(out, std::string_view(static_cast<const char*>(block), size)); !done) {
            return failure(ZipCopyFault::write, done.error());
        }
        written += size;
        behind.wrote(out, size);
    }
    behind.finish(out);
    if (declared && written != *declared) return failure(ZipCopyFault::shorter, kZipEntrySizeDiffers);
    return {};
}

}  // namespace tarvo
