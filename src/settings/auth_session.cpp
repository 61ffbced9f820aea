/*
 * Keeps one login session in row 1 of the client settings store, its token sealed with AES-256-GCM
 * under a key kept in its own file. Saving checks the token's expiry, obtains or makes the key,
 * seals the token and upserts the row; reading goes the same way back and judges what it finds. A
 * plain read takes the write lock only when the row has to be cleared. A row with a NULL
 * ciphertext stands for a cleared session, while no row means that nothing has been saved or
 * cleared yet, and saves with only_if_missing depend on that difference.
 */
#include "settings/auth_session.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "app/clock.h"
#include "app/fs.h"
#include "app/path_text.h"
#include "app/paths.h"
#include "app/unique_fd.h"
#include "app/text.h"
#include "settings/client_settings.h"

namespace tarvo::settings {

namespace {

// The length is given by hand so that the closing zero byte counts as part of the marker; built
// from the literal alone, the view would end before it.
constexpr std::string_view kMarker{"dpapi-v1\0", 9};
// Never change: stored sessions are bound to it.
constexpr std::string_view kEntropy = "com.korrindo.rivano.auth-session.v1";
// The limit for the token itself. Its sealed form is 28 bytes longer (12 of nonce, 16 of tag), so
// sealed input is allowed up to 65564 bytes.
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
    // Four digits make three bytes, and a rest of two or three digits makes one or two. A single
    // left-over digit holds six bits and cannot make a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        const int digit = base64url_digit(c);
        if (digit < 0) return std::nullopt;
        // Old bits fall off the top of the unsigned buffer without harm: at most the 12 lowest are
        // still in use at this point.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    // "QQ" decodes to "A" with four zero bits left. "QR" would give the same byte with 0001 left
    // and is refused, so no two accepted texts decode to the same bytes.
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

// An absolute folder from the environment; an empty or relative value would
// put the key wherever the client happens to be started.
std::optional<std::filesystem::path> absolute_env_dir(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value != '/') return std::nullopt;
    return std::filesystem::path(value);
}

// The folder depends on the environment and not on the settings folder passed to the session
// functions. A client whose environment leads elsewhere looks for another key and cannot open
// sessions sealed with the first.
std::filesystem::path key_folder() {
    if (auto xdg = absolute_env_dir("XDG_CONFIG_HOME")) return *xdg / kAppIdentifier;
    if (auto home = absolute_env_dir("HOME")) return *home / ".config" / kAppIdentifier;
    return app_data_dir();
}

// A file that cannot be examined or opened is none of these states: inspect_key fails then, and
// obtain_key neither sets it aside nor makes a new one.
enum class KeyState { ready, missing, malformed };

struct SessionKey {
    // How the key file was found; `bytes` holds a usable key when it was
    // ready or has just been made.
    KeyState found = KeyState::missing;
    std::string bytes;
};

// Only a regular file of exactly the key's size is a key; anything else in
// its place (empty, cut short, longer, a folder, a link) is malformed.
Result<SessionKey> inspect_key(const std::filesystem::path& path) {
    struct stat st{};
    // lstat looks at a link itself, so a link counts as malformed even when its target would be a
    // good key.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return SessionKey{};
        return fail(std::string(kTransformFailed));
    }
    if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeyBytes)) return SessionKey{KeyState::malformed, {}};
    // O_NOFOLLOW covers the moment between the check and the open: a link put there meanwhile
    // makes the open fail.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return fail(std::string(kTransformFailed));
    std::string key(kKeyBytes, '\0');
    std::size_t got = 0;
    // read may deliver less than asked or be interrupted, so the loop goes on until all 32 bytes
    // are there. A file shortened since the size check ends it early and counts as malformed.
    while (got < key.size()) {
        const ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got != key.size()) return SessionKey{KeyState::malformed, {}};
    return SessionKey{KeyState::ready, std::move(key)};
}

