/*
 * Checks how a login token is parsed, stored, read back and cleared, working on real files in
 * temporary folders. The fixture keeps the key folder and the data folder apart, so a case can
 * damage the key, the row or the whole store and leave the rest as it was. Most cases save a
 * token, change one of these from outside, then read. The first read shows how the damage is
 * answered, and a second one shows what state was left behind. The time is passed in as a number,
 * so no case waits for the clock.
 */
#include "settings/auth_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include "settings/client_settings.h"
#include "support/session_tokens.h"
#include "support/temp_data_root.h"

namespace tarvo::settings {
namespace {

using testing::make_temp_dir;

// Stands in for the clock in each call that takes `now`. The literal 1800003600 in the JSON check
// further down is this value plus 3600, so the two must change together.
constexpr std::int64_t kNow = 1'800'000'000;

using testing::base64url;
using testing::token_expiring;
using testing::token_with_payload;

// Each test gets its own key file, as another user would have.
class AuthSessionTest : public ::testing::Test {
protected:
    // An unset variable is remembered as empty text, and TearDown then leaves it set but empty.
    // session_key_file_path() passes over an empty value just as it does a missing one, so later
    // tests get the same key folder either way.
    void SetUp() override {
        const char* value = std::getenv("XDG_CONFIG_HOME");
        previous_ = value != nullptr ? value : "";
        use_key_dir(make_temp_dir("config"));
    }
    void TearDown() override { use_key_dir(previous_); }
    // The environment belongs to the whole process, so tests that switch the key folder must not
    // run at the same time in threads of one process.
    void use_key_dir(const std::filesystem::path& dir) { ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1); }
    // gtest builds a new fixture object for each test, so this folder starts out without a store
    // every time.
    std::filesystem::path folder_ = make_temp_dir("data");
    std::string previous_;
};

TEST(AuthTokenExpiry, ReadsOnlyAWellFormedIntegerClaim) {
    EXPECT_EQ(auth_token_expiry(token_expiring(kNow)).value(), kNow);
    EXPECT_EQ(auth_token_expiry(token_with_payload(R"({"exp":0})")).value(), 0);
    // A claim that is valid by itself, so the first five entries below are refused for the shape
    // around it and not for its content.
    const std::string payload = base64url(R"({"exp":1800000000})");
    // The number must be written as a plain integer: 1.5e9 equals 1500000000 and is still refused.
    // 18446744073709551615 is 2^64 - 1, above the int64 maximum of 9223372036854775807, and must
    // give an error instead of wrapping to a negative time.
    const std::vector<std::string> refused{
        "a." + payload,                          // two parts
        "a." + payload + ".b.c",                 // four parts
        "." + payload + ".b",                    // an empty part
        "a." + payload + ".",                    // an empty signature
        "a." + payload + "==.b",                 // padding
        "a.eyJleHAiOjF9X.b",                     // non-zero trailing bits
        token_with_payload(R"({"exp":1.5e9})"),  // exponent form
        token_with_payload(R"({"exp":1800000000.5})"),
        token_with_payload(R"({"exp":-1})"),
        token_with_payload(R"({"exp":"1800000000"})"),
        token_with_payload(R"({"exp":18446744073709551615})"),  // does not fit int64
        token_with_payload(R"({"sub":"x"})"),
        token_with_payload("not json"),
    };
    for (const auto& token : refused) {
        auto result = auth_token_expiry(token);
        ASSERT_FALSE(result) << token;
        EXPECT_EQ(result.error(), "登录凭证格式异常，请重新登录。") << token;
    }
}

// The added characters lengthen the last part of the token, so the payload with `exp` stays
// readable. 65536 bytes pass and 65537 do not.
TEST(AuthTokenExpiry, LengthLimitIs65536Bytes) {
    const std::string base = token_expiring(kNow);
    std::string exact = base + std::string(65536 - base.size(), 'x');
    EXPECT_TRUE(auth_token_expiry(exact));
    EXPECT_FALSE(auth_token_expiry(exact + "x"));
}

TEST_F(AuthSessionTest, SavedTokenLoadsBackAndTheFileHoldsNoPlainText) {
    const auto token = token_expiring(kNow + 3600);
    auto saved = save_auth_session(folder_, token, false, kNow);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->token, token);
    EXPECT_EQ(saved->expires_at, kNow + 3600);
    // True as soon as the row exists, even though this save did not ask for only_if_missing.
    EXPECT_TRUE(saved->migrated);

