/*
 * Checks how a call travels from its name to its one reply: name lookup, the thread it runs on,
 * its order among other calls, and the text of each kind of failure. Handlers record what they see
 * in variables local to the test, and since they run on the dispatcher's threads, those variables
 * are atomic or guarded by a mutex. Some tests go through a harness that returns the outcome of a
 * call; those that need several calls in flight post to a Dispatcher directly and collect the
 * replies through callbacks. Such tests wait for the replies, or drain the dispatcher, before they
 * judge the results.
 */
#include "ipc/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "ipc/replies.h"
#include "support/fake_invoke.h"

namespace tarvo::ipc {
namespace {

// The lookup compares whole names byte for byte, so a different case, a trailing space, a missing
// letter and the empty name all count as unknown.
TEST(Dispatcher, MatchesNamesExactlyAndLeavesOthersToTheHost) {
    auto registry = std::make_shared<CommandRegistry>();
    std::atomic<int> runs{0};
    registry->add_sync("clear_cache", [&](Call&) -> Result<std::string> {
        ++runs;
        return reply_text("done");
    });
    testing::CommandHarness harness(registry);
    EXPECT_EQ(harness.invoke("clear_cache").text, R"("done")");
    for (const char* near_miss : {"Clear_cache", "clear_cache ", "clear_cach", ""}) {
        const auto outcome = harness.invoke(near_miss);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.text, std::string("Command ") + near_miss + " not found");
    }
    // Still 1 after the four near misses: none of them reached the body.
    EXPECT_EQ(runs.load(), 1);

    // dispatch_command itself leaves an unknown invoke untouched.
    Dispatcher dispatcher(registry);
    bool answered = false;
    Invoke invoke;
    invoke.command = "nope";
    invoke.reply = ReplyChannel([&](Reply) { answered = true; });
    // The lookup comes before the invoke is moved into a job, so on false the caller still owns a
    // usable reply channel.
    EXPECT_FALSE(dispatcher.dispatch_command(invoke));
    EXPECT_FALSE(invoke.reply.used());
    // Answering here stands in for the host. The callback runs inside resolve(), so the plain bool
    // can be read on the next line.
    invoke.reply.resolve("null");
    EXPECT_TRUE(answered);
}

// Whatever kind the second addition is, it is refused by name and the first
// body keeps answering.
TEST(CommandRegistry, ANameAddedAgainIsRefusedAndTheFirstStays) {
    auto registry = std::make_shared<CommandRegistry>();
    registry->add_sync("a", [](Call&) -> Result<std::string> { return reply_text("first"); });
    registry->add_async("b", "中断：", [](Call&) -> Result<std::string> { return reply_text("b"); });
    // The additions are wrapped in functions so that each one throws inside the try block of the
    // loop below, not while the array is built.
    const std::function<void()> again[] = {
        [&] { registry->add_sync("a", [](Call&) -> Result<std::string> { return reply_text("second"); }); },
        [&] { registry->add_blocking("a", [](Call&) -> Result<std::string> { return reply_text("second"); }); },
        [&] { registry->add_async("b", "中断：", [](Call&) -> Result<std::string> { return reply_text("x"); }); },
    };
    for (const auto& add : again) {
        try {
            add();
            // Reached only when add() returned without throwing.
            ADD_FAILURE() << "a repeated name was accepted";
        } catch (const std::logic_error& e) {
            // Only the fixed start is compared, because the name that follows is "a" for two of
            // the additions and "b" for the third.
            EXPECT_TRUE(std::string_view(e.what()).starts_with("command registered twice: ")) << e.what();
        }
    }
    // The duplicate check throws before anything is inserted, so the refused additions leave the
    // two entries as they were.
    EXPECT_EQ(registry->size(), 2u);
    testing::CommandHarness harness(registry);
    EXPECT_EQ(harness.invoke("a").text, R"("first")");
    EXPECT_EQ(harness.invoke("b").text, R"("b")");
}

TEST(Dispatcher, BodiesAnswerValuesErrorsAndNull) {
    auto registry = std::make_shared<CommandRegistry>();
    // An error the body returns is sent word for word, with neither the argument envelope nor the
    // prefix used for exceptions.
    registry->add_sync("fails", [](Call&) -> Result<std::string> { return fail("清理缓存失败：路径中有一项不是文件夹（Not a directory (os error 20)）"); });
    registry->add_sync("nothing", [](Call&) -> Result<std::string> { return reply_null(); });
    // This and the next command show the two ways to send a JSON value: reply_json sorts the keys
    // at every level, so `z` moves behind `a` and `y` behind `b`, while reply_record keeps them in
    // their given order.
    registry->add_sync("doc", [](Call&) -> Result<std::string> {
        return reply_json(json::parse(R"({"z":1,"a":{"y":2,"b":3}})").value());
    });
    registry->add_sync("record", [](Call&) -> Result<std::string> {
        return reply_record(json::parse(R"({"z":1,"a":null})").value());
    });
    testing::CommandHarness harness(registry);
    const auto failed = harness.invoke("fails");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.text, "清理缓存失败：路径中有一项不是文件夹（Not a directory (os error 20)）");
    EXPECT_EQ(harness.invoke("nothing").text, "null");
    EXPECT_EQ(harness.invoke("doc").text, R"({"a":{"b":3,"y":2},"z":1})");
    EXPECT_EQ(harness.invoke("record").text, R"({"z":1,"a":null})");
}

