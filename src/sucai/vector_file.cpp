#include "sucai/vector_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "app/fs.h"
#include "app/unique_fd.h"
#include "sucai/own_file.h"
#include "sucai/parallel_work.h"
#include "sucai/storage.h"

namespace tarvo::sucai {

namespace {

// The file: a fixed header, then what the rows were made from (the family,
// the database state, per group its dimension and per row its content hash,
// its slot (kUnusable, or its material's place in the candidate list of that
// state), its row id and its material, then the vectors only their texts
// carry, with their slots and materials, then the rows passed over as
// unreadable), then from a page boundary the float rows of each group
// one after another, `stride` floats a row. Both parts carry a checksum, so a
// file that lost or changed a byte is never taken for the rows it names. The
// floats' checksum is made of one checksum per piece of kCheckPiece bytes,
// so that a start checks the pieces on every processor at once.
constexpr char kMagic[8] = {'T', 'V', 'E', 'C', 'R', 'O', 'W', 'S'};
constexpr std::uint32_t kVersion = 4;  // 3: the rows' content hash changed; 4: the rows passed over
constexpr std::uint32_t kByteOrder = 0x01020304;
constexpr std::size_t kPage = 4096;
constexpr std::size_t kCheckPiece = std::size_t{4} << 20;
constexpr std::size_t kStagingBytes = std::size_t{4} << 20;
constexpr std::string_view kFilePrefix = "vectors-";
constexpr std::string_view kFileSuffix = ".f32";

struct Header {
    char magic[8];
    std::uint32_t version;
    std::uint32_t byte_order;
    std::uint64_t meta_bytes;
    std::uint64_t meta_check;
    std::uint64_t float_offset;
    std::uint64_t float_bytes;
    std::uint64_t float_check;
    std::uint64_t reserved;
};
static_assert(sizeof(Header) == 64);

// The floats' checksum as the writer makes it, fed the rows in order: the
// checksums of the pieces of kCheckPiece bytes (the last one shorter),
// summed up in order.
class PieceChecksum {
public:
    void add(const char* data, std::size_t size) {
        while (size > 0) {
            const std::size_t n = std::min(size, kCheckPiece - filled_);
            piece_.add(data, n);
            filled_ += n;
            data += n;
            size -= n;
            if (filled_ == kCheckPiece) close_piece();
        }
    }
    std::uint64_t value() {
        if (filled_ > 0) close_piece();
        return pieces_.value();
    }

private:
    void close_piece() {
        const std::uint64_t v = piece_.value();
        pieces_.add(&v, sizeof v);
        piece_ = Checksum();
        filled_ = 0;
    }
    Checksum piece_, pieces_;
    std::size_t filled_ = 0;
};

std::string meta_of(const std::string& family, const std::string& tag, const VectorSet& set) {
    std::string meta;
    put_text(meta, family);
    put_text(meta, tag);
    put_u64(meta, set.groups.size());
    for (const auto& g : set.groups) {
        put_u64(meta, static_cast<std::uint64_t>(g.dimension));
        put_u64(meta, g.rows);
        for (std::size_t i = 0; i < g.rows; ++i) {
            put_u64(meta, g.content[i]);
            put_u32(meta, g.slot[i]);
            put_text(meta, g.row_id[i]);
            put_text(meta, g.material[i]);
        }
    }
    put_u64(meta, set.text_vectors.size());
    for (const auto& t : set.text_vectors) {
        put_u32(meta, t.slot);
        put_text(meta, t.material);
        put_text(meta, std::string_view(reinterpret_cast<const char*>(t.values.data()), t.values.size() * sizeof(double)));
    }
    put_u64(meta, set.skipped.size());
    for (const auto& text : set.skipped) put_text(meta, text);
    return meta;
}

// The groups of the meta part, their float rows pointing into `memory`.
std::optional<StoredVectorSet> read_meta(const std::string& family, std::string_view meta, const Chunk& memory,
                                         const Header& h) {
    RecordReader in(meta);
    StoredVectorSet out;
    std::string stored_family;
    std::uint64_t groups = 0;
    if (!in.text(stored_family) || stored_family != family || !in.text(out.tag) || !in.u64(groups)) return std::nullopt;
    auto set = std::make_shared<VectorSet>();
    float* floats = memory.get();
    std::uint64_t used = 0;  // floats of the groups so far
    for (std::uint64_t gi = 0; gi < groups; ++gi) {
        std::uint64_t dimension = 0, rows = 0;
        if (!in.u64(dimension) || !in.u64(rows) || dimension == 0 || dimension > (1u << 24)) return std::nullopt;
        auto& g = set->groups.emplace_back();
        g.dimension = static_cast<std::int64_t>(dimension);
        g.stride = stride_of(g.dimension);
        if (rows > h.float_bytes / sizeof(float) / g.stride || used + rows * g.stride > h.float_bytes / sizeof(float)) {
            return std::nullopt;
        }
        g.rows = rows;
        g.content.reserve(rows);
        g.slot.reserve(rows);
        g.row_id.reserve(rows);
        g.material.reserve(rows);
        for (std::uint64_t i = 0; i < rows; ++i) {
            std::uint64_t content = 0;
            std::uint32_t slot = 0;
            if (!in.u64(content) || !in.u32(slot) || !in.text(g.row_id.emplace_back()) ||
                !in.text(g.material.emplace_back())) {
                return std::nullopt;
            }
            g.content.push_back(content);
            g.slot.push_back(slot);
        }
        g.owners.emplace_back(memory, floats + used);
        g.owner.assign(rows, 0);
        g.at.reserve(rows);
        for (std::uint64_t i = 0; i < rows; ++i) g.at.push_back(floats + used + i * g.stride);
        used += rows * g.stride;
    }
    std::uint64_t text_vectors = 0;
    if (!in.u64(text_vectors)) return std::nullopt;
    for (std::uint64_t i = 0; i < text_vectors; ++i) {
        auto& t = set->text_vectors.emplace_back();
        std::string values;
        if (!in.u32(t.slot) || !in.text(t.material) || !in.text(values) || values.size() % sizeof(double) != 0) return std::nullopt;
        t.values.resize(values.size() / sizeof(double));
        std::memcpy(t.values.data(), values.data(), values.size());
    }
    std::uint64_t skipped = 0;
    if (!in.u64(skipped)) return std::nullopt;
    for (std::uint64_t i = 0; i < skipped; ++i) {
        if (!in.text(set->skipped.emplace_back())) return std::nullopt;
    }
    if (!in.at_end() || used * sizeof(float) != h.float_bytes) return std::nullopt;
    out.set = std::move(set);
    return out;
}

// The database file a family belongs to: the family's first part.
std::string_view database_of(std::string_view family) { return family.substr(0, family.find('\x1f')); }

// The family a file in the vector folder was written for, from the start of
// its meta part (where every version of the file names it), with the file's
// identity; nothing for anything that is not such a file.
std::optional<std::string> family_of_file(const std::filesystem::path& path, struct stat& st) {
    // Not blocking: a FIFO in a file's place is no vector file.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    Header h;
    std::uint64_t size = 0;
    if (::pread(fd.get(), &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) ||
        std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.byte_order != kByteOrder ||
        ::pread(fd.get(), &size, sizeof size, sizeof h) != static_cast<ssize_t>(sizeof size) ||
        size > h.meta_bytes || size > (std::uint64_t{1} << 16)) {
        return std::nullopt;
    }
    std::string family(size, '\0');
    if (::pread(fd.get(), family.data(), size, sizeof h + sizeof size) != static_cast<ssize_t>(size)) return std::nullopt;
    return family;
}

// Removes the vector files in `path`'s folder that no search of this
// database will take any more: those of another provider or model of the
// same database (a search maps only the family in use; a change back builds
// the file again) and those of a database file that is no longer there.
// Only whole files are looked at: a write in progress has a name of its own
// until its rename, and what a killed write left is remove_leftover_siblings'.
void remove_stale_vector_files(const std::filesystem::path& path, const std::string& family) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const auto& other = it->path();
        const std::string name = other.filename().string();
        if (other.filename() == path.filename() || !name.starts_with(kFilePrefix) || !name.ends_with(kFileSuffix)) {
            continue;
        }
        struct stat opened {};
        const auto other_family = family_of_file(other, opened);
        if (!other_family || *other_family == family) continue;
        const std::string other_db(database_of(*other_family));
        struct stat db {};
        const bool db_gone = ::lstat(other_db.c_str(), &db) != 0 && errno == ENOENT;
        if (other_db != database_of(family) && !db_gone) continue;
        // Only the file that was read: one renamed into its place since is
        // left for the next write to judge.
        struct stat now {};
        if (::lstat(other.c_str(), &now) == 0 && now.st_dev == opened.st_dev && now.st_ino == opened.st_ino) {
            (void)::unlink(other.c_str());
        }
    }
}

