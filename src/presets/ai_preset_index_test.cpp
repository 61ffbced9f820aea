/*
 * Checks the light index as a pure function first, then the two files on disk. The file tests each
 * work in a temporary data root and look at the stored text directly as well as through the
 * loader. Between them they cover a plain save, two processes saving together, a damaged index and
 * saves that fail at a chosen step.
 */
#include "presets/ai_preset_index.h"

#include <gtest/gtest.h>

#include "support/json_helpers.h"
#include "support/processes.h"
#include "support/temp_data_root.h"

namespace tarvo::presets {
namespace {

using testing::parse_json;

TEST(AiPresetLightIndex, CopiesTheEnabledRecordsWithDefaults) {
    // Of the five records two survive: the id 7 is not a string, "b" is not switched on, and one
    // element is no object. Among the enabled ids the second "a" and the 7 drop out, while "c"
    // stays without a record.
    const auto index = parse_json(R"({
        "enabled_preset_ids": ["a", "a", 7, "c"],
        "presets": [
            {"preset_id": "a", "name": null, "tags": ["t"], "ai_editing_ready": true, "extra": 1},
            {"preset_id": 7},
            {"preset_id": "b", "name": "off"},
            "not a record",
            {"preset_id": "a", "subtitle_position": "bottom"}
        ]})");
    const auto light = build_ai_preset_light_index(index);
    EXPECT_EQ(light.at("schema_version"), 2);
    EXPECT_EQ(light.at("kind"), "ai_preset_index");
    EXPECT_EQ(light.at("enabled_preset_ids"), parse_json(R"(["a","c"])"));
    const auto& presets = light.at("presets").as_array();
    ASSERT_EQ(presets.size(), 2u);
    // The stored null for `name` is kept, `extra` is dropped, and `category_ids` shows a default
    // filled in for an absent key.
    EXPECT_EQ(presets[0], parse_json(R"({"preset_id":"a","name":null,"preset_path":null,"cover_path":null,
        "preview_path":null,"style_level":null,"slot_count":null,"slot_max_chars":[],"duration_ms":null,
        "orientation":null,"tags":["t"],"ai_editing_ready":true,"category_ids":["default"],
        "subtitle_position":"unspecified","subtitle_style_type":"unspecified"})"));
    EXPECT_EQ(presets[1].at("subtitle_position"), "bottom");

