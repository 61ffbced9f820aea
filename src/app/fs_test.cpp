/*
 * Runs the app's file and process helpers against real files, links, FIFOs and child processes,
 * and checks both what they return and what they leave on disk. Tests that touch files build their
 * own temporary folder first, so they share no files. The read tests pin which paths are refused
 * and with what text. The write tests follow a target through temporary file, backup, commit and
 * restore, counting or listing folder entries to show that nothing extra stays behind. Tests about
 * processes fork a child that exits at once, because a zombie and a collected pid must be told
 * apart from a running process.
 */
#include "app/fs.h"
#include "app/json_members.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_data_root.h"

namespace tarvo {
namespace {

using testing::make_temp_dir;
using testing::read_text_file;
using testing::write_text_file;

TEST(ReadJsonFile, GivesOneValueOrNothing) {
    const auto dir = make_temp_dir("json");
    // Leading blanks and a trailing CR, LF and tab are whitespace that JSON allows around a value,
    // so they must not count as trailing text.
    write_text_file(dir / "array.json", " [1, \"二\"]\r\n\t");
    auto array = read_json_file(dir / "array.json");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->as_array().size(), 2u);
    // A complete value followed by one more character: a parser that stopped after `{}` would
    // wrongly accept it.
    write_text_file(dir / "trailing.json", "{}a");
    write_text_file(dir / "empty.json", "");
    // Byte E9 opens a three-byte UTF-8 sequence, but the closing quote follows it at once, so the
    // string is not valid UTF-8.
    write_text_file(dir / "latin1.json", "\"\xe9\"");
    for (const char* name : {"trailing.json", "empty.json", "latin1.json", "missing.json"}) {
        EXPECT_FALSE(read_json_file(dir / name)) << name;
    }
    // The folder itself takes the same path as a missing or malformed file: the caller gets
    // nothing and no reason.
    EXPECT_FALSE(read_json_file(dir));  // a folder
}

// Opens the FIFO for writing without blocking and closes it again: a reader
// stuck in open() or read() on it then sees the end of the file.
void unblock_fifo(const std::filesystem::path& fifo) {
    // Opening a FIFO write-only with O_NONBLOCK fails at once when no reader has it open, so this
    // helper cannot hang itself; the negative descriptor is then skipped.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
}

TEST(ReadFile, ReadsRegularFilesOnlyAndNeverWaitsForAWriter) {
    const auto dir = make_temp_dir("special");
    write_text_file(dir / "doc.json", "{\"a\":1}");
    std::filesystem::create_symlink(dir / "doc.json", dir / "link.json");
    EXPECT_EQ(read_file(dir / "doc.json").value(), "{\"a\":1}");
    EXPECT_EQ(read_file(dir / "link.json").value(), "{\"a\":1}");
    // The error text joins a message for the user with the system's own wording and number in
    // brackets, and the whole string is compared.
    EXPECT_EQ(read_file(dir / "missing.json").error(), "文件或文件夹不存在（No such file or directory (os error 2)）");

    // Nobody opens this FIFO for writing, so a plain blocking open for reading would already wait
    // here, before any read.
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((dir / "fed.json").c_str(), 0644), 0);
    std::filesystem::create_symlink(dir / "fifo.json", dir / "fifo-link.json");
    std::filesystem::create_directories(dir / "folder.json");
    // A writer that holds the FIFO open and never writes: a blocking read
    // would wait for it for good.
    int writer = ::open((dir / "fed.json").c_str(), O_RDWR | O_CLOEXEC);
    // On Linux, O_RDWR opens a FIFO without waiting for a peer, where O_WRONLY would block until a
    // reader came.
    ASSERT_GE(writer, 0);
    for (const auto& path : {dir / "fifo.json", dir / "fed.json", dir / "fifo-link.json", dir / "folder.json",
                             std::filesystem::path("/dev/null")}) {
        // The read runs on its own thread so that a hang becomes a reported failure after ten
        // seconds. The lambda holds `path` by reference, which is sound because `get()` below
        // waits for it before the iteration ends.
        auto reading = std::async(std::launch::async, [&] { return read_file(path); });
        if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << path << " was waited for";
            // The stuck reader has to be released or `reading.get()` would wait forever: closing
            // the writer ends a blocked read. The exchange leaves -1 behind, so neither a later
            // pass nor the close after the loop closes the same number twice.
            if (writer >= 0) ::close(std::exchange(writer, -1));
            unblock_fifo(path);
        }
        const auto text = reading.get();
        ASSERT_FALSE(text) << path;
        // The message carries the path as the caller gave it: for `fifo-link.json` that is the
        // link's name and not the FIFO it leads to.
        EXPECT_EQ(text.error(), "拒绝读取非普通文件：" + path.string());
    }
    if (writer >= 0) ::close(writer);
    // The refusal also reaches callers of `read_json_file`, which see it as an empty result.
    EXPECT_EQ(read_json_file(dir / "fifo.json"), std::nullopt);
}

