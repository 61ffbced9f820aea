/*
 * Sends commands through the client's real command table with a fake invoke harness and checks the
 * answers against what is left on a temporary data root. One group covers the cache clean-up and
 * its options, one checks that a command stuck on a FIFO, a child process or a tool does not hold
 * up others, and the last that listing commands leave the agent context file alone. The thread
 * tests start calls with std::async and wait for them with a bound, freeing the blocker by a
 * rescue function when the bound is passed. PATH and LOCALAPPDATA are changed for the whole
 * process, so these tests cannot share a process side by side.
 */
#include "startup/commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "runtime/ffmpeg_runtime.h"
#include "runtime/install_protocol.h"
#include "support/fake_invoke.h"
#include "support/temp_data_root.h"

namespace tarvo {
namespace {

using testing::CommandHarness;
using testing::InvokeOutcome;
using testing::TempDataRoot;
using testing::make_temp_dir;
using testing::read_text_file;
using testing::write_text_file;

// The client's whole command table over a runtime context of its own.
std::shared_ptr<ipc::CommandRegistry> command_table() {
    // A new context each time keeps its state from passing between tests. Caches that belong to
    // the process, such as the tool probe's, still do.
    return build_command_registry(std::make_shared<agent_context::SharedRuntimeContext>());
}

// Every entry the clean-up knows, plus things it must never touch.
void fill_data_root(const std::filesystem::path& root) {
    // The entries to keep sit right beside the ones to remove: presets/keep next to
    // presets/downloads, runtime/python39 next to runtime/downloads, and a downloads folder at the
    // root. A clean-up that removed a parent folder, or matched by the last name alone, would take
    // one of them along.
    for (const char* dir : {"updates", "presets/downloads", "presets/imports", "runtime/downloads", "template-tests",
                            "ai-editing-requests", "ai-editing-workbench", "backups", "presets/keep", "downloads",
                            "runtime/python39"}) {
        write_text_file(root / dir / "f.bin", "x");
    }
    write_text_file(root / "agent-context.json", "{}");
}

// Seven labels, the answer when no option is given. Workbench records and backups are missing
// because those two go only when asked for.
const char* kAllDefaults =
    "已清理：更新安装包、预设下载临时文件、预设导入临时文件、AI 运行环境下载包、模板测试临时文件、Agent 临时请求记录、"
    "Agent 上下文索引。";

// Each module registers its own commands into the one table: no two claim a
// name (the table refuses a second claim by throwing).
TEST(CommandTable, EveryCommandHasOneOwner) {
    std::shared_ptr<const ipc::CommandRegistry> registry;
    ASSERT_NO_THROW(registry = command_table());
    // Three names spot-check that the registrations reached the table; find answers null for a
    // name it does not hold.
    EXPECT_NE(registry->find("list_recent_workbench_tasks"), nullptr);
    EXPECT_NE(registry->find("import_cover_template"), nullptr);
    EXPECT_NE(registry->find("uninstall_skill_extension"), nullptr);
}

TEST(ClearCache, OptionsPickTheEntriesAndLabelsFollowTheTableOrder) {
    // The three flags say which folders have to be gone afterwards, so a label in the answer is
    // held against the disk as well.
    struct Case {
        const char* args;
        std::string answer;
        bool workbench_gone, backups_gone, updates_gone;
    };
    // Options may come as an object, as null or as an array. Array values go by position and a
    // short array leaves the rest at their defaults: [false] switches off the first entry, the
    // update packages, so six of the seven default labels remain. Eight false values switch
    // everything off, and eight is also the longest array accepted. The camel-case key in the
    // fourth case is let through without an error.
    const Case cases[] = {
        {R"({})", kAllDefaults, false, false, true},
        {R"({"options":null})", kAllDefaults, false, false, true},
        {R"({"options":{"backups":true}})",
         "已清理：更新安装包、预设下载临时文件、预设导入临时文件、AI 运行环境下载包、模板测试临时文件、Agent 临时请求记录、"
         "Agent 上下文索引、备份文件。",
         false, true, true},
        {R"({"options":{"workbench_records":true,"update_packages":false,"updatePackages":false}})",
         "已清理：预设下载临时文件、预设导入临时文件、AI 运行环境下载包、模板测试临时文件、Agent 临时请求记录、Agent "
         "上下文索引、最近工作台记录。",
         true, false, false},
        {R"({"options":[false]})",
         "已清理：预设下载临时文件、预设导入临时文件、AI 运行环境下载包、模板测试临时文件、Agent 临时请求记录、Agent "
         "上下文索引。",
         false, false, false},
        {R"({"options":[false,false,false,false,false,false,false,false]})", "没有发现需要清理的缓存或临时文件。", false,
         false, false},
    };
    for (const auto& c : cases) {
        // A new root for each case, since the clean-up deletes what the next case needs to find.
        TempDataRoot root;
        fill_data_root(root.data_root());
        CommandHarness harness(command_table());
        const auto outcome = harness.invoke_json("clear_cache", c.args);
        ASSERT_TRUE(outcome.ok) << c.args << ": " << outcome.text;
        EXPECT_EQ(outcome.value().as_string(), c.answer) << c.args;
        const auto& r = root.data_root();
        EXPECT_EQ(!std::filesystem::exists(r / "ai-editing-workbench"), c.workbench_gone) << c.args;
        EXPECT_EQ(!std::filesystem::exists(r / "backups"), c.backups_gone) << c.args;
        EXPECT_EQ(!std::filesystem::exists(r / "updates"), c.updates_gone) << c.args;
        // Never touched: other presets content, the data root's own downloads, installed runtimes.
        EXPECT_TRUE(std::filesystem::exists(r / "presets" / "keep" / "f.bin"));
        EXPECT_TRUE(std::filesystem::exists(r / "downloads" / "f.bin"));
        EXPECT_TRUE(std::filesystem::exists(r / "runtime" / "python39" / "f.bin"));
    }
}

TEST(ClearCache, MissingEntriesAreNoErrorAndPresetsComesBack) {
    TempDataRoot root;
    // One harness serves both calls, so the second runs on the folders the first has created.
    CommandHarness harness(command_table());
    // On a fresh system nothing exists yet: the data root and presets are created.
    const auto outcome = harness.invoke("clear_cache");
    EXPECT_EQ(outcome.value().as_string(), "没有发现需要清理的缓存或临时文件。");
    EXPECT_TRUE(std::filesystem::is_directory(root.data_root() / "presets"));

    // Only the import staging folder of the two preset folders exists.
    write_text_file(root.data_root() / "presets" / "imports" / "a", "x");
    // A folder named agent-context.json is not the context file.
    std::filesystem::create_directories(root.data_root() / "agent-context.json");
    EXPECT_EQ(harness.invoke("clear_cache").value().as_string(), "已清理：预设导入临时文件。");
    EXPECT_TRUE(std::filesystem::is_directory(root.data_root() / "agent-context.json"));
}

TEST(ClearCache, AFailedRemovalStopsAtOnceAndKeepsTheRest) {
    TempDataRoot root;
    fill_data_root(root.data_root());
    // A regular file takes the place of the updates folder. Updates come first in the clean-up's
    // order, so a failure there has to leave the preset downloads and the backups, which come
    // later, on disk.
    std::filesystem::remove_all(root.data_root() / "updates");
    write_text_file(root.data_root() / "updates", "a file, not a folder");
    CommandHarness harness(command_table());
    const auto outcome = harness.invoke_json("clear_cache", R"({"options":{"backups":true}})");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.text, "清理缓存失败：路径中有一项不是文件夹（Not a directory (os error 20)）");
    EXPECT_EQ(read_text_file(root.data_root() / "updates"), "a file, not a folder");
    EXPECT_TRUE(std::filesystem::exists(root.data_root() / "presets" / "downloads"));
    EXPECT_TRUE(std::filesystem::exists(root.data_root() / "backups"));
}

TEST(ClearCache, ABadOptionRefusesTheWholeArgument) {
    TempDataRoot root;
    fill_data_root(root.data_root());
    CommandHarness harness(command_table());
    // Four ways to fail while the argument is decoded: a wrong type, null for a single field
    // (though null for the whole of the options is accepted), a plain number, and nine values
    // where eight is the limit.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"options":{"backups":"yes"}})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"options":{"update_packages":null}})", "invalid type: null, expected a boolean"},
        {R"({"options":5})", "invalid type: integer `5`, expected struct CacheCleanupOptions"},
        {R"({"options":[true,true,true,true,true,true,true,true,true]})",
         "invalid length 9, expected fewer elements in array"},
    };
    for (const auto& [args, reason] : cases) {
        const auto outcome = harness.invoke_json("clear_cache", args);
        EXPECT_EQ(outcome.text, std::string("invalid args `options` for command `clear_cache`: ") + reason) << args;
    }
    // Update packages are removed by default, and all the cases ran on this one root. The folder
    // still being there shows that no refused argument started the clean-up.
    EXPECT_TRUE(std::filesystem::exists(root.data_root() / "updates"));
}

