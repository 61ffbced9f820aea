// The stores of the data root under damage: what the user is told, and what
// is left on disk. A damaged store is set aside or left in place, never
// silently replaced by an empty one, and no link is followed out of the
// folder.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "agent_api/job_store.h"
#include "settings/auth_session.h"
#include "settings/client_settings.h"
#include "startup/startup.h"
#include "support/session_tokens.h"
#include "support/temp_data_root.h"

namespace tarvo {
namespace {

using testing::TempDataRoot;
using testing::make_temp_dir;
using testing::read_text_file;
using testing::write_text_file;

// The clock handed to the session functions. Being fixed, it makes a token that expires at kNow +
// 60 valid on whatever day the test runs.
constexpr std::int64_t kNow = 1'800'000'000;

using testing::token_expiring;

// Closing the descriptor gives up the instance lock. A case starts the client twice, and the
// second start has to find the lock free. Setting the field to -1 makes a second call do nothing.
void release(StartupState& state) {
    if (state.instance_lock_fd >= 0) ::close(state.instance_lock_fd);
    state.instance_lock_fd = -1;
}

// Settings and the session key are read by their own load functions; the lock file and the job
// database are met by prepare_startup.
enum class Store { settings, session_key, instance_lock, jobs };
// Truncated keeps the first part of the bytes, garbage is one block of 'x', the folder holds a
// file to know it by, and the link points to a target that does not exist.
enum class Damage { truncated, garbage, folder, dangling_link };
// What stays on disk: the damaged entry moved to "<name>.broken-<time>", or
// left where it was, unchanged.
enum class Disk { set_aside, kept };

struct Case {
    Store store;
    Damage damage;
    // What the user sees; {path} is the damaged entry, broken-N any set-aside suffix.
    std::string answer;
    Disk disk;
};

// There is no default branch, so a compiler that warns about unhandled enumerators points here
// when one is added. The last return is for a value outside the enum.
const char* name_of(Store store) {
    switch (store) {
        case Store::settings: return "settings";
        case Store::session_key: return "session key";
        case Store::instance_lock: return "instance.lock";
        case Store::jobs: return "job database";
    }
    return "";
}

const char* name_of(Damage damage) {
    switch (damage) {
        case Damage::truncated: return "truncated";
        case Damage::garbage: return "garbage";
        case Damage::folder: return "folder";
        case Damage::dangling_link: return "dangling link";
    }
    return "";
}

// The entry as it is on disk: its kind and, for a file, its bytes.
std::string snapshot(const std::filesystem::path& path) {
    struct stat info{};
    // lstat looks at the link itself. With stat a dangling link would fail and read as "(none)",
    // the same as a removed entry.
    if (::lstat(path.c_str(), &info) != 0) return "(none)";
    if (S_ISLNK(info.st_mode)) return "link:" + std::filesystem::read_symlink(path).string();
    // The text of keep.txt stands for the folder, so an empty folder made in its place does not
    // compare equal.
    if (S_ISDIR(info.st_mode)) return "folder:" + read_text_file(path / "keep.txt");
    return "file:" + read_text_file(path);
}

// Looks beside the given path for its set-aside names. For "a.sqlite3" the entry
// "a.sqlite3.broken-17" counts, while "a.sqlite3.broken-17-wal" is a companion and does not, so a
// database that was moved counts once.
std::vector<std::filesystem::path> set_aside_entries(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
        const auto name = entry.path().filename().string();
        // A database's companions go aside with it, under its new name.
        const bool companion = name.ends_with("-journal") || name.ends_with("-wal") || name.ends_with("-shm");
        if (name.starts_with(path.filename().string() + ".broken-") && !companion) {
            out.push_back(entry.path());
        }
    }
    return out;
}

TEST(DamagedStores, EachIsToldAndNeverSilentlyReplaced) {
    // Copied into a string at once, because the setenv calls in the loop may invalidate the
    // pointer that getenv returned.
    const std::string previous_config = std::getenv("XDG_CONFIG_HOME") != nullptr ? std::getenv("XDG_CONFIG_HOME") : "";
    const std::string locked_message = "无法打开实例锁文件 {path}：";
    // All sixteen pairs of store and damage. The same damage does not end alike everywhere: a
    // dangling link in place of the session key is set aside, in place of the settings or the job
    // database it is refused and stays.
    const std::vector<Case> cases{
        {Store::settings, Damage::truncated,
         "读取设置备份失败：设置文件已损坏，已另存为 client-settings.sqlite3.broken-N，请重新保存设置。", Disk::set_aside},
        {Store::settings, Damage::garbage,
         "读取设置备份失败：设置文件已损坏，已另存为 client-settings.sqlite3.broken-N，请重新保存设置。", Disk::set_aside},
        {Store::settings, Damage::folder,
         "读取设置备份失败：设置文件已损坏，已另存为 client-settings.sqlite3.broken-N，请重新保存设置。", Disk::set_aside},
        {Store::settings, Damage::dangling_link, "打开设置备份失败，原有设置未被覆盖：{path} 是符号链接，已拒绝打开",
         Disk::kept},
        {Store::session_key, Damage::truncated, "登录状态已失效：会话密钥已重置，请重新登录。", Disk::set_aside},
        {Store::session_key, Damage::garbage, "登录状态已失效：会话密钥已重置，请重新登录。", Disk::set_aside},
        {Store::session_key, Damage::folder, "登录状态已失效：会话密钥已重置，请重新登录。", Disk::set_aside},
        {Store::session_key, Damage::dangling_link, "登录状态已失效：会话密钥已重置，请重新登录。", Disk::set_aside},
        // The lock file's content means nothing: a damaged one still locks.
        {Store::instance_lock, Damage::truncated, "started, locked", Disk::kept},
        {Store::instance_lock, Damage::garbage, "started, locked", Disk::kept},
        {Store::instance_lock, Damage::folder,
         "started, unlocked; " + locked_message + "这是文件夹，不是普通文件（Is a directory (os error 21)）", Disk::kept},
        {Store::instance_lock, Damage::dangling_link,
         "started, unlocked; " + locked_message + "该路径是符号链接，已拒绝跟随", Disk::kept},
        // A damaged job list is set aside (the user told) and the start goes on.
        {Store::jobs, Damage::truncated, "started, locked", Disk::set_aside},
        {Store::jobs, Damage::garbage, "started, locked", Disk::set_aside},
        {Store::jobs, Damage::folder, "AI 剪辑任务队列初始化失败：打开 AI 剪辑任务库失败：无法打开数据库文件（unable to open database file）（文件：{path}）",
         Disk::kept},
        {Store::jobs, Damage::dangling_link,
         "AI 剪辑任务队列初始化失败：打开 AI 剪辑任务库失败：{path} 是符号链接，已拒绝打开", Disk::kept},
    };

    for (const auto& c : cases) {
        const std::string label = std::string(name_of(c.store)) + " × " + name_of(c.damage);
        TempDataRoot root;
        const auto config = make_temp_dir("config");
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        const auto data_root = root.data_root();
        // The folder exists but "target" is never created in it. Code that followed the link while
        // writing would create that file, and the check further down would see it.
        const auto outside = make_temp_dir("outside") / "target";

        // Every store in its healthy state first.
        {
            auto state = prepare_startup();
            ASSERT_TRUE(state) << state.error();
            release(*state);
        }
        {
            // The inner block ends this connection before the file is damaged. The row is marked
            // running with no work behind it, as an interrupted run would leave it.
            auto db = agent_api::open_ai_editing_jobs_db(data_root / agent_api::kJobsDbFileName).value();
            ASSERT_TRUE(db.exec("INSERT INTO ai_editing_jobs (id, project_key, request_json, status, created_at)"
                                " VALUES ('a', 'p', '{}', 'running', 1)"));
        }
        ASSERT_TRUE(settings::save_client_setting(data_root, settings::kDraftOutputDirKey, "/d", false));
        // With the settings save above, this makes sure that the settings database and the session
        // key exist before one of them is cut, replaced or removed.
        ASSERT_TRUE(settings::save_auth_session(data_root, token_expiring(kNow + 60), false, kNow));

        std::filesystem::path target;
        switch (c.store) {
            case Store::settings: target = data_root / settings::kClientSettingsFileName; break;
            // Asked for and not built from the data root like the other three; XDG_CONFIG_HOME
            // already points to this case's own folder by now.
            case Store::session_key: target = settings::session_key_file_path(); break;
            case Store::instance_lock: target = data_root / "instance.lock"; break;
            case Store::jobs: target = data_root / agent_api::kJobsDbFileName; break;
        }
        switch (c.damage) {
            case Damage::truncated: {
                // A database keeps its first page only, the key half its bytes.
                const auto size = std::filesystem::file_size(target);
                // A database of 12288 bytes is cut to 4096, a key of 32 bytes to 16. An empty file
                // stays empty, since half of nothing is nothing.
                std::filesystem::resize_file(target, size > 4096 ? 4096 : size / 2);
                break;
            }
            // The bytes do not start with SQLite's header, so the file cannot be taken for a
            // database.
            case Damage::garbage: write_text_file(target, std::string(4096, 'x')); break;
            case Damage::folder:
                // The file has to go first, or it would stand in the way of the folder that is
                // created under the same name.
                std::filesystem::remove(target);
                write_text_file(target / "keep.txt", "kept");
                break;
            case Damage::dangling_link:
                std::filesystem::remove(target);
                std::filesystem::create_symlink(outside, target);
                break;
        }
        // Taken after the damage and before the store is read: exactly this has to be found again,
        // under the old name or the set-aside one.
        const auto damaged = snapshot(target);

        std::string answer;
        std::unique_ptr<StartupState> started;
        switch (c.store) {
            case Store::settings: {
                auto loaded = settings::load_client_settings(data_root);
                answer = loaded ? "loaded" : loaded.error();
                break;
            }
            case Store::session_key: {
                auto read = settings::read_auth_session(data_root, kNow);
                answer = read ? "read" : read.error();
                break;
            }
            case Store::instance_lock:
            case Store::jobs: {
                ::testing::internal::CaptureStderr();
                auto state = prepare_startup();
                // Collected before the state is looked at, so the capture also ends when the start
                // failed. gtest allows one stderr capture at a time, and the next case begins its
                // own.
                const auto err = ::testing::internal::GetCapturedStderr();
                if (!state) {
                    answer = state.error();
                    break;
                }
                // Stderr becomes part of the answer only when the start went on without the lock;
                // the line end it brings is dropped below to match the table.
                answer = state->instance_lock_fd >= 0 ? "started, locked" : "started, unlocked; " + err;
                if (!answer.empty() && answer.back() == '\n') answer.pop_back();
                // Kept beyond the switch because its fields are checked, and its lock is released,
                // after the look at the disk.
                started = std::make_unique<StartupState>(std::move(*state));
                break;
            }
        }
        // The suffix holds a time that differs from run to run: ".broken-1800000000" becomes
        // ".broken-N".
        answer = std::regex_replace(answer, std::regex(R"(\.broken-[0-9]+)"), ".broken-N");
        std::string expected = c.answer;
        if (const auto at = expected.find("{path}"); at != std::string::npos) {
            // Six is the length of "{path}". Only the first one is replaced, which is enough
            // because no answer in the table has two.
            expected.replace(at, 6, target.string());
        }
        EXPECT_EQ(answer, expected) << label;

        const auto aside = set_aside_entries(target);
        if (c.disk == Disk::set_aside) {
            // ASSERT and not EXPECT: front() on an empty list below would be undefined.
            ASSERT_EQ(aside.size(), 1u) << label;
            EXPECT_EQ(snapshot(aside.front()), damaged) << label;
        } else {
            EXPECT_TRUE(aside.empty()) << label;
            EXPECT_EQ(snapshot(target), damaged) << label;
        }
        // symlink_status does not follow a link, so a link left at that place would count as
        // existing too.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(outside))) << label;
        if (started) {
            // Expected as well where the job database was set aside, so it does not rest on the
            // running row put in above.
            EXPECT_TRUE(started->recovered_running_jobs) << label;
            release(*started);
        }

        // Told once: the next read of a store that was set aside answers its
        // empty state without an error.
        if (c.disk == Disk::set_aside && c.store == Store::settings) {
            auto again = settings::load_client_settings(data_root);
            ASSERT_TRUE(again) << label << ": " << again.error();
            EXPECT_TRUE(again->empty()) << label;
        }
        if (c.disk == Disk::set_aside && c.store == Store::session_key) {
            auto again = settings::read_auth_session(data_root, kNow);
            ASSERT_TRUE(again) << label << ": " << again.error();
            EXPECT_EQ(again->token, "") << label;
        }
    }
    ::setenv("XDG_CONFIG_HOME", previous_config.c_str(), 1);
}

TEST(DamagedStores, ASaveOverADamagedSettingsFileKeepsItAsideAndStartsAfresh) {
    TempDataRoot root;
    const auto data_root = root.data_root();
    ASSERT_TRUE(settings::save_client_setting(data_root, settings::kDraftOutputDirKey, "/d", false));
    const auto path = data_root / settings::kClientSettingsFileName;
    // The first page with the database header stays and the rest is cut off, so the file still
    // looks like a database from its start.
    std::filesystem::resize_file(path, 4096);
    const auto damaged = read_text_file(path);

    // Here a save, not a load, is the first to meet the damage: it has to move the old file away
    // and still store the new value in the same call.
    auto saved = settings::save_client_setting(data_root, settings::kCustomPresetDirKey, "/p", false);
    ASSERT_TRUE(saved) << saved.error();
    const auto aside = set_aside_entries(path);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text_file(aside.front()), damaged);
    // Only the new key is expected; the draft folder saved before the damage is not carried over
    // into the fresh file.
    const std::map<std::string, std::string> expected{{std::string(settings::kCustomPresetDirKey), "/p"}};
    EXPECT_EQ(settings::load_client_settings(data_root).value(), expected);
}