// Each row pairs a path with options and an expected outcome, over two folders: `dir`, used as the
// limit, and `outside`, which the links try to reach.
TEST(OpenRegularFile, LinksAreFollowedOnlyAsAskedAndNeverOutOfTheNamedFolder) {
    namespace fs = std::filesystem;
    const auto dir = make_temp_dir("named");
    const auto outside = make_temp_dir("outside");
    write_text_file(dir / "a.txt", "inside");
    write_text_file(outside / "secret.txt", "secret");
    fs::create_symlink(dir / "a.txt", dir / "in.txt");
    fs::create_symlink(outside / "secret.txt", dir / "out.txt");
    // These two links stand for folders in the middle of a path: `via` leads out of `dir`, while
    // `self` leads back into it.
    fs::create_symlink(outside, dir / "via");
    fs::create_symlink(dir, dir / "self");
    using K = OpenRefusalKind;
    const OpenRegularOptions plain{};
    // `follow_last_link` concerns the final name only. `via/secret.txt` and `self/a.txt` pass
    // through a link earlier in the path and are run without it.
    const OpenRegularOptions follow{.follow_last_link = true};
    // `within` judges where the path ends up and not how it is spelled: `dir/via/secret.txt`
    // begins with `dir` yet is refused as outside, while `dir/self/a.txt` resolves to `dir/a.txt`
    // and reads "inside".
    const OpenRegularOptions inside{.within = dir};
    const OpenRegularOptions inside_follow{.follow_last_link = true, .within = dir};
    const struct {
        std::string path;
        OpenRegularOptions options;
        std::optional<K> refused;  // nothing: opens and reads what it names
        std::string content;
    } cases[] = {
        {(dir / "a.txt").string(), plain, {}, "inside"},
        {(dir / "in.txt").string(), plain, K::link, ""},
        {(dir / "in.txt").string(), follow, {}, "inside"},
        {(dir / "out.txt").string(), follow, {}, "secret"},
        {(dir / "in.txt").string(), inside_follow, {}, "inside"},
        {(dir / "out.txt").string(), inside_follow, K::outside, ""},
        {(dir / "via/secret.txt").string(), inside, K::outside, ""},
        {(dir / "self/a.txt").string(), inside, {}, "inside"},
        {(dir / "a.txt").string() + std::string(1, '\0') + "x", plain, K::nul, ""},
        {(dir / "none.txt").string(), plain, K::missing, ""},
        {dir.string(), plain, K::not_regular, ""},
    };
    // The row with an embedded NUL matters because system calls stop at that byte: `a.txt`, NUL,
    // `x` would open `a.txt`, a file other than the one named. It is therefore refused with a kind
    // of its own.
    for (const auto& c : cases) {
        auto opened = open_regular_file(c.path, c.options);
        if (c.refused) {
            ASSERT_FALSE(opened) << c.path;
            EXPECT_EQ(opened.error().kind, *c.refused) << c.path << ": " << opened.error().text;
            continue;
        }
        ASSERT_TRUE(opened) << c.path << ": " << opened.error().text;
        // Reads block as usual unless the caller keeps O_NONBLOCK.
        EXPECT_EQ(::fcntl(opened->fd.get(), F_GETFL) & O_NONBLOCK, 0) << c.path;
        // The expected contents are six bytes long, so one read into sixteen bytes takes them
        // whole and would also show extra bytes. A failed read gives -1, which becomes an empty
        // string and a plain mismatch.
        char buffer[16] = {};
        const auto n = ::read(opened->fd.get(), buffer, sizeof buffer);
        EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), c.content) << c.path;
    }
    // The same file as in the first row, now with the flag kept: the returned descriptor must
    // still have O_NONBLOCK set.
    auto kept = open_regular_file(dir / "a.txt", {.keep_nonblocking = true});
    ASSERT_TRUE(kept);
    EXPECT_NE(::fcntl(kept->fd.get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(JsonStringField, TrimmedStringMembersOnly) {
    const auto doc = json::parse(R"({"a":"  x  ","n":3,"z":null,"o":{}})").value();
    EXPECT_EQ(json::trimmed_member_or_empty(doc, "a"), "x");
    // A number, a null, an object and an absent key all give the same empty string, so a caller
    // cannot tell a wrong type from a missing member.
    for (const char* key : {"n", "z", "o", "missing"}) EXPECT_EQ(json::trimmed_member_or_empty(doc, key), "") << key;
    // The root may be something other than an object: an array holding the text "a" has no member
    // "a", and the lookup must not fail on it.
    EXPECT_EQ(json::trimmed_member_or_empty(json::parse(R"(["a"])").value(), "a"), "");
}

TEST(ExistsNoFollow, AnythingStandingThereCountsALinkAsItself) {
    const auto dir = testing::make_temp_dir("exists");
    testing::write_text_file(dir / "file", "x");
    std::filesystem::create_directory(dir / "folder");
    // The link's target is never created, so a check that followed links would report that nothing
    // is there.
    std::filesystem::create_symlink(dir / "missing", dir / "dangling");
    for (const char* name : {"file", "folder", "dangling"}) EXPECT_TRUE(exists_no_follow(dir / name)) << name;
    // Nothing there, and a path the system cannot look at (below a file).
    for (const char* name : {"missing", "file/below"}) EXPECT_FALSE(exists_no_follow(dir / name)) << name;
}

TEST(RemoveDirIfExists, RemovesTreesOnlyAndKeepsFiles) {
    const auto dir = make_temp_dir("rm");
    // A folder that is already gone counts as success, so removal can be repeated without checking
    // first.
    EXPECT_TRUE(remove_dir_if_exists(dir / "missing"));
    write_text_file(dir / "tree" / "a" / "b.txt", "x");
    EXPECT_TRUE(remove_dir_if_exists(dir / "tree"));
    EXPECT_FALSE(std::filesystem::exists(dir / "tree"));

    write_text_file(dir / "file", "keep");
    // A plain file at the path is an error and not something to delete; the read afterwards shows
    // its content is untouched.
    auto result = remove_dir_if_exists(dir / "file");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "清理缓存失败：路径中有一项不是文件夹（Not a directory (os error 20)）");
    EXPECT_EQ(read_text_file(dir / "file"), "keep");
}

TEST(WriteFileAtomic, ReplacesContentAndLeavesNoTemporaryFiles) {
    const auto dir = make_temp_dir("atomic");
    const auto target = dir / "doc.json";
    ASSERT_TRUE(write_file_atomic(target, "one"));
    // The second write goes over an existing file, the case where a temporary file has to replace
    // a target instead of just taking a free name.
    ASSERT_TRUE(write_file_atomic(target, "two", {.mode = 0600}));
    EXPECT_EQ(read_text_file(target), "two");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
    // One entry means that both writes cleaned up: a leftover temporary file would be counted as
    // well, whatever its name.
    EXPECT_EQ(entries, 1u);

    struct stat st{};
    ASSERT_TRUE(write_file_atomic(dir / "secret", "k", {.mode = 0600}));
    ASSERT_EQ(::stat((dir / "secret").c_str(), &st), 0);
    // `st_mode` also holds the file type, so the mask keeps just the permission bits before
    // comparing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// `covering` answers which live scope would flush a given path. The test compares addresses to see
// which scope was chosen, then lets scopes end, flush and overlap.
TEST(DeferredFlush, CoversWritesBelowItsFolderUntilFlushed) {
    const auto dir = make_temp_dir("deferred");
    const auto staging = dir / "staging";
    std::filesystem::create_directories(staging / "inner");
    {
        DeferredFlush outer(staging);
        EXPECT_EQ(DeferredFlush::covering(staging / "a.json"), &outer);
        EXPECT_EQ(DeferredFlush::covering(dir / "beside.json"), nullptr);
        // Coverage starts below the folder: the scope's own folder is not covered by it.
        EXPECT_EQ(DeferredFlush::covering(staging), nullptr);
        {
            DeferredFlush inner(staging / "inner");
            EXPECT_EQ(DeferredFlush::covering(staging / "inner" / "b.json"), &inner);
            // With two scopes alive the innermost folder that contains the path wins, so `a.json`,
            // which is not below `inner`, still belongs to `outer`.
            EXPECT_EQ(DeferredFlush::covering(staging / "a.json"), &outer);
        }
        // Once the inner scope has ended, paths below its folder fall back to the scope around it.
        EXPECT_EQ(DeferredFlush::covering(staging / "inner" / "b.json"), &outer);

        // Written in full and replaced atomically as ever, rewritten, and one
        // removed again before the flush: the flush passes over it.
        ASSERT_TRUE(write_file_atomic(staging / "a.json", "one"));
        ASSERT_TRUE(write_file_atomic(staging / "a.json", "two"));
        ASSERT_TRUE(write_file_atomic(staging / "inner" / "gone.json", "x"));
        // The file was noted by the write and is now missing, which the flush must accept as
        // normal.
        ASSERT_EQ(::unlink((staging / "inner" / "gone.json").c_str()), 0);
        ASSERT_TRUE(outer.flush());
        EXPECT_EQ(read_text_file(staging / "a.json"), "two");
        // `outer` is still alive here: flushing alone ends its coverage, and later writes no
        // longer defer to it.
        EXPECT_EQ(DeferredFlush::covering(staging / "a.json"), nullptr);
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::recursive_directory_iterator(staging)) ++entries;
        EXPECT_EQ(entries, 2u);  // a.json and inner/
    }
    EXPECT_EQ(DeferredFlush::covering(staging / "a.json"), nullptr);

    // A noted file that became a link is not followed: the flush fails.
    {
        DeferredFlush scope(staging);
        ASSERT_TRUE(write_file_atomic(staging / "c.json", "c"));
        ASSERT_EQ(::unlink((staging / "c.json").c_str()), 0);
        // `c.json` was noted as a regular file and now names a link to `a.json`. Following it
        // would flush a different file and report success for one that is gone.
        ASSERT_EQ(::symlink((staging / "a.json").c_str(), (staging / "c.json").c_str()), 0);
        EXPECT_FALSE(scope.flush());
    }
    // Scopes that end out of order leave no trace behind.
    {
        auto first = std::make_unique<DeferredFlush>(staging);
        DeferredFlush second(dir);
        // The older scope ends first, against the usual nesting. `second` covers the parent folder
        // `dir`, so `staging/a.json` must now resolve to it and not to the destroyed scope.
        first.reset();
        EXPECT_EQ(DeferredFlush::covering(staging / "a.json"), &second);
    }
    EXPECT_EQ(DeferredFlush::covering(staging / "a.json"), nullptr);
}

TEST(WriteFileAtomic, KeepsABackupThatRestoreBringsBack) {
    const auto dir = make_temp_dir("atomic");
    const auto target = dir / "manifest.json";
    const auto backup = dir / "manifest.json.bak";
    write_text_file(target, "old");
    // The old content has to be at the backup path by the time the call succeeds, since
    // `restore_backup` works from it.
    ASSERT_TRUE(write_file_atomic(target, "new", {.backup = backup}));
    EXPECT_EQ(read_text_file(target), "new");
    EXPECT_EQ(read_text_file(backup), "old");
    ASSERT_TRUE(restore_backup(target, backup));
    EXPECT_EQ(read_text_file(target), "old");
    // Restoring uses the backup up: once the old content is back, no second copy stays in the
    // folder.
    EXPECT_FALSE(std::filesystem::exists(backup));

    // A new file has no previous content: restoring removes it.
    const auto fresh = dir / "fresh.json";
    // There is no `fresh.json` yet, so the write succeeds although a backup was asked for and
    // there is nothing to copy.
    ASSERT_TRUE(write_file_atomic(fresh, "x", {.backup = dir / "fresh.json.bak"}));
    ASSERT_TRUE(restore_backup(fresh, dir / "fresh.json.bak"));
    EXPECT_FALSE(std::filesystem::exists(fresh));
}

TEST(WriteFileAtomic, AFailedWriteChangesNothing) {
    const auto dir = make_temp_dir("atomic");
    const auto target = dir / "doc.json";
    write_text_file(target, "before");
    // The target's folder is gone: nothing can be written there.
    EXPECT_FALSE(write_file_atomic(dir / "missing" / "doc.json", "x"));
    // A folder standing where the target is cannot be replaced by a file.
    std::filesystem::create_directories(dir / "taken");
    // The file inside shows that the folder is neither emptied nor swapped away when the write is
    // refused.
    write_text_file(dir / "taken" / "inner", "i");
    auto result = write_file_atomic(dir / "taken", "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(read_text_file(dir / "taken" / "inner"), "i");
    EXPECT_EQ(read_text_file(target), "before");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 2u);  // doc.json and taken/: no temporary file left
}

// Returns bare names in sorted order, because directory iteration has no fixed order and the
// callers compare with a literal list.
std::vector<std::string> entry_names(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SetAsideBroken, ASecondSetAsideKeepsTheFirst) {
    const auto dir = make_temp_dir("aside");
    std::vector<std::filesystem::path> moved;
    // Each pass can create `store.json` afresh because the previous one was moved away; the
    // returned paths are collected to check each content later.
    for (const char* content : {"first", "second", "third"}) {
        write_text_file(dir / "store.json", content);
        auto aside = set_aside_broken(dir / "store.json");
        ASSERT_TRUE(aside) << aside.error();
        moved.push_back(*aside);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "store.json"));
    // Within one second the names differ only by their suffix; none replaced another.
    EXPECT_EQ(read_text_file(moved[0]), "first");
    EXPECT_EQ(read_text_file(moved[1]), "second");
    EXPECT_EQ(read_text_file(moved[2]), "third");
    EXPECT_TRUE(moved[0].filename().string().starts_with("store.json.broken-"));
    EXPECT_FALSE(set_aside_broken(dir / "store.json"));  // nothing there to move
}

