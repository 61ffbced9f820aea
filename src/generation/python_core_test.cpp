/*
 * Checks how runs of the Python core are started, ended and turned into one JSON value or one
 * error text. The result tests hand fixed exit codes and output straight to the two readers. The
 * run tests go through a fake core: a test first sets its behaviour with `answer` or `hang`, then
 * runs it, and can read back with `last_call` what the child was given. The last tests work on
 * temporary folders and cover the sweep of leftovers and the search for the shipped core.
 */
#include "generation/python_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "app/store_lock.h"
#include "support/child_limit_override.h"
#include "support/json_helpers.h"
#include "support/temp_data_root.h"
#include "support/generation/fake_python_core.h"

namespace tarvo::generation {
namespace {

namespace fs = std::filesystem;
using testing::parse_json;

TEST(PythonCoreResult, FollowsTheResultRules) {
    struct Case {
        const char* name;
        int exit_code;
        const char* out;
        const char* err;
        const char* expected_error;  // nullptr: success
    };
    // The rows pin the edges of success: a log line before the JSON, an array or `ok` as the text
    // "true" all fail, and so does exit 1 with a true `ok`. With `message` 3 and `error` "e" the
    // default text comes back, so a `message` that is present but not text does not hand over to
    // `error`. An invalid byte on standard error must come out as U+FFFD, which keeps the error
    // text valid UTF-8.
    const Case cases[] = {
        {"one object with ok true", 0, "{\"ok\":true,\"draft_dir\":\"/d\"}\n", "", nullptr},
        {"a log line before the JSON", 0, "building…\n{\"ok\":true}", "trace", "新草稿引擎生成失败。\ntrace"},
        {"exit 1 with ok true and a message", 1, R"({"ok":true,"message":"磁盘已满"})", "", "磁盘已满"},
        {"ok as a string", 0, R"({"ok":"true"})", "", "新草稿引擎生成失败。"},
        {"message not text, error text", 0, R"({"ok":false,"message":3,"error":"e"})", "", "新草稿引擎生成失败。"},
        {"message of spaces", 0, R"({"ok":false,"message":"   "})", " why \n", "新草稿引擎生成失败。\nwhy"},
        {"error alone", 0, R"({"ok":false,"error":" 缺少模板 "})", "", "缺少模板"},
        {"an array", 0, "[1]", "", "新草稿引擎生成失败。"},
        {"nothing printed", 0, "", "", "新草稿引擎生成失败。"},
        {"invalid UTF-8 on stderr", 2, "", "bad \xff byte", "新草稿引擎生成失败。\nbad \xEF\xBF\xBD byte"},
        {"a message and a traceback", 1, R"({"ok":false,"message":"草稿目录不可写"})",
         "warn: slow disk\nTraceback (most recent call last):\n  File \"x.py\", line 3, in main\nOSError: [Errno 30]\n",
         "草稿目录不可写\nwarn: slow disk"},
        {"a traceback alone", 1, "", "Traceback (most recent call last):\n  File \"x.py\", line 3\nKeyError: 'clips'",
         "新草稿引擎生成失败。\nKeyError: 'clips'"},
    };
    for (const auto& c : cases) {
        auto result = read_core_result(c.exit_code, c.out, c.err);
        // A row without an expected error must succeed and hand the printed object through, seen
        // here by its `draft_dir`. ASSERT is needed before the value or the error is read, since
        // only one of them exists.
        if (c.expected_error == nullptr) {
            ASSERT_TRUE(result) << c.name << ": " << result.error();
            EXPECT_EQ(result->at("draft_dir"), "/d") << c.name;
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), c.expected_error) << c.name;
        }
    }
}

