#include "settings/auth_session.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "app/paths.h"
#include "app/text.h"
#include "settings/client_settings.h"

namespace tarvo::settings {

namespace {

constexpr std::string_view kMarker{"dpapi-v1\0", 9};
// Never change: stored sessions are bound to it.
constexpr std::string_view kEntropy = "com.korrindo.rivano.auth-session.v1";
constexpr std::size_t kMaxCredentialBytes = 65536;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

constexpr std::string_view kBadToken = "登录凭证格式异常，请重新登录。";
constexpr std::string_view kTransformFailed = "系统无法保护或读取登录凭证。";
constexpr std::string_view kClearFailed = "清除本机登录状态失败，请重试。";

int base64url_digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// Unpadded base64url; padding and non-zero trailing bits are refused.
std::optional<std::string> decode_base64url(std::string_view text) {
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        const int digit = base64url_digit(c);
        if (digit < 0) return std::nullopt;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

std::filesystem::path config_base_dir() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && *xdg != '\0') return xdg;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr ? home : "") / ".config";
}

Result<std::string> read_key(bool create) {
    const auto path = session_key_file_path();
    std::string key(kKeyBytes, '\0');
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return fail(std::string(kTransformFailed));
        if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
            return fail(std::string(kTransformFailed));
        }
        // Written under a temporary name and linked in place, so a second
        // writer never sees half a key and the first key wins.
        const auto temp = path.parent_path() / (path.filename().string() + ".tmp-" + std::to_string(::getpid()));
        const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0) return fail(std::string(kTransformFailed));
        const bool written = ::write(out, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
                             ::fsync(out) == 0;
        ::close(out);
        const bool linked = written && (::link(temp.c_str(), path.c_str()) == 0 || errno == EEXIST);
        ::unlink(temp.c_str());
        if (!linked) return fail(std::string(kTransformFailed));
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) return fail(std::string(kTransformFailed));
    std::size_t got = 0;
    while (got < key.size()) {
        const ssize_t n = ::read(fd, key.data() + got, key.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    char extra = 0;
    const bool longer = ::read(fd, &extra, 1) > 0;
    ::close(fd);
    if (got != key.size() || longer) return fail(std::string(kTransformFailed));
    return key;
}

struct CipherDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

Result<std::string> aes_gcm(std::string_view key, std::string_view input, Transform direction) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return fail(std::string(kTransformFailed));
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    const auto* aad = reinterpret_cast<const unsigned char*>(kEntropy.data());
    int len = 0;
    if (direction == Transform::protect) {
        std::string out(kNonceBytes + input.size() + kTagBytes, '\0');
        auto* nonce = reinterpret_cast<unsigned char*>(out.data());
        auto* body = nonce + kNonceBytes;
        if (RAND_bytes(nonce, static_cast<int>(kNonceBytes)) != 1 ||
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, nonce) != 1 ||
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad, static_cast<int>(kEntropy.size())) != 1 ||
            EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(input.data()),
                              static_cast<int>(input.size())) != 1 ||
            EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                                body + input.size()) != 1) {
            return fail(std::string(kTransformFailed));
        }
        return out;
    }
    if (input.size() <= kNonceBytes + kTagBytes) return fail(std::string(kTransformFailed));
    const auto* nonce = reinterpret_cast<const unsigned char*>(input.data());
    const std::size_t body_size = input.size() - kNonceBytes - kTagBytes;
    std::string tag(input.substr(kNonceBytes + body_size));
    std::string out(body_size, '\0');
    auto* plain = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad, static_cast<int>(kEntropy.size())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain, &len, nonce + kNonceBytes, static_cast<int>(body_size)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain + len, &len) != 1) {
        return fail(std::string(kTransformFailed));
    }
    return out;
}

AuthSession cleared_session() { return AuthSession{"", 0, true}; }

}  // namespace

json::Value auth_session_json(const AuthSession& session) {
    json::Object object;
    object["token"] = session.token;
    object["expires_at"] = session.expires_at;
    object["migrated"] = session.migrated;
    return object;
}

std::int64_t unix_now_seconds() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

Result<std::int64_t> auth_token_expiry(std::string_view token) {
    if (token.size() > kMaxCredentialBytes) return fail(std::string(kBadToken));
    const auto first = token.find('.');
    if (first == std::string_view::npos) return fail(std::string(kBadToken));
    const auto second = token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
        return fail(std::string(kBadToken));
    }
    const auto header = token.substr(0, first);
    const auto payload = token.substr(first + 1, second - first - 1);
    const auto signature = token.substr(second + 1);
    if (header.empty() || payload.empty() || signature.empty()) return fail(std::string(kBadToken));
    auto decoded = decode_base64url(payload);
    if (!decoded) return fail(std::string(kBadToken));
    auto document = json::parse(*decoded);
    if (!document || !document->is_object()) return fail(std::string(kBadToken));
    const auto* exp = document->as_object().if_contains("exp");
    // Only an integer token counts: 1.5e9 parses as a double and is refused.
    if (exp == nullptr || !exp->is_int64() || exp->as_int64() < 0) return fail(std::string(kBadToken));
    return exp->as_int64();
}

std::filesystem::path session_key_file_path() { return config_base_dir() / kAppIdentifier / "session.key"; }