TEST(RemoveLeftoverSiblings, OnlyWhatEndedProcessesLeft) {
    const auto dir = make_temp_dir("siblings");
    const pid_t ended = ::fork();
    // `_exit` ends the child without running exit handlers or flushing output buffers copied from
    // the test process. Once the parent has collected it, its pid stands for a process that has
    // ended.
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    ::waitpid(ended, nullptr, 0);
    const std::string dead = std::to_string(ended);
    const std::string self = std::to_string(::getpid());
    // A recognised tail is a number and sixteen hex digits after the pid. The rows with `-7-0123`
    // and `-x-` each break one part of that and must be kept, even though their pid is dead.
    const std::string tail = "-7-0123456789abcdef";
    const std::vector<std::pair<std::string, bool>> cases{
        {".doc.json.tmp-" + dead + tail, false},           // a killed save's temporary file
        {".doc.json.previous-" + dead + tail, false},      // a kept copy (a folder below)
        {".doc.json.tmp-1" + tail, true},                  // pid 1 always runs
        {".doc.json.tmp-" + self + tail, true},            // this process's own writes
        {".doc.json.tmp-" + dead + "-7-0123", true},       // not a name we write
        {".doc.json.tmp-" + dead + "-x-0123456789abcdef", true},
        {".other.json.tmp-" + dead + tail, true},          // another document's
        {"doc.json", true},
    };
    for (const auto& [name, kept] : cases) {
        if (name.find("previous") != std::string::npos) {
            // The kept copy is made as a folder with a file in it, so removing it needs a
            // recursive delete.
            write_text_file(dir / name / "inner.bin", "x");
        } else {
            write_text_file(dir / name, "x");
        }
    }
    remove_leftover_siblings(dir / "doc.json");
    for (const auto& [name, kept] : cases) EXPECT_EQ(std::filesystem::exists(dir / name), kept) << name;
    // What write_file_atomic names its temporary files is what is recognised.
    const auto own = unique_sibling_path(dir / "doc.json", "tmp").filename().string();
    // The hand-written names above are useful only while they match the real ones, so this ties
    // the prefix and the position of the pid to what `unique_sibling_path` produces.
    EXPECT_TRUE(own.starts_with(".doc.json.tmp-" + self + "-")) << own;
}