// Twenty calls are queued without waiting for replies, so they pile up on the serial thread. Each
// records its number, and the list must read 0 to 19.
TEST(Dispatcher, SynchronousCommandsRunOneAtATimeInArrivalOrder) {
    auto registry = std::make_shared<CommandRegistry>();
    std::mutex mutex;
    std::vector<std::string> order;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    registry->add_sync("step", [&](Call& c) -> Result<std::string> {
        // The counter goes up on entry and down on exit, so a value above 1 means two bodies were
        // inside together. The flag stays set once that happens, since the counter alone would be
        // back at 0 by the end.
        if (++inside > 1) overlapped = true;
        // Widens the window in which a second body would be caught inside; without it an overlap
        // could slip by unseen.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        {
            std::lock_guard lock(mutex);
            order.push_back(TRY(c.args().text("n")));
        }
        --inside;
        return reply_null();
    });
    auto app = std::make_shared<testing::FakeApp>();
    Dispatcher dispatcher(registry);
    std::atomic<int> replies{0};
    for (int i = 0; i < 20; ++i) {
        Invoke invoke;
        invoke.command = "step";
        invoke.app = app;
        invoke.payload = json::Value(json::Object{{"n", std::to_string(i)}});
        // Runs on the dispatcher's thread, not the test's, which is why the counter is atomic.
        invoke.reply = ReplyChannel([&](Reply r) {
            EXPECT_TRUE(r.has_value());
            ++replies;
        });
        dispatcher.invoke_handler(std::move(invoke));
    }
    // Must come before the checks: it waits for all queued calls, after which no handler touches
    // `order` and it can be read without the mutex.
    dispatcher.drain();
    EXPECT_EQ(replies.load(), 20);
    EXPECT_FALSE(overlapped.load());
    // An assertion that ends the test, since the loop below would index past the end of a shorter
    // list.
    ASSERT_EQ(order.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], std::to_string(i));
}

