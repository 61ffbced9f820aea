#include "app/store_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/fs.h"
#include "app/json.h"
#include "support/processes.h"
#include "support/temp_data_root.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::make_temp_dir;
using testing::read_text_file;
using testing::write_text_file;

// One record appended to a JSON list by load, change and save under the lock;
// `removing` gives the lock back with release_removing_file.
bool append_record(const fs::path& document, const std::string& record, bool removing) {
    auto lock = StoreLock::acquire(document);
    if (!lock) return false;
    json::Array list;
    if (auto value = read_json_file(document); value && value->is_array()) list = value->get_array();
    list.emplace_back(record);
    if (!write_file_atomic(document, json::write(json::Value(std::move(list))))) return false;
    if (removing) StoreLock::release_removing_file(std::move(*lock));
    return true;
}

// `processes` processes of three threads append 40 records each; gives how
// many the document holds and the names left beside it.
std::pair<std::size_t, std::vector<std::string>> append_everywhere(const fs::path& document, int processes,
                                                                   bool removing) {
    const auto outcomes = testing::run_in_processes(processes, [&](int process) {
        std::vector<std::future<bool>> threads;
        for (int t = 0; t < 3; ++t) {
            threads.push_back(std::async(std::launch::async, [&, t] {
                bool ok = true;
                for (int i = 0; i < 40; ++i) {
                    const std::string record = std::to_string(process) + "-" + std::to_string(t) + "-" + std::to_string(i);
                    ok = append_record(document, record, removing) && ok;
                }
                return ok;
            }));
        }
        bool ok = true;
        for (auto& thread : threads) ok = thread.get() && ok;
        return ok ? 0 : 1;
    });
    EXPECT_EQ(testing::failed_children(outcomes), "");
    const auto stored = read_json_file(document);
    std::vector<std::string> names;
    for (const auto& entry : list_dir_sorted(document.parent_path())) names.push_back(entry.path().filename().string());
    return {stored && stored->is_array() ? stored->get_array().size() : 0, names};
}

TEST(StoreLock, NoRecordIsLostAcrossProcessesAndThreads) {
    const fs::path document = make_temp_dir("store-lock") / "store" / "index.json";
    const auto [records, names] = append_everywhere(document, 2, false);
    EXPECT_EQ(records, 2u * 3u * 40u);
    // The lock file stays, under its fixed name; no temporary file is left.
    EXPECT_EQ(names, (std::vector<std::string>{".index.json.lock", "index.json"}));
}

// Every holder removes the lock file as it gives the lock back, the most a
// removal can race: a waiter that got the removed file must not run beside
// the one that made the file anew. Three processes, so one can wait on the
// old file while another makes the new one.
TEST(StoreLock, ALockFileRemovedByItsHolderNeverLetsTwoHoldersIn) {
    const fs::path document = make_temp_dir("store-removed") / "store" / "index.json";
    const auto [records, names] = append_everywhere(document, 3, true);
    EXPECT_EQ(records, 3u * 3u * 40u);
    EXPECT_EQ(names, std::vector<std::string>{"index.json"});
}

TEST(StoreLock, TryAcquireGivesNothingWhileAnotherThreadOrProcessHoldsIt) {
    const auto dir = make_temp_dir("store-try");
    const fs::path document = dir / "doc.json";
    {
        auto held = StoreLock::acquire(document);
        ASSERT_TRUE(held) << held.error();
        // Another thread, spelling the path another way.
        auto other = std::async(std::launch::async, [&] { return StoreLock::try_acquire(dir / "." / "doc.json"); }).get();
        ASSERT_TRUE(other) << other.error();
        EXPECT_FALSE(other->has_value());
        // Another process.
        const auto outcomes = testing::run_in_processes(1, [&](int) {
            auto tried = StoreLock::try_acquire(document);
            return tried && !tried->has_value() ? 0 : 1;
        });
        EXPECT_EQ(testing::failed_children(outcomes), "");
    }
    auto free = StoreLock::try_acquire(document);
    ASSERT_TRUE(free) << free.error();
    EXPECT_TRUE(free->has_value());
}

TEST(StoreLock, ALinkInPlaceOfTheLockFileIsNotFollowed) {
    const auto dir = make_temp_dir("store-link");
    const auto outside = make_temp_dir("store-outside");
    fs::create_symlink(outside / "victim", dir / ".doc.json.lock");
    auto lock = StoreLock::acquire(dir / "doc.json");
    ASSERT_FALSE(lock);
    EXPECT_NE(lock.error().find("os error 40"), std::string::npos) << lock.error();
    EXPECT_FALSE(fs::exists(outside / "victim"));
}