TEST(PythonCoreResult, ThePackerHasItsOwnRules) {
    struct Case {
        int exit_code;
        const char* out;
        const char* err;
        const char* expected_error;
    };
    // Output that is empty or not JSON means the packer never got as far as answering, so these
    // rows expect the start-up text followed by the trimmed standard error. Once an object was
    // read, standard error no longer appears ("ignored"). A blank `error` gives way to `message`,
    // and exit 3 fails even with a true `ok`.
    const Case cases[] = {
        {0, "", "", "预设打包核心无法启动，请检查完整运行环境："},
        {1, "Traceback", "  ModuleNotFoundError  ", "预设打包核心无法启动，请检查完整运行环境：ModuleNotFoundError"},
        {0, R"({"ok":false,"error":"坏预设","message":"m"})", "ignored", "坏预设"},
        {0, R"({"ok":false,"error":"  ","message":"写入失败"})", "", "写入失败"},
        {0, R"({"ok":false,"error":""})", "", "预设打包失败。"},
        {0, R"({"ok":false,"error":7})", "", "预设打包失败。"},
        {3, R"({"ok":true})", "", "预设打包失败。"},
    };
    for (const auto& c : cases) {
        auto result = read_packer_result(c.exit_code, c.out, c.err);
        ASSERT_FALSE(result) << c.out;
        EXPECT_EQ(result.error(), c.expected_error) << c.out;
    }
    // White space around the object does not spoil it.
    EXPECT_TRUE(read_packer_result(0, " {\"ok\":true,\"result\":{\"warnings\":[]}}\n", ""));
    // Standard error of 3000 characters is cut to 1000 behind the fixed text. The sizes are
    // compared in bytes, which is why the Chinese prefix is measured with size() too.
    const std::string long_err(3000, 'x');
    EXPECT_EQ(read_packer_result(0, "", long_err).error().size(),
              std::string("预设打包核心无法启动，请检查完整运行环境：").size() + 1000);
}

TEST(PythonCoreRuns, StartEachModuleWithItsBootstrapArgumentsAndEnvironment) {
    testing::TempDataRoot root;
    testing::FakePythonCore core;
    // One answer serves all four runs below, because each reader asks only for exit 0 and a true
    // `ok`.
    core.answer(R"({"ok":true,"draft_dir":"/drafts/x"})");
    // `template_manifest` stays unset, and the exact argument list below shows that an unset
    // option adds no flag.
    DraftEngineRequest engine{.plan_path = "/r/p.json", .draft_output_dir = "/drafts", .resource_root = fs::path("/t"),
                              .legacy_plan = true, .overwrite = true};
    auto drafted = run_draft_engine(core.location(), engine);
    ASSERT_TRUE(drafted) << drafted.error();
    EXPECT_EQ(drafted->at("draft_dir"), "/drafts/x");
    auto call = core.last_call();
    EXPECT_EQ(call.at("module"), "tarvo_draft_engine.runner");
    EXPECT_EQ(call.at("argv"), parse_json(R"(["tarvo_draft_engine","create","--plan","/r/p.json","--draft-output-dir",
        "/drafts","--resource-root","/t","--legacy-plan","--overwrite"])"));
    EXPECT_EQ(call.at("PYTHONIOENCODING"), "utf-8");
    EXPECT_EQ(call.at("PYTHONUTF8"), "1");
    // The child reads an empty standard input, so it cannot sit waiting for input from the client.
    EXPECT_EQ(call.at("stdin"), "");

    PythonCoreRunRequest run{.mode = "template_designer", .plan = "/p", .template_config = "/c", .template_dir = "/t",
                             .draft_output_dir = "/d", .base_draft_dir = "/b"};
    ASSERT_TRUE(run_python_core_runner(core.location(), run, false));
    call = core.last_call();
    EXPECT_EQ(call.at("module"), "tarvo_core.runner");
    EXPECT_EQ(call.at("argv"), parse_json(R"(["tarvo_core","--mode","template_designer","--plan","/p",
        "--template-config","/c","--template-dir","/t","--draft-output-dir","/d","--base-draft-dir","/b"])"));
    // Compared with JSON null, which differs from an empty text.
    EXPECT_EQ(call.at("TARVO_FFMPEG"), nullptr);

    // The same request with `preview` true changes the module and the first argument, which names
    // it.
    ASSERT_TRUE(run_python_core_runner(core.location(), run, true));
    EXPECT_EQ(core.last_call().at("module"), "tarvo_core.template_preview");
    EXPECT_EQ(core.last_call().at("argv").at(0), "tarvo_core.template_preview");

    ASSERT_TRUE(run_preset_packer(core.location(), "/w/pack-request.json"));
    EXPECT_EQ(core.last_call().at("argv"), parse_json(R"(["tarvo_core.local_template_import","--request","/w/pack-request.json"])"));
}