TEST(GetCacheDir, CreatesTheDataRootAndAnswersItsPath) {
    TempDataRoot root;
    CommandHarness harness(command_table());
    // The first round has to create the folder, the second meets it already there; both give the
    // same path.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(harness.invoke("get_cache_dir").value().as_string(), root.data_root().string());
        EXPECT_TRUE(std::filesystem::is_directory(root.data_root()));
    }
    // The data root lies below LOCALAPPDATA. With a regular file in that place no folder can be
    // made under it, which brings out the creation error.
    write_text_file(root.base() / "blocked", "file");
    ::setenv("LOCALAPPDATA", (root.base() / "blocked").c_str(), 1);
    EXPECT_EQ(harness.invoke("get_cache_dir").text, "创建数据目录失败：路径中有一项不是文件夹（Not a directory (os error 20)）");
}

// PATH starts with a folder of fake programs while it lives.
class FakePrograms {
public:
    // The old PATH stays behind the new folder, so the scripts still find touch and sleep, and it
    // is remembered for the destructor to put back.
    FakePrograms() : dir_(make_temp_dir("bin")) {
        if (const char* v = std::getenv("PATH")) saved_ = v;
        ::setenv("PATH", (dir_.string() + ":" + saved_).c_str(), 1);
    }
    ~FakePrograms() { ::setenv("PATH", saved_.c_str(), 1); }
    // A copy would put PATH back a second time, at a moment when the other object still counts on
    // its folder being in front.
    FakePrograms(const FakePrograms&) = delete;
    FakePrograms& operator=(const FakePrograms&) = delete;
    // Makes a shell script of the body and sets its execute bits; a lookup along PATH passes over
    // a file that lacks them.
    void add(const std::string& name, const std::string& body) {
        write_text_file(dir_ / name, "#!/bin/sh\n" + body + "\n");
        ::chmod((dir_ / name).c_str(), 0755);
    }
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::string saved_;
};

