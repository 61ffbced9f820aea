#pragma once
// The SHA-256 of a download's part file, computed beside the transfer and
// kept across attempts and runs.
//
// A hashing thread follows the writer through the file (it reads what the
// writer has put there, so receiving never waits on hashing), and when an
// attempt stops with the part file kept, the digest state at the last block
// boundary is saved in a small file beside it together with the part file's
// size and identity. A resume then goes on from that state instead of reading
// the kept part again. A state that is missing, damaged or no longer matches
// the part file is never used: the part file is hashed from its start.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/digest.h"
#include "app/result.h"
#include "app/unique_fd.h"

namespace tarvo::runtime {

// Writes the state of the bytes [0, state.length) of the part file open as
// `part_fd`, with the file's size and identity as they are now, to `path`
// through a staging file renamed over it. The error text is the system's.
Status save_part_digest_state(const std::filesystem::path& path, int part_fd, const Sha256Midstate& state);

// The state saved for the part file open as `part_fd`, when the file at `path`
// is intact and was written for this very file as it is now (same file, size,
// modification and change times); nothing otherwise.
std::optional<Sha256Midstate> load_part_digest_state(const std::filesystem::path& path, int part_fd);

// The digest of the part file as it stands, going on from the saved state at
// `state_path` when that holds for it. The error text is the system's.
Result<std::string> part_file_sha256(const std::filesystem::path& part, const std::filesystem::path& state_path);

// Follows the writer of a part file on its own thread and hashes every byte
// the writer reports as written, in 64 KiB pieces, starting from a saved state
// (or from the file's start).
class PartHasher {
public:
    static constexpr std::size_t kPiece = 64 * 1024;

    // `fd` is a descriptor of the part file open for reading (the hasher owns
    // it); `written` is how far the file holds bytes already.
    PartHasher(UniqueFd fd, std::optional<Sha256Midstate> from, std::uint64_t written);
    ~PartHasher();
    PartHasher(const PartHasher&) = delete;
    PartHasher& operator=(const PartHasher&) = delete;

    // The file now holds bytes up to `end`. Never blocks on the hashing.
    void written(std::uint64_t end);
    // Hashes everything up to `end` and gives the digest; the error is the
    // system's text of a failed read.
    Result<std::string> finish(std::uint64_t end);
    // Stops at once and gives the state at the last block boundary reached,
    // or nothing when a read failed.
    std::optional<Sha256Midstate> stop();

private:
    void run();

    UniqueFd fd_;
    Sha256 digest_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t hashed_ = 0;   // bytes in digest_
    std::uint64_t target_ = 0;   // bytes the writer has put on the file
    bool finishing_ = false;     // hash to target_ exactly, then end
    bool stopping_ = false;      // end at once
    std::optional<std::string> error_;
    std::thread thread_;
};

}  // namespace tarvo::runtime
