#include "sucai/vector_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "app/fs.h"
#include "app/unique_fd.h"
#include "sucai/parallel_work.h"
#include "sucai/storage.h"

namespace tarvo::sucai {

namespace {

// The file: a fixed header, then what the rows were made from (the family,
// the database state, and per group its dimension and per row its content
// hash, whether it is usable and its row id), then from a page boundary the
// float rows of each group one after another, `stride` floats a row. Both
// parts carry a checksum, so a file that lost or changed a byte is never
// taken for the rows it names.
constexpr char kMagic[8] = {'T', 'V', 'E', 'C', 'R', 'O', 'W', 'S'};
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kByteOrder = 0x01020304;
constexpr std::size_t kPage = 4096;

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

// Four independent lanes over 32-byte steps, so it runs near memory speed;
// fed in pieces whose sizes are multiples of 32 except the last.
class Checksum {
public:
    void add(const void* data, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        std::size_t i = 0;
        for (; i + 32 <= size; i += 32) {
            for (int l = 0; l < 4; ++l) {
                std::uint64_t w;
                std::memcpy(&w, p + i + 8 * l, 8);
                lane_[l] = (lane_[l] ^ w) * 0x100000001B3ULL + 0x9E3779B97F4A7C15ULL;
            }
        }
        for (; i < size; ++i) lane_[0] = (lane_[0] ^ p[i]) * 0x100000001B3ULL;
        total_ += size;
    }
    std::uint64_t value() const {
        std::uint64_t h = total_;
        for (std::uint64_t l : lane_) h = (h ^ l) * 0xC2B2AE3D27D4EB4FULL;
        return h;
    }

private:
    std::uint64_t lane_[4] = {1, 2, 3, 4};
    std::uint64_t total_ = 0;
};

void put_u64(std::string& out, std::uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }
void put_text(std::string& out, std::string_view text) {
    put_u64(out, text.size());
    out += text;
}

// Reads the meta part, refusing anything that runs past its end.
class MetaReader {
public:
    explicit MetaReader(std::string_view data) : data_(data) {}
    bool u64(std::uint64_t& v) {
        if (data_.size() - pos_ < 8) return false;
        std::memcpy(&v, data_.data() + pos_, 8);
        pos_ += 8;
        return true;
    }
    bool byte(std::uint8_t& v) {
        if (pos_ >= data_.size()) return false;
        v = static_cast<std::uint8_t>(data_[pos_++]);
        return true;
    }
    bool text(std::string& out) {
        std::uint64_t n = 0;
        if (!u64(n) || data_.size() - pos_ < n) return false;
        out.assign(data_.substr(pos_, n));
        pos_ += n;
        return true;
    }
    bool at_end() const { return pos_ == data_.size(); }

private:
    std::string_view data_;
    std::size_t pos_ = 0;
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
            meta.push_back(g.slot[i] == kUnusable ? '\0' : '\1');
            put_text(meta, g.row_id[i]);
        }
    }
    return meta;
}

struct Mapping {
    void* address = MAP_FAILED;
    std::size_t size = 0;
    ~Mapping() {
        if (address != MAP_FAILED) ::munmap(address, size);
    }
};

// The groups of the meta part, their float rows pointing into the mapping.
std::optional<StoredVectorSet> read_meta(const std::string& family, std::string_view meta,
                                         const std::shared_ptr<Mapping>& mapping, const Header& h) {
    MetaReader in(meta);
    StoredVectorSet out;
    std::string stored_family;
    std::uint64_t groups = 0;
    if (!in.text(stored_family) || stored_family != family || !in.text(out.tag) || !in.u64(groups)) return std::nullopt;
    auto set = std::make_shared<VectorSet>();
    auto* floats = reinterpret_cast<float*>(static_cast<char*>(mapping->address) + h.float_offset);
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
        for (std::uint64_t i = 0; i < rows; ++i) {
            std::uint64_t content = 0;
            std::uint8_t usable = 0;
            std::string row_id;
            if (!in.u64(content) || !in.byte(usable) || !in.text(row_id)) return std::nullopt;
            g.content.push_back(content);
            g.slot.push_back(usable != 0 ? kNoSlot : kUnusable);
            g.row_id.push_back(std::move(row_id));
        }
        for (std::size_t c = 0; c * kChunkRows < rows; ++c) {
            g.chunks.emplace_back(mapping, floats + used + c * kChunkRows * g.stride);
        }
        used += rows * g.stride;
    }
    if (!in.at_end() || used * sizeof(float) != h.float_bytes) return std::nullopt;
    set->index_rows();
    out.set = std::move(set);
    return out;
}