// Written under a temporary name and linked in place (link never follows or
// replaces what stands there), so a second writer never sees half a key and
// the first key wins.
Result<std::string> create_key(const std::filesystem::path& path) {
    if (!create_private_directories(path.parent_path())) return fail(std::string(kTransformFailed));
    std::string key(kKeyBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
        return fail(std::string(kTransformFailed));
    }
    // A hard link cannot cross file systems, so the temporary file has to be a sibling of the
    // final path.
    const auto temp = unique_sibling_path(path, "tmp");
    auto created = create_file_exclusive(temp, 0600);
    if (!created) return fail(std::string(kTransformFailed));
    UniqueFd out = std::move(*created);
    // The order matters: the bytes are written, flushed and closed before the link gives them
    // their final name. A failure at one step skips the rest, and no key appears under that name.
    const bool written = write_all(out.get(), key).has_value() && ::fsync(out.get()) == 0 && out.close() == 0;
    const bool linked = written && ::link(temp.c_str(), path.c_str()) == 0;
    // Saved before unlink, which may change errno. It has a meaning only when the link was tried,
    // hence the check of written below.
    const int link_error = errno;
    ::unlink(temp.c_str());
    if (linked) return key;
    // Another client linked its key first. That key must be used, since a token sealed with the
    // local one could not be opened with the file on disk.
    if (written && link_error == EEXIST) {
        auto winner = TRY(inspect_key(path));
        if (winner.found == KeyState::ready) return std::move(winner.bytes);
    }
    return fail(std::string(kTransformFailed));
}

// The key as found, and, when `make_usable`, a usable one in every case: a
// missing key is made, a malformed one is set aside ("<name>.broken-<time>")
// and replaced, so one damaged file never fails every later login.
Result<SessionKey> obtain_key(bool make_usable) {
    const auto path = session_key_file_path();
    auto key = TRY(inspect_key(path));
    // Without make_usable a missing or malformed key is only reported, with empty bytes and the
    // file untouched.
    if (key.found == KeyState::ready || !make_usable) return key;
    if (key.found == KeyState::malformed) {
        // Gone meanwhile (another client set it aside) is as good as moved.
        if (const auto aside = set_aside_broken(path)) {
            std::cerr << "会话密钥文件已损坏，已另存为 " << display_path(*aside) << " 并重新生成。\n";
        } else if (struct stat st{}; ::lstat(path.c_str(), &st) == 0) {
            return fail(std::string(kTransformFailed));
        }
    }
    // found keeps its old value although bytes now holds a good key; classify_session_row learns
    // from it that the key the session was sealed with is gone.
    key.bytes = TRY(create_key(path));
    return key;
}

struct CipherDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Sealed text is laid out as nonce, body, tag, with the body as long as the input: a token of 100
// bytes gives 128. The key must have 32 bytes, and the callers bound the input so that its size
// fits an int.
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
        // Each call draws a new nonce, because GCM loses its protection when one repeats under the
        // same key. kEntropy goes in as associated data, marked by the null output, and must
        // precede the body; the tag can be fetched only after the final step.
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
    // Exactly 28 bytes would be an empty token, which dpapi_transform refuses to seal.
    if (input.size() <= kNonceBytes + kTagBytes) return fail(std::string(kTransformFailed));
    const auto* nonce = reinterpret_cast<const unsigned char*>(input.data());
    const std::size_t body_size = input.size() - kNonceBytes - kTagBytes;
    std::string tag(input.substr(kNonceBytes + body_size));
    std::string out(body_size, '\0');
    auto* plain = reinterpret_cast<unsigned char*>(out.data());
    // The tag is compared in the final step, so out holds unverified bytes until then and is
    // returned only after it succeeds. A wrong key, a changed byte or different associated data
    // makes that step fail.
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad, static_cast<int>(kEntropy.size())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain, &len, nonce + kNonceBytes, static_cast<int>(body_size)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain + len, &len) != 1) {
        return fail(std::string(kTransformFailed));
    }
    return out;
}

// migrated is true to say that a row exists although it holds no session. Where there is no row,
// the functions below return a default AuthSession.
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
    return static_cast<std::int64_t>(unix_time_now().seconds);
}

// Takes exp from the middle one of three parts separated by dots. Header and signature must be
// non-empty but are not examined. An exp of 0 passes here and counts as expired when a session is
// saved or read.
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