    // An array, a string, records with no enabled list, and an empty enabled list: each must still
    // give an object holding both lists.
    for (auto other : {R"([1,2])", R"("x")", R"({"presets":[{"preset_id":"a"}]})", R"({"enabled_preset_ids":[]})"}) {
        const auto empty = build_ai_preset_light_index(parse_json(other));
        // Sizes cannot be negative, so a sum of 0 proves both lists empty.
        EXPECT_EQ(empty.at("enabled_preset_ids").as_array().size() + empty.at("presets").as_array().size(), 0u) << other;
    }
}

TEST(AiPresetIndexFiles, LoadAndSave) {
    testing::TempDataRoot root;
    const auto folder = root.data_root() / "ai-presets";
    EXPECT_EQ(load_local_ai_preset_index(), json::Value(json::Object{}));
    // Valid JSON that is not an object comes back as it is, not as the empty object used for a
    // missing file.
    testing::write_text_file(folder / "index.json", "[]");
    EXPECT_EQ(load_local_ai_preset_index(), json::Value(json::Array{}));

    // A leftover of the older file, there so that the save has something to remove.
    testing::write_text_file(folder / "subtitle-preset-index.json", "{}");
    const auto index = parse_json(R"({"schema_version":2,"enabled_preset_ids":["x"],"presets":[{"preset_id":"x"}]})");
    ASSERT_TRUE(save_local_ai_preset_index(index));
    EXPECT_EQ(load_local_ai_preset_index(), index);
    const auto light_text = testing::read_text_file(folder / "ai-preset-index.json");
    EXPECT_TRUE(light_text.ends_with("}\n"));
    // Compares parsed values, so this check does not depend on layout; the line above covers the
    // final line feed.
    EXPECT_EQ(parse_json(light_text), json::Value(build_ai_preset_light_index(index)));
    EXPECT_FALSE(std::filesystem::exists(folder / "subtitle-preset-index.json"));
    EXPECT_EQ(ai_preset_light_index_path(), folder / "ai-preset-index.json");
}

// Two clients saving at once: every save answered success, and the light
// index on disk is the one of the index on disk, never another save's.
TEST(AiPresetIndexFiles, SavesOfTwoClientsAtOnceLeaveAMatchingPair) {
    testing::TempDataRoot root;
    constexpr int kEach = 40;
    // Separate processes, not threads, so the store lock has to hold across process borders. Each
    // runs 40 saves and returns how many failed.
    const auto outcomes = testing::run_in_processes(2, [&](int client) {
        int failures = 0;
        for (int i = 0; i < kEach; ++i) {
            // The id joins the client's number and the loop's, so a light index left by a
            // different save would not match the index on disk.
            const std::string id = std::to_string(client) + "-" + std::to_string(i);
            json::Object record{{"preset_id", id}, {"name", "预设 " + id}};
            json::Object index{{"enabled_preset_ids", json::Array{id}}, {"presets", json::Array{record}}};
            failures += save_local_ai_preset_index(json::Value(std::move(index))) ? 0 : 1;
        }
        return failures;
    });
    ASSERT_EQ(testing::failed_children(outcomes), "");
    const auto index = load_local_ai_preset_index();
    const auto light = parse_json(testing::read_text_file(ai_preset_light_index_path()));
    EXPECT_EQ(light, json::Value(build_ai_preset_light_index(index)));
    // Each saved index has one enabled id with one matching record, so a single entry shows that
    // the pair compared above is not merely two empty ones.
    EXPECT_EQ(light.at("presets").as_array().size(), 1u);
}

TEST(AiPresetIndexFiles, AnUnreadableIndexIsSetAsideNotOverwritten) {
    testing::TempDataRoot root;
    const auto folder = root.data_root() / "ai-presets";
    // Cut off before its closing brackets, so it does not parse.
    testing::write_text_file(folder / "index.json", R"({"presets":[{"preset_id":"mine")");
    // Loading treats it as empty; saving keeps the damaged copy beside the new one.
    EXPECT_EQ(load_local_ai_preset_index(), json::Value(json::Object{}));
    ASSERT_TRUE(save_local_ai_preset_index(json::Object{}));
    EXPECT_EQ(testing::read_text_file(folder / "index.json"), "{}\n");
    int broken = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        // Matches by prefix, since the test does not fix the rest of the name.
        if (entry.path().filename().string().starts_with("index.json.broken-")) {
            ++broken;
            EXPECT_EQ(testing::read_text_file(entry.path()), R"({"presets":[{"preset_id":"mine")");
        }
    }
    // Also guards the loop: with no matching file, the content check inside it would never run.
    EXPECT_EQ(broken, 1);
}

TEST(AiPresetIndexFiles, FailuresNameTheirStep) {
    testing::TempDataRoot root;
    const auto folder = root.data_root() / "ai-presets";
    // A plain file where the folder belongs makes creating the directory fail, which is the first
    // step of a save.
    testing::write_text_file(folder, "file");
    auto no_folder = save_local_ai_preset_index(json::Object{});
    ASSERT_FALSE(no_folder);
    EXPECT_TRUE(no_folder.error().starts_with("创建 AI 重点预设目录失败：")) << no_folder.error();

    std::filesystem::remove(folder);
    // A directory under the light index's name blocks that write alone; the folder exists and
    // index.json can still be written, so the save gets as far as its second file.
    std::filesystem::create_directories(folder / "ai-preset-index.json");
    auto no_light = save_local_ai_preset_index(json::Object{});
    ASSERT_FALSE(no_light);
    EXPECT_TRUE(no_light.error().starts_with("写入 AI 字幕预设轻量索引失败：")) << no_light.error();
    // The steps before the failing one stay done.
    EXPECT_EQ(testing::read_text_file(folder / "index.json"), "{}\n");
}

}  // namespace
}  // namespace tarvo::presets
