/*
 * Runs setup_application against a fake app and a temporary data root, and checks the order of its
 * steps through what they leave behind: names pushed by the host steps, the folders granted on the
 * app, and a counter in the local API callback. Each test builds its own root and app, so grants
 * from one don't reach another.
 */
#include "startup/setup.h"

#include <gtest/gtest.h>

#include "support/fake_invoke.h"
#include "support/temp_data_root.h"

namespace tarvo {
namespace {

using testing::FakeApp;
using testing::TempDataRoot;
using testing::make_temp_dir;
using testing::write_text_file;

TEST(SetupApplication, RunsHostStepsThenGrantsTheMaterialFolders) {
    TempDataRoot root;
    const auto outside = make_temp_dir("library-base");
    // The spaces around the path are deliberate: the grant expected below is the bare folder, so
    // the setting has to be trimmed when it is read.
    write_text_file(root.data_root() / "sucai" / "storage.json",
                    "{\"library_base_dir\": \"  " + outside.string() + "  \"}");
    FakeApp app;
    std::vector<std::string> order;
    HostSetupSteps host{[&]() -> Status {
                            order.push_back("icon");
                            return {};
                        },
                        [&]() -> Status {
                            order.push_back("tray");
                            return {};
                        }};
    ASSERT_TRUE(setup_application(app, host));
    // The vector shows both that each step ran once and that the icon came before the tray.
    EXPECT_EQ(order, (std::vector<std::string>{"icon", "tray"}));
    // The base folder outside the data root and the (missing) thumbnail folder.
    EXPECT_EQ(app.allowed_dirs(), (std::vector<std::filesystem::path>{
                                      std::filesystem::canonical(outside),
                                      root.data_root() / "sucai" / "thumbnails"}));
}

TEST(SetupApplication, AFailingHostStepEndsTheSetup) {
    TempDataRoot root;
    FakeApp app;
    HostSetupSteps host{[]() -> Status { return fail("icon decode failed"); }, nullptr};
    // The step's error text comes back unchanged, and the null tray step is never reached.
    EXPECT_EQ(setup_application(app, host).error(), "icon decode failed");
    // Host steps run before the grants, so a failure there leaves the app with no folder allowed.
    EXPECT_TRUE(app.allowed_dirs().empty());
    // Without storage.json the libraries folder of the data root is the base.
    ASSERT_TRUE(setup_application(app, {}));
    EXPECT_EQ(app.allowed_dirs().front(), root.data_root() / "sucai" / "libraries");
}

TEST(SetupApplication, StartsTheLocalApiAfterTheFolderGrants) {
    TempDataRoot root;
    FakeApp app;
    std::size_t grants_before_start = 0;
    int starts = 0;
    ASSERT_TRUE(setup_application(app, {}, [&] {
        // Captured inside the callback, since the count after setup returns couldn't tell whether
        // the grants came before or after the start.
        grants_before_start = app.allowed_dirs().size();
        ++starts;
    }));
    EXPECT_EQ(starts, 1);
    // Two grants: the library base folder and the thumbnails folder.
    EXPECT_EQ(grants_before_start, 2u);
    // A failed host step comes first: the listener is not started.
    HostSetupSteps failing{[]() -> Status { return fail("no icon"); }, nullptr};
    EXPECT_FALSE(setup_application(app, failing, [&] { ++starts; }));
    // Still 1 from the first setup, so the failing one never called the callback.
    EXPECT_EQ(starts, 1);
}

}  // namespace
}  // namespace tarvo
