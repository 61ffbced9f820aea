#pragma once
// SHA-256 as lower-case hexadecimal text: how downloaded packages are checked
// against the digest the service announces, and how content gets fingerprints.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/result.h"

namespace tarvo {

std::string sha256_hex(std::string_view bytes);

// Reads the file in 64 KiB pieces. Failures: "打开资源文件失败：{path}，{cause}"
// and "读取资源文件失败：{path}，{cause}".
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// The running state of a digest at a 64-byte block boundary: the eight
// chaining words and how many bytes went in. With it a digest of a long file
// goes on later from that offset without reading the bytes before it again.
struct Sha256Midstate {
    std::array<std::uint32_t, 8> words{};
    std::uint64_t length = 0;  // bytes hashed so far, a multiple of 64
};

// Incremental form for data that arrives in pieces (downloads).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes);
    // Nothing while the bytes hashed so far end inside a block.
    std::optional<Sha256Midstate> midstate() const;
    // Starts over from a state taken earlier; false (and nothing changed)
    // when its length is not at a block boundary.
    bool restore(const Sha256Midstate& state);
    // Feeds everything left in an open descriptor, 64 KiB at a time. The
    // error text is the system's; a failed read is not retried.
    Status update_from_fd(int fd);
    std::string hex_digest();  // ends the digest

private:
    void* ctx_;
};

}  // namespace tarvo