std::filesystem::path session_key_file_path() { return key_folder() / "session.key"; }

Result<std::string> dpapi_transform(std::string_view bytes, Transform direction) {
    if (bytes.empty() || bytes.size() > (direction == Transform::protect
                                             ? kMaxCredentialBytes
                                             : kMaxCredentialBytes + kNonceBytes + kTagBytes)) {
        return fail("登录凭证格式异常。");
    }
    // Only sealing may make or replace the key. A new key could not open bytes sealed with an
    // earlier one, so opening without a usable key stops at the next line.
    auto key = TRY(obtain_key(direction == Transform::protect));
    if (key.bytes.empty()) return fail(std::string(kTransformFailed));
    return aes_gcm(key.bytes, bytes, direction);
}

// The result is marker, nonce, body and tag, 37 bytes more than the token.
Result<std::string> protect_credential(std::string_view token) {
    auto blob = TRY(dpapi_transform(token, Transform::protect));
    return std::string(kMarker) + blob;
}

// Empties row 1 but keeps it, making it first if needed, so that a later save with only_if_missing
// finds a cleared session and not a missing one. Committing is left to the caller.
Status clear_auth_session_row(sqlite::Database& db) {
    auto statement = db.prepare(
        "INSERT INTO client_auth_session (id, ciphertext, expires_at) VALUES (1, NULL, 0) "
        "ON CONFLICT(id) DO UPDATE SET ciphertext = NULL, expires_at = 0");
    if (!statement) return fail(message_with_cause(kClearFailed, statement.error()));
    if (auto r = statement->run(); !r) return fail(message_with_cause(kClearFailed, r.error()));
    return {};
}

namespace {

constexpr std::string_view kReadFailed = "读取登录状态失败，未覆盖已保存凭证。";
constexpr std::string_view kKeyReset = "登录状态已失效：会话密钥已重置，请重新登录。";

struct StoredRow {
    std::optional<std::string> ciphertext;  // none: NULL
    std::int64_t expires_at = 0;
};

// Row 1 as stored; none when there is no row.
Result<std::optional<StoredRow>> select_session_row(sqlite::Database& db) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.handle(), "SELECT ciphertext, expires_at FROM client_auth_session WHERE id = 1", -1,
                           &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return fail(message_with_cause(kReadFailed, db.error_message()));
    }
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) return std::optional<StoredRow>();
    if (rc != SQLITE_ROW) return fail(message_with_cause(kReadFailed, db.error_message()));
    // Types are read before the values, as SQLite may convert a value when it is fetched. A text
    // ciphertext or a non-integer expiry is an error and not a verdict, so reading does not clear
    // such a row.
    const int cipher_type = sqlite3_column_type(raw, 0);
    if ((cipher_type != SQLITE_NULL && cipher_type != SQLITE_BLOB) || sqlite3_column_type(raw, 1) != SQLITE_INTEGER) {
        return fail(std::string(kReadFailed));
    }
    StoredRow row;
    row.expires_at = sqlite3_column_int64(raw, 1);
    if (cipher_type == SQLITE_BLOB) {
        const auto* data = static_cast<const char*>(sqlite3_column_blob(raw, 0));
        // SQLite gives a null pointer for an empty blob, which must not reach std::string. The
        // bytes are copied because they go away with the statement.
        row.ciphertext = std::string(data != nullptr ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(raw, 0)));
    }
    return std::optional<StoredRow>(std::move(row));
}

struct RowVerdict {
    AuthSession session;
    bool clear = false;      // expired or unreadable: the row is to be cleared
    bool key_reset = false;  // the session was lost with its key
};

