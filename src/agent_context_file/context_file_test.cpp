/*
 * Runs the agent-context writers against real files in a temporary data root and checks what is
 * left on disk and what the user is told. The tests start from a file put there by hand or by an
 * earlier call, run one writer or more, then compare the text, inode, mode or folder listing. They
 * cover a changed and an unchanged save, damaged input with and without a registered base, refused
 * changes, failed writes, and a writer killed while it holds the lock. The base is shared by the
 * whole process, so the test that registers one also takes it away again.
 */
#include "agent_context_file/context_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include <string>
#include <vector>

#include "agent_context/agent_context.h"
#include "app/fs.h"
#include "app/paths.h"
#include "app/store_notices.h"
#include "support/temp_data_root.h"

namespace tarvo::agent_context {
namespace {

namespace fs = std::filesystem;
using testing::read_text_file;
using testing::TempDataRoot;
using testing::write_text_file;

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : list_dir_sorted(folder)) names.push_back(entry.path().filename().string());
    return names;
}

// Tells a rewritten file from an untouched one. A save renames a complete new file over the old
// one, and both exist until the rename, so they cannot share an inode number; an equal number
// therefore means no write took place.
ino_t inode_of(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
}

TEST(AgentContextFile, ALibraryPathChangesItsKeyAloneAndAnUnchangedOneWritesNothing) {
    TempDataRoot root;
    const fs::path file = agent_context_file_path();
    // Compact text on purpose: the serializer indents, so the first call has something to write,
    // and the mode checked below is that of the file the writer made.
    write_text_file(file, R"({"paths":{"preset_dir":"/p"},"skills":{"x":{"version":"1"}}})");
    ASSERT_TRUE(record_agent_context_path("user_bgm_index_file", "/lib/bgm-library.json"));
    const std::string text = read_text_file(file);
    // The expected text goes through the same serializer, so this compares layout as well as
    // content: "preset_dir" and "skills" must survive beside the new key.
    EXPECT_EQ(text, serialize_agent_context(json::parse(R"({"paths":{"preset_dir":"/p",)"
                                                        R"("user_bgm_index_file":"/lib/bgm-library.json"},)"
                                                        R"("skills":{"x":{"version":"1"}}})")
                                                .value()));
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, kAgentContextMode);

    // The same path again: the file is the one already there, not a copy.
    const auto before = inode_of(file);
    // Goes through the full load and change, but the serialized document equals the text that was
    // read, so write_document returns before it touches the disk.
    ASSERT_TRUE(record_agent_context_path("user_bgm_index_file", "/lib/bgm-library.json"));
    EXPECT_EQ(inode_of(file), before);
    EXPECT_EQ(read_text_file(file), text);
}