// `size` bytes from `offset`, all of them: a file cut short meanwhile fails.
bool read_whole(int fd, char* out, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

std::uint64_t family_hash(std::string_view family) {
    std::uint64_t h = 0xCBF29CE484222325ULL;
    for (unsigned char c : family) h = (h ^ c) * 0x100000001B3ULL;
    return h;
}

}  // namespace

std::filesystem::path vector_file_dir() { return sucai_root_dir() / "vector-cache"; }

std::filesystem::path vector_file_path(const std::string& family) {
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(family_hash(family)));
    return vector_file_dir() / (std::string(kFilePrefix) + hash + std::string(kFileSuffix));
}

std::optional<StoredVectorSet> load_vector_file(const std::string& family) {
    const auto path = vector_file_path(family);
    // Not blocking: a FIFO at the name would hold every search for good.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (!fd.valid()) {
        if (errno == ELOOP) (void)set_aside_broken(path);  // a link at the name
        return std::nullopt;
    }
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) {
        // Only a regular file is taken; anything else would also stand in
        // the way of the rename that writes the file again.
        (void)set_aside_broken(path);
        return std::nullopt;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    Header h;
    if (size < sizeof(Header) || !read_whole(fd.get(), reinterpret_cast<char*>(&h), sizeof h, 0)) return std::nullopt;
    if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.version != kVersion || h.byte_order != kByteOrder ||
        h.float_offset % kPage != 0 || h.float_offset < kPage || h.meta_bytes > h.float_offset - sizeof(Header) ||
        h.float_offset > size || h.float_bytes != size - h.float_offset || h.float_bytes % sizeof(float) != 0) {
        return std::nullopt;
    }
    std::string meta(h.meta_bytes, '\0');
    if (!read_whole(fd.get(), meta.data(), meta.size(), sizeof(Header))) return std::nullopt;
    Checksum meta_check;
    meta_check.add(meta.data(), meta.size());
    if (meta_check.value() != h.meta_check) return std::nullopt;
    // The floats are copied into the client's own memory, never mapped: a
    // mapped file that another program cuts short faults the search that
    // reads it, and one rewritten in place changes under the checksum.
    // Each piece is read and checked on its own processor.
    const Chunk floats = new_chunk(h.float_bytes / sizeof(float));
    char* const base = reinterpret_cast<char*>(floats.get());
    const std::size_t pieces = (h.float_bytes + kCheckPiece - 1) / kCheckPiece;
    std::vector<std::uint64_t> values(pieces);
    std::atomic<bool> whole{true};
    ParallelWork read(pieces, [&](std::size_t i) {
        const std::size_t n = std::min<std::uint64_t>(kCheckPiece, h.float_bytes - i * kCheckPiece);
        if (!read_whole(fd.get(), base + i * kCheckPiece, n, h.float_offset + i * kCheckPiece)) {
            whole = false;
            return;
        }
        Checksum c;
        c.add(base + i * kCheckPiece, n);
        values[i] = c.value();
    });
    read.finish();
    Checksum all;
    for (std::uint64_t v : values) all.add(&v, sizeof v);
    if (!whole || all.value() != h.float_check) return std::nullopt;
    return read_meta(family, meta, floats, h);
}