// What a stored row means now. With `repair_key` an unusable key is
// replaced here (a read-only pass leaves it for the writer).
RowVerdict classify_session_row(const StoredRow& row, std::int64_t now, bool repair_key) {
    const RowVerdict cleared{cleared_session(), true, false};
    // A NULL ciphertext marks a row already cleared, so there is nothing to write.
    if (!row.ciphertext) return RowVerdict{cleared_session(), false, false};
    // A session ends at its expiry second: one with expires_at 1000 is valid at 999 and cleared at
    // 1000. save_auth_session draws the same line.
    if (row.expires_at <= 0 || row.expires_at <= now) return cleared;
    const std::string_view ciphertext = *row.ciphertext;
    if (ciphertext.size() < kMarker.size() || ciphertext.substr(0, kMarker.size()) != kMarker) return cleared;
    const auto blob = ciphertext.substr(kMarker.size());
    if (blob.empty() || blob.size() > kMaxCredentialBytes + kNonceBytes + kTagBytes) return cleared;
    auto key = obtain_key(repair_key);
    if (!key) return cleared;
    // Even when obtain_key has just made a new key, it cannot open a blob sealed with the lost
    // one, so no attempt is made.
    if (key->found != KeyState::ready) return RowVerdict{cleared_session(), true, true};
    auto token = aes_gcm(key->bytes, blob, Transform::unprotect);
    if (!token || !is_valid_utf8(*token)) return cleared;
    auto expiry = auth_token_expiry(*token);
    // expires_at stands unsealed in the row, while exp is inside the sealed token. A row whose two
    // values differ is cleared.
    if (!expiry || *expiry != row.expires_at) return cleared;
    return RowVerdict{AuthSession{std::move(*token), row.expires_at, true}, false, false};
}

// The read inside a write transaction: classifies row 1 and clears it on the
// same connection where it is expired or unreadable.
Result<AuthSession> read_row_locked(sqlite::Database& db, std::int64_t now, bool& key_reset) {
    key_reset = false;
    auto row = TRY(select_session_row(db));
    if (!row) return AuthSession{};
    auto verdict = classify_session_row(*row, now, true);
    // The clearing lasts only if the caller commits, so each caller commits before it reports a
    // reset key.
    if (verdict.clear) TRY(clear_auth_session_row(db));
    key_reset = verdict.key_reset;
    return std::move(verdict.session);
}

}  // namespace

// Drops the key_reset flag, so a session lost with its key looks like any other cleared one. The
// caller needs a write transaction, since the row may be cleared here.
Result<AuthSession> read_auth_session_row(sqlite::Database& db, std::int64_t now) {
    bool key_reset = false;
    return read_row_locked(db, now, key_reset);
}

Result<AuthSession> save_auth_session(const std::filesystem::path& folder, std::string_view token,
                                      bool only_if_missing, std::int64_t now) {
    auto db = TRY(open_client_settings_store(folder));
    // Begun before the row is read, so that the check for an existing session and the write that
    // follows are one unit.
    auto transaction = sqlite::Transaction::begin(db);
    if (!transaction) return fail("登录状态正在保存，请稍后重试。");
    if (only_if_missing) {
        bool key_reset = false;
        auto existing = TRY(read_row_locked(db, now, key_reset));
        // True for a cleared row too, so a token offered with only_if_missing does not bring back
        // a session after a logout. The commit keeps whatever clearing the read has done.
        if (existing.migrated) {
            if (auto r = transaction->commit(); !r) return fail(message_with_cause("登录状态保存未完成，请重试。", r.error()));
            if (key_reset) return fail(std::string(kKeyReset));
            return existing;
        }
    }
    const auto expiry = TRY(auth_token_expiry(token));
    // A token that has already expired is not stored; the row is cleared in its place and the call
    // still succeeds.
    if (now < expiry) {
        auto protected_bytes = TRY(protect_credential(token));
        auto upsert = db.prepare(
            "INSERT INTO client_auth_session (id, ciphertext, expires_at) VALUES (1, ?1, ?2) "
            "ON CONFLICT(id) DO UPDATE SET ciphertext = excluded.ciphertext, expires_at = excluded.expires_at");
        // Gathers a failed prepare, bind or run into one Status, so that one message covers them
        // all. TRY returns from the lambda only, not from the save.
        auto written = [&]() -> Status {
            if (!upsert) return fail(upsert.error());
            TRY(upsert->bind_blob(1, protected_bytes));
            TRY(upsert->bind(2, expiry));
            return upsert->run();
        }();
        if (!written) return fail(message_with_cause("登录凭证保存失败，未写入明文凭证。", written.error()));
        if (auto r = transaction->commit(); !r) return fail(message_with_cause("登录凭证保存未完成，请重试。", r.error()));
        return AuthSession{std::string(token), expiry, true};
    }
    TRY(clear_auth_session_row(db));
    if (auto r = transaction->commit(); !r) return fail(message_with_cause("清除过期登录状态失败。", r.error()));
    return cleared_session();
}