// Runs on leaving the scope, whatever failed: what the fakes wait for.
struct AtExit {
    // Must not throw, since it is called from a destructor.
    std::function<void()> run;
    ~AtExit() { run(); }
};

bool wait_for_file(const std::filesystem::path& path) {
    // 600 looks with 50 ms between them: it gives up after about 30 seconds and answers false.
    for (int i = 0; i < 600; ++i) {
        if (std::filesystem::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The call's outcome, or a failure after a bound far past any real answer
// (then `rescue` frees whatever holds it, so the test still ends).
InvokeOutcome answer_within(std::future<InvokeOutcome>& call, const std::function<void()>& rescue,
                            const char* what) {
    // ADD_FAILURE records the failure without leaving the function, because the outcome still has
    // to be collected below. Without the rescue, get would wait on the same hang with no bound at
    // all.
    if (call.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not answer";
        rescue();
    }
    return call.get();
}

// Single quotes keep spaces and shell signs in a path literal inside the fake scripts. The path
// itself must not contain a single quote, which would end the quoting.
std::string q(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

TEST(CommandThreads, AFifoAsATemplateDraftIsAnErrorAndHoldsNoOne) {
    TempDataRoot root;
    const auto dir = root.data_root() / "video-templates-local" / "demo";
    const auto draft = dir / "preset_draft" / "draft_content.json";
    std::filesystem::create_directories(draft.parent_path());
    // A plain read-only open of a FIFO waits until someone opens it for writing. A command that
    // opened the draft without checking its kind would therefore hang here.
    ASSERT_EQ(::mkfifo(draft.c_str(), 0644), 0);
    // Opening the FIFO for writing and closing it ends a read stuck on it.
    const auto unblock = [&] {
        // O_NONBLOCK makes the open fail at once when no reader is there, so the rescue cannot get
        // stuck itself. With a reader waiting, the open succeeds and the close gives that reader
        // its end of file.
        const int fd = ::open(draft.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    };
    CommandHarness harness(command_table());
    const json::Object slug{{"slug", "demo"}};
    for (const char* command : {"analyze_draft_template", "load_draft_template_editor"}) {
        auto analysing = std::async(std::launch::async, [&] { return harness.invoke(command, slug); });
        auto settings = std::async(std::launch::async, [&] { return harness.invoke("load_client_settings"); });
        // The settings call is awaited before the draft command, so a draft command that held up
        // the others is reported under the settings call's name.
        const auto listed = answer_within(settings, unblock, "the settings call");
        EXPECT_TRUE(listed.ok) << listed.text;
        const auto outcome = answer_within(analysing, unblock, command);
        EXPECT_FALSE(outcome.ok) << command;
        EXPECT_EQ(outcome.text, "读取完整草稿失败（" + draft.string() + "）：拒绝读取非普通文件：" + draft.string());
    }
    // A refused draft must not leave derived files beside it that a later load could take for
    // results.
    EXPECT_FALSE(std::filesystem::exists(dir / "draft_template_manifest.json"));
    EXPECT_FALSE(std::filesystem::exists(dir / "draft_template_analysis.json"));
}

TEST(CommandThreads, AHungChildHoldsOnlyItsOwnCommand) {
    TempDataRoot root;
    FakePrograms programs;
    const auto started = root.base() / "started";
    const auto release = root.base() / "release";
    // The fake leaves its marker first, then waits for the release file, and at last prints its
    // verdict and exits with 2. The marker proves that the child runs, the release file decides
    // when it ends.
    programs.add("powershell.exe", "touch " + q(started) + "; while [ ! -e " + q(release) +
                                       " ]; do sleep 0.05; done; printf NOT_RUNNING; exit 2");
    const auto let_go = [&] { write_text_file(release, ""); };
    CommandHarness harness(command_table());
    // Declared after the harness, so on leaving the scope the release file is written before the
    // harness, PATH and the data root go.
    const AtExit release_at_exit{let_go};

    auto restarting = std::async(std::launch::async, [&] { return harness.invoke("restart_jianying"); });
    // Without this wait the save could be over before the restart had started its child, and the
    // test would prove nothing.
    ASSERT_TRUE(wait_for_file(started));
    // Synchronous commands go on while the restart waits for its child.
    auto saving = std::async(std::launch::async, [&] {
        return harness.invoke("save_client_setting", json::Object{{"key", "korrindo.draftOutputDir"}, {"value", "/drafts"}});
    });
    const auto saved = answer_within(saving, let_go, "the settings call");
    EXPECT_TRUE(saved.ok) << saved.text;
    // A wait of zero seconds only asks for the state: a timeout means that the restart was still
    // held when the save had already answered.
    EXPECT_EQ(restarting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(harness.invoke("load_client_settings").value().at("korrindo.draftOutputDir").as_string(), "/drafts");

    let_go();
    const auto restarted = answer_within(restarting, let_go, "restart_jianying");
    // The quotes belong to the expected text. A successful reply is JSON, while an error's text
    // comes without them, so a program that is not running counts as an answer and not as a
    // failure.
    EXPECT_EQ(restarted.text, R"("未检测到正在运行的剪映，请手动打开剪映。")");
}

TEST(CommandThreads, AHungFfmpegNeverHoldsTheAgentContextPoll) {
    TempDataRoot root;
    // Probe verdicts outlive a test. Cleared here so that an earlier verdict does not hide the
    // fakes, and again at the end so that a later test does not get the verdict of fakes that are
    // gone.
    runtime::clear_tool_probe_cache();
    FakePrograms programs;
    const auto release = root.base() / "release";
    for (const std::string tool : {"ffmpeg", "ffprobe"}) {
        programs.add(tool, "touch " + q(root.base() / ("started-" + tool)) + "; while [ ! -e " + q(release) +
                               " ]; do sleep 0.05; done; echo '" + tool + " version 9'");
    }
    CommandHarness harness(command_table());
    const auto let_go = [&] { write_text_file(release, ""); };
    const AtExit release_at_exit{let_go};
    const auto started = root.base() / "started-ffmpeg";

    // A poll answers from the last verdicts while the probe of the fake tools,
    // which never ends by itself, still runs. A pass an earlier test started
    // on the system's tools may still run: it is let end, and a later poll
    // starts the pass of the fakes.
    int polls_while_hung = 0;
    // A poll counts only if the marker is there after its answer, meaning that the fake ffmpeg had
    // been started. Three such polls end the loop; until the marker appears, polls go on with a 50
    // ms pause, 600 at most.
    for (int poll = 0; poll < 600 && (polls_while_hung < 3 || !std::filesystem::exists(started)); ++poll) {
        auto polling = std::async(std::launch::async, [&] { return harness.invoke("get_agent_api_context"); });
        const auto outcome = answer_within(polling, let_go, "the context poll");
        // Inside the loop only the rescue in answer_within writes the release file, so finding it
        // means that a poll ran past its bound.
        ASSERT_FALSE(std::filesystem::exists(release)) << "the poll waited for the hung tools";
        ASSERT_TRUE(outcome.ok) << outcome.text;
        const json::Value snapshot = outcome.value();
        const auto& ffmpeg = snapshot.at("ffmpeg");
        EXPECT_EQ(ffmpeg.at("installed"), json::Value(false));
        EXPECT_EQ(ffmpeg.at("validation_error").as_string(), runtime::kFfmpegCheckPending);
        // The path is already known while the verdict is pending: finding the program does not
        // need a run of it.
        EXPECT_EQ(ffmpeg.at("ffmpeg_path").as_string(), (programs.dir() / "ffmpeg").string());
        if (std::filesystem::exists(started)) {
            ++polls_while_hung;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ASSERT_TRUE(std::filesystem::exists(started)) << "no poll started the probe of the fake tools";

    // Once the tools answer, the polls report their verdict.
    write_text_file(release, "");
    json::Value ffmpeg;
    for (int i = 0; i < 600; ++i) {
        // The probe finishes in the background after the release, so the first polls may still
        // carry the pending verdict; hence the loop, again bounded at about 30 seconds.
        ffmpeg = harness.invoke("get_agent_api_context").value().at("ffmpeg");
        if (ffmpeg.at("installed") == json::Value(true)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(ffmpeg.at("installed"), json::Value(true));
    EXPECT_EQ(ffmpeg.at("validation_error"), json::Value(nullptr));
    runtime::clear_tool_probe_cache();
}

// What shows that a file was rewritten: its bytes, the inode a rename
// brings, and its modification time.
struct FileState {
    std::string bytes;
    ino_t inode = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    // Compares all four fields, so a rewrite with the same bytes still shows by its inode or its
    // time.
    bool operator==(const FileState&) const = default;
};

FileState state_of(const std::filesystem::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return {read_text_file(path), st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

TEST(AgentContextFile, ListingAndReadingCommandsLeaveItAsItIs) {
    TempDataRoot root;
    CommandHarness harness(command_table());
    // The save puts a real file in place first; without it there would be nothing for the commands
    // below to rewrite.
    const auto saved = harness.invoke_json("save_agent_context_file", R"({"input":{"preset_dir":"/p"}})");
    ASSERT_TRUE(saved.ok) << saved.text;
    const auto file = root.data_root() / "agent-context.json";
    const auto before = state_of(file);
    // Every command that lists or reads, whatever it answers for an empty argument.
    for (const char* name :
         {"list_skill_extensions", "list_user_bgm_library", "list_packaging_resource_library", "get_agent_api_context",
          "get_cover_template_library", "list_local_hot_templates", "list_local_video_templates",
          "list_recent_workbench_tasks", "list_sucai_embedding_items", "get_ai_runtime_status", "get_cache_dir",
          "get_ffmpeg_runtime_status", "get_layout_template_package_status", "get_runtime_platform",
          "get_sucai_db_status", "get_sucai_storage_status", "get_sucai_usage_stats", "load_client_settings",
          "load_local_ai_preset_index", "load_local_favorite_preset_index", "scan_layout_templates",
          "scan_builtin_presets", "scan_local_presets", "scan_hot_template_cache", "scan_video_template_cache",
          "scan_online_preset_cache"}) {
        SCOPED_TRACE(name);
        const auto outcome = harness.invoke_json(name, "{}");
        // Asks for an answer and not for success, since some of these commands may well refuse an
        // empty argument.
        EXPECT_TRUE(outcome.answered);
        // Compared with the state before the loop, not before this command. Once one command has
        // rewritten the file, those after it fail too, so the first name traced is the one to look
        // at.
        EXPECT_EQ(state_of(file), before);
    }
    // The music listing answered and the file still names its index, from the save.
    EXPECT_NE(before.bytes.find("bgm-library.json"), std::string::npos);
}

}  // namespace
}  // namespace tarvo