// slow_install can finish in time only if quick runs while it is waiting. Were both on the serial
// thread, quick would be stuck behind it until the 30 seconds ran out, and the reply would be
// "never released".
TEST(Dispatcher, AsyncWorkRunsBesideTheSerialThreadAndEndsWithItsPrefix) {
    auto registry = std::make_shared<CommandRegistry>();
    std::atomic<bool> release{false};
    registry->add_async("slow_install", "运行环境安装任务中断：", [&](Call&) -> Result<std::string> {
        // Bounded, so a serial thread that never gets to "quick" fails the test instead of hanging it.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!release && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return reply_text(release ? "installed" : "never released");
    });
    // The reply is the prefix given at registration followed by what(), with nothing in between;
    // the prefix brings its own colon.
    registry->add_async("crashes", "运行环境安装任务中断：", [](Call&) -> Result<std::string> {
        throw std::runtime_error("worker panicked");
    });
    registry->add_async("refuses", "FFmpeg 安装任务中断：", [](Call& c) -> Result<std::string> {
        // Read only for its failure. The error is returned and not thrown, so the prefix above
        // must not show up in the reply.
        TRY(c.args().text("downloadUrl"));
        return reply_null();
    });
    registry->add_sync("quick", [&](Call&) -> Result<std::string> {
        release = true;  // only reachable while the async work still waits
        return reply_null();
    });
    testing::CommandHarness harness(registry);

    // invoke() returns only with the outcome, so the slow call needs a thread of its own to leave
    // this one free to send quick.
    std::thread waiting([&] { EXPECT_EQ(harness.invoke("slow_install").text, R"("installed")"); });
    EXPECT_TRUE(harness.invoke("quick").ok);
    // Join before leaving: destroying a thread that is still joinable ends the program, and the
    // lambda uses the harness by reference.
    waiting.join();

    const auto crashed = harness.invoke("crashes");
    EXPECT_FALSE(crashed.ok);
    EXPECT_EQ(crashed.text, "运行环境安装任务中断：worker panicked");
    // An argument refusal is not an abnormal end: the plain envelope.
    EXPECT_EQ(harness.invoke("refuses").text,
              "invalid args `downloadUrl` for command `refuses`: command refuses missing required key downloadUrl");
}

// Queues one call and returns at once; the reply lands in `out`.
struct Answers {
    // Guards by_tag, which the dispatcher's threads fill while the test thread reads it.
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::string> by_tag;

    // The tag, not the command name, identifies the answer, so the same command can be in flight
    // several times.
    void post(Dispatcher& dispatcher, const std::shared_ptr<testing::FakeApp>& app, const std::string& command,
              json::Object args, const std::string& tag) {
        Invoke invoke;
        invoke.command = command;
        invoke.app = app;
        invoke.payload = json::Value(std::move(args));
        invoke.reply = ReplyChannel([this, tag](Reply r) {
            std::lock_guard lock(mutex);
            // A success is stored as its JSON text and an error behind "error: ", so one string
            // comparison checks both the kind and the text.
            by_tag[tag] = r ? *r : "error: " + r.error();
            changed.notify_all();
        });
        dispatcher.invoke_handler(std::move(invoke));
    }
    // Looks without waiting, for checking that a call has not been answered yet.
    bool has(const std::string& tag) {
        std::lock_guard lock(mutex);
        return by_tag.contains(tag);
    }
    std::string wait(const std::string& tag) {
        std::unique_lock lock(mutex);
        // The predicate is tested before sleeping, so an answer that arrived earlier is found at
        // once. The time limit turns a lost reply into a failed comparison with "no answer"
        // instead of a hang.
        if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return by_tag.contains(tag); })) return "no answer";
        return by_tag[tag];
    }
};

