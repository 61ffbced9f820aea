// The page's generation commands run our real Python core, found the way the
// client finds it, and the drafts it writes are read back by the draft readers.

#include "commands/generation/commands.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/fs.h"
#include "draft/slots.h"
#include "generation/requests.h"
#include "platform/process.h"
#include "support/fake_invoke.h"
#include "support/json_helpers.h"
#include "support/source_dir.h"
#include "support/temp_data_root.h"

namespace tarvo::generation {
namespace {

namespace fs = std::filesystem;
using testing::parse_json;

// Only builds the path and does not check that the draft exists: "helloint-subtitles-v0" gives
// helloint-subtitles-v0/draft_content.json under the real drafts directory.
fs::path real_draft(const char* name) {
    return testing::real_drafts_dir() / name / "draft_content.json";
}

// Each test gets its own registry, command harness and drafts directory, so a draft written by one
// test is not found by the other.
class GenerationCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here returns from SetUp and keeps the test body from running, which matters
        // because harness_ is still null at this point.
        if (!platform::find_executable("python3")) GTEST_SKIP() << "python3 is needed";
        auto registry = std::make_shared<ipc::CommandRegistry>();
        register_generation_commands(*registry);
        harness_ = std::make_unique<testing::CommandHarness>(registry);
        // The handlers build their environment from the app on every call, so the resource
        // directory has to be set before the first invoke.
        harness_->app().set_resource_dir(testing::make_temp_dir("no-resources"));
        fs::create_directories(drafts_);
    }
    // Members are built in this order and destroyed in reverse, so the data root is there before
    // the others and outlives the harness.
    testing::TempDataRoot root_;
    // The space in the directory name is carried through the command arguments too. Only the
    // parent is made here; SetUp creates the directory itself.
    fs::path drafts_ = testing::make_temp_dir("drafts") / "JianyingPro Drafts";
    std::unique_ptr<testing::CommandHarness> harness_;
};

TEST_F(GenerationCommands, AHotTemplatePlanBecomesADraftTheReadersRead) {
    // The directory name is not ASCII, so the path must survive the trip through the JSON
    // arguments and into the child process.
    const fs::path template_dir = testing::make_temp_dir("template") / "字幕模板";
    fs::create_directories(template_dir / "preset_draft");
    fs::copy_file(real_draft("helloint-subtitles-v0"), template_dir / "preset_draft" / "draft_content.json");
    testing::write_text_file(template_dir / "config.json", "{}");
    // The plan replaces a single text, in slot 1. The new sentence is what the test later looks
    // for in the written draft.
    const std::string plan = R"({"draft_name":"热点一号","text_replacements":[{"slot_index":1,"text":"新的第一句"}]})";

    auto outcome = harness_->invoke("generate_hot_template_draft",
                                    json::Object{{"templateDir", template_dir.string()},
                                                 {"templateConfigFile", (template_dir / "config.json").string()},
                                                 {"draftOutputDir", drafts_.string()},
                                                 {"generationPlanJson", plan}});
    ASSERT_TRUE(outcome.ok) << outcome.text;
    const auto reply = outcome.value();
    ASSERT_EQ(reply.at("ok"), true);
    const fs::path draft_dir = std::string(reply.at("draft_dir").as_string());
    // The draft must lie directly in the requested output directory, not deeper and not elsewhere.
    EXPECT_EQ(draft_dir.parent_path(), drafts_);
    const auto content = read_file(draft_dir / "draft_content.json");
    ASSERT_TRUE(content) << content.error();
    EXPECT_NE(content->find("新的第一句"), std::string::npos);
    auto parsed = json::parse(*content);
    ASSERT_TRUE(parsed);
    std::vector<json::Value> text_slots, media_slots;
    // The reader fills both lists, but only the text slots are checked, as the plan changes
    // nothing but text.
    draft::collect_draft_slots(*parsed, text_slots, media_slots, "root");
    EXPECT_FALSE(text_slots.empty());
    // The plan went through a request file of its own.
    bool found = false;
    // The directory is listed after the command has returned, so the request file must outlast the
    // run. Matching the ending leaves the rest of its name open.
    for (const auto& entry : list_dir_sorted(ai_editing_requests_dir())) {
        found = found || entry.path().string().ends_with(".generation_plan.json");
    }
    EXPECT_TRUE(found);
}

TEST_F(GenerationCommands, TheDraftEngineCommandAnswersTheCoresOwnErrors) {
    // The two switches are optional: left out here, null below.
    auto missing = harness_->invoke(
        "generate_draft_with_new_engine",
        json::Object{{"generationPlanJson", R"({"source_video":{"file_path":"/no/such/video.mp4"}})"},
                     {"draftOutputDir", drafts_.string()}});
    ASSERT_FALSE(missing.ok);
    EXPECT_FALSE(missing.text.empty());
    // The generic failure sentence must not appear: the command has to pass on the message of the
    // core, here about a source video that does not exist.
    EXPECT_EQ(missing.text.find("新草稿引擎生成失败。"), std::string::npos) << "the core explains itself: " << missing.text;

    auto made = harness_->invoke("generate_draft_with_new_engine",
                                 json::Object{{"generationPlanJson", R"({"draft_name":"空白"})"},
                                              {"draftOutputDir", drafts_.string()}, {"legacyPlan", json::Value()},
                                              {"overwrite", json::Value()}});
    // A plan with nothing but a name is enough for a draft, and null switches must count as off
    // instead of failing as a wrong type.
    ASSERT_TRUE(made.ok) << made.text;
    EXPECT_TRUE(fs::is_regular_file(fs::path(std::string(made.value().at("draft_dir").as_string())) / "draft_meta_info.json"));
}

}  // namespace
}  // namespace tarvo::generation
