/*
 * Pins the brief's exact shape by parsing small JSON sources, building the brief and comparing it
 * with expected JSON or single fields. The cases concentrate on the borders between missing, null
 * and wrongly typed values, since these take different paths through the builder. Most tests go
 * through one helper that fixes the assembly file name, while the duration mode is also tested
 * directly because it accepts a null pointer.
 */
#include "templates/video_template_config.h"

#include <gtest/gtest.h>

#include "support/json_helpers.h"

namespace tarvo::templates {
namespace {

using json::Value;
using testing::parse_json;

// Wraps the returned object in a Value, so that whole briefs can be compared with parsed JSON.
Value build(const char* source) { return build_video_template_config(parse_json(source), "s.assembly.json"); }

// The full key set is spelled out, so a key added to or removed from the default brief fails here.
// Plain copied fields show up as null, the others with their defaults.
TEST(VideoTemplateConfig, SourceWithoutKeys) {
    const Value expected = parse_json(R"({
      "assembly_config_file": "s.assembly.json",
      "duration_ms": null,
      "orientation": null,
      "runtime": {"generator_hint": "Agent 只读取本文件进行标题和字幕创作；assembly_config_file 是相对本文件所在目录的组装参数文件名，由客户端/生成器读取。",
                  "skill_name": "tarvo-video-template-skill"},
      "schema_version": 2,
      "secondary_subtitle": {"enabled": false, "field": "secondary_text", "language_hint": "en", "language_name": "英语",
                             "rule": "当前模板未检测到副字幕层，不要输出 secondary_text。", "sample_texts": []},
      "subtitle_highlight": {"enabled": true, "field": "highlight_terms", "range_field": "highlight_ranges",
                             "style_levels": ["01"]},
      "subtitle_style_count": 0,
      "subtitle_style_groups": [],
      "template_kind": "standard",
      "template_name": null,
      "template_slug": null,
      "template_type": "video_template",
      "title_occupancies": [],
      "title_slots": [],
      "title_template_duration_mode": "native"
    })");
    EXPECT_EQ(build("{}"), expected);
    // An array is not an object, so it has to give the same brief as an empty source.
    EXPECT_EQ(build("[1, 2]"), expected);
}

// Each slot and group carries one filter case. Slot 1 has a real false and goes; slots 2 and 3
// have "false" and 0, which are not booleans, and stay. The first three groups drop out for their
// own flag, for having every variant off, and for having no variants at all.
TEST(VideoTemplateConfig, SlotsAndGroupsAreReducedAndFiltered) {
    const Value config = build(R"({
      "title_slots": [
        {"index": 1, "enabled": false, "sample_text": "off", "start_ms": 0, "duration_ms": 1000},
        {"index": 2, "enabled": "false", "original_text": "kept by text", "start_ms": 0, "duration_ms": 1000,
         "sample_chars": 6, "suggest_chars": "5-6字", "y": 0.4, "material_id": "m"},
        {"index": 3, "enabled": 0, "sample_text": null, "original_text": "ignored", "start_ms": 5, "duration_ms": 10}
      ],
      "subtitle_style_groups": [
        {"name": "off group", "style_level": "01", "enabled": false, "variants": [{"index": 1}]},
        {"name": "all off", "style_level": "02", "variants": [{"index": 1, "enabled": false}]},
        {"name": "no variants", "style_level": "03"},
        {"name": "普通字幕", "style_level": "04", "track_index": 2, "variants": [
          {"index": 1, "variant": "short", "sample_text": "a", "enabled": true, "base_style": {}},
          {"index": 2, "variant": "long", "enabled": false},
          {"index": 3, "variant": "x", "original_text": "b"}]}
      ]
    })");
    // Slot 2 falls back to original_text and loses y and material_id. Slot 3 keeps its null
    // sample_text, because the key is present and so hides "ignored".
    EXPECT_EQ(config.at("title_slots"), parse_json(R"([
      {"duration_ms": 1000, "index": 2, "sample_chars": 6, "sample_text": "kept by text", "start_ms": 0,
       "suggest_chars": "5-6字"},
      {"duration_ms": 10, "index": 3, "sample_chars": null, "sample_text": null, "start_ms": 5, "suggest_chars": null}
    ])"));
    // Variant 2 is filtered out, yet variant 3 keeps its source index of 3; nothing is renumbered.
    // The group's track_index and the variant's base_style are not carried over.
    EXPECT_EQ(config.at("subtitle_style_groups"), parse_json(R"([{"name": "普通字幕", "style_level": "04", "variants": [
      {"duration_ms": null, "index": 1, "sample_chars": null, "sample_text": "a", "suggest_chars": null, "variant": "short"},
      {"duration_ms": null, "index": 3, "sample_chars": null, "sample_text": "b", "suggest_chars": null, "variant": "x"}
    ]}])"));
    EXPECT_EQ(config.at("subtitle_style_count"), 1);
    // Occupancies come from every slot, the switched-off one skipped by its own rule.
    EXPECT_EQ(config.at("title_occupancies").as_array().size(), 2u);
}