// A process read while it goes gives nothing (its state file fails to read
// then), never an exception out of a sweep or a process runner.
TEST(ProcessStat, TellsTheStateAndGroupAndNothingOnceTheProcessIsGone) {
    const auto self = read_process_stat(::getpid());
    ASSERT_TRUE(self);
    // The process is reading its own state, so it is running at that moment.
    EXPECT_EQ(self->state, 'R');
    EXPECT_EQ(self->group, ::getpgrp());

    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    std::optional<ProcessStat> ended;
    // Waits up to 3000 times 10 ms, about 30 seconds, for the child to end. The parent has not
    // collected it, so it stays a zombie and its pid cannot be reused meanwhile.
    for (int i = 0; i < 3000 && !(ended && ended->state == 'Z'); ++i) {
        ended = read_process_stat(child);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->state, 'Z');
    // A forked child inherits its parent's process group, and the zombie still reports it.
    EXPECT_EQ(ended->group, ::getpgrp());
    EXPECT_FALSE(process_running(child));
    // Collecting the child removes its process entry, and from here on both helpers must find
    // nothing.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(read_process_stat(child));
    EXPECT_FALSE(process_running(child));

    // Collected while it is read, again and again.
    for (int round = 0; round < 300; ++round) {
        const pid_t going = ::fork();
        if (going == 0) ::_exit(0);
        ASSERT_GT(going, 0);
        // Written by the reaper thread and polled by this one, hence atomic.
        std::atomic<bool> reaped{false};
        std::thread reaper([&] {
            ::waitpid(going, nullptr, 0);
            reaped = true;
        });
        while (!reaped) {
            if (const auto stat = read_process_stat(going)) {
                // A read that races with the end may give a state or nothing, but a state has to
                // be one of these letters; a half-read entry would show up as some other
                // character.
                EXPECT_NE(std::string_view("RSDZXx").find(stat->state), std::string_view::npos) << stat->state;
            }
            (void)process_running(going);
        }
        // The thread refers to this round's `going` and `reaped`, so it must be joined before they
        // go out of scope.
        reaper.join();
    }
}