    auto loaded = read_auth_session(folder_, kNow);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->token, token);
    EXPECT_EQ(json::write_compact_ordered(auth_session_json(*loaded)),
              R"({"token":")" + token + R"(","expires_at":1800003600,"migrated":true})");

    const auto bytes = testing::read_text_file(folder_ / kClientSettingsFileName);
    // A 20-byte run from inside the token, offsets 21 to 40, is enough to find it in the clear,
    // and would also catch a copy that lost its beginning or end.
    EXPECT_EQ(bytes.find(token.substr(21, 20)), std::string::npos);
    struct stat info{};
    ASSERT_EQ(::stat(session_key_file_path().c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions: read
    // and write for the owner, nothing for anyone else.
    EXPECT_EQ(info.st_mode & 0777, 0600);
}

// The stored form is longer than the token, because protect_credential() puts a 9-byte marker in
// front of the protected blob. A size check on the read path has to leave room for that, or a
// token of exactly 65536 bytes would save and then fail to load.
TEST_F(AuthSessionTest, LargestTokenThatSavesAlsoLoads) {
    const auto base = token_expiring(kNow + 60);
    const auto token = base + std::string(65536 - base.size(), 'x');
    ASSERT_TRUE(save_auth_session(folder_, token, false, kNow));
    EXPECT_EQ(read_auth_session(folder_, kNow)->token, token);
}

// An empty token has two meanings, told apart by `migrated`: false when no session row was ever
// written, true when a row exists but has been cleared.
TEST_F(AuthSessionTest, FreshStoreAndClearedRow) {
    auto fresh = read_auth_session(folder_, kNow);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->token, "");
    EXPECT_FALSE(fresh->migrated);
    // Without an expected token the clear is unconditional. It writes a cleared row even where
    // none existed, which is why the next read reports migrated.
    ASSERT_TRUE(clear_auth_session_guarded(folder_, std::nullopt, kNow));
    EXPECT_TRUE(read_auth_session(folder_, kNow)->migrated);
    // A cleared row counts as migrated: onlyIfMissing stores nothing.
    auto kept = save_auth_session(folder_, token_expiring(kNow + 60), true, kNow);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->token, "");
    EXPECT_TRUE(kept->migrated);
}

TEST_F(AuthSessionTest, OnlyIfMissingStoresOnAFreshStore) {
    const auto token = token_expiring(kNow + 60);
    EXPECT_EQ(save_auth_session(folder_, token, true, kNow)->token, token);
    // The answer is the session in force and not the argument: the second token, good until kNow +
    // 90, is dropped and the first one comes back.
    EXPECT_EQ(save_auth_session(folder_, token_expiring(kNow + 90), true, kNow)->token, token);
}

TEST_F(AuthSessionTest, ExpiryComesFromTheToken) {
    // Already expired when saved: no error, the row is left cleared.
    auto saved = save_auth_session(folder_, token_expiring(kNow), false, kNow);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->token, "");
    EXPECT_TRUE(saved->migrated);

    ASSERT_TRUE(save_auth_session(folder_, token_expiring(kNow + 10), false, kNow));
    // A token is good strictly before its `exp`. With exp = kNow + 10, the read at kNow + 9 still
    // answers it and the read at kNow + 10 does not.
    EXPECT_EQ(read_auth_session(folder_, kNow + 9)->expires_at, kNow + 10);
    EXPECT_EQ(read_auth_session(folder_, kNow + 10)->token, "");
    // The expired read cleared the row in the file.
    EXPECT_EQ(read_auth_session(folder_, kNow)->token, "");
}

TEST_F(AuthSessionTest, AnotherKeyFileCannotReadItAndTheRowIsCleared) {
    const auto token = token_expiring(kNow + 60);
    ASSERT_TRUE(save_auth_session(folder_, token, false, kNow));
    // Copied into a string because the setenv call in use_key_dir() may invalidate the pointer
    // that getenv returned.
    const std::string first = std::getenv("XDG_CONFIG_HOME");
    use_key_dir(make_temp_dir("other-user"));
    // Without this the second folder would hold no key at all, and the read would take the
    // lost-key path, which answers an error instead of an empty session.
    ASSERT_TRUE(protect_credential("x"));  // the other user has a key of their own
    auto other = read_auth_session(folder_, kNow);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->token, "");
    EXPECT_TRUE(other->migrated);
    use_key_dir(first);
    // Going back to the right key does not bring the token back, which shows that the failed read
    // cleared the row and did not merely hide it.
    EXPECT_EQ(read_auth_session(folder_, kNow)->token, "");
}