// The manifest file is expected only with the exact string "replica". The third case names a file
// but has a capital R, so both the kind and the file fall back to the standard form.
TEST(VideoTemplateConfig, KindAndManifestFile) {
    const struct {
        const char* source;
        const char* kind;
        const char* manifest_file;  // nullptr: absent
    } cases[] = {
        {R"({"template_kind": "replica"})", "replica", "draft_template_manifest.json"},
        {R"({"template_kind": "replica", "draft_template_manifest_file": "other.json"})", "replica", "other.json"},
        {R"({"template_kind": "Replica", "draft_template_manifest_file": "other.json"})", "standard", nullptr},
        {R"({"template_kind": " replica"})", "standard", nullptr},
        {R"({"template_kind": true})", "standard", nullptr},
    };
    for (const auto& c : cases) {
        const Value config = build(c.source);
        EXPECT_EQ(config.at("template_kind"), c.kind) << c.source;
        // Looked up with if_contains because an absent key and a null value must be told apart
        // here.
        const Value* file = config.as_object().if_contains("draft_template_manifest_file");
        if (c.manifest_file == nullptr) {
            EXPECT_EQ(file, nullptr) << c.source;
        } else {
            // A fatal assertion, since the next line dereferences the pointer. A failure ends the
            // test, so later cases in the table do not run.
            ASSERT_NE(file, nullptr) << c.source;
            EXPECT_EQ(*file, c.manifest_file) << c.source;
        }
    }
}

// Values are written as JSON source, so the escaped U+3000 ideographic space and the newline are
// decoded by the parser and then test the Unicode trimming. The near misses show that separators
// count: only the underscore spelling matches.
TEST(VideoTemplateConfig, DurationModes) {
    const struct {
        const char* value;
        const char* expected;
    } cases[] = {
        {R"("full")", "full_video"},       {R"("  FULL_LENGTH ")", "full_video"}, {R"("full_video")", "full_video"},
        {R"("\u3000Full_Video\n")", "full_video"}, {R"("full_video_x")", "native"}, {R"("full-video")", "native"},
        {R"("fullvideo")", "native"},     {R"("")", "native"},                  {"null", "native"},
        {"1", "native"},                  {R"("native")", "native"},
    };
    for (const auto& c : cases) {
        const Value value = parse_json(c.value);
        EXPECT_EQ(normalize_title_template_duration_mode(&value), c.expected) << c.value;
    }
    // A null pointer stands for a missing key and differs from the JSON null in the table; both
    // have to give native.
    EXPECT_EQ(normalize_title_template_duration_mode(nullptr), "native");
}

TEST(VideoTemplateConfig, PresentKeysWinOverDefaults) {
    EXPECT_EQ(build(R"({"subtitle_highlight": false})").at("subtitle_highlight"), false);
    EXPECT_TRUE(build(R"({"subtitle_highlight": null})").at("subtitle_highlight").is_null());
    // The slot is supplied so that there is a list to derive occupancies from, yet the explicit
    // null still wins.
    EXPECT_TRUE(build(R"({"title_occupancies": null, "title_slots": [{"duration_ms": 5}]})").at("title_occupancies").is_null());
    EXPECT_EQ(build(R"({"secondary_subtitle": {"enabled": true}})").at("secondary_subtitle"), parse_json(R"({
      "enabled": true, "field": "secondary_text", "language_hint": "en", "language_name": "英语",
      "rule": "为每条主字幕生成一句简洁副字幕，语义对应主字幕，长度短于主字幕；不要在工作台展示。", "sample_texts": []})"));
    // The enabled flag is the string "true", which does not count as on, but the layer's other
    // fields are still taken over.
    const Value layer = build(R"({"secondary_subtitle": {"enabled": "true", "language_hint": "ja",
        "language_name": "日语", "sample_texts": ["a"], "variants": [1]}})").at("secondary_subtitle");
    EXPECT_EQ(layer.at("enabled"), false);
    EXPECT_EQ(layer.at("language_hint"), "ja");
    EXPECT_EQ(layer.at("sample_texts"), parse_json(R"(["a"])"));
    // The rule object is assembled from named keys, so extra keys of the layer do not leak into
    // the brief.
    EXPECT_FALSE(layer.as_object().contains("variants"));
    const char* source = R"({"template_slug": "s", "duration_ms": 12.5, "orientation": 3})";
    // Comparing the written text, not the values, also requires the same key order from one build
    // to the next.
    EXPECT_EQ(json::write_pretty(build(source)), json::write_pretty(build(source)));
    // The duration is copied without rounding or conversion to an integer.
    EXPECT_EQ(build(source).at("duration_ms"), 12.5);
}

}  // namespace
}  // namespace tarvo::templates