TEST(UniqueSiblingPath, FitsWhereverTheNameFitsAndIsStillRecognised) {
    const auto dir = make_temp_dir("long-siblings");
    // 80 three-byte characters and an extension: a legal name of 244 bytes.
    std::string stem;
    // 80 times 3 bytes plus `.mp4` gives 244 bytes, which leaves 11 of the usual 255 for a name. A
    // suffix with a pid and sixteen hex digits does not fit, so the sibling's stem has to be
    // shortened.
    for (int i = 0; i < 80; ++i) stem += "素";
    const auto target = dir / (stem + ".mp4");
    // Both names share their first 240 bytes, so a sibling cut down to a common beginning could
    // not tell them apart.
    const auto other = dir / (stem + "x.mp4");  // starts alike
    write_text_file(target, "target");
    const auto sibling = unique_sibling_path(target, "part").string() + ".mp4";
    // The caller appends `.mp4` after the helper has chosen the name, so the shortened name must
    // leave room for an extension too.
    ASSERT_LE(std::filesystem::path(sibling).filename().string().size(), 255u);
    write_text_file(sibling, "half");  // creatable: the name fits
    ASSERT_TRUE(std::filesystem::exists(sibling));
    EXPECT_NE(unique_sibling_path(target, "part").filename(), unique_sibling_path(other, "part").filename());

    // A dead process's long sibling is recognised and removed; another
    // name's is not.
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    const auto own = unique_sibling_path(target, "tmp").filename().string();
    // Takes the shortened name up to and including `.tmp-`, which is five characters, and then
    // puts the dead pid in place of this process's own. The shortened part must come out the same
    // on each call, or the sweep could not recognise the file.
    const auto prefix = own.substr(0, own.find(".tmp-") + 5);
    const auto dead = dir / (prefix + std::to_string(ended) + "-3-0123456789abcdef");
    const auto of_other = unique_sibling_path(other, "tmp").filename().string();
    const auto dead_other =
        dir / (of_other.substr(0, of_other.find(".tmp-") + 5) + std::to_string(ended) + "-3-0123456789abcdef");
    write_text_file(dead, "x");
    write_text_file(dead_other, "x");
    // The sweep is given only `target`; `dead_other` has an equally dead pid and survives because
    // its shortened stem belongs to another name.
    remove_leftover_siblings(target);
    EXPECT_FALSE(std::filesystem::exists(dead));
    EXPECT_TRUE(std::filesystem::exists(dead_other));
}

