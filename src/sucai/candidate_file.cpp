#include "sucai/candidate_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/fs.h"
#include "app/unique_fd.h"
#include "sucai/own_file.h"
#include "sucai/storage.h"

namespace tarvo::sucai {

namespace {

// The file: a fixed header, then the database file's path, the state's tag
// and each candidate's id, haystack and updated_at, with a checksum over all
// of it.
constexpr char kMagic[8] = {'T', 'C', 'A', 'N', 'D', 'L', 'S', 'T'};
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kByteOrder = 0x01020304;
// Far above any library's list; a larger file is none of ours.
constexpr std::uint64_t kMaxBodyBytes = std::uint64_t{1} << 32;

struct Header {
    char magic[8];
    std::uint32_t version;
    std::uint32_t byte_order;
    std::uint64_t body_bytes;
    std::uint64_t body_check;
};
static_assert(sizeof(Header) == 32);

std::uint64_t path_hash(std::string_view text) {
    std::uint64_t h = 0xCBF29CE484222325ULL;
    for (unsigned char c : text) h = (h ^ c) * 0x100000001B3ULL;
    return h;
}

// The body's start: the database file and the state the list was read in.
std::string head_of(const std::string& tag) {
    std::string head;
    put_text(head, sucai_db_file_path().string());
    put_text(head, tag);
    return head;
}

bool read_at(int fd, std::string& out, std::uint64_t offset) {
    for (std::size_t done = 0; done < out.size();) {
        const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::shared_ptr<const Candidates> read_body(std::string_view body, const std::string& tag) {
    RecordReader in(body);
    std::string db, stored_tag;
    std::uint64_t count = 0;
    if (!in.text(db) || db != sucai_db_file_path().string() || !in.text(stored_tag) || stored_tag != tag ||
        !in.u64(count) || count > body.size() / 24) {  // a candidate takes three lengths at least
        return nullptr;
    }
    auto list = std::make_shared<Candidates>();
    list->reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string_view id, haystack;
        std::uint64_t updated_at = 0;
        if (!in.text(id) || !in.text(haystack) || !in.u64(updated_at)) return nullptr;
        list->add(id, haystack, static_cast<std::int64_t>(updated_at));
    }
    if (!in.at_end()) return nullptr;
    return list;
}

}  // namespace

std::filesystem::path candidate_file_path() {
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx",
                  static_cast<unsigned long long>(path_hash(sucai_db_file_path().string())));
    return sucai_root_dir() / "list-cache" / ("candidates-" + std::string(hash) + ".bin");
}

std::shared_ptr<const Candidates> load_candidate_file(const std::string& tag) {
    UniqueFd fd(::open(candidate_file_path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    Header h;
    if (::pread(fd.get(), &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) ||
        std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.version != kVersion || h.byte_order != kByteOrder ||
        h.body_bytes > kMaxBodyBytes || static_cast<std::uint64_t>(st.st_size) != sizeof h + h.body_bytes) {
        return nullptr;
    }
    // A file of another state (the usual case after another writer's
    // commit) is told by its first bytes.
    const std::string head = head_of(tag);
    std::string start(std::min<std::uint64_t>(head.size(), h.body_bytes), '\0');
    if (!read_at(fd.get(), start, sizeof h) || start != head) return nullptr;
    std::string body(h.body_bytes, '\0');
    if (!read_at(fd.get(), body, sizeof h)) return nullptr;
    Checksum check;
    check.add(body.data(), body.size());
    if (check.value() != h.body_check) return nullptr;
    return read_body(body, tag);
}

Status write_candidate_file(const std::filesystem::path& path, const std::string& tag, const Candidates& list) {
    TRY(create_private_directories(path.parent_path()));
    remove_leftover_siblings(path);
    std::string body = head_of(tag);
    put_u64(body, list.size());
    for (const auto& c : list) {
        put_text(body, c.id);
        put_text(body, c.haystack);
        put_u64(body, static_cast<std::uint64_t>(c.updated_at));
    }
    Header h{};
    std::memcpy(h.magic, kMagic, sizeof kMagic);
    h.version = kVersion;
    h.byte_order = kByteOrder;
    h.body_bytes = body.size();
    Checksum check;
    check.add(body.data(), body.size());
    h.body_check = check.value();
    const auto temp = unique_sibling_path(path, "writing");
    auto fd = TRY(create_file_exclusive(temp, 0600));
    auto written = [&]() -> Status {
        TRY(write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(&h), sizeof h)));
        TRY(write_all(fd.get(), body));
        if (::fsync(fd.get()) != 0) return fail(last_os_error_text());
        if (fd.close() != 0) return fail(last_os_error_text());
        if (::rename(temp.c_str(), path.c_str()) != 0) return fail(last_os_error_text());
        return {};
    }();
    if (!written) ::unlink(temp.c_str());
    return written;
}

void store_candidate_file(const std::string& tag, std::shared_ptr<const Candidates> list) {
    // A write that fails leaves the old file (or none): the next start reads
    // the list from the database again.
    write_own_file_later(candidate_file_path(), [tag, list = std::move(list)](const std::filesystem::path& path) {
        (void)write_candidate_file(path, tag, *list);
    });
}

}  // namespace tarvo::sucai