TEST(AgentContextFile, ADamagedFileIsSetAsideAndTheUserTold) {
    struct Case {
        const char* what;
        std::string text;
    };
    // Each text counts as damage for its own reason: the first is cut off, the second is valid
    // JSON with an array at the top, the third repeats "paths". An empty file is damage too,
    // because only a file that does not exist counts as missing.
    const Case cases[] = {
        {"not JSON", R"({"paths":{"preset_dir":"/p")"},
        {"not an object", R"(["paths"])"},
        {"a key named twice", R"({"paths":{"preset_dir":"/a"},"paths":{"preset_dir":"/b"}})"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDataRoot root;
        const fs::path file = agent_context_file_path();
        write_text_file(file, c.text);

        // A patch that only keeps the file right makes no new one.
        std::vector<std::string> warnings;
        // Stays false because the edit returns before it calls the change: the damaged file is
        // gone, create_when_missing is off and no base is registered.
        bool changed = false;
        ASSERT_TRUE(edit_agent_context_file(file, ContextEdit{.failure_prefix = "x：", .warnings = &warnings},
                                            [&](json::Object&) -> Status {
                                                changed = true;
                                                return {};
                                            }));
        EXPECT_FALSE(changed);
        EXPECT_FALSE(fs::exists(file));
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(warnings[0].starts_with("Agent 上下文文件已损坏，已另存为 ")) << warnings[0];
        // Carried by the reply, so the notice dock does not tell it again.
        EXPECT_EQ(take_store_notices(file), std::vector<std::string>{});
        // The damaged bytes are kept, under the name the user is told.
        std::vector<std::string> aside;
        for (const auto& name : names_in(file.parent_path())) {
            if (name.starts_with("agent-context.json.broken-")) aside.push_back(name);
        }
        ASSERT_EQ(aside.size(), 1u);
        // Looks for the bare name only, since the notice gives the path in its display form.
        EXPECT_NE(warnings[0].find(aside[0]), std::string::npos);
        EXPECT_EQ(read_text_file(file.parent_path() / aside[0]), c.text);

        // A library's path makes a new file of its own key.
        // Without a reply of its own, the notice waits for the page's dock.
        write_text_file(file, c.text);
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(record_agent_context_path("packaging_resource_index_file", "/lib/p.json"));
        ::testing::internal::GetCapturedStderr();
        const auto waiting = take_store_notices(file);
        ASSERT_EQ(waiting.size(), 1u);
        EXPECT_TRUE(waiting[0].starts_with("Agent 上下文文件已损坏，已另存为 ")) << waiting[0];
        // With no base registered, the new document starts from {}, so the library's key is all it
        // holds and nothing of the damaged text comes back.
        EXPECT_EQ(json::parse(read_text_file(file)).value(),
                  json::parse(R"({"paths":{"packaging_resource_index_file":"/lib/p.json"}})").value());
    }
}

TEST(AgentContextFile, ADamagedFileIsMadeAgainFromTheBaseByWhicheverWriterFindsIt) {
    struct Writer {
        const char* what;
        std::function<Status()> write;
        const char* added;  // the writer's own key, under "paths"
    };
    // Declared before the writers because the first lambda captures it by reference; it is read
    // when the lambda runs, after the loop has set it.
    fs::path file;  // in each case's own data root
    const Writer writers[] = {
        {"a patch that only keeps the file right",
         [&] {
             return edit_agent_context_file(file, ContextEdit{.failure_prefix = "x："}, [](json::Object& document) -> Status {
                 // as_object() needs "paths" to be an object already; both the sound file and the
                 // base below provide one.
                 document["paths"].as_object()["extensions_catalog_file"] = "/ext/catalog.json";
                 return {};
             });
         },
         "extensions_catalog_file"},
        {"a library's path", [] { return record_agent_context_path("user_bgm_index_file", "/lib/bgm.json"); },
         "user_bgm_index_file"},
    };
    for (const auto& writer : writers) {
        SCOPED_TRACE(writer.what);
        TempDataRoot root;
        file = agent_context_file_path();
        int built = 0;
        set_agent_context_base([&] {
            ++built;
            return json::parse(R"({"local_api":{"base_url":"http://127.0.0.1:1"},"paths":{"preset_dir":"/p"}})")
                .value()
                .as_object();
        });
        // A file that is fine is changed in place; the base is not asked for.
        write_text_file(file, R"({"paths":{"preset_dir":"/mine"}})");
        ASSERT_TRUE(writer.write());
        EXPECT_EQ(built, 0);
        // The base says "/p" for this key, so "/mine" shows that the file's own value was kept.
        EXPECT_EQ(json::parse(read_text_file(file)).value().at("paths").at("preset_dir"), "/mine");

        write_text_file(file, R"({"paths":)");
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(writer.write());
        ::testing::internal::GetCapturedStderr();
        const auto waiting = take_store_notices(file);
        ASSERT_EQ(waiting.size(), 1u);
        EXPECT_TRUE(waiting[0].starts_with("Agent 上下文文件已损坏，已另存为 ")) << waiting[0];
        EXPECT_EQ(built, 1);
        const auto remade = json::parse(read_text_file(file)).value();
        // "local_api" stands only in the base, so finding it here proves that the writer did not
        // start from an empty object.
        EXPECT_EQ(remade.at("local_api").at("base_url"), "http://127.0.0.1:1");
        EXPECT_EQ(remade.at("paths").at("preset_dir"), "/p");
        EXPECT_TRUE(remade.at("paths").as_object().contains(writer.added));
        // The registered function refers to this round's `built`, so it must be gone before that
        // variable is.
        set_agent_context_base(nullptr);
    }
}

TEST(AgentContextFile, AFailedChangeOrWriteKeepsThePreviousFile) {
    TempDataRoot root;
    const fs::path file = agent_context_file_path();
    const std::string previous = R"({"paths":{"preset_dir":"/p"}})";
    write_text_file(file, previous);

    auto refused = edit_agent_context_file(file, ContextEdit{.failure_prefix = "x："}, [](json::Object& document) -> Status {
        // Alters only the document in memory; the failure returned next ends the edit before
        // anything is serialized.
        document["paths"] = 1;
        return fail("不能改");
    });
    ASSERT_FALSE(refused);
    // The change's own error comes back without the "x：" prefix, which is kept for failures of the
    // lock, the read and the write.
    EXPECT_EQ(refused.error(), "不能改");
    EXPECT_EQ(read_text_file(file), previous);

    detail::set_atomic_write_fault(file, AtomicWriteStep::write, "磁盘已满");
    auto failed = record_agent_context_path("user_bgm_index_file", "/lib/b.json");
    auto replaced = replace_agent_context_file(file, json::Object{{"tools", json::Object{}}}, "扩展技能操作失败：", {});
    detail::clear_atomic_write_fault();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "写入 Agent 索引失败：磁盘已满");
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error(), "扩展技能操作失败：磁盘已满");
    EXPECT_EQ(read_text_file(file), previous);
    // Only the lock file is left beside it.
    EXPECT_EQ(names_in(file.parent_path()), (std::vector<std::string>{".agent-context.json.lock", "agent-context.json"}));
}