TEST(CreateFileExclusive, NeverFollowsALinkNorOpensWhatExists) {
    const auto dir = make_temp_dir("excl");
    const auto outside = make_temp_dir("outside");
    // A create that followed this link would make `victim` in the other folder, which is checked
    // after the loop.
    std::filesystem::create_symlink(outside / "victim", dir / "dangling");
    write_text_file(outside / "existing", "keep");
    std::filesystem::create_symlink(outside / "existing", dir / "to-file");
    write_text_file(dir / "plain", "keep");
    for (const char* name : {"dangling", "to-file", "plain"}) {
        auto fd = create_file_exclusive(dir / name, 0600);
        ASSERT_FALSE(fd) << name;
        // Links and plain files give the same "exists" error, whether or not the link leads
        // anywhere.
        EXPECT_EQ(fd.error(), "同名文件已存在（File exists (os error 17)）") << name;
    }
    // `symlink_status` looks at the name itself, so even a link standing there would be noticed.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(outside / "victim")));
    EXPECT_EQ(read_text_file(outside / "existing"), "keep");
    EXPECT_EQ(read_text_file(dir / "plain"), "keep");

    auto fresh = create_file_exclusive(dir / "fresh", 0600);
    ASSERT_TRUE(fresh) << fresh.error();
    struct stat st{};
    // Asks the open descriptor and not the path, so the type and mode are those of the file just
    // created.
    ASSERT_EQ(::fstat(fresh->get(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A failure at any step leaves the target's bytes, and no temporary file.
TEST(WriteFileAtomic, AForcedFailureAtEveryStepKeepsTheOldFile) {
    // A failure in the backup step is tried only with a backup requested; the other steps run both
    // with and without one.
    struct Case {
        AtomicWriteStep step;
        bool with_backup;
    };
    for (const auto& c : {Case{AtomicWriteStep::write, false}, Case{AtomicWriteStep::write, true},
                          Case{AtomicWriteStep::backup, true}, Case{AtomicWriteStep::commit, false},
                          Case{AtomicWriteStep::commit, true}}) {
        const auto dir = make_temp_dir("fault");
        const auto target = dir / "config.json";
        const auto backup = dir / "config.json.keep";
        write_text_file(target, "{\"old\": true}\n");
        detail::set_atomic_write_fault(target, c.step, "disk full");
        // Starts at `write`, so for the backup and commit cases the expected value can only come
        // from the call itself.
        AtomicWriteStep failed_at = AtomicWriteStep::write;
        AtomicWriteOptions options{.failed_step = &failed_at};
        if (c.with_backup) options.backup = backup;
        auto result = write_file_atomic(target, std::string(65536, 'x'), options);
        // Cleared before the assertions: a failed ASSERT returns from the test at once and would
        // otherwise leave the forced fault set for later tests.
        detail::clear_atomic_write_fault();
        const int step = static_cast<int>(c.step);
        ASSERT_FALSE(result) << step;
        EXPECT_EQ(result.error(), "disk full") << step;
        EXPECT_EQ(failed_at, c.step) << step;
        EXPECT_EQ(read_text_file(target), "{\"old\": true}\n") << step;
        // The full listing covers the backup as well: `config.json.keep` must not remain, even
        // when the failure came at the commit step, after the backup step.
        EXPECT_EQ(entry_names(dir), std::vector<std::string>{"config.json"}) << step;
    }
}

TEST(WriteFileAtomic, ContentMadeInPiecesIsPlacedWholeOrNotAtAll) {
    const auto dir = make_temp_dir("pieces");
    const auto target = dir / "doc.json";
    const auto three_pieces = [](const PutPiece& put) -> Status {
        // `TRY` hands a failed `put` straight back as the maker's own status, so no further pieces
        // are offered after a failure.
        for (const std::string_view piece : {"{\"a\"", ": ", "1}\n"}) TRY(put(piece));
        return {};
    };
    ASSERT_TRUE(write_file_atomic(target, three_pieces));
    EXPECT_EQ(read_text_file(target), "{\"a\": 1}\n");

    // The maker's own failure, after a first piece, fails the write and
    // leaves the target and its folder as they were.
    const auto failing = [](const PutPiece& put) -> Status {
        TRY(put("half"));
        return fail("no more");
    };
    // Set to `commit` beforehand, so that reading `write` afterwards proves the call reported the
    // step: a maker's failure counts as a failed write.
    AtomicWriteStep failed_at = AtomicWriteStep::commit;
    auto result = write_file_atomic(target, failing, {.backup = dir / "doc.json.keep", .failed_step = &failed_at});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "no more");
    EXPECT_EQ(failed_at, AtomicWriteStep::write);
    EXPECT_EQ(read_text_file(target), "{\"a\": 1}\n");
    EXPECT_EQ(entry_names(dir), std::vector<std::string>{"doc.json"});

    // A forced failure at each step keeps the old file as with whole content.
    for (const auto step : {AtomicWriteStep::write, AtomicWriteStep::backup, AtomicWriteStep::commit}) {
        detail::set_atomic_write_fault(target, step, "disk full");
        // `result` is reused from the failure above, so each pass overwrites it before checking.
        result = write_file_atomic(target, three_pieces, {.backup = dir / "doc.json.keep"});
        detail::clear_atomic_write_fault();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "disk full");
        EXPECT_EQ(read_text_file(target), "{\"a\": 1}\n");
        EXPECT_EQ(entry_names(dir), std::vector<std::string>{"doc.json"});
    }
}

TEST(WriteFileAtomic, RestoringLeavesALaterWritersFileAlone) {
    const auto dir = make_temp_dir("atomic");
    const auto target = dir / "manifest.json";
    const auto backup = unique_sibling_path(target, "bak");
    write_text_file(target, "old");
    // Filled in through `placed` by the write, this identifies the very file that was put in
    // place, which the path alone cannot do once someone else has written there.
    FileIdentity ours;
    ASSERT_TRUE(write_file_atomic(target, "ours", {.backup = backup, .placed = &ours}));
    ASSERT_TRUE(write_file_atomic(target, "later"));
    // The target no longer matches `ours`, so "later" stays. The call still succeeds and removes
    // the backup, which the listing after it confirms.
    ASSERT_TRUE(restore_backup(target, backup, ours));
    EXPECT_EQ(read_text_file(target), "later");
    EXPECT_EQ(entry_names(dir), std::vector<std::string>{"manifest.json"});

    // Still ours: the previous content comes back.
    const auto second_backup = unique_sibling_path(target, "bak");
    // The same target and tag must give a new name on each call, or two writers could overwrite
    // each other's backup.
    ASSERT_NE(second_backup, backup);
    ASSERT_TRUE(write_file_atomic(target, "ours again", {.backup = second_backup, .placed = &ours}));
    ASSERT_TRUE(restore_backup(target, second_backup, ours));
    // The content before this write was "later", so that is what comes back, not the "old" from
    // the start of the test.
    EXPECT_EQ(read_text_file(target), "later");
    EXPECT_EQ(entry_names(dir), std::vector<std::string>{"manifest.json"});
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

TEST(ProcessRunning, AnEndedChildNotYetCollectedHasEnded) {
    EXPECT_TRUE(process_running(::getpid()));
    // To `kill`, 0 means the caller's process group and -1 every process it may signal, so both
    // would seem to exist; neither names a single process.
    EXPECT_FALSE(process_running(0));
    EXPECT_FALSE(process_running(-1));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    // Until it is collected the child answers a signal as a zombie.
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the child uncollected, so the checks below are certain
    // to meet a zombie.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    // Signal 0 only asks whether the pid exists. It succeeds for the zombie, so this test alone is
    // not enough to call a process running.
    EXPECT_EQ(::kill(child, 0), 0);
    EXPECT_FALSE(process_running(child));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(process_running(child));
}

}  // namespace
}  // namespace tarvo