Result<AuthSession> read_auth_session(const std::filesystem::path& folder, std::int64_t now) {
    // A plain read writes nothing, so a full disk or a read-only file still
    // answers a valid session; only a row that must be cleared takes the
    // write lock, and is read again under it.
    {
        auto reader = TRY(open_client_settings_reader(folder));
        if (reader.set_aside) {
            return fail("登录状态已失效：设置文件已损坏，已另存为 " +
                        path_text(reader.set_aside->filename()) + "，请重新登录。");
        }
        if (!reader.db) return AuthSession{};
        auto has_table = store_has_table(*reader.db, "client_auth_session");
        if (!has_table) return fail(message_with_cause(kReadFailed, has_table.error()));
        if (!*has_table) return AuthSession{};
        auto row = TRY(select_session_row(*reader.db));
        if (!row) return AuthSession{};
        // The key is left alone in this pass, which holds no write lock.
        auto verdict = classify_session_row(*row, now, false);
        if (!verdict.clear) return std::move(verdict.session);
    }
    auto db = TRY(open_client_settings_store(folder));
    auto transaction = sqlite::Transaction::begin(db);
    if (!transaction) return fail("登录状态正在保存，请稍后重试。");
    bool key_reset = false;
    // The row is judged afresh: if another client has saved a valid session since the first look,
    // that session is kept and returned.
    auto session = TRY(read_row_locked(db, now, key_reset));
    if (auto r = transaction->commit(); !r) return fail(message_with_cause("登录状态读取未完成，请重试。", r.error()));
    // Said once: the row is cleared now, so the next read answers the
    // cleared state.
    if (key_reset) return fail(std::string(kKeyReset));
    return session;
}

// Neither clears the row nor repairs the key. An expired or unreadable session answers as a
// default AuthSession, while a row already cleared still answers with migrated true.
Result<AuthSession> peek_auth_session(const std::filesystem::path& folder, std::int64_t now) {
    auto db = TRY(open_client_settings_untouched(folder));
    if (!db) return AuthSession{};
    auto has_table = store_has_table(*db, "client_auth_session");
    if (!has_table) return fail(message_with_cause(kReadFailed, has_table.error()));
    if (!*has_table) return AuthSession{};
    auto row = TRY(select_session_row(*db));
    if (!row) return AuthSession{};
    auto verdict = classify_session_row(*row, now, false);
    if (verdict.clear) return AuthSession{};
    return std::move(verdict.session);
}

// Without an expected token the row is cleared whatever it holds. With one, it is cleared only if
// it holds that token or no usable one: a logout for token A leaves a newer token B in place and
// still reports success.
Status clear_auth_session_guarded(const std::filesystem::path& folder,
                                  const std::optional<std::string>& expected_token, std::int64_t now) {
    auto db = TRY(open_client_settings_store(folder));
    auto transaction = sqlite::Transaction::begin(db);
    if (!transaction) return fail("登录状态正在保存，请稍后重试退出。");
    if (expected_token) {
        auto stored = TRY(read_auth_session_row(db, now));
        if (!stored.token.empty() && stored.token != *expected_token) {
            // Another login replaced the session meanwhile: it stays.
            if (auto r = transaction->commit(); !r) return fail(message_with_cause("登录状态同步失败，请重试。", r.error()));
            return {};
        }
    }
    // Also reached when there was no row; one is then made in the cleared state.
    TRY(clear_auth_session_row(db));
    if (auto r = transaction->commit(); !r) return fail(message_with_cause("本机登录状态清除失败，请重试。", r.error()));
    return {};
}

}  // namespace tarvo::settings
