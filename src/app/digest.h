#pragma once
// SHA-256 as lower-case hexadecimal text: how downloaded packages are checked
// against the digest the service announces, and how content gets fingerprints.

#include <filesystem>
#include <string>
#include <string_view>

#include "app/result.h"

namespace tarvo {

std::string sha256_hex(std::string_view bytes);

// Reads the file in 64 KiB pieces. Failures: "打开资源文件失败：{path}，{cause}"
// and "读取资源文件失败：{path}，{cause}".
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// Incremental form for data that arrives in pieces (downloads).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes);
    // Feeds everything left in an open descriptor, 64 KiB at a time. The
    // error text is the system's; a failed read is not retried.
    Status update_from_fd(int fd);
    std::string hex_digest();  // ends the digest

private:
    void* ctx_;
};

}  // namespace tarvo