Status write_vector_file(const std::string& family, const std::string& tag, const VectorSet& set) {
    return write_vector_file_at(vector_file_path(family), family, tag, set);
}

Status write_vector_file_at(const std::filesystem::path& path, const std::string& family, const std::string& tag,
                            const VectorSet& set) {
    TRY(create_private_directories(path.parent_path()));
    // What a killed write left is removed before this one starts.
    remove_leftover_siblings(path);
    const auto temp = unique_sibling_path(path, "writing");
    auto fd = TRY(create_file_exclusive(temp, 0600));
    auto written = [&]() -> Status {
        const std::string meta = meta_of(family, tag, set);
        Header h{};
        std::memcpy(h.magic, kMagic, sizeof kMagic);
        h.version = kVersion;
        h.byte_order = kByteOrder;
        h.meta_bytes = meta.size();
        h.float_offset = (sizeof(Header) + meta.size() + kPage - 1) / kPage * kPage;
        Checksum meta_check;
        PieceChecksum float_check;
        meta_check.add(meta.data(), meta.size());
        h.meta_check = meta_check.value();
        std::string head(h.float_offset, '\0');
        std::memcpy(head.data() + sizeof(Header), meta.data(), meta.size());
        TRY(write_all(fd.get(), head));
        // The rows lie wherever they were read into: gathered a few
        // megabytes at a time.
        std::string staging;
        auto flush = [&]() -> Status {
            float_check.add(staging.data(), staging.size());
            TRY(write_all(fd.get(), staging));
            h.float_bytes += staging.size();
            staging.clear();
            return {};
        };
        for (const auto& g : set.groups) {
            const std::size_t row_bytes = g.stride * sizeof(float);
            staging.reserve(std::max(kStagingBytes, row_bytes));
            for (std::size_t i = 0; i < g.rows; ++i) {
                if (staging.size() + row_bytes > staging.capacity()) TRY(flush());
                staging.append(reinterpret_cast<const char*>(g.row(i)), row_bytes);
            }
        }
        TRY(flush());
        h.float_check = float_check.value();
        // The header last: until it is written the file names no rows.
        if (::pwrite(fd.get(), &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return fail(last_os_error_text());
        if (::fsync(fd.get()) != 0) return fail(last_os_error_text());
        if (fd.close() != 0) return fail(last_os_error_text());
        if (::rename(temp.c_str(), path.c_str()) != 0) return fail(last_os_error_text());
        remove_stale_vector_files(path, family);
        return {};
    }();
    if (!written) ::unlink(temp.c_str());
    return written;
}

void store_vector_file(const std::string& family, const std::string& tag, std::shared_ptr<const VectorSet> set) {
    // A write that fails leaves the old file (or none): the next start reads
    // the rows from the database again.
    write_own_file_later(vector_file_path(family), [family, tag, set = std::move(set)](const std::filesystem::path& path) {
        (void)write_vector_file_at(path, family, tag, *set);
    });
}

void wait_for_vector_files() { wait_for_own_files(); }

}  // namespace tarvo::sucai