Result<std::string> dpapi_transform(std::string_view bytes, Transform direction) {
    if (bytes.empty() || bytes.size() > (direction == Transform::protect
                                             ? kMaxCredentialBytes
                                             : kMaxCredentialBytes + kNonceBytes + kTagBytes)) {
        return fail("登录凭证格式异常。");
    }
    auto key = TRY(read_key(direction == Transform::protect));
    return aes_gcm(key, bytes, direction);
}

Result<std::string> protect_credential(std::string_view token) {
    auto blob = TRY(dpapi_transform(token, Transform::protect));
    return std::string(kMarker) + blob;
}

Status clear_auth_session_row(sqlite::Database& db) {
    auto statement = db.prepare(
        "INSERT INTO client_auth_session (id, ciphertext, expires_at) VALUES (1, NULL, 0) "
        "ON CONFLICT(id) DO UPDATE SET ciphertext = NULL, expires_at = 0");
    if (!statement || !statement->run()) return fail(std::string(kClearFailed));
    return {};
}

Result<AuthSession> read_auth_session_row(sqlite::Database& db, std::int64_t now) {
    constexpr std::string_view kReadFailed = "读取登录状态失败，未覆盖已保存凭证。";
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.handle(), "SELECT ciphertext, expires_at FROM client_auth_session WHERE id = 1", -1,
                           &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return fail(std::string(kReadFailed));
    }
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) return AuthSession{};
    if (rc != SQLITE_ROW) return fail(std::string(kReadFailed));
    const int cipher_type = sqlite3_column_type(raw, 0);
    if ((cipher_type != SQLITE_NULL && cipher_type != SQLITE_BLOB) || sqlite3_column_type(raw, 1) != SQLITE_INTEGER) {
        return fail(std::string(kReadFailed));
    }
    if (cipher_type == SQLITE_NULL) return cleared_session();
    const std::int64_t expires_at = sqlite3_column_int64(raw, 1);
    const auto* data = static_cast<const char*>(sqlite3_column_blob(raw, 0));
    std::string ciphertext(data != nullptr ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(raw, 0)));
    statement.reset();

    auto clear = [&]() -> Result<AuthSession> {
        TRY(clear_auth_session_row(db));
        return cleared_session();
    };
    if (expires_at <= 0 || expires_at <= now) return clear();
    if (ciphertext.size() < kMarker.size() || std::string_view(ciphertext).substr(0, kMarker.size()) != kMarker) {
        return clear();
    }
    auto token = dpapi_transform(std::string_view(ciphertext).substr(kMarker.size()), Transform::unprotect);
    if (!token || !is_valid_utf8(*token)) return clear();
    auto expiry = auth_token_expiry(*token);
    if (!expiry || *expiry != expires_at) return clear();
    return AuthSession{std::move(*token), expires_at, true};
}

Result<AuthSession> save_auth_session(const std::filesystem::path& folder, std::string_view token,
                                      bool only_if_missing, std::int64_t now) {
    auto db = TRY(open_client_settings_store(folder));
    auto transaction = sqlite::Transaction::begin(db);
    if (!transaction) return fail("登录状态正在保存，请稍后重试。");
    if (only_if_missing) {
        auto existing = TRY(read_auth_session_row(db, now));
        if (existing.migrated) {
            if (!transaction->commit()) return fail("登录状态保存未完成，请重试。");
            return existing;
        }
    }
    const auto expiry = TRY(auth_token_expiry(token));
    if (now < expiry) {
        auto protected_bytes = TRY(protect_credential(token));
        auto upsert = db.prepare(
            "INSERT INTO client_auth_session (id, ciphertext, expires_at) VALUES (1, ?1, ?2) "
            "ON CONFLICT(id) DO UPDATE SET ciphertext = excluded.ciphertext, expires_at = excluded.expires_at");
        if (!upsert || !upsert->bind_blob(1, protected_bytes) || !upsert->bind(2, expiry) || !upsert->run()) {
            return fail("登录凭证保存失败，未写入明文凭证。");
        }
        if (!transaction->commit()) return fail("登录凭证保存未完成，请重试。");
        return AuthSession{std::string(token), expiry, true};
    }
    TRY(clear_auth_session_row(db));
    if (!transaction->commit()) return fail("清除过期登录状态失败。");
    return cleared_session();
}

Result<AuthSession> read_auth_session(const std::filesystem::path& folder, std::int64_t now) {
    auto db = TRY(open_client_settings_store(folder));
    auto transaction = sqlite::Transaction::begin(db);
    if (!transaction) return fail("登录状态正在保存，请稍后重试。");
    auto session = TRY(read_auth_session_row(db, now));
    if (!transaction->commit()) return fail("登录状态读取未完成，请重试。");
    return session;
}

Status clear_auth_session_guarded(const std::filesystem::path& folder,
                                  const std::optional<std::string>& expected_token, std::int64_t now) {
    auto db = TRY(open_client_settings_store(folder));
    auto transaction = sqlite::Transaction::begin(db);
    if (!transaction) return fail("登录状态正在保存，请稍后重试退出。");
    if (expected_token) {
        auto stored = TRY(read_auth_session_row(db, now));
        if (!stored.token.empty() && stored.token != *expected_token) {
            // Another login replaced the session meanwhile: it stays.
            if (!transaction->commit()) return fail("登录状态同步失败，请重试。");
            return {};
        }
    }
    TRY(clear_auth_session_row(db));
    if (!transaction->commit()) return fail("本机登录状态清除失败，请重试。");
    return {};
}

}  // namespace tarvo::settings
