#include "app/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "app/fs.h"
#include "app/paths.h"

namespace tarvo {

namespace {

std::string to_hex(const unsigned char* bytes, unsigned length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(length * 2, '0');
    for (unsigned i = 0; i < length; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return out;
}

EVP_MD_CTX* as_ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(as_ctx(ctx_), EVP_sha256(), nullptr); }

Sha256::~Sha256() { EVP_MD_CTX_free(as_ctx(ctx_)); }

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(as_ctx(ctx_), bytes.data(), bytes.size()); }

Status Sha256::update_from_fd(int fd) {
    std::vector<char> buffer(65536);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error_text());
        }
        if (n == 0) return {};
        update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
}

std::string Sha256::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(as_ctx(ctx_), digest, &length);
    return to_hex(digest, length);
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return to_hex(digest, length);
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
    auto opened = open_regular_file(path, {.follow_last_link = true});
    if (!opened && opened.error().kind == OpenRefusalKind::not_regular) {
        // Never read: a FIFO would wait for a writer. A folder keeps the
        // error its read gives.
        std::error_code ec;
        const std::string cause =
            std::filesystem::is_directory(path, ec) ? os_error_text(EISDIR) : opened.error().text;
        return fail("读取资源文件失败：" + display_path(path) + "，" + cause);
    }
    if (!opened) return fail("打开资源文件失败：" + display_path(path) + "，" + opened.error().text);
    Sha256 digest;
    const auto fed = digest.update_from_fd(opened->fd.get());
    if (!fed) return fail("读取资源文件失败：" + display_path(path) + "，" + fed.error());
    return digest.hex_digest();
}

}  // namespace tarvo