TEST(PythonCoreRuns, ReportAMissingCoreAMissingInterpreterAndStopWhenCancelled) {
    testing::TempDataRoot root;
    testing::FakePythonCore core;
    DraftEngineRequest engine{.plan_path = "/p", .draft_output_dir = "/d"};
    PythonCoreLocation missing_core = core.location();
    // Only the core folder is wrong here, and the error names that folder.
    missing_core.core_dir = "/no/such/core";
    EXPECT_EQ(run_draft_engine(missing_core, engine).error(), "找不到青禾内部 Python 核心目录：/no/such/core");

    PythonCoreLocation no_python = core.location();
    // Now the core folder is good and only the interpreter is wrong. The system's own reason
    // follows the fixed text and varies, so just the start is compared.
    no_python.python = "/no/such/python3";
    auto started = run_draft_engine(no_python, engine);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with("启动 Python 核心失败：")) << started.error();
    EXPECT_TRUE(run_preset_packer(no_python, "/x").error().starts_with("启动预设打包核心失败："));

    core.hang();
    // Declared before the future, so it is destroyed after it: the run polls this flag through a
    // plain pointer until it ends.
    std::atomic<bool> cancel{false};
    PythonCoreLocation cancellable = core.location();
    cancellable.cancel = &cancel;
    auto running = std::async(std::launch::async, [&] { return run_draft_engine(cancellable, engine); });
    // Gives the child time to start, so that the cancel normally meets a core that is already
    // running.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel = true;
    // The bound turns a cancel that is not noticed into a failed check before the result is asked
    // for.
    ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(running.get().error(), "Python 核心已取消。");
}

TEST(PythonCoreRuns, AHungCoreIsEndedAtItsLimitAndTheNextRunWorks) {
    testing::TempDataRoot root;
    testing::FakePythonCore core;
    // The limit set below is 700 ms, and the message gives it as 1 second, not as 0.
    const std::string expected = "草稿引擎运行超时：超过 1 秒未结束，已终止。";
    core.hang();
    DraftEngineRequest engine{.plan_path = "/p", .draft_output_dir = "/d"};
    PythonCoreRunRequest designer{.mode = "template_designer"};
    // Every road into the core: generation, the test bench's runner, the preset packer.
    // The lowered limit holds for the hung runs only: the next one may take
    // longer than it to start on a loaded machine.
    for (int road = 0; road < 3; ++road) {
        // Lives for one turn of the loop, so the normal limit is back before the final run. All
        // three roads are ended by this one kind of limit, `draft_engine`.
        const testing::ScopedChildLimit limit(platform::ChildWork::draft_engine, std::chrono::milliseconds(700));
        SCOPED_TRACE(road);
        auto running = std::async(std::launch::async, [&]() -> Result<json::Value> {
            if (road == 0) return run_draft_engine(core.location(), engine);
            if (road == 1) return run_python_core_runner(core.location(), designer, false);
            return run_preset_packer(core.location(), "/w/pack-request.json");
        });
        // Far below the fake's ten minutes of sleep: only the limit ends it.
        ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        auto result = running.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), expected);
    }
    // Replaces the hanging behaviour; the run after it shows that three ended cores left nothing
    // behind that blocks a new one.
    core.answer(R"({"ok":true,"draft_dir":"/d/1"})");
    auto next = run_draft_engine(core.location(), engine);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->at("draft_dir"), json::Value("/d/1"));
}