TEST_F(AuthSessionTest, TamperedRowsReadAsCleared) {
    const auto token = token_expiring(kNow + 60);
    // Offset 20 lies behind the 9-byte marker, so the changed bit falls in the protected blob and
    // the marker still matches. The value is bound as a blob again because a text value takes a
    // different path, checked in TextCiphertextIsAReadFailure. The lambda returns nothing, as the
    // ASSERT macros require.
    auto flip_byte = [](sqlite::Database& db) {
        auto select = db.prepare("SELECT ciphertext FROM client_auth_session");
        ASSERT_EQ(select->step().value(), sqlite::Step::row);
        auto bytes = select->column_text(0);
        bytes[20] = static_cast<char>(bytes[20] ^ 1);
        auto update = db.prepare("UPDATE client_auth_session SET ciphertext = ?1");
        ASSERT_TRUE(update->bind_blob(1, bytes));
        ASSERT_TRUE(update->run());
    };
    // The inner lambda keeps its own copy of the statement, since the parameter is gone by the
    // time the change runs.
    auto run_sql = [](std::string sql) {
        return [sql](sqlite::Database& db) { ASSERT_TRUE(db.exec(sql)) << sql; };
    };
    // SQL substr counts from 1, so starting at 10 cuts off exactly the 9 marker bytes. Adding 1 to
    // expires_at leaves the blob intact but makes the column disagree with the `exp` inside the
    // token, and that too must read as tampering.
    const std::vector<std::pair<std::string, std::function<void(sqlite::Database&)>>> damage{
        {"flipped byte", flip_byte},
        {"no marker", run_sql("UPDATE client_auth_session SET ciphertext = substr(ciphertext, 10)")},
        {"exp changed", run_sql("UPDATE client_auth_session SET expires_at = expires_at + 1")},
    };
    for (const auto& [sql, change] : damage) {
        const auto folder = make_temp_dir("data");
        ASSERT_TRUE(save_auth_session(folder, token, false, kNow));
        {
            // The inner scope closes this connection before the read opens its own. The change
            // count proves that the damage reached the row.
            auto db = open_client_settings_store(folder);
            change(*db);
            EXPECT_EQ(db->changes(), 1);
        }
        auto read = read_auth_session(folder, kNow);
        ASSERT_TRUE(read) << sql;
        EXPECT_EQ(read->token, "") << sql;
        auto db = open_client_settings_store(folder);
        // Looks past the API at the row itself: clearing keeps it, with a NULL ciphertext and
        // expires_at 0. Deleting it instead would turn `migrated` back to false and let an
        // only_if_missing save store an old token again.
        auto s = db->prepare("SELECT ciphertext IS NULL, expires_at FROM client_auth_session");
        ASSERT_EQ(s->step().value(), sqlite::Step::row);
        EXPECT_EQ(s->column_int64(0), 1) << sql;
        EXPECT_EQ(s->column_int64(1), 0) << sql;
    }
}

// A BLOB column does no conversion, so SQLite keeps 'plain' as text. A value of the wrong type is
// reported as a failed read, unlike bytes that do not decrypt, which count as a cleared session.
TEST_F(AuthSessionTest, TextCiphertextIsAReadFailure) {
    ASSERT_TRUE(save_auth_session(folder_, token_expiring(kNow + 60), false, kNow));
    ASSERT_TRUE(open_client_settings_store(folder_)->exec("UPDATE client_auth_session SET ciphertext = 'plain'"));
    auto read = read_auth_session(folder_, kNow);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "读取登录状态失败，未覆盖已保存凭证。");
}

// A token that does not match is no error: the call succeeds and leaves the row alone. A late
// sign-out for an old token therefore cannot end a newer login.
TEST_F(AuthSessionTest, GuardedClearKeepsAnotherTokensSession) {
    const auto token = token_expiring(kNow + 60);
    ASSERT_TRUE(save_auth_session(folder_, token, false, kNow));
    ASSERT_TRUE(clear_auth_session_guarded(folder_, std::string("other"), kNow));
    EXPECT_EQ(read_auth_session(folder_, kNow)->token, token);
    ASSERT_TRUE(clear_auth_session_guarded(folder_, token, kNow));
    EXPECT_EQ(read_auth_session(folder_, kNow)->token, "");
}