// A folder's lock file stays while the folder stands and goes with the lock
// when the folder is not there at the end (a first write that failed).
TEST(FolderLock, ItsLockFileGoesOnlyWithTheFolder) {
    const auto library = make_temp_dir("folder-lock");
    for (const bool placed : {true, false}) {
        SCOPED_TRACE(placed ? "placed" : "never placed");
        const auto folder = library / (placed ? "kept" : "failed");
        {
            auto taken = StoreLock::acquire(folder);
            ASSERT_TRUE(taken) << taken.error();
            const FolderLock lock(std::move(*taken), folder);
            ASSERT_TRUE(fs::exists(store_lock_path(folder)));
            if (placed) fs::create_directory(folder);
        }
        EXPECT_EQ(fs::exists(fs::symlink_status(store_lock_path(folder))), placed);
        // Whoever comes next takes the lock as before.
        auto again = StoreLock::try_acquire(folder);
        ASSERT_TRUE(again) << again.error();
        EXPECT_TRUE(again->has_value());
    }
}

TEST(PathWithin, OneRuleForEveryFolderCheck) {
    const auto dir = make_temp_dir("within");
    fs::create_directories(dir / "lib" / "a");
    fs::create_directories(dir / "other");
    fs::create_symlink(dir / "other", dir / "lib" / "out");
    fs::create_symlink(dir / "lib", dir / "alias");
    struct Case {
        fs::path inner;
        fs::path outer;
        bool within;
        bool strictly;
    };
    const std::vector<Case> cases{
        {dir / "lib" / "a", dir / "lib", true, true},
        {dir / "lib", dir / "lib", true, false},
        {dir / "lib" / "", dir / "lib", true, false},              // a trailing separator
        {dir / "lib" / "a", dir / "lib" / "", true, true},
        {dir / "libx", dir / "lib", false, false},                 // a longer name is another folder
        {dir / "lib" / ".." / "other", dir / "lib", false, false},
        {dir / "lib" / "out" / "f", dir / "lib", false, false},    // a link leading out
        {dir / "alias" / "a", dir / "lib", true, true},            // a link to the folder itself
        {dir / "lib" / "a" / "not-yet" / "f", dir / "lib", true, true},
        {dir / "lib", dir / "lib" / "a", false, false},
        {fs::path(), dir, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_within(c.inner, c.outer), c.within) << c.inner << " in " << c.outer;
        EXPECT_EQ(path_strictly_within(c.inner, c.outer), c.strictly) << c.inner << " in " << c.outer;
    }
}

TEST(ReplaceDir, TheFinishedFolderTakesThePlaceAndAKillHalfWayLeavesThePrevious) {
    const auto dir = make_temp_dir("replace");
    // Into a missing place, then over an existing folder.
    write_text_file(dir / "staging-1" / "f.txt", "first");
    ASSERT_TRUE(replace_dir(dir / "staging-1", dir / "target"));
    write_text_file(dir / "staging-2" / "f.txt", "second");
    ASSERT_TRUE(replace_dir(dir / "staging-2", dir / "target"));
    EXPECT_EQ(read_text_file(dir / "target" / "f.txt"), "second");
    EXPECT_FALSE(fs::exists(dir / "staging-1"));
    EXPECT_FALSE(fs::exists(dir / "staging-2"));
    std::vector<std::string> names;
    for (const auto& entry : list_dir_sorted(dir)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"target"}));

    // A process killed between its two renames left the old folder aside and
    // no target: the leftover cleanup puts it back. With a target in place the
    // aside folder is only what the finished swap left, and goes.
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    const std::string aside = ".shown.replaced-" + std::to_string(ended) + "-0-0123456789abcdef";
    write_text_file(dir / aside / "f.txt", "previous");
    remove_leftover_siblings(dir / "shown");
    EXPECT_EQ(read_text_file(dir / "shown" / "f.txt"), "previous");
    EXPECT_FALSE(fs::exists(dir / aside));
    write_text_file(dir / aside / "f.txt", "older");
    remove_leftover_siblings(dir / "shown");
    EXPECT_EQ(read_text_file(dir / "shown" / "f.txt"), "previous");
    EXPECT_FALSE(fs::exists(dir / aside));
}

}  // namespace
}  // namespace tarvo