// The temporary file of a root index write goes only while no writer holds
// the index's lock (a live writer's would be cut from under it), and only
// names of that form.
TEST(DraftLeftovers, AnIndexWritersTemporaryFileGoesOnlyWhenTheIndexLockIsFree) {
    const fs::path drafts = testing::make_temp_dir("drafts");
    const fs::path temp = drafts / ".tmp-ab3_x9yz.part";
    // Only the first name has both the ".tmp-" start and the ".part" end. Each of the others has
    // one half of the form and must survive both sweeps.
    for (const char* name : {".tmp-ab3_x9yz.part", "notes.part", ".tmp-x.json"}) testing::write_text_file(drafts / name, "{");
    // `held` tells the test that the writer has the lock, and `release` lets the writer go.
    // Without them the first sweep could run before the lock is taken.
    std::promise<void> held;
    std::promise<void> release;
    std::thread writer([&] {
        // The lock lives as long as this lambda, so it is given up when the thread function
        // returns.
        auto lock = StoreLock::acquire(drafts / "root_meta_info.json");
        ASSERT_TRUE(lock) << lock.error();
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    // A held lock is no error: the sweep succeeds and just leaves the file alone.
    ASSERT_TRUE(sweep_draft_leftovers(drafts));
    EXPECT_TRUE(fs::exists(temp)) << "a live writer's file was removed";
    release.set_value();
    // Joining first makes sure the lock is gone before the second sweep.
    writer.join();
    ASSERT_TRUE(sweep_draft_leftovers(drafts));
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_TRUE(fs::exists(drafts / "notes.part"));
    EXPECT_TRUE(fs::exists(drafts / ".tmp-x.json"));
    // A drafts folder the user named but that is not made yet holds nothing to sweep.
    const auto missing = sweep_draft_leftovers(drafts / "not-made-yet");
    EXPECT_TRUE(missing) << missing.error();
}

TEST(PythonCoreLocationTest, FindsTheShippedCoreInItsCandidateOrder) {
    const fs::path resources = testing::make_temp_dir("res");
    // Only `resource_dir` matters for the search; the other overrides are there because the base
    // class asks for them.
    struct FakeApp final : host::App {
        fs::path dir;
        void emit(std::string_view, const json::Value&) override {}
        Status allow_asset_dir(const fs::path&) override { return {}; }
        fs::path resource_dir() const override { return dir; }
    } app;
    app.dir = resources;
    // The `tarvo_core` folder inside is what makes a place count. This one is the last of the
    // candidates and wins while it stands alone.
    fs::create_directories(resources / "tarvo-python-core" / "tarvo_core");
    EXPECT_EQ(find_bundled_python_core_dir(&app), resources / "tarvo-python-core");
    // The first candidate now exists beside the last one and must win over it.
    fs::create_directories(resources / "resources" / "tarvo-python-core" / "x86_64" / "tarvo_core");
    EXPECT_EQ(find_bundled_python_core_dir(&app), resources / "resources" / "tarvo-python-core" / "x86_64");
    // Asked for after the second folder was made, so the status has to show the new winner.
    const auto status = python_core_status(&app);
    EXPECT_EQ(status.at("mode"), "bundled");
    EXPECT_EQ(status.at("resource_name"), "tarvo-python-core");
    EXPECT_EQ(status.at("resolved_dir").as_string(), (resources / "resources" / "tarvo-python-core" / "x86_64").string());

    fs::create_directories(resources / "TarvoDrafts");
    EXPECT_EQ(resolve_base_draft_dir(&app), resources / "TarvoDrafts");
}

}  // namespace
}  // namespace tarvo::generation
