#pragma once
// The login token kept across restarts in client-settings.sqlite3, protected
// at rest so the file never holds it in the clear, and answered back only
// while it is unexpired and intact.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/json.h"
#include "app/result.h"
#include "app/sqlite.h"

namespace tarvo::settings {

struct AuthSession {
    std::string token;
    std::int64_t expires_at = 0;
    bool migrated = false;
};

// {"token", "expires_at", "migrated"} in that order.
json::Value auth_session_json(const AuthSession& session);

// Whole Unix seconds; a clock before 1970 counts as 0.
std::int64_t unix_now_seconds();

// The token's `exp` claim, or "登录凭证格式异常，请重新登录。".
Result<std::int64_t> auth_token_expiry(std::string_view token);

// The per-user key of the protection layer: com.korrindo.rivano/session.key
// under $XDG_CONFIG_HOME, else $HOME/.config. Outside the data root, so a
// copied data folder does not carry the key with it.
std::filesystem::path session_key_file_path();

enum class Transform { protect, unprotect };
// AES-256-GCM with the per-user key (created 0600 on the first protect) and a
// fixed associated text. 1 to 65,536 input bytes: "登录凭证格式异常。"
// otherwise; any other failure: "系统无法保护或读取登录凭证。".
Result<std::string> dpapi_transform(std::string_view bytes, Transform direction);

// The 9-byte marker followed by the protected blob.
Result<std::string> protect_credential(std::string_view token);

Result<AuthSession> read_auth_session_row(sqlite::Database& db, std::int64_t now);
Status clear_auth_session_row(sqlite::Database& db);

Result<AuthSession> save_auth_session(const std::filesystem::path& folder, std::string_view token,
                                      bool only_if_missing, std::int64_t now);
Result<AuthSession> read_auth_session(const std::filesystem::path& folder, std::int64_t now);
// The session as a start-up look finds it, changing nothing: the token only
// when the row is intact and unexpired; anything the page's first read must
// clear and tell the user about (expired, unreadable, a reset key) is left
// for that read and answers no session here.
Result<AuthSession> peek_auth_session(const std::filesystem::path& folder, std::int64_t now);
Status clear_auth_session_guarded(const std::filesystem::path& folder,
                                  const std::optional<std::string>& expected_token, std::int64_t now);

}  // namespace tarvo::settings
