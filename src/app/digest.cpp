// The low-level context, unlike EVP's, is a plain record whose chaining words
// can be read out and put back, which a resumed download needs; it runs the
// same block code as EVP (SHA extensions included). OpenSSL 3 marks it
// deprecated but keeps it. (Defined before any OpenSSL header.)
#define OPENSSL_SUPPRESS_DEPRECATED

#include "app/digest.h"

#include <fcntl.h>
#include <openssl/sha.h>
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

SHA256_CTX* as_ctx(void* p) { return static_cast<SHA256_CTX*>(p); }

}  // namespace

Sha256::Sha256() : ctx_(new SHA256_CTX) { SHA256_Init(as_ctx(ctx_)); }

Sha256::~Sha256() { delete as_ctx(ctx_); }

void Sha256::update(std::string_view bytes) { SHA256_Update(as_ctx(ctx_), bytes.data(), bytes.size()); }

std::optional<Sha256Midstate> Sha256::midstate() const {
    const SHA256_CTX* c = as_ctx(ctx_);
    if (c->num != 0) return std::nullopt;
    Sha256Midstate state;
    for (std::size_t i = 0; i < state.words.size(); ++i) state.words[i] = c->h[i];
    // Nl and Nh count bits, low and high word.
    state.length = ((static_cast<std::uint64_t>(c->Nh) << 32) | c->Nl) >> 3;
    return state;
}

bool Sha256::restore(const Sha256Midstate& state) {
    if (state.length % SHA256_CBLOCK != 0 || state.length > (~std::uint64_t{0} >> 3)) return false;
    SHA256_CTX* c = as_ctx(ctx_);
    SHA256_Init(c);
    for (std::size_t i = 0; i < state.words.size(); ++i) c->h[i] = state.words[i];
    const std::uint64_t bits = state.length << 3;
    c->Nl = static_cast<SHA_LONG>(bits & 0xFFFFFFFFu);
    c->Nh = static_cast<SHA_LONG>(bits >> 32);
    c->num = 0;
    return true;
}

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
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256_Final(digest, as_ctx(ctx_));
    return to_hex(digest, SHA256_DIGEST_LENGTH);
}

// The low-level context, not EVP (nor SHA256(), which goes through it):
// EVP's first use loads the configuration and the providers, megabytes of
// code and tables for one short text.
std::string sha256_hex(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.hex_digest();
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
