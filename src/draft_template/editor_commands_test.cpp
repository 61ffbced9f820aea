#include "draft_template/editor_commands.h"

#include <gtest/gtest.h>

namespace tarvo::draft_template {
namespace {

json::Value parse(std::string_view text) { return json::parse(text).value(); }

TEST(CarryOverManifestEdits, KeepsUserTextsEverywhereAndClassificationsOnlyFromPeopleOrTheAgent) {
    const json::Value earlier = parse(R"({
      "overrides": null,
      "assets": {
        "texts": [
          {"asset_ref": "t1", "display_name": "用户标题", "usage_note": "留着", "text_role": "title",
           "classification_source": "user", "custom_duration_ms": 900},
          {"asset_ref": "t2", "display_name": "改过", "text_role": "title", "classification_source": "rule"},
          {"asset_ref": "gone", "display_name": "dropped"}],
        "music": "not a list",
        "stickers": [{"asset_ref": "s1", "enabled": false}]}})");
    json::Value fresh = parse(R"({
      "overrides": {"fresh": true},
      "assets": {
        "texts": [
          {"asset_ref": "t1", "display_name": "片头", "text_role": "subtitle", "classification_source": "rule"},
          {"asset_ref": "t2", "display_name": "fresh", "text_role": "subtitle"},
          {"asset_ref": "t3", "display_name": "new"}],
        "music": [{"asset_ref": "m1", "display_name": "bgm"}],
        "stickers": [{"display_name": "no ref"}]}})");
    carry_over_manifest_edits(earlier, fresh);
    EXPECT_EQ(fresh, parse(R"({
      "overrides": null,
      "assets": {
        "texts": [
          {"asset_ref": "t1", "display_name": "用户标题", "usage_note": "留着", "text_role": "title",
           "classification_source": "user", "custom_duration_ms": 900},
          {"asset_ref": "t2", "display_name": "改过", "text_role": "subtitle"},
          {"asset_ref": "t3", "display_name": "new"}],
        "music": [{"asset_ref": "m1", "display_name": "bgm"}],
        "stickers": [{"display_name": "no ref"}]}})"));
}

TEST(CarryOverManifestEdits, WithoutEarlierOverridesTheFreshOnesStay) {
    json::Value fresh = parse(R"({"overrides": {}, "assets": {}})");
    carry_over_manifest_edits(parse(R"({"assets": []})"), fresh);
    EXPECT_EQ(fresh, parse(R"({"overrides": {}, "assets": {}})"));
    carry_over_manifest_edits(parse("[]"), fresh);
    EXPECT_EQ(fresh, parse(R"({"overrides": {}, "assets": {}})"));
}

}  // namespace
}  // namespace tarvo::draft_template