// Sets or removes one environment variable for a scope.
class EnvOverride {
public:
    // The old value is copied before the variable changes, because the pointer from getenv may not
    // outlive setenv. A null `value` removes the variable, which is a different case from an empty
    // one.
    EnvOverride(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        if (old != nullptr) previous_ = old;
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~EnvOverride() {
        if (previous_) {
            ::setenv(name_, previous_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // A copy would restore the variable a second time, possibly in the middle of another override.
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

private:
    // Kept as a bare pointer, so the name must outlive the object; the string literals used here
    // do.
    const char* name_;
    std::optional<std::string> previous_;
};

// Finds siblings named after the file plus ".broken-", so session.key matches
// "session.key.broken-" with any ending. The parent folder must exist, or directory_iterator
// throws.
std::vector<std::filesystem::path> set_aside_files(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
        if (entry.path().filename().string().starts_with(path.filename().string() + ".broken-")) {
            out.push_back(entry.path());
        }
    }
    return out;
}

TEST_F(AuthSessionTest, KeyFolderIsNeverTheWorkingDirectory) {
    testing::TempDataRoot root;
    struct Case {
        const char* xdg;
        const char* home;
        std::filesystem::path expected;
    };
    // An absolute XDG_CONFIG_HOME wins, then .config under HOME, then the data root. In the "rel"
    // case both variables are set, yet neither is usable, so the path falls through to the last
    // step.
    const std::vector<Case> cases{
        {"/x/config", "/h", "/x/config/com.korrindo.rivano/session.key"},
        {nullptr, "/h", "/h/.config/com.korrindo.rivano/session.key"},
        // Empty and relative values would land where the client was started.
        {"", "/h", "/h/.config/com.korrindo.rivano/session.key"},
        {"rel", "", root.data_root() / "session.key"},
        {nullptr, nullptr, root.data_root() / "session.key"},
    };
    for (const auto& c : cases) {
        // Both overrides end with each round, so every case starts from the fixture's environment.
        EnvOverride xdg("XDG_CONFIG_HOME", c.xdg);
        EnvOverride home("HOME", c.home);
        EXPECT_EQ(session_key_file_path(), c.expected) << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
    }

    // Without either variable a login works, with its key in the data root.
    EnvOverride xdg("XDG_CONFIG_HOME", nullptr);
    EnvOverride home("HOME", nullptr);
    const auto token = token_expiring(kNow + 60);
    ASSERT_TRUE(save_auth_session(root.data_root(), token, false, kNow));
    EXPECT_EQ(read_auth_session(root.data_root(), kNow)->token, token);
    struct stat info{};
    ASSERT_EQ(::lstat((root.data_root() / "session.key").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600);
}

TEST_F(AuthSessionTest, AMissingKeyWithAStoredSessionIsSaidOnce) {
    ASSERT_TRUE(save_auth_session(folder_, token_expiring(kNow + 60), false, kNow));
    std::filesystem::remove(session_key_file_path());

    auto lost = read_auth_session(folder_, kNow);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error(), "登录状态已失效：会话密钥已重置，请重新登录。");
    // The row is cleared, so the next read answers the signed-out state quietly.
    auto next = read_auth_session(folder_, kNow);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->token, "");
    EXPECT_TRUE(next->migrated);

    // The same through the migration save, which keeps the existing row.
    ASSERT_TRUE(save_auth_session(folder_, token_expiring(kNow + 60), false, kNow));
    std::filesystem::remove(session_key_file_path());
    // The new token is valid until kNow + 90 but is not stored: the row already exists, so it
    // decides the answer even though its key is gone. The error also clears that row, as the read
    // after it shows.
    auto migrated = save_auth_session(folder_, token_expiring(kNow + 90), true, kNow);
    ASSERT_FALSE(migrated);
    EXPECT_EQ(migrated.error(), "登录状态已失效：会话密钥已重置，请重新登录。");
    EXPECT_EQ(read_auth_session(folder_, kNow)->token, "");
}

TEST_F(AuthSessionTest, AMalformedKeyIsSetAsideAndReplaced) {
    // Target of the dangling link below. It must still be missing at the end, because creating a
    // key through the link would write a file outside the key folder.
    const auto outside = make_temp_dir("outside") / "planted-key";
    // A good key file has 32 bytes, so 31 is one short and 64 is too many. The last two cases put
    // something other than a regular file at the path.
    const std::vector<std::pair<std::string, std::function<void(const std::filesystem::path&)>>> damage{
        {"empty", [](const auto& p) { testing::write_text_file(p, ""); }},
        {"cut short", [](const auto& p) { std::filesystem::resize_file(p, 31); }},
        {"too long", [](const auto& p) { testing::write_text_file(p, std::string(64, 'g')); }},
        {"folder", [](const auto& p) {
             std::filesystem::remove(p);
             std::filesystem::create_directory(p);
         }},
        {"dangling link", [&outside](const auto& p) {
             std::filesystem::remove(p);
             std::filesystem::create_symlink(outside, p);
         }},
    };
    for (const auto& [name, apply] : damage) {
        use_key_dir(make_temp_dir("config"));
        const auto folder = make_temp_dir("data");
        const auto key = session_key_file_path();
        const auto token = token_expiring(kNow + 60);

        // A stored session: the read says the user must sign in again.
        ASSERT_TRUE(save_auth_session(folder, token, false, kNow)) << name;
        apply(key);
        auto read = read_auth_session(folder, kNow);
        ASSERT_FALSE(read) << name;
        EXPECT_EQ(read.error(), "登录状态已失效：会话密钥已重置，请重新登录。") << name;
        EXPECT_EQ(set_aside_files(key).size(), 1u) << name;
        // The failing read has already put a new 32-byte key in place, so the next login needs no
        // repair step.
        EXPECT_EQ(std::filesystem::file_size(key), 32u) << name;
        EXPECT_EQ(read_auth_session(folder, kNow)->token, "") << name;

        // A login over a malformed key works at once.
        std::filesystem::remove_all(set_aside_files(key).front());
        apply(key);
        auto saved = save_auth_session(folder, token, false, kNow);
        ASSERT_TRUE(saved) << name << ": " << saved.error();
        EXPECT_EQ(read_auth_session(folder, kNow)->token, token) << name;
        EXPECT_EQ(set_aside_files(key).size(), 1u) << name;
        struct stat info{};
        // lstat looks at the entry itself; stat would follow a link and could report a regular
        // file elsewhere.
        ASSERT_EQ(::lstat(key.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode)) << name;
        EXPECT_EQ(info.st_mode & 0777, 0600) << name;
        // A link's target is never created.
        EXPECT_FALSE(std::filesystem::exists(outside)) << name;
    }
}

TEST_F(AuthSessionTest, AValidSessionReadsWithoutWriting) {
    const auto token = token_expiring(kNow + 60);
    ASSERT_TRUE(save_auth_session(folder_, token, false, kNow));
    // Another writer holds the write lock: a read that wrote would wait 5 s
    // and fail.
    auto holder = open_client_settings_store(folder_);
    // Taken after the holder has opened the store, because opening for writing runs the schema
    // script and may itself change the file.
    const auto before = testing::read_text_file(folder_ / kClientSettingsFileName);
    ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
    auto read = read_auth_session(folder_, kNow);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->token, token);
    ASSERT_TRUE(holder->exec("ROLLBACK"));
    // Compared inside EXPECT_TRUE so that a mismatch does not print two binary files.
    EXPECT_TRUE(testing::read_text_file(folder_ / kClientSettingsFileName) == before);

    // A store that was never made reads as none and stays unmade.
    const auto fresh = make_temp_dir("data") / "none";
    EXPECT_FALSE(read_auth_session(fresh, kNow)->migrated);
    EXPECT_FALSE(std::filesystem::exists(fresh));
}

TEST_F(AuthSessionTest, ADamagedStoreIsSetAsideAndSaidOnce) {
    ASSERT_TRUE(save_auth_session(folder_, token_expiring(kNow + 60), false, kNow));
    const auto path = folder_ / kClientSettingsFileName;
    // Text without an SQLite header, so the whole file counts as damaged and not just one row.
    testing::write_text_file(path, std::string(4096, 'x'));
    auto read = read_auth_session(folder_, kNow);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with("登录状态已失效：设置文件已损坏，已另存为 client-settings.sqlite3.broken-"))
        << read.error();
    EXPECT_TRUE(read.error().ends_with("，请重新登录。")) << read.error();
    const auto aside = set_aside_files(path);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(testing::read_text_file(aside.front()), std::string(4096, 'x'));
    // The damaged file has been moved away, so this read finds no store and answers as on a first
    // start, without repeating the error.
    EXPECT_FALSE(read_auth_session(folder_, kNow)->migrated);
}

TEST(DpapiTransform, SizeLimits) {
    EXPECT_EQ(dpapi_transform("", Transform::protect).error(), "登录凭证格式异常。");
    EXPECT_EQ(dpapi_transform(std::string(65537, 'a'), Transform::protect).error(), "登录凭证格式异常。");
    // Five bytes are within the length limit, so the input fails later, as a blob that cannot be
    // opened, and gets the general message.
    EXPECT_EQ(dpapi_transform("short", Transform::unprotect).error(), "系统无法保护或读取登录凭证。");
}

}  // namespace
}  // namespace tarvo::settings
