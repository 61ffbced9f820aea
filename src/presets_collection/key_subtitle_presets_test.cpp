/*
 * Exercises the copy of a preset folder against real temporary folders, and the small JSON string
 * reader beside it. The fixture keeps source presets apart from the target in the data root, so a
 * test can rewrite or remove a source and then look at what the copy holds. Refusals are judged by
 * their exact message and by the target not having been created.
 */
#include "presets_collection/key_subtitle_presets.h"

#include <gtest/gtest.h>

#include "support/json_helpers.h"
#include "support/preset_fixtures.h"
#include "support/temp_data_root.h"
#include "support/tree_snapshot.h"

namespace tarvo::presets {
namespace {

namespace fs = std::filesystem;
using testing::PresetShape;

json::Value text(const fs::path& path) { return json::Value(path.string()); }

class KeySubtitleCopy : public ::testing::Test {
protected:
    // Declared before target_, whose initializer calls root_.data_root(); members are initialized
    // in declaration order.
    testing::TempDataRoot root_;
    fs::path sources_ = testing::make_temp_dir("sources");
    fs::path target_ = root_.data_root() / "ai-presets";
};

TEST_F(KeySubtitleCopy, CopiesUnderTheTrimmedNameAndFindsCoverAndPreview) {
    const fs::path source = testing::write_preset(sources_, PresetShape{.folder = " 甲 ", .name = "甲"});
    testing::write_text_file(source / " 甲 .png", "png under the untrimmed name");
    testing::write_text_file(source / "甲.jpg", "jpg under the trimmed name");
    testing::write_text_file(source / "甲.mov", "mov");
    struct Case {
        std::optional<std::string> preset_name;
        const char* name;
    };
    // A missing or blank name falls back to the folder name "甲", while " 重点 " is trimmed and
    // changes the description's name but not the folder.
    for (const auto& c : {Case{std::nullopt, "甲"}, Case{"  ", "甲"}, Case{" 重点 ", "重点"}}) {
        // The leading spaces need the trim, and the trailing slash makes the path's last component
        // empty, which reaches the parent fallback.
        const auto copied = copy_preset_into_ai_presets("  " + source.string() + "/", c.preset_name, target_);
        ASSERT_TRUE(copied) << copied.error();
        EXPECT_EQ(copied->at("name"), c.name);
        EXPECT_EQ(copied->at("preset_path"), text(target_ / "甲"));
        // The untrimmed stem is looked at first, so its png wins over the trimmed jpg.
        EXPECT_EQ(copied->at("cover_path"), text(target_ / "甲" / " 甲 .png"));
        EXPECT_EQ(copied->at("preview_path"), text(target_ / "甲" / "甲.mov"));
    }
    EXPECT_TRUE(fs::is_regular_file(target_ / "甲" / "preset_draft" / "draft_content.json"));
}

TEST_F(KeySubtitleCopy, ASecondCopyReplacesTheFirstAndACopyInPlaceCopiesNothing) {
    const fs::path source = testing::write_preset(sources_, PresetShape{.folder = "乙", .texts = {"第一版"}});
    ASSERT_TRUE(copy_preset_into_ai_presets(source.string(), std::nullopt, target_));
    // With the first source gone, the second version can come from the rewritten source alone. It
    // adds a cover but no preview, so one path is filled and the other null.
    fs::remove_all(source);
    testing::write_preset(sources_, PresetShape{.folder = "乙", .texts = {"第二版"}, .cover = true});
    const auto second = copy_preset_into_ai_presets(source.string(), std::nullopt, target_);
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(testing::read_text_file(target_ / "乙" / "preset_draft" / "draft_content.json").find("第二版"),
              std::string::npos);
    EXPECT_EQ(second->at("cover_path"), text(target_ / "乙" / "乙.png"));
    EXPECT_EQ(second->at("preview_path"), json::Value(nullptr));

    // The source is now the destination itself, so replacing it carelessly would delete the preset
    // being copied. The snapshot shows that the tree stays the same.
    const auto before = testing::snapshot_tree(target_);
    const auto in_place = copy_preset_into_ai_presets((target_ / "乙").string(), std::nullopt, target_);
    ASSERT_TRUE(in_place) << in_place.error();
    EXPECT_EQ(in_place->at("preset_path"), text(target_ / "乙"));
    EXPECT_EQ(testing::snapshot_tree(target_), before);
}

TEST_F(KeySubtitleCopy, RefusalsChangeNothing) {
    fs::create_directories(sources_ / "no-draft");
    testing::write_preset(sources_, PresetShape{.folder = "a..b"});
    struct Case {
        fs::path source;
        const char* error;
    };
    // A folder without a draft and a missing folder share one message. "a..b" does have a draft,
    // so it passes that check and is refused for its name.
    for (const auto& c : {Case{sources_ / "no-draft", "请选择有效的剪映预设目录，目录下需要包含 preset_draft。"},
                          Case{sources_ / "missing", "请选择有效的剪映预设目录，目录下需要包含 preset_draft。"},
                          Case{sources_ / "a..b", "重点字幕预设名称无效。"}}) {
        const auto refused = copy_preset_into_ai_presets(c.source.string(), std::nullopt, target_);
        ASSERT_FALSE(refused) << c.source;
        EXPECT_EQ(refused.error(), c.error);
        EXPECT_FALSE(fs::exists(target_)) << c.source;
    }
}

TEST(JsonStringValue, OnlyStringsGiveText) {
    // The key "z" exists, so its lookup gives a pointer to a JSON null, unlike the bare nullptr
    // case. An empty string is still text and must not turn into nullopt.
    const auto values = testing::parse_json(R"({"n":5,"z":null,"e":"","s":"字"})");
    const auto& o = values.as_object();
    EXPECT_EQ(json_string_value(o.if_contains("n")), std::nullopt);
    EXPECT_EQ(json_string_value(o.if_contains("z")), std::nullopt);
    EXPECT_EQ(json_string_value(nullptr), std::nullopt);
    EXPECT_EQ(json_string_value(o.if_contains("e")), std::optional<std::string>(""));
    EXPECT_EQ(json_string_value(o.if_contains("s")), std::optional<std::string>("字"));
}

}  // namespace
}  // namespace tarvo::presets