std::uint64_t family_hash(std::string_view family) {
    std::uint64_t h = 0xCBF29CE484222325ULL;
    for (unsigned char c : family) h = (h ^ c) * 0x100000001B3ULL;
    return h;
}

}  // namespace

std::filesystem::path vector_file_dir() { return sucai_root_dir() / "vector-cache"; }

std::filesystem::path vector_file_path(const std::string& family) {
    char name[40];
    std::snprintf(name, sizeof name, "vectors-%016llx.f32", static_cast<unsigned long long>(family_hash(family)));
    return vector_file_dir() / name;
}

std::optional<StoredVectorSet> load_vector_file(const std::string& family) {
    const auto path = vector_file_path(family);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < sizeof(Header)) return std::nullopt;
    auto mapping = std::make_shared<Mapping>();
    // Populated at once: the first scan reads every page of it.
    mapping->address = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd.get(), 0);
    if (mapping->address == MAP_FAILED) return std::nullopt;
    mapping->size = size;
    Header h;
    std::memcpy(&h, mapping->address, sizeof h);
    if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.version != kVersion || h.byte_order != kByteOrder ||
        h.float_offset % kPage != 0 || h.float_offset < kPage || h.meta_bytes > h.float_offset - sizeof(Header) || h.float_offset > size ||
        h.float_bytes != size - h.float_offset) {
        return std::nullopt;
    }
    const auto* base = static_cast<const char*>(mapping->address);
    Checksum meta_check, float_check;
    meta_check.add(base + sizeof(Header), h.meta_bytes);
    float_check.add(base + h.float_offset, h.float_bytes);
    if (meta_check.value() != h.meta_check || float_check.value() != h.float_check) return std::nullopt;
    return read_meta(family, std::string_view(base + sizeof(Header), h.meta_bytes), mapping, h);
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
        Checksum meta_check, float_check;
        meta_check.add(meta.data(), meta.size());
        h.meta_check = meta_check.value();
        std::string head(h.float_offset, '\0');
        std::memcpy(head.data() + sizeof(Header), meta.data(), meta.size());
        TRY(write_all(fd.get(), head));
        for (const auto& g : set.groups) {
            for (std::size_t c = 0; c < g.chunks.size(); ++c) {
                const std::size_t rows = std::min(kChunkRows, g.rows - c * kChunkRows);
                const std::string_view bytes(reinterpret_cast<const char*>(g.chunks[c].get()),
                                             rows * g.stride * sizeof(float));
                float_check.add(bytes.data(), bytes.size());
                TRY(write_all(fd.get(), bytes));
                h.float_bytes += bytes.size();
            }
        }
        h.float_check = float_check.value();
        // The header last: until it is written the file names no rows.
        if (::pwrite(fd.get(), &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return fail(last_os_error_text());
        if (::fsync(fd.get()) != 0) return fail(last_os_error_text());
        if (fd.close() != 0) return fail(last_os_error_text());
        if (::rename(temp.c_str(), path.c_str()) != 0) return fail(last_os_error_text());
        return {};
    }();
    if (!written) ::unlink(temp.c_str());
    return written;
}

namespace {

// The sets waiting to be written, by file, and whether a writer runs. The
// file is named when the set is handed over, so a write that runs later
// still lands where the search's database lives.
struct Waiting {
    std::string family;
    std::string tag;
    std::shared_ptr<const VectorSet> set;
};
struct Writes {
    std::mutex mutex;
    std::condition_variable idle;
    std::map<std::filesystem::path, Waiting> waiting;
    bool running = false;
};

Writes& writes() {
    static Writes* const w = new Writes;
    return *w;
}

void drain_writes() {
    auto& w = writes();
    std::unique_lock lock(w.mutex);
    while (!w.waiting.empty()) {
        auto node = w.waiting.extract(w.waiting.begin());
        lock.unlock();
        // A write that fails leaves the old file (or none): the next start
        // reads the rows from the database again.
        const Waiting& next = node.mapped();
        (void)write_vector_file_at(node.key(), next.family, next.tag, *next.set);
        lock.lock();
    }
    w.running = false;
    w.idle.notify_all();
}

}  // namespace

void store_vector_file(const std::string& family, const std::string& tag, std::shared_ptr<const VectorSet> set) {
    auto& w = writes();
    std::lock_guard lock(w.mutex);
    w.waiting[vector_file_path(family)] = {family, tag, std::move(set)};
    if (w.running) return;
    w.running = true;
    decode_pool().post(drain_writes);
}

void wait_for_vector_files() {
    auto& w = writes();
    std::unique_lock lock(w.mutex);
    w.idle.wait(lock, [&] { return !w.running; });
}

}  // namespace tarvo::sucai