TEST(AgentContextFile, AWriterKilledHalfWayLeavesThePreviousFileAndNoLock) {
    TempDataRoot root;
    const fs::path file = agent_context_file_path();
    ASSERT_TRUE(record_agent_context_path("user_bgm_index_file", "/lib/bgm.json"));
    const std::string previous = read_text_file(file);

    // The child's byte tells the parent that the change is running, and so that the lock is held.
    // Without it the kill could land before the child had locked anything.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Killed while it holds the lock with its change made, before the write.
        (void)edit_agent_context_file(file, ContextEdit{.failure_prefix = "x："}, [&](json::Object& document) -> Status {
            document["paths"].as_object()["packaging_resource_index_file"] = "/lib/lost.json";
            (void)!::write(ready[1], "r", 1);
            // pause() returns after a handled signal, hence the loop: the child must never reach
            // the save.
            for (;;) ::pause();
            return {};
        });
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    // Waits until the child is really gone, so that the next writer meets what a dead process
    // leaves behind and not one still ending.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(ready[0]);
    ::close(ready[1]);

    // The user sees the file as it was; the next writer is not held up.
    EXPECT_EQ(read_text_file(file), previous);
    ASSERT_TRUE(record_agent_context_path("packaging_resource_index_file", "/lib/p.json"));
    // "/lib/lost.json" appears nowhere and the first library's key is still there: the new writer
    // started from the file on disk.
    EXPECT_EQ(json::parse(read_text_file(file)).value(),
              json::parse(R"({"paths":{"packaging_resource_index_file":"/lib/p.json",)"
                          R"("user_bgm_index_file":"/lib/bgm.json"}})")
                  .value());
}

}  // namespace
}  // namespace tarvo::agent_context