TEST(DataRoot, StartUpCreatesItAndTheJobDatabasePrivate) {
    TempDataRoot root;
    // Under this umask a plainly created folder would get 0755 and a file 0644, so 0700 and 0600
    // show that the code asked for them. The old mask is put back before the first assertion,
    // which may leave the test.
    const mode_t previous = ::umask(022);
    auto state = prepare_startup();
    ::umask(previous);
    ASSERT_TRUE(state) << state.error();
    release(*state);
    auto mode_of = [](const std::filesystem::path& path) {
        struct stat info{};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        // Masks off the bits for the file type: 0100600 becomes 0600.
        return info.st_mode & 0777;
    };
    EXPECT_EQ(mode_of(root.data_root()), 0700u);
    EXPECT_EQ(mode_of(root.data_root() / agent_api::kJobsDbFileName), 0600u);
    EXPECT_EQ(mode_of(root.data_root() / "instance.lock"), 0600u);
    // While a connection is open its write-ahead log exists, with the same mode.
    auto db = agent_api::open_ai_editing_jobs_db(root.data_root() / agent_api::kJobsDbFileName).value();
    // The write makes sure that there is a log to look at, and db stays open until its mode has
    // been read.
    ASSERT_TRUE(db.exec("INSERT INTO ai_editing_jobs (id, project_key, request_json, status, created_at)"
                        " VALUES ('a', 'p', '{}', 'queued', 1)"));
    EXPECT_EQ(mode_of(root.data_root() / "ai-editing-jobs.sqlite3-wal"), 0600u);
}

}  // namespace
}  // namespace tarvo
