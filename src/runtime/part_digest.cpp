/*
 * Computes the SHA-256 of a part file on a background thread while the file may still grow, and
 * keeps the half-done state on disk so that a later run need not start over. written() raises the
 * target, run() reads and hashes up to it, and then either finish() gives the digest or stop()
 * gives a midstate for save_part_digest_state. load_part_digest_state returns that state only for
 * the same, unchanged part file, and part_file_sha256 joins both halves. mutex_ guards the offsets
 * and flags; digest_ is used without it, by the thread alone until it has been joined.
 */
#include "runtime/part_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <vector>

#include "app/fs.h"

namespace tarvo::runtime {

namespace fs = std::filesystem;

namespace {

// Must be the entire first line of a state file; load refuses a file that starts with anything
// else.
constexpr std::string_view kMagic = "tarvo-part-digest 1";
// Far above any real state file; a bigger file is not one.
constexpr std::size_t kMaxStateFile = 4096;

// Ties a saved state to one file in one condition. Device and inode tell which file it is; size
// and both times tell whether it was touched since.
struct PartIdentity {
    std::uint64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string modified;
    std::string changed;
};

// Made to be compared as text, not read as a decimal: the nanoseconds are not padded, so 5 s and 7
// ns give "5.7", while 5.7 s gives "5.700000000".
std::string time_text(const timespec& t) {
    return std::to_string(static_cast<long long>(t.tv_sec)) + "." + std::to_string(t.tv_nsec);
}

std::optional<PartIdentity> identity_of(int fd) {
    struct stat st {};
    // Works on the open descriptor, so the answer concerns the file being hashed even if its path
    // now names another one.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return PartIdentity{static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_dev),
                        static_cast<std::uint64_t>(st.st_ino), time_text(st.st_mtim), time_text(st.st_ctim)};
}

std::string words_hex(const std::array<std::uint32_t, 8>& words) {
    std::string out;
    // Eight hex digits and the terminating zero.
    char buf[9];
    for (const auto w : words) {
        std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(w));
        out += buf;
    }
    return out;
}

// The reverse of words_hex: 64 lowercase digits, eight for each word. Uppercase is refused because
// words_hex does not write it.
std::optional<std::array<std::uint32_t, 8>> parse_words(std::string_view hex) {
    if (hex.size() != 64) return std::nullopt;
    std::array<std::uint32_t, 8> words{};
    for (std::size_t i = 0; i < 8; ++i) {
        const std::string_view part = hex.substr(i * 8, 8);
        for (const char c : part) {
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
        }
        // The result needs no check, since eight verified hex digits always fit into 32 bits.
        std::from_chars(part.data(), part.data() + part.size(), words[i], 16);
    }
    return words;
}

bool parse_u64(std::string_view text, std::uint64_t& out) {
    // The largest 64-bit value, 18446744073709551615, has 20 digits. A larger number of the same
    // length passes here and is caught by the from_chars error below.
    if (text.empty() || text.size() > 20) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// The body of a state file without its last line, which is the check of it.
std::string state_body(const PartIdentity& id, const Sha256Midstate& state) {
    return std::string(kMagic) + "\nsize " + std::to_string(id.size) + "\ndevice " + std::to_string(id.device) +
           "\ninode " + std::to_string(id.inode) + "\nmodified " + id.modified + "\nchanged " + id.changed +
           "\noffset " + std::to_string(state.length) + "\nstate " + words_hex(state.words) + "\n";
}

}  // namespace

// Call it after the last write to the part file, because the identity is taken now and any later
// write makes load refuse the state.
Status save_part_digest_state(const fs::path& path, int part_fd, const Sha256Midstate& state) {
    const auto id = identity_of(part_fd);
    if (!id) return fail(last_os_error_text());
    // A state cannot cover more bytes than the file holds.
    if (state.length > id->size) return fail(os_error_text(EINVAL));
    const std::string body = state_body(*id, state);
    const std::string text = body + "check " + sha256_hex(body) + "\n";
    // A crash half-way leaves the old file or a staging file, never a torn
    // state under the real name (and the check line refuses one anyway).
    const fs::path staging = fs::path(path.string() + ".tmp");
    UniqueFd fd(::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return fail(last_os_error_text());
    const auto written = write_all(fd.get(), text);
    // The data must reach the disk before the rename, or a crash could leave the real name
    // pointing at incomplete content. The tests stop at the first failure, so errno still belongs
    // to it.
    if (!written || ::fdatasync(fd.get()) != 0 || fd.close() != 0) {
        // Read before unlink, which may change errno.
        const std::string cause = written ? last_os_error_text() : written.error();
        ::unlink(staging.c_str());
        return fail(cause);
    }
    if (::rename(staging.c_str(), path.c_str()) != 0) {
        const std::string cause = last_os_error_text();
        ::unlink(staging.c_str());
        return fail(cause);
    }
    return {};
}

// Gives nothing for whatever is missing, damaged or out of date, so the caller can simply hash
// from the start.
std::optional<Sha256Midstate> load_part_digest_state(const fs::path& path, int part_fd) {
    // O_NOFOLLOW refuses a link as the last path component, and O_NONBLOCK keeps the open from
    // hanging on a FIFO before the regular-file check is reached.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxStateFile)) {
        return std::nullopt;
    }
    // One byte more than allowed, so a file that grows after fstat is noticed: reading 4097 bytes
    // is refused, and the buffer is never full when read is called.
    std::string text(kMaxStateFile + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
        if (got > kMaxStateFile) return std::nullopt;
    }
    text.resize(got);

    std::vector<std::string_view> lines;
    for (std::string_view rest = text; !rest.empty();) {
        const auto nl = rest.find('\n');
        if (nl == std::string_view::npos) return std::nullopt;  // cut short
        lines.push_back(rest.substr(0, nl));
        rest.remove_prefix(nl + 1);
    }
    static constexpr std::string_view kKeys[] = {"size ", "device ", "inode ", "modified ",
                                                 "changed ", "offset ", "state ", "check "};
    // The magic line plus eight keys, nine lines in all, in exactly the order they were written.
    if (lines.size() != 1 + std::size(kKeys) || lines[0] != kMagic) return std::nullopt;
    std::string_view values[std::size(kKeys)];
    for (std::size_t i = 0; i < std::size(kKeys); ++i) {
        if (!lines[i + 1].starts_with(kKeys[i])) return std::nullopt;
        values[i] = lines[i + 1].substr(kKeys[i].size());
    }
    // Everything before the check line: its length and its newline are cut from the end, leaving
    // the same bytes the digest was made of when saving.
    const std::string_view body(text.data(), text.size() - lines.back().size() - 1);
    if (values[7] != sha256_hex(body)) return std::nullopt;

    PartIdentity saved;
    Sha256Midstate state;
    const auto words = parse_words(values[6]);
    if (!parse_u64(values[0], saved.size) || !parse_u64(values[1], saved.device) ||
        !parse_u64(values[2], saved.inode) || !parse_u64(values[5], state.length) || !words) {
        return std::nullopt;
    }
    state.words = *words;
    saved.modified = std::string(values[3]);
    saved.changed = std::string(values[4]);

    // The part file must be the one the state was taken of, untouched since.
    const auto now = identity_of(part_fd);
    // The change time also catches a rewrite after which the modification time was set back.
    if (!now || now->size != saved.size || now->device != saved.device || now->inode != saved.inode ||
        now->modified != saved.modified || now->changed != saved.changed) {
        return std::nullopt;
    }
    // SHA-256 works in blocks of 64 bytes, and the saved words describe whole blocks only: a
    // length of 128 can be resumed, 100 cannot. A length below the file size is normal; the rest
    // is hashed later.
    if (state.length > saved.size || state.length % 64 != 0) return std::nullopt;
    return state;
}