TEST(Dispatcher, BlockingCommandsNeverHoldTheSerialThread) {
    auto registry = std::make_shared<CommandRegistry>();
    std::mutex mutex;
    std::condition_variable changed;
    // This flag and the counter below are shared under `mutex`, and `changed` signals both: bodies
    // announce that they are inside, and the test announces the release.
    bool release = false;
    int blocking_inside = 0;
    std::atomic<bool> setting_saved{false};
    registry->add_sync("save_setting", [&](Call&) -> Result<std::string> {
        // Slow enough that a blocking call overtaking it would be seen.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        setting_saved = true;
        return reply_null();
    });
    registry->add_blocking("read_outside", [&](Call& c) -> Result<std::string> {
        // Taken first, before the body parks, so it tells whether the setting was saved when the
        // body started and not when it was let go.
        const bool saw_setting = setting_saved.load();
        const auto name = TRY(c.args().text("name"));
        std::unique_lock lock(mutex);
        ++blocking_inside;
        changed.notify_all();
        // Holds a pool thread until the test opens up. The wait gives up the mutex, so the second
        // body can get in and be counted.
        changed.wait(lock, [&] { return release; });
        return reply_text(name + (saw_setting ? " after the setting" : " before the setting"));
    });
    registry->add_blocking("throws", [](Call&) -> Result<std::string> { throw std::runtime_error("bad draft"); });
    registry->add_sync("quick", [](Call&) -> Result<std::string> { return reply_text("at once"); });
    auto app = std::make_shared<testing::FakeApp>();
    Dispatcher dispatcher(registry);
    Answers answers;
    auto open_up = [&] {
        {
            std::lock_guard lock(mutex);
            // Set under the mutex, so a body that has just found it false cannot miss the wake-up
            // before it goes to sleep.
            release = true;
        }
        changed.notify_all();
    };
    // Whatever fails below, the bodies end before the dispatcher goes.
    struct AtExit {
        std::function<void()> run;
        // Runs on every way out, including the early return of a failed ASSERT. Locals are
        // destroyed in reverse order, so being declared after the dispatcher makes this run before
        // the dispatcher's destructor. Releasing a second time does no harm.
        ~AtExit() { run(); }
    } release_at_exit{open_up};

    // Queued behind the setting, the blocking calls still see it; two stuck
    // at once do not hold the synchronous command that came after them.
    answers.post(dispatcher, app, "save_setting", {}, "save");
    answers.post(dispatcher, app, "read_outside", {{"name", "d0"}}, "d0");
    answers.post(dispatcher, app, "read_outside", {{"name", "d1"}}, "d1");
    {
        std::unique_lock lock(mutex);
        // Waits until both bodies are truly parked; otherwise quick might be answered before they
        // had started, and the check would prove nothing.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return blocking_inside == 2; }));
    }
    answers.post(dispatcher, app, "quick", {}, "quick");
    EXPECT_EQ(answers.wait("quick"), R"("at once")");
    EXPECT_FALSE(answers.has("d0") || answers.has("d1"));
    // The serial thread is idle by now, so the time is spent on the pool, where d0 and d1 are
    // still waiting.
    EXPECT_FALSE(dispatcher.drain_for(std::chrono::milliseconds(50)));  // still stuck

    open_up();
    // "after the setting" shows the order: the call passes through the serial thread on its way to
    // the pool, so save_setting, with its 20 ms, had finished before this body began.
    EXPECT_EQ(answers.wait("d0"), R"("d0 after the setting")");
    EXPECT_EQ(answers.wait("d1"), R"("d1 after the setting")");
    EXPECT_EQ(answers.wait("save"), "null");
    EXPECT_TRUE(dispatcher.drain_for(std::chrono::seconds(30)));

    // An escaping exception is answered like a synchronous command's; a bad
    // argument with the plain envelope.
    answers.post(dispatcher, app, "throws", {}, "throws");
    // Leaves at the argument read, before the body is counted or waits.
    answers.post(dispatcher, app, "read_outside", {}, "no name");
    // A blocking command has no prefix of its own, so the fixed one for commands that are not
    // async is used.
    EXPECT_EQ(answers.wait("throws"), "error: 命令执行失败：bad draft");
    EXPECT_EQ(answers.wait("no name"),
              "error: invalid args `name` for command `read_outside`: command read_outside missing required key name");
}

// Two channels, two replies: the first ignores everything after resolve(), including its own
// destruction, and the second is answered by its destructor. A repeated answer would make the size
// 3, a lost one 1.
TEST(ReplyChannel, AnswersExactlyOnce) {
    std::vector<Reply> replies;
    {
        // The inner blocks end the channels' lives before the checks, so whatever a destructor
        // sends is already in the list.
        ReplyChannel channel([&](Reply r) { replies.push_back(std::move(r)); });
        channel.resolve("1");
        channel.reject("late");
    }
    {
        ReplyChannel lost([&](Reply r) { replies.push_back(std::move(r)); });
    }
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].value(), "1");
    EXPECT_FALSE(replies[1].has_value());  // a dropped channel still answers
}

}  // namespace
}  // namespace tarvo::ipc
