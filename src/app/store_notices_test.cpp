#include "app/store_notices.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarvo {
namespace {

TEST(StoreNotices, EachNoticeIsTakenOnceByItsStoresReplyOrByTheDock) {
    int prompts = 0;
    set_store_notice_sink([&] { ++prompts; });
    tell_store_notice("/data/bgm/index.json", "音乐库索引无法读取，已另存为 /data/bgm/index.json.broken-1");
    tell_store_notice("/data/workbench/tasks.json", "剪辑工作台记录无法读取，已另存为 /data/workbench/tasks.json.broken-1");
    // The same damage met again before anyone looked is told once.
    tell_store_notice("/data/bgm/index.json", "音乐库索引无法读取，已另存为 /data/bgm/index.json.broken-1");
    tell_store_notice("/data/bgm/index.json", "音乐库索引无法读取，已另存为 /data/bgm/index.json.broken-2");
    EXPECT_EQ(prompts, 3);

    // The music library's next reply tells its own, oldest first ...
    EXPECT_EQ(take_store_notices("/data/bgm/index.json"),
              (std::vector<std::string>{"音乐库索引无法读取，已另存为 /data/bgm/index.json.broken-1",
                                        "音乐库索引无法读取，已另存为 /data/bgm/index.json.broken-2"}));
    EXPECT_EQ(take_store_notices("/data/bgm/index.json"), std::vector<std::string>{});
    // ... and the dock gets what no reply told.
    EXPECT_EQ(take_all_store_notices(),
              std::vector<std::string>{"剪辑工作台记录无法读取，已另存为 /data/workbench/tasks.json.broken-1"});
    EXPECT_EQ(take_all_store_notices(), std::vector<std::string>{});

    set_store_notice_sink(nullptr);
    tell_store_notice("/data/a.json", "A 无法读取");
    EXPECT_EQ(prompts, 3);
    EXPECT_EQ(take_all_store_notices(), std::vector<std::string>{"A 无法读取"});
}

// A command's own reply takes its store's notice before the dock is prompted;
// the dock hears only of what the reply left, and notices of other threads
// are not held back.
TEST(StoreNotices, UnderAHoldTheSinkWaitsForWhatTheReplyLeaves) {
    int prompts = 0;
    set_store_notice_sink([&] { ++prompts; });
    {
        const StoreNoticeSinkHold hold;
        tell_store_notice("/data/packaging/index.json", "包装资源索引无法读取，已另存为 x.broken-1");
        EXPECT_EQ(prompts, 0);
        EXPECT_EQ(take_store_notices("/data/packaging/index.json").size(), 1u);
    }
    EXPECT_EQ(prompts, 0) << "the reply told it: nothing waits for the dock";
    {
        const StoreNoticeSinkHold outer;
        {
            const StoreNoticeSinkHold inner;
            tell_store_notice("/data/bgm/index.json", "音乐库索引无法读取，已另存为 y.broken-1");
        }
        EXPECT_EQ(prompts, 0) << "the outer hold still stands";
        std::thread([] { tell_store_notice("/data/a.json", "A 无法读取"); }).join();
        EXPECT_EQ(prompts, 1) << "another thread's notice is not held";
    }
    EXPECT_EQ(prompts, 2) << "the music notice still waits: the dock is prompted once the hold ends";
    EXPECT_EQ(take_all_store_notices().size(), 2u);
    set_store_notice_sink(nullptr);
}

}  // namespace
}  // namespace tarvo
