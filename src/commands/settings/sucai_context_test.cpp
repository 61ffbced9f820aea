#include <gtest/gtest.h>

#include "agent_context_file/context_file.h"
#include "commands/settings/commands.h"
#include "sucai/storage.h"
#include "support/fake_invoke.h"
#include "support/temp_data_root.h"

namespace tarvo::settings {
namespace {

// The agent finds the material database and the library base folder in
// agent-context.json, and must find the base where a move put it.
TEST(AgentContextMaterialLibrary, NamesTheDatabaseAndTheBaseFolderInEffect) {
    testing::TempDataRoot root;
    auto registry = std::make_shared<ipc::CommandRegistry>();
    register_settings_commands(*registry, std::make_shared<agent_context::SharedRuntimeContext>());
    testing::CommandHarness harness(registry);
    const auto sucai_of_saved_file = [&] {
        auto written = harness.invoke_json("save_agent_context_file", R"({"input":{}})");
        EXPECT_TRUE(written.ok) << written.text;
        auto document = json::parse(testing::read_text_file(agent_context::agent_context_file_path()));
        EXPECT_TRUE(document) << document.error();
        return document ? document->at("sucai") : json::Value();
    };
    const auto data = root.data_root();
    auto sucai = sucai_of_saved_file();
    EXPECT_EQ(sucai.at("db_path"), json::Value((data / "sucai/tarvo-sucai.db").string()));
    EXPECT_EQ(sucai.at("library_base_dir"), json::Value((data / "sucai/libraries").string()));

    const auto moved = testing::make_temp_dir("moved-base");
    ASSERT_TRUE(sucai::save_sucai_storage_config(moved));
    EXPECT_EQ(sucai_of_saved_file().at("library_base_dir"), json::Value(moved.string()));
    // A setting that is not an absolute folder is not published.
    testing::write_text_file(sucai::sucai_storage_config_path(), R"({"library_base_dir":"relative"})");
    EXPECT_EQ(sucai_of_saved_file().at("library_base_dir"), json::Value((data / "sucai/libraries").string()));
}

}  // namespace
}  // namespace tarvo::settings