PartHasher::PartHasher(UniqueFd fd, std::optional<Sha256Midstate> from, std::uint64_t written)
    : fd_(std::move(fd)), target_(written) {
    // A state that reaches past the written bytes, or that restore rejects, is ignored.
    if (from && from->length <= written && digest_.restore(*from)) hashed_ = from->length;
    // Started last, since run() reads the offsets set above.
    thread_ = std::thread([this] { run(); });
}

PartHasher::~PartHasher() {
    if (thread_.joinable()) stop();
}

void PartHasher::written(std::uint64_t end) {
    {
        std::lock_guard lock(mutex_);
        // end is the total number of bytes written so far, not the size of the latest write.
        target_ = end;
    }
    cv_.notify_one();
}

// May be called once and not after stop(), because it joins the thread. The hashed length must
// equal end exactly, otherwise the result is EIO instead of a digest of other content.
Result<std::string> PartHasher::finish(std::uint64_t end) {
    {
        std::lock_guard lock(mutex_);
        target_ = end;
        finishing_ = true;
    }
    cv_.notify_one();
    thread_.join();
    if (error_) return fail(*error_);
    if (hashed_ != end) return fail(os_error_text(EIO));
    return digest_.hex_digest();
}

std::optional<Sha256Midstate> PartHasher::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
    // After finish() the last piece may have ended inside a block, so there is no state to resume
    // from. A piece in progress when stopping is still completed and counted.
    if (error_ || finishing_) return std::nullopt;
    return digest_.midstate();
}

void PartHasher::run() {
    std::vector<char> buffer(kPiece);
    std::unique_lock lock(mutex_);
    for (;;) {
        // Whole pieces only until the end is known, so the state stays at a
        // block boundary whenever the hasher is stopped.
        cv_.wait(lock, [this] { return stopping_ || finishing_ || target_ - hashed_ >= kPiece; });
        // A target below hashed_ makes the unsigned difference in the wait wrap to a huge value;
        // this test ends the loop instead of reading with it. It is also the normal way out once
        // finishing has caught up.
        if (stopping_ || target_ <= hashed_) break;
        const std::uint64_t at = hashed_;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, target_ - hashed_));
        // Reading and hashing run unlocked, so written() does not have to wait for the disk.
        lock.unlock();
        std::size_t got = 0;
        std::optional<std::string> failure;
        while (got < n) {
            const ssize_t r = ::pread(fd_.get(), buffer.data() + got, n - got, static_cast<off_t>(at + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                // A file that got shorter than its writer said.
                failure = os_error_text(r < 0 ? errno : EIO);
                break;
            }
            got += static_cast<std::size_t>(r);
        }
        if (!failure) digest_.update(std::string_view(buffer.data(), n));
        lock.lock();
        if (failure) {
            error_ = std::move(failure);
            break;
        }
        // Advanced only after the piece is in the digest, so hashed_ and digest_ agree whenever
        // the thread ends.
        hashed_ += n;
    }
}

Result<std::string> part_file_sha256(const fs::path& part, const fs::path& state_path) {
    UniqueFd fd(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fail(last_os_error_text());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(last_os_error_text());
    // Must come before the descriptor is moved into the hasher. With a saved offset of 640 in a
    // file of 1000 bytes, only the last 360 are read.
    auto from = load_part_digest_state(state_path, fd.get());
    const auto size = static_cast<std::uint64_t>(st.st_size);
    PartHasher hasher(std::move(fd), from, size);
    return hasher.finish(size);
}

}  // namespace tarvo::runtime
